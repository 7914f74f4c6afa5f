// The sending side of one extend session: the task's loop on the video session, the
// extend-host thread that owns the pipeline, the sink the pipeline calls, and the
// synthetic test stream.
#include "app/extend/host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "app/extend/bitrate_control.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr std::string_view k_target = "tandemdesk_app::extend::host";

constexpr std::size_t k_msg_queue = 3;
// Commands only wake extend-host (what they ask for is in HostShared), and each kind is
// queued at most once at a time: two would do, the rest is room to spare.
constexpr std::size_t k_command_queue = 4;
constexpr auto k_tick = 50ms;
constexpr auto k_command_wait = 50ms;
constexpr auto k_backlog_period = 5s;
constexpr auto k_stats_window = 1s;
constexpr auto k_thread_end_wait = 3s;
constexpr std::uint64_t k_drop_log_every = 30;
constexpr std::size_t k_synthetic_bytes = 40'960;
constexpr auto k_synthetic_interval = std::chrono::nanoseconds(16'667'000);
constexpr std::size_t k_max_pieces = std::numeric_limits<std::uint16_t>::max();

constexpr std::string_view k_pipeline_stopped = "the host video pipeline stopped";
constexpr std::string_view k_no_host = "this build cannot host an extend session";

namespace host_msg {
struct Negotiated {
    std::uint32_t serial = 0;
};
struct Frame {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
    std::uint64_t stamp_ms = 0;  // when the sink took it, Unix milliseconds
};
struct Paused {
    std::string reason;
};
struct Resumed {};
struct Failed {
    std::string text;
};
}  // namespace host_msg

using HostMsg = std::variant<host_msg::Negotiated, host_msg::Frame, host_msg::Paused, host_msg::Resumed, host_msg::Failed>;

// A wake-up of extend-host; what it is for is in HostShared.
enum class HostCommand : std::uint8_t { ForceIdr, SetBitrate };

// What the task, extend-host and the capture thread share; atomics only.
struct HostShared {
    // A keyframe is wanted; extend-host swaps it back to false as it asks for one.
    std::atomic<bool> keyframe_wanted{false};
    std::atomic<bool> idr_queued{false};
    // The rate the task wants; extend-host hands on whatever it is when it wakes.
    std::atomic<std::uint32_t> wanted_bps{0};
    std::atomic<bool> bitrate_queued{false};
    std::atomic<std::uint64_t> frames_dropped{0};
    // Set as the task ends: the pipeline's waits end and extend-host leaves.
    std::atomic<bool> task_gone{false};
};

// A flood of keyframe requests (a NACK per lost frame, a drop per frame while the
// sender is behind) becomes one flag and at most one queued wake-up.
void want_keyframe(HostShared& shared, const rt::Sender<HostCommand>& commands) {
    shared.keyframe_wanted.store(true, std::memory_order_release);
    if (!shared.idr_queued.exchange(true, std::memory_order_acq_rel)) {
        if (!commands.try_send(HostCommand::ForceIdr)) shared.idr_queued.store(false, std::memory_order_release);
    }
}

void want_bitrate(HostShared& shared, const rt::Sender<HostCommand>& commands, std::uint32_t bps) {
    shared.wanted_bps.store(bps, std::memory_order_release);
    if (!shared.bitrate_queued.exchange(true, std::memory_order_acq_rel)) {
        if (!commands.try_send(HostCommand::SetBitrate)) shared.bitrate_queued.store(false, std::memory_order_release);
    }
}

// What the sink holds; it is called on the pipeline's capture thread.
struct SinkParts {
    rt::Sender<HostCommand> commands;
    rt::Sender<HostMsg> msgs;
    std::shared_ptr<HostShared> shared;
    CoreEventSender events;
    core::DeviceId peer;
};

std::uint64_t unix_ms() { return rt::now_unix_ms(); }

std::int32_t hotspot(float v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Never blocks: whatever cannot be handed on is lost (a frame asks for a keyframe).
void forward_host_event(const SinkParts& parts, platform::HostEvent event) {
    namespace he = platform::host_event;
    if (auto* negotiated = std::get_if<he::Negotiated>(&event)) {
        (void)parts.msgs.try_send(HostMsg{host_msg::Negotiated{negotiated->serial}});
    } else if (auto* frame = std::get_if<he::EncodedFrame>(&event)) {
        auto sent = parts.msgs.try_send(HostMsg{host_msg::Frame{std::move(frame->data), frame->keyframe, unix_ms()}});
        if (!sent) {
            want_keyframe(*parts.shared, parts.commands);
            const std::uint64_t total = parts.shared->frames_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
            if (total == 1 || total % k_drop_log_every == 0) {
                rt::log::info(k_target, "host frame dropped — sender behind (forces IDR)", {field("total", total)});
            }
        }
    } else if (auto* pos = std::get_if<he::CursorPos>(&event)) {
        (void)parts.events.try_send(
            CoreEvent{CursorMoved{parts.peer, static_cast<float>(pos->x), static_cast<float>(pos->y)}});
    } else if (auto* sprite = std::get_if<he::CursorSprite>(&event)) {
        (void)parts.events.try_send(CoreEvent{CursorShape{parts.peer, sprite->width, sprite->height,
                                                          hotspot(sprite->hotspot_x), hotspot(sprite->hotspot_y),
                                                          std::move(sprite->rgba)}});
    } else if (auto* paused = std::get_if<he::Paused>(&event)) {
        (void)parts.msgs.try_send(HostMsg{host_msg::Paused{std::move(paused->reason)}});
    } else if (std::holds_alternative<he::Resumed>(event)) {
        (void)parts.msgs.try_send(HostMsg{host_msg::Resumed{}});
    } else if (auto* failed = std::get_if<he::Failed>(&event)) {
        (void)parts.msgs.try_send(HostMsg{host_msg::Failed{std::move(failed->reason)}});
    }
}

// Everything extend-host owns; moved onto the thread so that it all goes there too.
struct HostThread {
    ExtendHostMaker make_host;
    platform::ExtendHostConfig config;
    std::shared_ptr<std::atomic<std::uint64_t>> backlog;
    rt::Receiver<HostCommand> commands;
    SinkParts sink;

    void operator()();
};

void run_extend_host_thread(HostThread parts) {
    // On the blocking pool the thread takes its pool name back with its next job.
    rt::set_current_thread_name("extend-host");
    const std::string uuid = parts.sink.peer.to_string();
    std::shared_ptr<HostShared> shared = parts.sink.shared;
    rt::Sender<HostMsg> msgs = parts.sink.msgs;
    std::unique_ptr<platform::ExtendHost> host =
        parts.make_host(platform::ExtendHostOptions{[shared] { return shared->task_gone.load(std::memory_order_acquire); }});
    if (!host) {
        (void)msgs.try_send(HostMsg{host_msg::Failed{std::string(k_no_host)}});
        return;
    }
    host->replace_shared_cell(parts.backlog);
    platform::HostSink sink = [sink_parts = std::move(parts.sink)](platform::HostEvent event) {
        forward_host_event(sink_parts, std::move(event));
    };
    std::uint32_t applied = parts.config.bitrate_bps;
    if (auto started = host->start(parts.config, std::move(sink)); !started) {
        (void)msgs.try_send(HostMsg{host_msg::Failed{started.error().text()}});
        return;  // nothing is left running: releasing the host is all
    }
    rt::log::info(k_target, "extend host pipeline up", {field("uuid", uuid)});
    while (!shared->task_gone.load(std::memory_order_acquire) && !msgs.is_closed()) {
        auto command = parts.commands.blocking_recv_for(k_command_wait);
        if (!command && command.error() == rt::RecvError::closed) break;
        // The flag goes down before its value is read: a request made meanwhile wakes us again.
        if (command && *command == HostCommand::ForceIdr) shared->idr_queued.store(false, std::memory_order_release);
        if (command && *command == HostCommand::SetBitrate) {
            shared->bitrate_queued.store(false, std::memory_order_release);
        }
        if (shared->keyframe_wanted.exchange(false, std::memory_order_acq_rel)) host->request_keyframe();
        const std::uint32_t wanted = shared->wanted_bps.load(std::memory_order_acquire);
        if (wanted != 0 && wanted != applied) {
            host->set_target_bitrate(wanted);
            applied = wanted;
        }
    }
    host->shutdown();
    rt::log::info(k_target, "extend host pipeline stopped", {field("uuid", uuid)});
    host.reset();
}

void HostThread::operator()() { run_extend_host_thread(std::move(*this)); }

asio::awaitable<void> run_on_pool(rt::Runtime* runtime, HostThread thread) {
    co_await runtime->spawn_blocking(std::move(thread));
}

struct AgeStats {
    std::int64_t total_ms = 0;
    std::int64_t max_ms = 0;
    std::uint32_t count = 0;

    void add(std::int64_t ms) {
        total_ms = std::numeric_limits<std::int64_t>::max() - total_ms < ms ? std::numeric_limits<std::int64_t>::max()
                                                                           : total_ms + ms;
        max_ms = count == 0 ? ms : std::max(max_ms, ms);
        if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
    }
};

struct Stats {
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;  // for the whole session
    std::uint64_t bytes = 0;
    rt::Clock::time_point window_start{};
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The task's end of the pipeline. Letting go of it (the task ends, however) tells
// extend-host to leave; without a runtime it also joins the thread.
struct PipelineLink {
    std::shared_ptr<HostShared> shared;
    rt::Receiver<HostMsg> msgs;
    rt::Sender<HostCommand> commands;
    rt::TaskHandle pool_job;
    std::jthread own_thread;

    PipelineLink() = default;
    PipelineLink(const PipelineLink&) = delete;
    PipelineLink& operator=(const PipelineLink&) = delete;
    ~PipelineLink() { release(); }

    void release() {
        if (shared) shared->task_gone.store(true, std::memory_order_release);
        msgs = {};
        commands = {};
        if (own_thread.joinable()) own_thread.join();
    }
};

enum class Ended { session, failure };

class VideoHost {
public:
    explicit VideoHost(HostTaskStart start)
        : start_(std::move(start)),
          s_(start_.start),
          clock_(start_.clock != nullptr ? *start_.clock : rt::system_clock()),
          uuid_(s_.peer.to_string()),
          bitrate_(start_bitrate(s_.mode.codec, s_.mode.width_px, s_.mode.height_px)) {}

    asio::awaitable<void> run();

private:
    bool start_pipeline(const asio::any_io_executor& executor);
    asio::awaitable<void> run_pipeline();
    asio::awaitable<void> run_synthetic();
    // Each returns the core event to end with, or none to go on.
    std::optional<CoreEvent> on_packet(core::Packet packet);
    std::optional<CoreEvent> on_msg(std::optional<HostMsg> msg);
    std::optional<CoreEvent> on_frame(host_msg::Frame frame);
    void on_tick();
    void publish_backlog();
    void reset_stats();
    void flush_stats();
    void log_unexpected(const core::Packet& packet) const;
    void want_keyframe() { app::want_keyframe(*link_.shared, link_.commands); }
    asio::awaitable<void> end(CoreEvent event);

    HostTaskStart start_;
    ExtendHostStart& s_;
    rt::Clock& clock_;
    std::string uuid_;
    BitrateControl bitrate_;
    PipelineLink link_;
    std::shared_ptr<std::atomic<std::uint64_t>> backlog_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t frame_seq_ = 0;
    Stats stats_;
    AgeStats sink_age_;
    std::uint64_t avg16_ = 0;  // chunks per frame, times 16, smoothed
    std::uint64_t period_max_chunks_ = 0;
    // The most frames queued for the socket since the last tick. The encoder holds frames while
    // the count is 3 or more, which drains the queue again between ticks: a tick's own reading
    // alone sees too few of them to step the rate down under a wire that carries less than it.
    std::uint64_t tick_max_frames_ = 0;
    rt::Clock::time_point period_start_{};
    std::uint64_t samples_seen_ = 0;
};

bool VideoHost::start_pipeline(const asio::any_io_executor& executor) {
    link_.shared = std::make_shared<HostShared>();
    auto msgs = rt::make_channel<HostMsg>(k_msg_queue);
    auto commands = rt::make_channel<HostCommand>(k_command_queue);
    link_.msgs = std::move(msgs.receiver);
    link_.commands = commands.sender;

    platform::ExtendHostConfig config;
    config.width_px = s_.mode.width_px;
    config.height_px = s_.mode.height_px;
    config.refresh_mhz = s_.mode.refresh_mhz;
    config.scale_milli = s_.mode.scale_milli;
    config.bitrate_bps = bitrate_.base_bps();
    config.serial = s_.serial;
    config.place_edge = s_.side;
    config.hevc = s_.mode.codec == 2;
    ExtendHostMaker make = start_.make_host;
    if (!make) make = [](platform::ExtendHostOptions o) { return platform::make_extend_host(std::move(o)); };
    HostThread thread{std::move(make), config, backlog_, std::move(commands.receiver),
                      SinkParts{std::move(commands.sender), std::move(msgs.sender), link_.shared, s_.events, s_.peer}};
    try {
        if (start_.runtime != nullptr) {
            link_.pool_job = rt::spawn(executor, run_on_pool(start_.runtime, std::move(thread)), "extend-host");
        } else {
            link_.own_thread = rt::spawn_thread("extend-host", std::move(thread));
        }
    } catch (const std::exception& e) {
        rt::log::info(k_target, "no real host pipeline — synthetic fallback",
                      {field("uuid", uuid_), field("error", std::string(e.what()))});
        link_.release();
        return false;
    }
    return true;
}

asio::awaitable<void> VideoHost::run() {
    const bool synthetic = start_.synthetic.value_or(synthetic_stream_requested());
    if (synthetic || !start_pipeline(co_await asio::this_coro::executor)) {
        co_await run_synthetic();
        co_return;
    }
    co_await run_pipeline();
}

asio::awaitable<void> VideoHost::run_pipeline() {
    (void)s_.session.priority.try_send(core::Packet{core::VideoConfig{s_.mode.codec, s_.mode.width_px, s_.mode.height_px}});
    frame_seq_ = 0;
    reset_stats();
    period_start_ = clock_.now();
    auto next_tick = clock_.now() + k_tick;

    std::optional<std::optional<core::Packet>> packet;
    std::optional<std::optional<HostMsg>> msg;
    bool ticked = false;
    // Kept until its tick rings, so a packet or a frame costs no timer.
    std::optional<rt::Select> select;
    for (;;) {
        if (!select) {
            select.emplace(clock_);
            select->on(s_.session.inbound, [&packet](std::optional<core::Packet> p) { packet.emplace(std::move(p)); });
            select->on(link_.msgs, [&msg](std::optional<HostMsg> m) { msg.emplace(std::move(m)); });
            select->on_timer(next_tick, [&ticked] { ticked = true; });
        }
        co_await select->run_once();

        std::optional<CoreEvent> ending;
        if (ticked) {
            ticked = false;
            select.reset();
            // Missed ticks are skipped, not made up.
            next_tick += k_tick;
            if (next_tick <= clock_.now()) next_tick = clock_.now() + k_tick;
            on_tick();
        } else if (packet) {
            std::optional<core::Packet> p = std::move(*packet);
            packet.reset();
            ending = p ? on_packet(std::move(*p)) : std::optional<CoreEvent>(CoreEvent{VideoSessionEnded{s_.peer}});
        } else if (msg) {
            std::optional<HostMsg> m = std::move(*msg);
            msg.reset();
            if (m && std::holds_alternative<host_msg::Negotiated>(*m)) {
                CoreEvent verified = VirtualDisplayVerified{s_.peer, std::get<host_msg::Negotiated>(*m).serial};
                (void)co_await s_.events.send(std::move(verified));
            } else {
                ending = on_msg(std::move(m));
            }
        }
        if (ending) {
            co_await end(std::move(*ending));
            co_return;
        }
    }
}

std::optional<CoreEvent> VideoHost::on_packet(core::Packet packet) {
    if (const auto* nack = std::get_if<core::VideoNack>(&packet)) {
        rt::log::debug(k_target, "video nack — forcing IDR", {field("frame_seq", nack->frame_seq)});
        want_keyframe();
        return std::nullopt;
    }
    if (std::holds_alternative<core::Goodbye>(packet)) return CoreEvent{VideoSessionEnded{s_.peer}};
    log_unexpected(packet);
    return std::nullopt;
}

std::optional<CoreEvent> VideoHost::on_msg(std::optional<HostMsg> msg) {
    if (!msg) return CoreEvent{ExtendFailed{s_.peer, std::string(k_pipeline_stopped)}};
    if (auto* frame = std::get_if<host_msg::Frame>(&*msg)) return on_frame(std::move(*frame));
    if (auto* paused = std::get_if<host_msg::Paused>(&*msg)) {
        rt::log::info(k_target, "extend host paused", {field("uuid", uuid_), field("reason", paused->reason)});
    } else if (std::holds_alternative<host_msg::Resumed>(*msg)) {
        rt::log::info(k_target, "extend host resumed — forcing IDR", {field("uuid", uuid_)});
        want_keyframe();
    } else if (auto* failed = std::get_if<host_msg::Failed>(&*msg)) {
        return CoreEvent{ExtendFailed{s_.peer, std::move(failed->text)}};
    }
    return std::nullopt;
}

std::optional<CoreEvent> VideoHost::on_frame(host_msg::Frame frame) {
    ++frame_seq_;
    const std::uint64_t length = frame.data.size();
    switch (split_video_frame(s_.session.priority, frame_seq_, frame.keyframe ? 1 : 0, frame.stamp_ms, frame.data)) {
        case Split::queued: {
            ++stats_.frames;
            stats_.bytes += length;
            const std::uint64_t now_ms = unix_ms();
            sink_age_.add(now_ms > frame.stamp_ms ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        now_ms - frame.stamp_ms, std::numeric_limits<std::int64_t>::max()))
                                                  : 0);
            break;
        }
        case Split::full:
            ++stats_.dropped;
            want_keyframe();
            break;
        case Split::closed:
            return CoreEvent{VideoSessionEnded{s_.peer}};
    }
    const std::uint64_t chunks = std::max<std::uint64_t>(1, ceil_div(length, k_video_piece_bytes));
    avg16_ = avg16_ == 0 ? 16 * chunks : (16 * chunks + 7 * avg16_) / 8;
    publish_backlog();
    return std::nullopt;
}

// Frames queued for the socket, from the packets queued and the chunks a frame has lately.
void VideoHost::publish_backlog() {
    const std::uint64_t queued = s_.session.priority.size();
    period_max_chunks_ = std::max(period_max_chunks_, queued);
    const std::uint64_t frames = ceil_div(queued, std::max<std::uint64_t>(1, avg16_ / 16));
    tick_max_frames_ = std::max(tick_max_frames_, frames);
    backlog_->store(frames, std::memory_order_release);
}

void VideoHost::on_tick() {
    flush_stats();
    publish_backlog();
    std::optional<std::uint64_t> rtt;
    if (s_.link) {
        // The count first: the core stores the value before it counts it.
        const std::uint64_t samples = s_.link->samples.load(std::memory_order_acquire);
        if (samples != 0 && samples != samples_seen_) {
            samples_seen_ = samples;
            rtt = s_.link->rtt_ms.load(std::memory_order_relaxed);
        }
    }
    const auto now = clock_.now();
    BitrateDecision decision = bitrate_.tick({std::exchange(tick_max_frames_, 0), rtt, now});
    for (const auto& line : decision.logs) {
        rt::log::info(k_target, line.message, {field("bps", line.bps), field("base_bps", line.base_bps)});
    }
    if (decision.set_bps) want_bitrate(*link_.shared, link_.commands, *decision.set_bps);

    if (now - period_start_ >= k_backlog_period) {
        if (sink_age_.count != 0) {
            const std::uint64_t per_frame = std::max<std::uint64_t>(1, avg16_ / 16);
            rt::log::info(k_target, "extend wire backlog (frames queued for the socket)",
                          {field("chunks", period_max_chunks_), field("chunks_per_frame", per_frame),
                           field("frames", ceil_div(period_max_chunks_, per_frame)),
                           field("sink_age_avg_ms", sink_age_.total_ms / static_cast<std::int64_t>(sink_age_.count)),
                           field("sink_age_max_ms", sink_age_.max_ms)});
        }
        sink_age_ = {};
        period_max_chunks_ = 0;
        period_start_ = now;
    }
}

void VideoHost::reset_stats() {
    stats_.frames = 0;
    stats_.dropped = 0;
    stats_.bytes = 0;
    stats_.window_start = clock_.now();
}

void VideoHost::flush_stats() {
    const auto now = clock_.now();
    const auto elapsed = now - stats_.window_start;
    if (elapsed < k_stats_window) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    StreamStats stats{s_.peer, static_cast<double>(stats_.frames) / seconds,
                      static_cast<double>(stats_.bytes) * 8.0 / seconds / 1'000'000.0, stats_.dropped};
    (void)s_.events.try_send(CoreEvent{stats});
    stats_.frames = 0;
    stats_.bytes = 0;
    stats_.window_start = now;
}

void VideoHost::log_unexpected(const core::Packet& packet) const {
    if (!rt::log::enabled(rt::log::Level::Debug, k_target)) return;
    rt::log::debug(k_target, "unexpected packet on video connection", {field("other", core::debug_text(packet))});
}

asio::awaitable<void> VideoHost::end(CoreEvent event) {
    // The receiver hears Goodbye at once; the pipeline is let go of next.
    s_.session = {};
    const rt::TaskHandle job = link_.pool_job;
    link_.release();
    // A new session may build a pipeline of its own as soon as the core hears of this
    // end: this one is down first, unless its shutdown hangs.
    if (job) {
        const bool joined = co_await rt::with_timeout(clock_, k_thread_end_wait, [](rt::TaskHandle h) -> asio::awaitable<void> {
            (void)co_await h.join();
        }(job));
        if (!joined) rt::log::warn(k_target, "extend host pipeline still stopping", {field("uuid", uuid_)});
    }
    (void)co_await s_.events.send(std::move(event));
}

// A transport test: a changing colour in frames the receiver cannot decode.
asio::awaitable<void> VideoHost::run_synthetic() {
    std::vector<std::uint8_t> payload(k_synthetic_bytes, 0);
    frame_seq_ = 0;
    reset_stats();
    auto next_frame = clock_.now() + k_synthetic_interval;
    std::optional<std::optional<core::Packet>> packet;
    bool ticked = false;
    std::optional<rt::Select> select;
    for (;;) {
        if (!select) {
            select.emplace(clock_);
            select->on(s_.session.inbound, [&packet](std::optional<core::Packet> p) { packet.emplace(std::move(p)); });
            select->on_timer(next_frame, [&ticked] { ticked = true; });
        }
        co_await select->run_once();

        if (ticked) {
            ticked = false;
            select.reset();
            next_frame += k_synthetic_interval;
            if (next_frame <= clock_.now()) next_frame = clock_.now() + k_synthetic_interval;
            const std::uint64_t n = ++frame_seq_;
            const double hue = static_cast<double>((2 * n) % 360) / 360.0;
            for (int k = 0; k < 3; ++k) {
                const double wave = std::sin(2.0 * std::numbers::pi * (hue + k / 3.0)) * 0.5 + 0.5;
                payload[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(std::clamp(wave * 255.0, 0.0, 255.0));
            }
            switch (split_video_frame(s_.session.priority, n, 1, unix_ms(), payload)) {
                case Split::queued:
                    ++stats_.frames;
                    stats_.bytes += k_synthetic_bytes;
                    break;
                case Split::full:
                    ++stats_.dropped;
                    break;
                case Split::closed: {
                    CoreEvent ended{VideoSessionEnded{s_.peer}};
                    co_await end(std::move(ended));
                    co_return;
                }
            }
            flush_stats();
        } else if (packet) {
            std::optional<core::Packet> p = std::move(*packet);
            packet.reset();
            if (!p || std::holds_alternative<core::Goodbye>(*p)) {
                CoreEvent ended{VideoSessionEnded{s_.peer}};
                co_await end(std::move(ended));
                co_return;
            }
            if (const auto* nack = std::get_if<core::VideoNack>(&*p)) {
                rt::log::debug(k_target, "video nack (synthetic stream — ignored)", {field("frame_seq", nack->frame_seq)});
            } else {
                log_unexpected(*p);
            }
        }
    }
}

}  // namespace

bool synthetic_stream_requested() { return std::getenv("TANDEMDESK_EXTEND_SYNTH") != nullptr; }

std::uint32_t start_bitrate(std::uint8_t codec, std::uint32_t width_px, std::uint32_t height_px) {
    // The top band starts just above 2560 x 1440: the session caps the stream's area at
    // 3,700,000 pixels, so a bound there would leave it unreachable, while streams above
    // 1440p are the ones scaled down from larger displays, with more detail per pixel.
    const std::uint64_t pixels = std::uint64_t{width_px} * height_px;
    const int band = pixels <= 2'100'000 ? 0 : pixels <= 2560 * 1440 ? 1 : 2;
    constexpr std::uint32_t h264[] = {18'000'000, 28'000'000, 40'000'000};
    constexpr std::uint32_t hevc[] = {12'000'000, 18'000'000, 28'000'000};
    return codec == 2 ? hevc[band] : h264[band];
}

Split split_video_frame(const rt::Sender<core::Packet>& queue, std::uint64_t frame_seq, std::uint8_t flags,
                        std::uint64_t stamp_ms, std::span<const std::uint8_t> data) {
    const std::size_t pieces = std::max<std::size_t>(1, ceil_div(data.size(), k_video_piece_bytes));
    // Its pieces could not be numbered: as lost as a frame the queue had no room for.
    if (pieces > k_max_pieces) return Split::full;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = i * k_video_piece_bytes;
        const std::size_t to = std::min(data.size(), from + k_video_piece_bytes);
        core::VideoFrame piece{frame_seq, flags, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(pieces),
                               stamp_ms, core::Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                                     data.begin() + static_cast<std::ptrdiff_t>(to))};
        auto sent = queue.try_send(core::Packet{std::move(piece)});
        if (!sent) return sent.error().is_closed() ? Split::closed : Split::full;
    }
    return Split::queued;
}

asio::awaitable<void> extend_host_task(HostTaskStart start) {
    VideoHost host(std::move(start));
    co_await host.run();
}

}  // namespace tandemdesk::app
