// The display window's QML and frame item under the software back end, and the pure parts of
// the receiver: marker placement, status texts and the demo's colours.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "display_state.hpp"
#include "receiver_window.hpp"

namespace tandemdesk::ui {
namespace {

// Loads the real DisplayWindow from the QML module and drives it through its DisplayState: tests
// set state, then look at items or at grabbed pixels.
class DisplayWindowContent : public ::testing::Test {
protected:
    void SetUp() override {
        QQmlComponent component(&engine);
        component.setData("import Tandemdesk\nDisplayWindow {}\n", QUrl());
        root.reset(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        // The window is the root object itself, seen through its own type, so `root` remains the
        // owner. `state` is borrowed from the root's property as well.
        window = qobject_cast<QQuickWindow*>(root.get());
        ASSERT_NE(window, nullptr);
        state = qobject_cast<DisplayState*>(root->property("state").value<QObject*>());
        ASSERT_NE(state, nullptr);
    }

    // Finds an item by objectName; null when the window has none of that name, which one test
    // relies on.
    QQuickItem* item(const char* name) const {
        return window->findChild<QQuickItem*>(QString::fromUtf8(name));
    }

    // The window drawn, in logical pixels.
    QImage shot() {
        // Lets the pending show, resize and property changes take effect before the grab.
        QCoreApplication::processEvents();
        const QImage image = window->grabWindow();
        // The grab is in device pixels. A window 200 wide at ratio 2 gives an image 400 wide, so
        // scale is 2 and at(image, 20, 50) reads pixel (40, 100).
        scale = image.width() / static_cast<double>(window->width());
        return image;
    }
    // Uses the scale that the latest shot() measured, so call that first.
    QColor at(const QImage& image, int x, int y) const {
        return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
    }

    // Declared before `root`, so the QML objects go before the engine they depend on.
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    DisplayState* state = nullptr;
    double scale = 1;
};

TEST_F(DisplayWindowContent, OnlyEscStopsTheDisplayAndIsConsumed) {
    // Both handlers write to one list, so a call to the wrong one would show up too.
    std::vector<const char*> calls;
    state->set_handlers({.close_display = [&] { calls.push_back("close"); },
                         .stop_display = [&] { calls.push_back("stop"); }});
    window->show();
    QCoreApplication::processEvents();

    // A key the window has no use for must stay unaccepted, so that it is not swallowed.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(window, &other);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(other.isAccepted());
    // The key without its text is not the Esc character.
    QKeyEvent bare(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &bare);
    EXPECT_TRUE(calls.empty());
    // "\x1b" is character 27, Esc. This event differs from the one before only in carrying that
    // text, so it is the text that decides.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_EQ(calls, (std::vector<const char*>{"stop"}));
}

TEST_F(DisplayWindowContent, PillSitsTopLeftAndMarkerTakesItsPlaceUnscaled) {
    window->resize(640, 360);
    window->show();
    QCoreApplication::processEvents();
    // There is no stop button: Esc is the way out.
    EXPECT_EQ(item("display_stop"), nullptr);
    QQuickItem* pill = item("display_status_line");
    QQuickItem* text = item("display_status");
    ASSERT_NE(pill, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(pill->isVisible());
    // Setting a text is enough to bring up the pill, which was hidden while there was none.
    state->set_display_status(QStringLiteral("Showing Mac's display — Esc to exit"));
    EXPECT_TRUE(pill->isVisible());
    EXPECT_EQ(pill->position(), QPointF(12, 12));
    EXPECT_EQ(text->position(), QPointF(10, 6));
    // The margins are the text's offset on both sides: 2 × 10 across and 2 × 6 down.
    EXPECT_DOUBLE_EQ(pill->width(), text->implicitWidth() + 20);
    EXPECT_DOUBLE_EQ(pill->height(), text->implicitHeight() + 12);

    QQuickItem* frame = item("display_frame");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->size(), QSizeF(640, 360));

    // The wiring has already scaled the marker into window pixels: the window draws it as given.
    QQuickItem* marker = item("display_marker");
    ASSERT_NE(marker, nullptr);
    EXPECT_FALSE(marker->isVisible());
    // These are already window pixels. Scaling them a second time would move the marker away from
    // (196, 94).
    state->set_marker_x(196);
    state->set_marker_y(94);
    state->set_marker_width(64);
    state->set_marker_height(32);
    state->set_display_marker_shown(true);
    EXPECT_TRUE(marker->isVisible());
    EXPECT_EQ(marker->position(), QPointF(196, 94));
    EXPECT_EQ(marker->size(), QSizeF(64, 32));
}

TEST_F(DisplayWindowContent, FrameIsStretchedAndTheMarkerDrawnOverIt) {
    // The picture is square and the window is 4:1, so keeping the aspect ratio would leave bars at
    // the sides. Stretched, 40 × 40 becomes 400 × 100 and the colours meet at x = 200 and y = 50.
    window->resize(400, 100);
    window->show();
    // Red and blue on top, green and white below; stretched, each takes a quarter.
    QImage picture(40, 40, QImage::Format_RGBA8888);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            picture.setPixelColor(x, y, y < 20 ? (x < 20 ? Qt::red : Qt::blue) : (x < 20 ? Qt::green : Qt::white));
    state->set_display_frame(picture);
    QImage marker(4, 2, QImage::Format_RGBA8888_Premultiplied);
    marker.fill(QColor(255, 255, 0));
    state->set_marker_image(marker);
    state->set_marker_x(300);
    state->set_marker_y(0);
    state->set_marker_width(100);
    state->set_marker_height(20);
    state->set_display_marker_shown(true);

    // The points lie near the corners and 10 pixels to either side of the seam at x = 200, clear
    // of any blending along it.
    const QImage image = shot();
    EXPECT_EQ(at(image, 5, 30), QColor(Qt::red));
    EXPECT_EQ(at(image, 190, 40), QColor(Qt::red));
    EXPECT_EQ(at(image, 210, 40), QColor(Qt::blue));
    EXPECT_EQ(at(image, 5, 95), QColor(Qt::green));
    EXPECT_EQ(at(image, 395, 95), QColor(Qt::white));
    // The marker's 4 × 2 picture is stretched to 100 × 20, not fitted.
    EXPECT_EQ(at(image, 302, 2), QColor(255, 255, 0));
    EXPECT_EQ(at(image, 398, 18), QColor(255, 255, 0));
    // Just below the marker, which ends at y = 20, the frame shows again.
    EXPECT_EQ(at(image, 398, 28), QColor(Qt::blue));
}

TEST_F(DisplayWindowContent, GpuPicturesOnTheSoftwareBackEndAreDrawnAndLetGo) {
    window->resize(200, 100);
    window->show();
    // Two RGBA pixels, four bytes each.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{10, 20, 30, 255, 200, 100, 50, 255});
    std::weak_ptr<const std::vector<std::uint8_t>> watched = bytes;
    // `rgba` is a bare pointer into the buffer and `keep` is what holds that buffer alive. After
    // the reset below, the picture handed to the state has the last reference, so `watched` tells
    // when it is let go.
    state->set_gpu_picture(GpuPicture{.keep = bytes, .rgba = bytes->data(), .width = 2, .height = 1, .serial = 1});
    bytes.reset();
    EXPECT_FALSE(watched.expired()) << "the picture is held until it is drawn";
    QImage image = shot();
    EXPECT_TRUE(watched.expired()) << "the frame's buffer is kept after it was drawn";
    // Two pixels over a width of 200 take 100 each. 20 and 180 are well inside the two halves.
    EXPECT_EQ(at(image, 20, 50), QColor(10, 20, 30));
    EXPECT_EQ(at(image, 180, 50), QColor(200, 100, 50));

    // A picture can also be one plain colour, with no buffer to hold.
    state->set_gpu_picture(GpuPicture{.fill = std::array<std::uint8_t, 3>{0, 128, 255}, .serial = 2});
    image = shot();
    EXPECT_EQ(at(image, 100, 50), QColor(0, 128, 255));
    // A CPU picture after a GPU one is the one shown.
    QImage cpu(1, 1, QImage::Format_RGBA8888);
    cpu.fill(QColor(7, 8, 9));
    // The plain fill set before must not cover this picture or come back over it.
    state->set_display_frame(cpu);
    image = shot();
    EXPECT_EQ(at(image, 100, 50), QColor(7, 8, 9));
}

// The hot spot is taken off the cursor position first, then everything is scaled by window size
// over stream size, each axis on its own.
TEST(MarkerPlacement, ScalesStreamPixelsIntoLogicalWindowPixels) {
    struct Case {
        const char* what;
        MarkerInputs in;
        std::optional<MarkerPlacement> out;
    };
    const MarkerInputs base{.x = 100, .y = 50, .window_width = 1920, .window_height = 1080, .stream_width = 1920,
                            .stream_height = 1080, .sprite_width = 32, .sprite_height = 32, .hot_x = 2, .hot_y = 3};
    // Copies the base case and changes some fields, so a row states just what differs from it.
    auto with = [&](auto change) {
        MarkerInputs in = base;
        change(in);
        return in;
    };
    // At scale 1 the factor is 3840 / 1920 = 2: (100 - 2) × 2 = 196, (50 - 3) × 2 = 94 and 32 × 2
    // = 64. In the uneven case x is halved, 98 to 49 and 32 to 16, while y keeps its 47 and 32.
    // The rows without a placement have no usable position, stream size or sprite.
    const std::vector<Case> cases = {
        // A 3840 × 2160 screen at scale 2 is 1920 × 1080 logical.
        {"scale 2", base, MarkerPlacement{98, 47, 32, 32}},
        {"scale 1", with([](MarkerInputs& i) { i.window_width = 3840, i.window_height = 2160; }),
         MarkerPlacement{196, 94, 64, 64}},
        {"uneven", with([](MarkerInputs& i) { i.window_width = 960; }), MarkerPlacement{49, 47, 16, 32}},
        {"no cursor", with([](MarkerInputs& i) { i.x = -1; }), std::nullopt},
        {"not a number", with([](MarkerInputs& i) { i.x = std::nan(""); }), std::nullopt},
        {"no stream yet", with([](MarkerInputs& i) { i.stream_width = 0, i.stream_height = 0; }), std::nullopt},
        {"no sprite yet", with([](MarkerInputs& i) { i.sprite_width = 0, i.sprite_height = 0; }), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = place_marker(c.in);
        // Stops here on a mismatch, so c.out is not dereferenced when it is empty.
        ASSERT_EQ(got.has_value(), c.out.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->x, c.out->x);
        EXPECT_DOUBLE_EQ(got->y, c.out->y);
        EXPECT_DOUBLE_EQ(got->width, c.out->width);
        EXPECT_DOUBLE_EQ(got->height, c.out->height);
    }
}

TEST(ReceiverStatus, TextsForEachSwitchAndStatistics) {
    // 12.25 is exact in binary, so one decimal is a true tie, and it goes to the even digit: 12.2,
    // not 12.3.
    const StreamStatsLine stats{.fps = 59.94, .mbps = 12.25, .dropped = 3};
    EXPECT_EQ(receiver_status_text("Mac", stats, true),
              "Showing Mac's display — 59.9 fps · 12.2 Mbps · 3 dropped — Esc to exit");
    EXPECT_EQ(receiver_status_text("Mac", std::nullopt, true), "Showing Mac's display — Esc to exit");
    // With the last argument false the text is empty, whether or not there are statistics.
    EXPECT_EQ(receiver_status_text("Mac", stats, false), "");
    EXPECT_EQ(receiver_status_text("Mac", std::nullopt, false), "");
}

// Each tick moves the hue on by 2 degrees, so 180 ticks make a full circle.
TEST(ReceiverDemo, ColoursCycleThroughTheHuesIn180Ticks) {
    // The first tick paints hue 2/360.
    EXPECT_EQ(demo_colour(0), (std::array<std::uint8_t, 3>{131, 235, 14}));
    EXPECT_EQ(demo_colour(180), demo_colour(0));
    // This tick is beyond 32 bits. A whole number of cycles plus 44 must give the colour of tick
    // 44, so the counter may not be cut short before it is reduced.
    EXPECT_EQ(demo_colour(180ULL * 1'000'000'007ULL + 44), demo_colour(44));
    EXPECT_NE(demo_colour(1), demo_colour(0));
    // Half a cycle on, each channel is mirrored about the middle of its range.
    const auto a = demo_colour(10);
    const auto b = demo_colour(100);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a[k] + b[k], 254, 1) << k;
}

}  // namespace
}  // namespace tandemdesk::ui
