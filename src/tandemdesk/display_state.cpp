// The display window's state object and marker placement, and ImageView, which paints an
// image scaled.
#include "display_state.hpp"

#include <utility>

#include <QtGui/QPainter>

#include "state_fields.hpp"

namespace tandemdesk::ui {

void DisplayState::set_display_status(QString value) {
    if (detail::assign(display_status_, std::move(value))) Q_EMIT display_status_changed();
}
void DisplayState::set_display_frame(QImage value) {
    if (!detail::assign(display_frame_, std::move(value))) return;
    // Cleared before the signal, so a slot that asks gpu_picture_last() already gets the CPU
    // frame.
    gpu_last_ = false;
    Q_EMIT display_frame_changed();
}
// Unlike the other setters this one compares nothing: each picture is stored and signalled.
void DisplayState::set_gpu_picture(GpuPicture picture) {
    // The replaced picture's buffer goes back when `old` goes, after the new one is in place.
    auto old = std::exchange(gpu_picture_, std::move(picture));
    gpu_last_ = true;
    Q_EMIT gpu_picture_changed();
}
// Leaves the slot empty, so a second take before the next set_gpu_picture yields nothing. The
// caller now holds the buffer through `keep`; gpu_last_ stays true.
std::optional<GpuPicture> DisplayState::take_gpu_picture() { return std::exchange(gpu_picture_, std::nullopt); }
void DisplayState::set_display_marker_shown(bool value) {
    if (detail::assign(marker_visible_, value)) Q_EMIT marker_visible_changed();
}
void DisplayState::set_marker_image(QImage value) {
    if (detail::assign(marker_image_, std::move(value))) Q_EMIT marker_image_changed();
}
void DisplayState::set_marker_x(double value) {
    if (detail::assign(marker_x_, value)) Q_EMIT marker_x_changed();
}
void DisplayState::set_marker_y(double value) {
    if (detail::assign(marker_y_, value)) Q_EMIT marker_y_changed();
}
void DisplayState::set_marker_width(double value) {
    if (detail::assign(marker_width_, value)) Q_EMIT marker_width_changed();
}
void DisplayState::set_marker_height(double value) {
    if (detail::assign(marker_height_, value)) Q_EMIT marker_height_changed();
}

void DisplayState::close_display() { return detail::call(handlers_.close_display); }
void DisplayState::stop_display() { return detail::call(handlers_.stop_display); }

// Scales each axis on its own. A 1920×1080 stream in a 960×540 window gives 0.5 for both: a cursor
// at (100, 60) with hot spot (4, 4) lands at (48, 28), and a 32-pixel sprite becomes 16 wide.
std::optional<MarkerPlacement> place_marker(const MarkerInputs& in) {
    // Written as a negation so that a NaN x hides the marker as a negative one does. The stream's
    // sizes are divisors below and must not be zero.
    if (!(in.x >= 0) || in.stream_width == 0 || in.stream_height == 0 || in.sprite_width == 0) return std::nullopt;
    const double sx = in.window_width / in.stream_width;
    const double sy = in.window_height / in.stream_height;
    return MarkerPlacement{.x = (in.x - in.hot_x) * sx,
                           .y = (in.y - in.hot_y) * sy,
                           .width = in.sprite_width * sx,
                           .height = in.sprite_height * sy};
}

ImageView::ImageView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ImageView::set_image(const QImage& image) {
    // The key identifies the shared pixel data, so a copy of the current image is skipped cheaply,
    // without comparing pixels; an equal image built separately still counts as new.
    if (image_.cacheKey() == image.cacheKey()) return;
    const bool size_changed = image_.size() != image.size();
    image_ = image;
    // Done before image_changed, so its handlers read a rectangle that fits the new image.
    if (size_changed) update_painted_rect();
    Q_EMIT image_changed();
    update();
}

void ImageView::set_smooth_scaling(bool smooth) {
    if (smooth_scaling_ == smooth) return;
    smooth_scaling_ = smooth;
    Q_EMIT smooth_scaling_changed();
    update();
}

void ImageView::set_stretch(bool stretch) {
    if (stretch_ == stretch) return;
    stretch_ = stretch;
    update_painted_rect();
    Q_EMIT stretch_changed();
    update();
}

void ImageView::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickPaintedItem::geometryChange(new_geometry, old_geometry);
    // width() and height() already give the new size here.
    update_painted_rect();
}

// Fits a 200×100 image into a 300×300 item as 300×150 at (0, 75); with stretch it takes the full
// 300×300. With no image, or an item without area, the rectangle stays empty and paint() draws
// nothing.
void ImageView::update_painted_rect() {
    QRectF rect;
    if (!image_.isNull() && width() > 0 && height() > 0 && stretch_) {
        rect = QRectF(QPointF(0, 0), size());
    } else if (!image_.isNull() && width() > 0 && height() > 0) {
        const QSizeF fitted = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatio);
        rect = QRectF(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
    }
    if (rect == painted_rect_) return;
    painted_rect_ = rect;
    Q_EMIT painted_rect_changed();
}

void ImageView::paint(QPainter* painter) {
    if (image_.isNull() || painted_rect_.isEmpty()) return;
    // Set on each paint, since smooth_scaling_ may have changed; false turns interpolation off.
    painter->setRenderHint(QPainter::SmoothPixmapTransform, smooth_scaling_);
    painter->drawImage(painted_rect_, image_);
}

}  // namespace tandemdesk::ui
