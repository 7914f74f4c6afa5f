// The screen-cast host: the portal thread, the capture thread and the placement, met in
// `start`. Every wait there is bounded and every thread it started is joined before it
// returns, so a failed start leaves nothing running and the next one starts clean.

#include "platform/video/screencast_host.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/video/handoff.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {
namespace video {

namespace {

// Runs one virtual-monitor capture at a time. `start` gets a PipeWire remote and node id from the
// portal thread, moves them into a capture thread, then waits for that thread's set-up result, its
// loop stopper and, if an edge is asked for, the negotiated size used to place the monitor. Only
// after that does the pipeline move into `running_`; until then it is a local that every early
// return tears down. Host and capture communicate through shared atomics, and failure, `shutdown`
// and destruction all end in `close_pipeline`.
constexpr std::string_view k_place_target = "tandemdesk_platform::linux::video::place";
constexpr std::string_view k_host_target = "tandemdesk_platform::linux::video::host";

// The portal thread's own calls are bounded; this covers its bus connection and the
// thread's start on a loaded machine.
constexpr std::chrono::milliseconds k_portal_margin{2'000};

using Clock = std::chrono::steady_clock;

// Declared ahead because the destructor inside the struct calls a function that needs the complete
// struct.
struct Running;
void close_pipeline(Running& r);

// What a live pipeline owns. A default-constructed one has null pointers and unjoinable threads,
// so it can be closed at any stage of `start`.
struct Running {
    HandoffSender<bool> portal_stop;
    std::shared_ptr<std::atomic<bool>> force_idr;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<LoopStop> loop_stop;
    std::jthread capture;
    std::jthread portal;

    // A moved-from value is still destroyed through `close_pipeline`; its pointers are null and
    // its threads unjoinable by then. The assignment is needed for `running_ = std::move(r)` to
    // compile, although that line constructs into an empty optional.
    Running() = default;
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;
    // Also on an exception out of `start`: a jthread's own join would wait for a capture
    // that nobody told to stop.
    ~Running() { close_pipeline(*this); }
};

// Capture first, so the PipeWire stream ends while its portal session still exists.
void close_pipeline(Running& r) {
    // The pointers are null if `start` failed early. Until the loop stopper has arrived, this flag
    // is the only way to tell the capture to end, and the join below has no time limit.
    if (r.stop) r.stop->store(true);
    if (r.loop_stop) r.loop_stop->send();
    if (r.capture.joinable()) r.capture.join();
    // Sent without a guard, so it also runs for a portal that never started and again on a second
    // close; `send` has to tolerate both.
    r.portal_stop.send(true);
    if (r.portal.joinable()) r.portal.join();
    // Cleared so that a repeated close finds nothing to signal: `fail` and `shutdown` close
    // explicitly, and the destructor then closes again.
    r.loop_stop.reset();
    r.force_idr.reset();
    r.stop.reset();
}

// Both names fit the kernel's 15 bytes.
template <class F>
std::expected<std::jthread, PlatformError> spawn(std::string name, F fn) {
    // A thread the system refuses to create becomes an ordinary error, so `start` can close what
    // it already started.
    try {
        return rt::spawn_thread(std::move(name), std::move(fn));
    } catch (const std::system_error& e) {
        return std::unexpected(PlatformError::api(e.what()));
    }
}

class ScreenCastHost final : public ExtendHost {
public:
    ScreenCastHost(ExtendHostOptions options, HostParts parts)
        : options_(std::move(options)), parts_(std::move(parts)) {}
    ~ScreenCastHost() override { shutdown(); }
    ScreenCastHost(const ScreenCastHost&) = delete;
    ScreenCastHost& operator=(const ScreenCastHost&) = delete;

    PlatformResult start(ExtendHostConfig config, HostSink sink) override {
        // `running_` is set only by a start that succeeded, so a failed one can be retried without
        // calling `shutdown`.
        if (running_) return std::unexpected(PlatformError::api("an extend host is already running"));
        if (config.hevc) return std::unexpected(PlatformError::unsupported("only H.264 is wired up in 17.2"));
        if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
            return std::unexpected(
                PlatformError::unsupported("extend hosting needs a Wayland session (GNOME 44+ or Plasma 6)"));
        }
        if (unusable(config.width_px) || unusable(config.height_px)) {
            return std::unexpected(
                PlatformError::api(fmt::format("unusable receiver mode {}x{}", config.width_px, config.height_px)));
        }
        // Only the exact value `embedded` selects cursor mode 2; unset or any other text gives 4.
        // The same flag sets `cursor_as_meta` below, and the two must agree.
        const char* cursor = std::getenv("TANDEMDESK_EXTEND_CURSOR");
        const bool embedded = cursor != nullptr && std::strcmp(cursor, "embedded") == 0;

        Running r;
        auto fail = [&](PlatformError e) -> PlatformResult {
            close_pipeline(r);
            return std::unexpected(std::move(e));
        };
        const std::function<bool()>& abandoned = options_.abandoned;

        // The portal.
        auto [portal_reply_tx, portal_reply_rx] = make_handoff<PortalReply>();
        auto [portal_stop_tx, portal_stop_rx] = make_handoff<bool>();
        r.portal_stop = std::move(portal_stop_tx);
        PortalThreadInput portal_input{std::move(portal_reply_tx), std::move(portal_stop_rx), embedded ? 2u : 4u,
                                       parts_.portal};
        // The lambda is mutable because it moves its input out when run. It holds its own copy of
        // `run_portal`, so the thread does not reach into `parts_`.
        auto portal = spawn("extend-portal", [run = parts_.run_portal, in = std::move(portal_input)]() mutable {
            run(std::move(in));
        });
        if (!portal) return fail(std::move(portal.error()));
        r.portal = std::move(*portal);

        // With the defaults: 120 s for the dialog, 4 × 10 s for calls and 2 s margin, 162 s in
        // all.
        const auto portal_bound = parts_.portal.start_timeout + 4 * parts_.portal.call_timeout + k_portal_margin;
        auto reply = portal_reply_rx.wait_until(Clock::now() + portal_bound, abandoned);
        portal_reply_rx = {};
        if (!reply.value) return fail(ended(reply.end, "the portal thread died", "the portal did not answer"));
        if (auto* text = std::get_if<std::string>(&*reply.value)) return fail(PlatformError::api(std::move(*text)));
        // The remote descriptor belongs to this local until the capture configuration takes it, so
        // a failure in between closes it.
        auto stream = std::get<PortalStream>(std::move(*reply.value));

        // The capture.
        r.force_idr = std::make_shared<std::atomic<bool>>(true);
        r.stop = std::make_shared<std::atomic<bool>>(false);
        auto [setup_tx, setup_rx] = make_handoff<SetupResult>();
        auto [loop_tx, loop_rx] = make_handoff<std::shared_ptr<LoopStop>>();
        auto [size_tx, size_rx] = make_handoff<NegotiatedSize>();
        // `config` is copied because `place_edge` is still read below; the remote, the sink and
        // the three reply senders are moved.
        CaptureConfig capture_config{
            .host = config,
            .remote = std::move(stream.remote),
            .node_id = stream.node_id,
            .cursor_as_meta = !embedded,
            .sink = std::move(sink),
            .cells = {r.force_idr, r.stop, wire_backlog_, target_bitrate_},
            .setup_reply = std::move(setup_tx),
            .stop_sender_reply = std::move(loop_tx),
            .size_reply = std::move(size_tx),
            .negotiation_timeout = parts_.negotiation_timeout,
        };
        auto capture = spawn("extend-capture", [run = parts_.run_capture, c = std::move(capture_config)]() mutable {
            run(std::move(c));
        });
        if (!capture) return fail(std::move(capture.error()));
        r.capture = std::move(*capture);

        // Unread receivers go before the threads are joined, so a late answer finds nobody.
        auto setup = setup_rx.wait_until(Clock::now() + parts_.setup_timeout, abandoned);
        setup_rx = {};
        if (!setup.value) {
            return fail(ended(setup.end, "the capture thread died", "the capture set-up did not finish in time"));
        }
        // An empty answer means success; otherwise it is the error text.
        if (!setup.value->empty()) return fail(PlatformError::api(std::move(*setup.value)));

        // This wait gets a fresh `setup_timeout`, so with the defaults both capture waits can take
        // 30 s together.
        auto loop = loop_rx.wait_until(Clock::now() + parts_.setup_timeout, abandoned);
        loop_rx = {};
        if (loop.value) r.loop_stop = std::move(*loop.value);
        // Tests the pointer, not the reply, so a null stopper also counts as failure.
        if (!r.loop_stop) {
            return fail(ended(loop.end, "the capture loop died at startup", "the capture loop did not start in time"));
        }

        if (config.place_edge) {
            auto size = size_rx.wait_until(Clock::now() + parts_.placement_wait, abandoned);
            size_rx = {};
            // Cancellation is the only outcome here that fails the start; a timeout, a closed
            // sender or a refused placement is just logged. A size that did arrive is used even
            // then.
            if (size.end == HandoffEnd::Cancelled && !size.value) return fail(PlatformError::api("start abandoned"));
            if (size.value) {
                auto placed = parts_.place(*config.place_edge, static_cast<std::int32_t>(size.value->width),
                                           static_cast<std::int32_t>(size.value->height));
                if (!placed) {
                    rt::log::info(k_place_target, "virtual-monitor placement skipped — auto placement stands",
                                  {rt::log::field("reason", placed.error())});
                }
            } else {
                const double seconds = std::chrono::duration<double>(parts_.placement_wait).count();
                rt::log::info(k_host_target,
                              fmt::format("no format negotiated in {:g} s — auto placement stands", seconds));
            }
        }
        size_rx = {};

        // Last step: from here `shutdown` owns the threads, and the local's destructor has nothing
        // left to join.
        running_ = std::move(r);
        return {};
    }

    // `force_idr` is non-null whenever `running_` is set. Being a flag, repeated requests before
    // it is consumed merge into one.
    void request_keyframe() override {
        if (running_) running_->force_idr->store(true);
    }

    void shutdown() override {
        if (!running_) return;
        // Emptied before the joins, so the host already counts as stopped while they block, and a
        // second call returns at once.
        auto r = std::move(*running_);
        running_.reset();
        close_pipeline(r);
    }

    // Null is ignored, which keeps `wire_backlog_` non-null. `start` hands over whichever cell is
    // set at that moment, so replace it before starting.
    void replace_shared_cell(std::shared_ptr<std::atomic<std::uint64_t>> cell) override {
        if (cell) wire_backlog_ = std::move(cell);
    }

    void set_target_bitrate(std::uint32_t bits_per_second) override { target_bitrate_->store(bits_per_second); }

private:
    // Zero and odd sizes are refused: 1080 passes, 1081 does not.
    static bool unusable(std::uint32_t px) { return px == 0 || px % 2 != 0; }

    static PlatformError ended(HandoffEnd end, std::string_view closed, std::string_view timed_out) {
        switch (end) {
            case HandoffEnd::Closed:
                return PlatformError::api(std::string(closed));
            case HandoffEnd::TimedOut:
                return PlatformError::api(std::string(timed_out));
            case HandoffEnd::Cancelled:
                break;
        }
        return PlatformError::api("start abandoned");
    }

    ExtendHostOptions options_;
    HostParts parts_;
    std::optional<Running> running_;
    // Unlike the two flags made afresh in each `start`, this cell and the bitrate outlive a
    // pipeline, so a bitrate set before `start` or during an earlier run carries over.
    std::shared_ptr<std::atomic<std::uint64_t>> wire_backlog_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace

std::unique_ptr<ExtendHost> make_screencast_host(ExtendHostOptions options, HostParts parts) {
    return std::make_unique<ScreenCastHost>(std::move(options), std::move(parts));
}

}  // namespace video

std::unique_ptr<ExtendHost> open_extend_host(ExtendHostOptions options) {
    return video::make_screencast_host(std::move(options));
}

}  // namespace tandemdesk::platform
