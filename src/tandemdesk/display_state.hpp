#pragma once

// The display window's state object: the newest frame, the remote cursor marker and the status
// line, and the window's callbacks (Esc raises stop_display: the window closes, and in a live
// session the extend session ends). Setters notify only on a change; an empty handler does
// nothing. UI thread only, but for take_gpu_picture (the render thread, while the UI thread
// waits for it).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

// A picture for the GPU path: the render thread writes it into texture `serial` mod 3 of the
// frame item's ring. `keep` holds the frame's buffer (its handle) until then; dropping it gives
// the buffer back. A picture with `fill` is one colour over the whole texture instead.
struct GpuPicture {
    std::shared_ptr<const void> keep;
    const std::uint8_t* rgba = nullptr;  // width × height × 4 bytes, rows packed
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::array<std::uint8_t, 3>> fill;
    std::uint64_t serial = 0;
};

// Where the host's cursor lands in the window, in logical window pixels.
struct MarkerPlacement {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct MarkerInputs {
    double x = 0;  // cursor position in stream pixels; negative: no cursor to show
    double y = 0;
    double window_width = 0;  // logical pixels (physical size / scale factor)
    double window_height = 0;
    std::uint32_t stream_width = 0;
    std::uint32_t stream_height = 0;
    std::uint32_t sprite_width = 0;
    std::uint32_t sprite_height = 0;
    double hot_x = 0;
    double hot_y = 0;
};

// Nothing when the marker is to be hidden: no cursor, or the stream's or sprite's size not
// known yet.
std::optional<MarkerPlacement> place_marker(const MarkerInputs& in);

class DisplayState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString display_status READ display_status WRITE set_display_status NOTIFY display_status_changed)
    Q_PROPERTY(QImage display_frame READ display_frame WRITE set_display_frame NOTIFY display_frame_changed)
    Q_PROPERTY(bool marker_visible READ marker_visible WRITE set_display_marker_shown NOTIFY marker_visible_changed)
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
    bool marker_visible() const { return marker_visible_; }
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

    // The GPU path's newest picture replaces one not yet written (whose buffer goes back).
    void set_gpu_picture(GpuPicture picture);
    std::optional<GpuPicture> take_gpu_picture();
    // Which came last: a CPU picture (display_frame) or a GPU one; the frame item shows that.
    bool gpu_picture_last() const { return gpu_last_; }

    Q_INVOKABLE void close_display();
    Q_INVOKABLE void stop_display();

Q_SIGNALS:
    void display_status_changed();
    void display_frame_changed();
    void gpu_picture_changed();
    void marker_visible_changed();
    void marker_image_changed();
    void marker_x_changed();
    void marker_y_changed();
    void marker_width_changed();
    void marker_height_changed();

private:
    DisplayHandlers handlers_;
    QString display_status_;
    QImage display_frame_;
    std::optional<GpuPicture> gpu_picture_;
    bool gpu_last_ = false;
    bool marker_visible_ = false;
    QImage marker_image_;
    double marker_x_ = 0.0;
    double marker_y_ = 0.0;
    double marker_width_ = 0.0;
    double marker_height_ = 0.0;
};

// Draws a QImage (a QR code, a cursor) scaled to fit and centred, keeping its aspect ratio, or
// with `stretch` over the whole item. `painted_rect` is where it landed, so overlays can follow
// it in image pixels. `smooth` false keeps hard pixel edges (a QR code stays readable at any
// scale).
class ImageView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
    Q_PROPERTY(bool has_image READ has_image NOTIFY image_changed)
    Q_PROPERTY(bool smooth_scaling READ smooth_scaling WRITE set_smooth_scaling NOTIFY smooth_scaling_changed)
    Q_PROPERTY(bool stretch READ stretch WRITE set_stretch NOTIFY stretch_changed)
    Q_PROPERTY(QRectF painted_rect READ painted_rect NOTIFY painted_rect_changed)

public:
    explicit ImageView(QQuickItem* parent = nullptr);

    const QImage& image() const { return image_; }
    void set_image(const QImage& image);
    bool has_image() const { return !image_.isNull(); }
    bool smooth_scaling() const { return smooth_scaling_; }
    void set_smooth_scaling(bool smooth);
    bool stretch() const { return stretch_; }
    void set_stretch(bool stretch);
    QRectF painted_rect() const { return painted_rect_; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void image_changed();
    void smooth_scaling_changed();
    void stretch_changed();
    void painted_rect_changed();

protected:
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private:
    void update_painted_rect();

    QImage image_;
    bool smooth_scaling_ = true;
    bool stretch_ = false;
    QRectF painted_rect_;
};

}  // namespace tandemdesk::ui
