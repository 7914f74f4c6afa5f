#pragma once

// The display window's state object: the newest frame, the remote cursor marker and the status
// line, and the window's callbacks (Esc closes the window; stop also ends the extend session).
// Setters notify only on a change; an empty handler does nothing. UI thread only.

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtCore/QRectF>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace tandemdesk::ui {

struct DisplayHandlers {
    std::function<void()> close_display;
    std::function<void()> stop_display;
};

class DisplayState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString display_status READ display_status WRITE set_display_status NOTIFY display_status_changed)
    Q_PROPERTY(QImage display_frame READ display_frame WRITE set_display_frame NOTIFY display_frame_changed)
    Q_PROPERTY(bool display_marker_shown READ display_marker_shown WRITE set_display_marker_shown NOTIFY display_marker_shown_changed)
    Q_PROPERTY(QImage marker_image READ marker_image WRITE set_marker_image NOTIFY marker_image_changed)
    Q_PROPERTY(double marker_x READ marker_x WRITE set_marker_x NOTIFY marker_x_changed)
    Q_PROPERTY(double marker_y READ marker_y WRITE set_marker_y NOTIFY marker_y_changed)
    Q_PROPERTY(double marker_width READ marker_width WRITE set_marker_width NOTIFY marker_width_changed)
    Q_PROPERTY(double marker_height READ marker_height WRITE set_marker_height NOTIFY marker_height_changed)

public:
    explicit DisplayState(QObject* parent = nullptr) : QObject(parent) {}

    void set_handlers(DisplayHandlers handlers) { handlers_ = std::move(handlers); }

    const QString& display_status() const { return display_status_; }
    void set_display_status(QString value);
    const QImage& display_frame() const { return display_frame_; }
    void set_display_frame(QImage value);
    bool display_marker_shown() const { return display_marker_shown_; }
    void set_display_marker_shown(bool value);
    const QImage& marker_image() const { return marker_image_; }
    void set_marker_image(QImage value);
    double marker_x() const { return marker_x_; }
    void set_marker_x(double value);
    double marker_y() const { return marker_y_; }
    void set_marker_y(double value);
    double marker_width() const { return marker_width_; }
    void set_marker_width(double value);
    double marker_height() const { return marker_height_; }
    void set_marker_height(double value);

    Q_INVOKABLE void close_display();
    Q_INVOKABLE void stop_display();

Q_SIGNALS:
    void display_status_changed();
    void display_frame_changed();
    void display_marker_shown_changed();
    void marker_image_changed();
    void marker_x_changed();
    void marker_y_changed();
    void marker_width_changed();
    void marker_height_changed();

private:
    DisplayHandlers handlers_;
    QString display_status_;
    QImage display_frame_;
    bool display_marker_shown_ = false;
    QImage marker_image_;
    double marker_x_ = 0.0;
    double marker_y_ = 0.0;
    double marker_width_ = 0.0;
    double marker_height_ = 0.0;
};

// Draws a QImage (a frame, a QR code) scaled to fit and centred, keeping its aspect ratio.
// `painted_rect` is where it landed, so overlays can follow it in image pixels. `smooth`
// false keeps hard pixel edges (a QR code stays readable at any scale).
class ImageView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
    Q_PROPERTY(bool has_image READ has_image NOTIFY image_changed)
    Q_PROPERTY(bool smooth_scaling READ smooth_scaling WRITE set_smooth_scaling NOTIFY smooth_scaling_changed)
    Q_PROPERTY(QRectF painted_rect READ painted_rect NOTIFY painted_rect_changed)

public:
    explicit ImageView(QQuickItem* parent = nullptr);

    const QImage& image() const { return image_; }
    void set_image(const QImage& image);
    bool has_image() const { return !image_.isNull(); }
    bool smooth_scaling() const { return smooth_scaling_; }
    void set_smooth_scaling(bool smooth);
    QRectF painted_rect() const { return painted_rect_; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void image_changed();
    void smooth_scaling_changed();
    void painted_rect_changed();

protected:
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private:
    void update_painted_rect();

    QImage image_;
    bool smooth_scaling_ = true;
    QRectF painted_rect_;
};

}  // namespace tandemdesk::ui
