// The display window of a receiver session or the demo: pictures, cursor marker, status line.
#include "receiver_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <utility>

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGRendererInterface>

#include <fmt/format.h>

#include "app/extend/frame_slot.hpp"
#include "app/extend/stats_overlay.hpp"
#include "display_state.hpp"
#include "runtime/log.hpp"
#include "ui_timers.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui {
namespace {

// Feeds one display window with a session's RGBA pictures or the demo's plain colours, and keeps
// its status line and cursor marker. Opening a new window starts a fresh record; a picture takes
// its serial from that record and goes on as a GPU picture or as a QImage. The stream and sprite
// sizes stay in the record until place_cursor_marker combines them with a host position. The demo
// is a chain of single-shot timers that ends when the window goes or the generation number
// changes. Record and demo state are thread-local, so calls from another thread would see
// separate, empty copies.
constexpr QSize k_colour_size{1920, 1080};
constexpr int k_demo_report_ticks = 60;
// 60 Hz: three ticks every 50 ms.
constexpr std::int64_t k_demo_ms_per_three = 50;

// The host's wish to hide the line, kept outside Record: it can be set before a window opens, and
// opening does not clear it.
std::atomic<bool> stats_suppressed{false};

// What the open window shows, beside its properties. UI thread only.
struct Record {
    std::uint64_t shown = 0;  // pictures put in, colour and stream alike
    // Size of the last stream picture in pixels; 0 until one arrives. Demo colours leave it alone.
    std::uint32_t stream_w = 0;
    std::uint32_t stream_h = 0;
    std::uint32_t sprite_w = 0;
    std::uint32_t sprite_h = 0;
    // The sprite's hot spot, stored with the sprite size so that marker placement uses values from
    // the same picture.
    double hot_x = 0;
    double hot_y = 0;
    QPointer<QQuickWindow> notified;  // the window whose renderer reports rendered frames
};

Record& record() {
    thread_local Record r;
    return r;
}

struct Demo {
    std::uint64_t generation = 0;  // a newer demo timer stops an older one
    // Counts through the whole demo and picks both the colour and the next delay; ticks_in_window
    // restarts at each report.
    std::uint64_t ticks = 0;
    int ticks_in_window = 0;
    std::chrono::steady_clock::time_point window_start;
};

Demo& demo() {
    thread_local Demo d;
    return d;
}

// The texts hold dashes and middle dots, so they must be read as UTF-8. The length is passed
// because a string_view need not end in a zero.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void set_receiver_status(const std::string& text) {
    with_display_window([&](DisplayWindow& d) { d.state().set_display_status(q(text)); });
}

// The GPU path when the window's scene graph draws through OpenGL; the software back end
// takes pixel buffers.
bool gpu_path(DisplayWindow& d) {
    // Asked again for each picture, so the choice follows the window's present renderer. No window
    // or no renderer interface means the pixel-buffer path.
    QQuickWindow* w = d.window();
    if (w == nullptr) return false;
    QSGRendererInterface* renderer = w->rendererInterface();
    return renderer != nullptr && renderer->graphicsApi() == QSGRendererInterface::OpenGL;
}

// Each rendered frame turns the present stamp of the picture taken last into a render-lag
// sample; the signal comes on the render thread, the slot's stamp has its own lock.
void ensure_render_notifier(DisplayWindow& d) {
    QQuickWindow* w = d.window();
    // Connecting the same window twice would report each frame twice. The QPointer turns null when
    // its window is destroyed, so a later window at the same address still gets its connection.
    if (w == nullptr || record().notified == w) return;
    record().notified = w;
    // Direct, so the note is taken at the moment the frame ends; a queued call would add the UI
    // thread's waiting time to the sample.
    QObject::connect(w, &QQuickWindow::afterFrameEnd, w, [] { app::ui::note_frame_rendered(); }, Qt::DirectConnection);
}

// The status of a window already open stays as it is; a new window starts a fresh record.
bool open_window(const QString& status, const std::string& peer_name, std::function<void()> on_stop) {
    // Must be read before the open call, after which a new window and an old one look alike. A
    // window that was already open keeps its sizes and serial count.
    const bool was_open = display_window_open();
    if (!open_display_window(status, peer_name)) return false;
    if (!was_open) record() = Record{};
    with_display_window([&](DisplayWindow& d) {
        ensure_render_notifier(d);
        // Esc runs inside the window's own key handling: the window goes after that returns.
        d.state().set_handlers({.close_display = [] { close_receiver_window(); }, .stop_display = std::move(on_stop)});
    });
    return true;
}

void demo_tick(std::uint64_t generation);

void schedule_demo_tick(std::uint64_t generation) {
    QObject* context = nullptr;
    with_display_window([&](DisplayWindow& d) { context = &d.state(); });
    if (context == nullptr) return;  // the window went: the demo ends with it
    const auto k = static_cast<std::int64_t>(demo().ticks);
    // Integer division spreads the remainder so the delays add up exactly: k = 0 gives 16 - 0 = 16
    // ms, k = 1 gives 33 - 16 = 17, k = 2 gives 50 - 33 = 17, together 50 ms.
    const std::chrono::milliseconds delay{((k + 1) * k_demo_ms_per_three) / 3 - (k * k_demo_ms_per_three) / 3};
    ui_timers().single_shot(context, delay, [generation] { demo_tick(generation); });
}

void demo_tick(std::uint64_t generation) {
    Demo& d = demo();
    // A tick from an older demo returns without scheduling another, which ends its chain; two live
    // chains would double the speed.
    if (d.generation != generation) return;
    const auto [r, g, b] = demo_colour(d.ticks++);
    const std::string path = present_receiver_frame(r, g, b);
    if (++d.ticks_in_window >= k_demo_report_ticks) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - d.window_start).count();
        // Measured over the real time of 60 ticks: 1.2 s gives 50.0 fps. Each delay starts only
        // after the drawing call, so slow drawing lowers the figure.
        const double fps = seconds > 0 ? k_demo_report_ticks / seconds : 0.0;
        set_receiver_status(fmt::format("Receiver demo ({}) — {:.1f} fps — Esc to exit", path, fps));
        rt::log::info(k_receiver_target, "receiver demo", {rt::log::field("path", path), rt::log::field("fps", fps)});
        d.window_start = now;
        d.ticks_in_window = 0;
    }
    schedule_demo_tick(generation);
}

}  // namespace

// Hiding the statistics empties the whole line, the peer's name and the Esc hint included. With
// 59.94 fps, 12.34 Mbps and 3 dropped, the middle part reads "59.9 fps · 12.3 Mbps · 3 dropped".
std::string receiver_status_text(std::string_view peer_name, const std::optional<StreamStatsLine>& stats, bool show) {
    if (!show) return {};
    if (stats) {
        return fmt::format("Showing {}'s display — {:.1f} fps · {:.1f} Mbps · {} dropped — Esc to exit", peer_name,
                           stats->fps, stats->mbps, stats->dropped);
    }
    return fmt::format("Showing {}'s display — Esc to exit", peer_name);
}

bool stats_line_shown() { return app::ui::stats_overlay_shown() && !stats_suppressed.load(); }

void set_stats_suppressed(bool suppress) {
    // exchange hands back the old value, so repeating the same wish does not replace a line with
    // statistics by the short form.
    if (stats_suppressed.exchange(suppress) != suppress) refresh_receiver_status();
}

void refresh_receiver_status() {
    if (!display_window_open()) return;
    const std::string name = display_peer_name();
    // A demo window has no peer name; returning here keeps the demo's own status text.
    if (name.empty()) return;
    set_receiver_status(receiver_status_text(name, std::nullopt, stats_line_shown()));
}

void show_stream_stats(const StreamStatsLine& stats) {
    if (!display_window_open()) return;
    const std::string name = display_peer_name();
    if (name.empty()) return;
    set_receiver_status(receiver_status_text(name, stats, stats_line_shown()));
}

bool open_receiver_window(const std::string& peer_name, std::function<void()> on_stop) {
    return open_window(q(receiver_status_text(peer_name, std::nullopt, stats_line_shown())), peer_name,
                       std::move(on_stop));
}

// Serves as the Esc action for sessions and demo alike. The suppression flag is cleared directly,
// without set_stats_suppressed, as no status line is left to refresh.
void close_receiver_window() {
    close_display_window();
    app::ui::reset_frame_slot();
    record() = Record{};
    stats_suppressed = false;
}

void present_stream_frame(std::shared_ptr<const void> keep, const std::uint8_t* rgba, std::uint32_t width,
                          std::uint32_t height) {
    with_display_window([&](DisplayWindow& d) {
        Record& r = record();
        // Stream pictures and demo colours draw from one counter, so serials keep rising when the
        // two are mixed in a window.
        const std::uint64_t n = ++r.shown;
        r.stream_w = width;
        r.stream_h = height;
        if (gpu_path(d)) {
            // rgba is a bare pointer into the buffer that keep owns, so the two must travel
            // together; dropping keep here could leave the picture pointing at freed memory.
            d.state().set_gpu_picture(
                GpuPicture{.keep = std::move(keep), .rgba = rgba, .width = width, .height = height, .serial = n});
            return;
        }
        // Keeps the casts to int and the row's byte count in range: the widest accepted row,
        // 536870911 pixels, takes 2147483644 bytes.
        if (width > static_cast<std::uint32_t>(INT32_MAX / 4) || height > static_cast<std::uint32_t>(INT32_MAX)) return;
        QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
        if (image.isNull()) return;
        // Source rows are packed without gaps: at width 1920 a row is 7680 bytes, and row 2 starts
        // at byte 15360.
        const std::size_t row = std::size_t{width} * 4;
        for (std::uint32_t y = 0; y < height; ++y)
            std::memcpy(image.scanLine(static_cast<int>(y)), rgba + static_cast<std::size_t>(y) * row, row);
        // The copy is made: the frame's buffer goes back before the picture is drawn.
        keep.reset();
        d.state().set_display_frame(std::move(image));
    });
}

std::string present_receiver_frame(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::string path = "-";
    with_display_window([&](DisplayWindow& d) {
        const std::uint64_t n = ++record().shown;
        if (gpu_path(d)) {
            d.state().set_gpu_picture(GpuPicture{.fill = std::array{red, green, blue}, .serial = n});
            path = "gpu";
            return;
        }
        // The software path fills a fixed 1920x1080 image, whatever the window's size.
        QImage image(k_colour_size, QImage::Format_RGB888);
        image.fill(QColor(red, green, blue));
        d.state().set_display_frame(std::move(image));
        path = "shared";
    });
    return path;
}

void set_cursor_sprite(const std::uint8_t* rgba, std::size_t bytes, std::uint32_t width, std::uint32_t height,
                       double hot_x, double hot_y) {
    if (!app::ui::rgba_fits(bytes, width, height) || !display_window_open()) return;
    if (width > static_cast<std::uint32_t>(INT32_MAX / 4) || height > static_cast<std::uint32_t>(INT32_MAX)) return;
    // The bytes are already multiplied by alpha; the plain RGBA format would apply alpha a second
    // time and darken soft edges.
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return;
    const std::size_t row = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), rgba + static_cast<std::size_t>(y) * row, row);
    // Written only once the image is complete, so a rejected sprite leaves the old picture with
    // its matching size and hot spot. The marker's box is not recomputed here; the next
    // place_cursor_marker call does that.
    Record& r = record();
    r.sprite_w = width;
    r.sprite_h = height;
    r.hot_x = hot_x;
    r.hot_y = hot_y;
    with_display_window([&](DisplayWindow& d) { d.state().set_marker_image(std::move(image)); });
}

void place_cursor_marker(double x, double y) {
    with_display_window([&](DisplayWindow& d) {
        const Record& r = record();
        DisplayState& s = d.state();
        QQuickWindow* w = d.window();
        // Qt's window size is already logical: the physical size divided by the scale factor.
        const auto placed = place_marker({.x = x,
                                          .y = y,
                                          .window_width = w != nullptr ? static_cast<double>(w->width()) : 0.0,
                                          .window_height = w != nullptr ? static_cast<double>(w->height()) : 0.0,
                                          .stream_width = r.stream_w,
                                          .stream_height = r.stream_h,
                                          .sprite_width = r.sprite_w,
                                          .sprite_height = r.sprite_h,
                                          .hot_x = r.hot_x,
                                          .hot_y = r.hot_y});
        if (!placed) {
            s.set_display_marker_shown(false);
            return;
        }
        // The box is set before the marker is shown, so it does not appear at its former place
        // first.
        s.set_marker_x(placed->x);
        s.set_marker_y(placed->y);
        s.set_marker_width(placed->width);
        s.set_marker_height(placed->height);
        s.set_display_marker_shown(true);
    });
}

// Only the variable's presence counts: an empty value or "0" also asks for the demo.
bool receiver_demo_requested() { return std::getenv("TANDEMDESK_RECEIVER_DEMO") != nullptr; }

void open_demo_window() {
    if (!display_window_open()) {
        // Nothing goes to the core: there is no session to stop.
        if (!open_window(QString::fromUtf8("Receiver demo — Esc to exit"), {}, [] { close_receiver_window(); })) return;
    }
    Demo& d = demo();
    // The old generation is read before the assignment replaces the struct. Going up instead of
    // restarting keeps a tick still waiting from an earlier demo from matching.
    d = Demo{.generation = d.generation + 1, .window_start = std::chrono::steady_clock::now()};
    schedule_demo_tick(d.generation);
}

std::array<std::uint8_t, 3> demo_colour(std::uint64_t tick) {
    // Each tick moves the hue by 2 degrees, starting at 2; tick 179 gives 360 % 360 = 0, and tick
    // 180 repeats tick 0.
    const double h = static_cast<double>((2 * (tick % 180) + 2) % 360) / 360.0;
    std::array<std::uint8_t, 3> rgb{};
    for (int k = 0; k < 3; ++k) {
        // Three sine waves a third of a turn apart, moved from -1..1 to 0..255. Tick 44 has h =
        // 0.25: red is 255, green and blue are 63.75, cut to 63.
        const double v = (std::sin(2 * std::numbers::pi * (h + k / 3.0)) * 0.5 + 0.5) * 255.0;
        rgb[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(std::trunc(std::min(255.0, std::max(0.0, v))));
    }
    return rgb;
}

void reset_receiver_window() {
    record() = Record{};
    // Makes a waiting demo tick return without drawing. The window itself is not closed here.
    demo().generation += 1;
    stats_suppressed = false;
}

}  // namespace tandemdesk::ui
