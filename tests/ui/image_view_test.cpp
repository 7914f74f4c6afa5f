/*
 * Checks where an image lands inside an item of another shape, first as a computed rectangle and
 * then as pixels of a real window. The geometry tests need no window: they set an item size and an
 * image in either order and read painted_rect. The last test grabs a rendered window to see that
 * the drawing agrees with that rectangle.
 */
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "display_state.hpp"

namespace tandemdesk::ui {
namespace {

QImage filled(int width, int height, Qt::GlobalColor color) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(color);
    return image;
}

TEST(ImageView, FitsTheImageCentredAndKeepsItsShape) {
    struct Case {
        const char* name;
        QSize image;
        QRectF expected;
    };
    // The scale is the smaller of the two side ratios. For 400x100 in 200x100 that is 0.5, giving
    // 200x50 with (100 - 50) / 2 = 25 above. The 40x20 image is enlarged five times.
    const Case cases[] = {
        {"square in a wide item: bars left and right", {100, 100}, {50, 0, 100, 100}},
        {"wider than the item: bars above and below", {400, 100}, {0, 25, 200, 50}},
        {"same shape fills the item", {40, 20}, {0, 0, 200, 100}},
        {"no image paints nowhere", {0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageView view;
        view.setSize({200, 100});
        view.set_image(c.image.isEmpty() ? QImage() : filled(c.image.width(), c.image.height(), Qt::red));
        EXPECT_EQ(view.painted_rect(), c.expected);
    }
}

TEST(ImageView, FollowsAResizeAndANewImageSize) {
    ImageView view;
    view.set_image(filled(100, 100, Qt::red));
    view.setSize({300, 100});
    EXPECT_EQ(view.painted_rect(), QRectF(100, 0, 100, 100));
    view.set_image(filled(300, 50, Qt::red));
    EXPECT_EQ(view.painted_rect(), QRectF(0, 25, 300, 50));
}

TEST(ImageView, DrawsTheFrameInsideBlackBars) {
    QQuickWindow window;
    window.setColor(Qt::black);
    window.resize(200, 100);
    auto* view = new ImageView(window.contentItem());
    view->setSize({200, 100});
    view->set_image(filled(100, 100, Qt::red));
    window.show();
    const QImage shot = window.grabWindow();
    ASSERT_FALSE(shot.isNull());
    // The grab is in device pixels, so on a high-density screen the item coordinates must be
    // scaled up first.
    const double scale = shot.width() / 200.0;
    const auto at = [&](int x, int y) { return shot.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale)); };
    EXPECT_EQ(at(100, 50), QColor(Qt::red));
    // The image spans x from 50 to 150, so 55 is just inside it, while 20 and 180 fall in the
    // bars.
    EXPECT_EQ(at(55, 5), QColor(Qt::red));
    EXPECT_EQ(at(20, 50), QColor(Qt::black));
    EXPECT_EQ(at(180, 50), QColor(Qt::black));
}

}  // namespace
}  // namespace tandemdesk::ui
