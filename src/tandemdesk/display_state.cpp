// The display window's state object, and ImageView, which paints the newest frame scaled.
#include "display_state.hpp"

#include <utility>

#include <QtGui/QPainter>

#include "state_fields.hpp"

namespace tandemdesk::ui {

void DisplayState::set_display_status(QString value) {
    if (detail::assign(display_status_, std::move(value))) Q_EMIT display_status_changed();
}
void DisplayState::set_display_frame(QImage value) {
    if (detail::assign(display_frame_, std::move(value))) Q_EMIT display_frame_changed();
}
void DisplayState::set_display_marker_shown(bool value) {
    if (detail::assign(display_marker_shown_, value)) Q_EMIT display_marker_shown_changed();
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

ImageView::ImageView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ImageView::set_image(const QImage& image) {
    if (image_.cacheKey() == image.cacheKey()) return;
    const bool size_changed = image_.size() != image.size();
    image_ = image;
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

void ImageView::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickPaintedItem::geometryChange(new_geometry, old_geometry);
    update_painted_rect();
}

void ImageView::update_painted_rect() {
    QRectF rect;
    if (!image_.isNull() && width() > 0 && height() > 0) {
        const QSizeF fitted = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatio);
        rect = QRectF(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
    }
    if (rect == painted_rect_) return;
    painted_rect_ = rect;
    Q_EMIT painted_rect_changed();
}

void ImageView::paint(QPainter* painter) {
    if (image_.isNull() || painted_rect_.isEmpty()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, smooth_scaling_);
    painter->drawImage(painted_rect_, image_);
}

}  // namespace tandemdesk::ui
