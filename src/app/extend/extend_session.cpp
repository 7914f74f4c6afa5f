// The one extend session: asking for it, starting its task once the video session is up,
// the tasks' events, ending it, and resuming a host session that broke.
#include "app/extend/extend_session.hpp"
#include "app/state/outbound.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/arrangement/arrangement.hpp"
#include "app/extend/host.hpp"
#include "app/extend/receiver.hpp"
#include "core/layout.hpp"
#include "platform/extend_host.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// Counts resumes in a row; the number travels from session to session through PendingResume.
constexpr std::uint8_t k_max_resume_attempts = 5;
constexpr auto k_resume_delay = 2s;
// A session that lasted this long was a success: its end starts the count afresh.
constexpr auto k_resume_count_reset = 60s;
// Measured from the request or the acceptance, so on the host it also covers the wait for the
// receiver's answer.
constexpr auto k_video_wait = 10s;
constexpr auto k_quit_join_wait = 2s;

constexpr std::uint32_t k_default_width = 1920;
constexpr std::uint32_t k_default_height = 1080;
constexpr std::uint32_t k_default_refresh_mhz = 60'000;
// 2560 × 1440 is 3'686'400 and passes unscaled.
constexpr std::uint64_t k_max_stream_area = 3'700'000;
constexpr std::uint32_t k_max_stream_width = 4096;
constexpr std::uint32_t k_max_stream_height = 2304;
// The most pixel bytes one CursorSprite may carry.
constexpr std::size_t k_max_sprite_bytes = 57'344;

asio::awaitable<void> show_error(CoreState& state, std::string text) {
    UiEvent error = ui::Error{std::move(text)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

// Guards the event handlers: an event of a task or dial whose session has ended, or was replaced
// by one with another peer, is dropped. It compares the peer only, so two sessions in a row with
// the same peer look alike to it.
bool matches(const CoreState& state, const core::DeviceId& peer) {
    return state.extend.session && state.extend.session->peer == peer;
}

// Truncated towards zero; negative and NaN as 0, beyond the range as its greatest.
std::uint32_t saturate_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Rounds to the nearest millisecond: 12.5 gives 13, 0.4 gives 0. Negative values and NaN give 0,
// as converting them would be undefined.
std::uint64_t rounded_ms(double v) {
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    // 2^64 as a double: anything at or above it saturates.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Clears the lowest bit, so 1367 becomes 1366; zero stays zero.
std::uint32_t even(std::uint32_t v) { return v & ~std::uint32_t{1}; }

rt::TaskHandle start_receiver(CoreState& state, ReceiverStart start) {
    // A replacement from the services gets the whole start and chooses its own executor.
    if (state.services.start_extend_receiver) return state.services.start_extend_receiver(std::move(start));
    // On the video session's own shard: reassembling frames stays off the core's thread,
    // which carries the input.
    auto executor = start.session.executor ? start.session.executor : state.net.executor;
    // The executor was copied out above because `start` is moved away here.
    return rt::spawn(executor, extend_receiver_task(std::move(start)), "extend receiver");
}

// A test's own host task, the real pipeline once the video library installed it, or
// the synthetic stream that needs none.
bool can_host(const CoreState& state) {
    return static_cast<bool>(state.services.start_extend_host) || platform::extend_host_installed() ||
           synthetic_stream_requested();
}

rt::TaskHandle start_host(CoreState& state, ExtendHostStart start) {
    // As with the receiver, a replacement takes over before an executor is chosen.
    if (state.services.start_extend_host) return state.services.start_extend_host(std::move(start));
    // On the video session's shard, as the receiver: cutting frames stays off the core's thread.
    auto executor = start.session.executor ? start.session.executor : state.net.executor;
    HostTaskStart task{std::move(start), state.services.clock, state.services.runtime, {}, std::nullopt};
    return rt::spawn(executor, extend_host_task(std::move(task)), "extend host");
}

}  // namespace

// Tells the UI how the session stands, then refreshes the device list. Callers must change
// `state.extend.session` first, as the list goes out with whatever that holds. The arguments are
// by value, so a caller's session may vanish during the awaits.
asio::awaitable<void> publish_extend_status(CoreState& state, core::DeviceId device, std::string text, bool active,
                                            bool receiver) {
    UiEvent status = ui::ExtendSession{device_display_name(state, device), std::move(text), device, active, receiver};
    co_await send_ui_event(state.net.ui_tx, std::move(status));
    // Read from the session and not from `device`: after an end it becomes empty, and if a new
    // session began during the await it names that one.
    state.net.extend_peer = state.extend.session ? std::optional(state.extend.session->peer) : std::nullopt;
    co_await publish_device_list(state.net);
}

// The host's first step, from the user or from a due resume. Each check that fails shows an error
// and leaves no session behind; on success the session waits for on_extend_state to see the
// receiver's answer.
asio::awaitable<void> request_extend(CoreState& state, core::DeviceId device) {
    // Before the checks, so a user's own request cancels a waiting resume even if it then fails;
    // otherwise a second session could be asked for behind the user's back.
    state.extend.resume.reset();
    if (state.extend.session) {
        // Texts are built into locals: g++ 12 mishandles temporaries in co_await.
        auto text = fmt::format("an extend session with '{}' is already active — stop it first",
                                device_display_name(state, state.extend.session->peer));
        co_await show_error(state, std::move(text));
        co_return;
    }
    if (!can_host(state)) {
        std::string text = "this build cannot host an extend session";
        co_await show_error(state, std::move(text));
        co_return;
    }
    if (!state.sessions.contains(device)) {
        std::string text = "connect to the device before extending onto it";
        co_await show_error(state, std::move(text));
        co_return;
    }
    // Sent before anything is recorded: a full queue then needs no undoing.
    if (!send_to_peer(state, device, core::ExtendStart{})) {
        std::string text = "the session is busy — try again";
        co_await show_error(state, std::move(text));
        co_return;
    }
    ExtendSession record;
    record.started = state.now();
    record.peer = device;
    state.extend.session = std::move(record);
    // Allows exactly one answer; on_extend_state removes it with the first and ignores any more.
    state.extend.awaiting.insert(device);
    rt::log::info(log_target::extend_session, "extend requested (host) — awaiting receiver's answer",
                  {field("uuid", device.to_string())});
}

// The common way out for both roles. `notify_peer` is off when the peer ended it or cannot be
// reached; `auto_resume` asks for another try, which only a host gets.
asio::awaitable<void> end_extend_session(CoreState& state, std::string reason, bool notify_peer, bool auto_resume) {
    // Taken out of the state before the first await, so an event handled meanwhile finds no
    // session, and a second call returns without doing anything.
    auto ended = std::exchange(state.extend.session, std::nullopt);
    if (!ended) co_return;
    if (ended->task) ended->task->abort();
    // The receiver task shares this clock and may still be unwinding; it must not go on using a
    // value that is no longer refreshed.
    if (ended->peer_clock) ended->peer_clock->forget();
    // An answer still on its way is then ignored.
    state.extend.awaiting.erase(ended->peer);
    if (notify_peer) (void)send_to_peer(state, ended->peer, core::ExtendStop{reason});
    const auto now = state.now();
    // Ended after 30 s with 2 attempts behind it, a session keeps the 2 and the next try is the
    // third; after 90 s the count is 0 and the next try is the first. With 5 no further try is
    // planned.
    const std::uint8_t attempts = now - ended->started < k_resume_count_reset ? ended->attempts : 0;
    std::string status = reason;
    if (auto_resume && !ended->receiver && attempts < k_max_resume_attempts) {
        // Only a plan: extend_tick carries it out once the delay has passed and the peer has a
        // control session again.
        state.extend.resume = PendingResume{now + k_resume_delay, ended->peer, static_cast<std::uint8_t>(attempts + 1)};
        status = fmt::format("{} — auto-resuming when the device is back", reason);
    } else if (auto_resume && !ended->receiver) {
        rt::log::warn(log_target::extend_session,
                      fmt::format("extend auto-resume gave up after {} consecutive attempts", attempts),
                      {field("peer", ended->peer.to_string())});
    }
    rt::log::info(log_target::extend_session, "extend session ended",
                  {field("peer", ended->peer.to_string()), field("receiver", ended->receiver), field("reason", status)});
    co_await publish_extend_status(state, ended->peer, std::move(status), false, ended->receiver);
}

// With a session running, no resume can be pending, so the two cases exclude each other. A device
// that has neither is ignored without a message.
asio::awaitable<void> stop_extend(CoreState& state, core::DeviceId device) {
    if (state.extend.session && state.extend.session->peer == device) {
        std::string reason = "stopped";
        co_await end_extend_session(state, std::move(reason), true, false);
    } else if (state.extend.resume && state.extend.resume->peer == device) {
        state.extend.resume.reset();
        rt::log::info(log_target::extend_session, "pending extend auto-resume cancelled by user stop",
                      {field("uuid", device.to_string())});
        std::string text = "stopped";
        // Only hosts resume, hence `receiver` is false. The status replaces the "auto-resuming"
        // text the UI still shows.
        co_await publish_extend_status(state, device, std::move(text), false, false);
    }
}

asio::awaitable<void> extend_tick(CoreState& state) {
    const auto now = state.now();
    // The task is set only when the video session comes up, so a session without one is still
    // waiting, whether for the answer or for the connection. `s` refers into the state and must
    // not be used after the awaits below.
    if (const auto& s = state.extend.session; s && !s->task && now - s->started >= k_video_wait) {
        std::string text = "the extend session timed out waiting for its video connection";
        co_await show_error(state, std::move(text));
        std::string reason = "timed out";
        // No resume here: a connection that never came is left for the user to try again.
        co_await end_extend_session(state, std::move(reason), true, false);
    }
    // Looks at the state afresh, since the awaits above may have changed it.
    if (state.extend.session || !state.extend.resume) co_return;
    // A copy, as the pending entry is cleared before its fields are last used.
    const auto due = *state.extend.resume;
    // A peer still away keeps its resume for a later tick.
    if (!(now > due.deadline) || !state.sessions.contains(due.peer)) co_return;
    state.extend.resume.reset();
    rt::log::info(log_target::extend_session, "auto-resuming the extend session",
                  {field("peer", due.peer.to_string()), field("attempt", due.attempt)});
    co_await request_extend(state, due.peer);
    // request_extend may have failed or been overtaken, so the count goes only to a host session
    // with this peer. Without it each resume would count as the first and the limit would never be
    // reached.
    if (auto& s = state.extend.session; s && s->peer == due.peer && !s->receiver) s->attempts = due.attempt;
}

asio::awaitable<void> on_control_session_closed(CoreState& state, const core::DeviceId& peer) {
    if (!matches(state, peer)) co_return;
    std::string reason = "the connection dropped";
    // No stop is sent, the connection being gone. A host plans a resume, which waits until the
    // peer has a session again.
    co_await end_extend_session(state, std::move(reason), false, true);
}

// Ends the session without touching the UI and without a resume. Unlike end_extend_session it
// waits for the task, for 2 s at the most, so a stuck task cannot hold up the exit for good.
asio::awaitable<void> end_extend_for_quit(CoreState& state) {
    state.extend.resume.reset();
    auto ended = std::exchange(state.extend.session, std::nullopt);
    if (!ended) co_return;
    state.extend.awaiting.erase(ended->peer);
    (void)send_to_peer(state, ended->peer, core::ExtendStop{"quit"});
    rt::log::info(log_target::extend_session, "extend session ended",
                  {field("peer", ended->peer.to_string()), field("receiver", ended->receiver), field("reason", "quit")});
    // A session still waiting for its video connection has nothing to join.
    if (!ended->task) co_return;
    ended->task->abort();
    // The receiver joins its decoding thread as it unwinds; the process must not end first.
    auto wait = rt::with_timeout(*state.services.clock, k_quit_join_wait, ended->task->join());
    const auto joined = co_await std::move(wait);
    if (!joined) {
        rt::log::warn(log_target::extend_session, "extend task still running at quit",
                      {field("peer", ended->peer.to_string())});
    }
}

// Hands a round trip of the control session to the host task, which shares `link`. Trips of
// devices other than the session's peer are not wanted.
void record_link_rtt(CoreState& state, const core::DeviceId& peer, double rtt_ms) {
    if (!matches(state, peer)) return;
    LinkHealth& link = *state.extend.session->link;
    // The value first: a reader that sees the count move reads the new value.
    link.rtt_ms.store(rounded_ms(rtt_ms), std::memory_order_relaxed);
    // Release order makes the value stored above visible to a reader that loads the count with
    // acquire. The count also tells two equal round trips apart.
    link.samples.fetch_add(1, std::memory_order_release);
}

// Only a receiver's session has a peer clock, so for a host this does nothing. It is run on each
// fast tick, and once before the receiver starts.
void refresh_peer_clock(CoreState& state) {
    const auto& s = state.extend.session;
    if (!s || !s->peer_clock) return;
    const auto it = state.link.ping_windows.find(s->peer);
    std::optional<std::int64_t> smallest;
    if (it != state.link.ping_windows.end() && it->second) {
        // Held just to copy one number out; the clock is set after the lock is released.
        std::lock_guard lock(it->second->mutex);
        smallest = it->second->min_age_ms;
    }
    if (smallest) {
        s->peer_clock->set(*smallest);
    } else {
        // Without a measured age an old offset would be wrong for a peer whose window was emptied,
        // so the clock is cleared.
        s->peer_clock->forget();
    }
}

// A peer that has announced no features counts as not hiding it.
bool peer_hides_stats_overlay(const CoreState& state, const core::DeviceId& peer) {
    const auto it = state.link.peer_features.find(peer);
    return it != state.link.peer_features.end() && std::ranges::find(it->second, "pref:hide-stats-overlay") != it->second.end();
}

// Turns the receiver's catalog into the size to stream: scaled down to logical pixels, made even,
// then shrunk to the limits with its proportions kept. 2560 × 1440 at scale 1500 gives 1706 × 960.
// Without a catalog the defaults hold.
StreamMode stream_mode(const std::optional<core::DisplayCatalog>& catalog) {
    StreamMode mode{k_default_width, k_default_height, k_default_refresh_mhz};
    if (catalog) {
        mode.width_px = catalog->width_px;
        mode.height_px = catalog->height_px;
        mode.refresh_mhz = catalog->refresh_mhz;
        // Scales of 1000 and below, 0 among them, are taken as unscaled, which also keeps the
        // division below from dividing by zero.
        if (catalog->scale_milli >= 1001) {
            // In 64 bits: a width of a few million times 1000 overflows 32.
            mode.width_px = static_cast<std::uint32_t>(std::uint64_t{catalog->width_px} * 1000 / catalog->scale_milli);
            mode.height_px = static_cast<std::uint32_t>(std::uint64_t{catalog->height_px} * 1000 / catalog->scale_milli);
        }
    }
    // Made even before the limits are checked, so a size within them leaves here unchanged by the
    // shrinking.
    mode.width_px = even(mode.width_px);
    mode.height_px = even(mode.height_px);
    const std::uint64_t area = std::uint64_t{mode.width_px} * mode.height_px;
    // An empty size skips the shrinking, which would divide by zero, and is passed on as it is.
    if (area != 0 && (mode.height_px > k_max_stream_height || mode.width_px > k_max_stream_width || area > k_max_stream_area)) {
        const double w = mode.width_px;
        const double h = mode.height_px;
        // The tightest of the three limits wins. For 3840 × 2160 that is the area, at about 0.668,
        // which gives 2564 × 1442; a very wide, low screen is held by its width instead.
        const double s = std::min({std::sqrt(static_cast<double>(k_max_stream_area) / static_cast<double>(area)),
                                   k_max_stream_width / w, k_max_stream_height / h});
        // At least 2, as a very long and thin size could otherwise shrink to a zero side.
        mode.width_px = std::max<std::uint32_t>(2, even(saturate_u32(w * s)));
        mode.height_px = std::max<std::uint32_t>(2, even(saturate_u32(h * s)));
    }
    // The scale was divided out above, so the stream itself is unscaled.
    mode.scale_milli = 1000;
    mode.codec = 1;
    return mode;
}

// Starts the session's task. The video session must belong to the current peer, be the first for
// this session, and have been dialled by the right side; otherwise it is let go.
asio::awaitable<void> on_video_session_up(CoreState& state, VideoSessionUp event) {
    const auto& s = state.extend.session;
    // The host dials the video session, the receiver accepts it.
    if (!matches(state, event.uuid) || s->task || event.initiated_by_us == s->receiver) {
        rt::log::info(log_target::extend_session, "unexpected video connection — dropping",
                      {field("uuid", event.uuid.to_string())});
        co_return;  // the handle goes with the event, closing the session
    }
    // Peer and role are copied because the session may be gone after the awaits below, while the
    // closing status still needs both.
    const auto peer = event.uuid;
    const bool receiver = s->receiver;
    if (!receiver) {
        // A missing catalog is no error; stream_mode then falls back to 1920 × 1080.
        const auto found = state.extend.peer_catalogs.find(peer);
        const auto catalog = found == state.extend.peer_catalogs.end() ? std::nullopt : std::optional(found->second);
        const auto mode = stream_mode(catalog);
        rt::log::info(log_target::extend_session, "extend stream negotiated",
                      {field("uuid", peer.to_string()), field("codec", mode.codec), field("width_px", mode.width_px),
                       field("height_px", mode.height_px), field("scale_milli", mode.scale_milli)});
        // Asked again although request_extend has checked it, so that no task is started if
        // hosting has become impossible since.
        if (!can_host(state)) {
            std::string reason = "this build cannot host an extend session";
            co_await end_extend_session(state, std::move(reason), true, false);
            co_return;
        }
        ExtendHostStart start;
        start.peer = peer;
        start.session = std::move(event.session);
        start.events = state.net.core_tx;
        // Shared with the session, so the round trips stored by record_link_rtt reach the running
        // task.
        start.link = s->link;
        start.mode = mode;
        start.serial = state.config().extend_serial;
        start.side = core::side_of_neighbour(state.config().layout, state.self(), peer);
        // Setting the task also stops the time-out in extend_tick and makes on_video_session_up
        // turn down a second connection.
        state.extend.session->task = start_host(state, std::move(start));
    } else {
        state.extend.session->peer_clock = std::make_shared<PeerClock>();
        // Before the task starts, so it has the offset from its first frame if one is known, and
        // need not wait for the next fast tick.
        refresh_peer_clock(state);
        ReceiverStart start;
        start.peer = peer;
        start.session = std::move(event.session);
        start.events = state.net.core_tx;
        start.peer_clock = state.extend.session->peer_clock;
        start.clock = state.services.clock;
        start.runtime = state.services.runtime;
        state.extend.session->task = start_receiver(state, std::move(start));
        // The host's preference decides whether the overlay is hidden on this screen.
        UiEvent overlay = ui::StatsOverlay{peer_hides_stats_overlay(state, peer)};
        co_await send_ui_event(state.net.ui_tx, std::move(overlay));
    }
    // An empty text: `active` alone says that the stream runs.
    std::string none;
    co_await publish_extend_status(state, peer, std::move(none), true, receiver);
    rt::log::info(log_target::extend_session, "extend session streaming",
                  {field("uuid", peer.to_string()), field("receiver", receiver)});
}

asio::awaitable<void> on_video_dial_failed(CoreState& state, VideoDialFailed event) {
    if (!matches(state, event.uuid)) co_return;
    auto text = fmt::format("the extend video connection failed: {}", event.error);
    co_await show_error(state, std::move(text));
    std::string reason = "video connection failed";
    // The receiver accepted and is waiting, so it is told. A failed dial may be passing trouble
    // and gets a resume.
    co_await end_extend_session(state, std::move(reason), true, true);
}

asio::awaitable<void> on_video_session_ended(CoreState& state, VideoSessionEnded event) {
    if (!matches(state, event.uuid)) co_return;
    std::string reason = "video connection closed";
    // Reached only if the session is still there: an end started on this side has already taken it
    // out of the state, so its own closing connection does not cause a resume.
    co_await end_extend_session(state, std::move(reason), true, true);
}

asio::awaitable<void> on_extend_failed(CoreState& state, ExtendFailed event) {
    if (!matches(state, event.uuid)) co_return;
    auto text = fmt::format("extend session failed: {}", event.error);
    co_await show_error(state, std::move(text));
    // No resume: the task itself reported the failure. The error text was copied into the message
    // above, so it can be moved here.
    co_await end_extend_session(state, std::move(event.error), true, false);
}

asio::awaitable<void> on_display_status(CoreState& state, DisplayStatus event) {
    if (!matches(state, event.uuid)) co_return;
    ui::DisplayStatus status;
    // Passed on byte for byte; the core does not look inside.
    std::copy(std::begin(event.bytes), std::end(event.bytes), std::begin(status.bytes));
    UiEvent forwarded = status;
    co_await send_ui_event(state.net.ui_tx, std::move(forwarded));
}

asio::awaitable<void> on_stream_stats(CoreState& state, StreamStats event) {
    // Only a host pings from here, as it is the host's rate control that needs the round trips.
    if (!matches(state, event.uuid)) co_return;
    // Its Pong yields a round trip at least once per statistics window.
    if (!state.extend.session->receiver) (void)send_to_peer(state, event.uuid, core::Ping{0, state.wall_ms()});
    rt::log::info(log_target::extend_session, "extend stats",
                  {field("uuid", event.uuid.to_string()), field("fps", event.fps), field("mbps", event.mbps),
                   field("dropped", event.dropped)});
    UiEvent stats = ui::StreamStats{event.fps, event.mbps, event.dropped};
    co_await send_ui_event(state.net.ui_tx, std::move(stats));
}

void on_frame_ready(CoreState& state, const FrameReady& event) {
    // The next frame signals again: a full channel loses this one.
    if (matches(state, event.uuid)) try_send_ui_event(state.net.ui_tx, ui::FrameReady{});
}

asio::awaitable<void> on_virtual_display_verified(CoreState& state, VirtualDisplayVerified event) {
    if (!matches(state, event.uuid)) co_return;
    rt::log::info(log_target::extend_session, "virtual display verified",
                  {field("uuid", event.uuid.to_string()), field("serial", event.serial)});
    // An unchanged serial causes no write of the configuration.
    if (event.serial == state.config().extend_serial) co_return;
    // The next host start hands this serial to its task.
    state.config().extend_serial = event.serial;
    co_await save_config_or_report(state);
}

// Not queued if the peer's queue is full: a lost position is made good by the next movement.
void forward_cursor_position(CoreState& state, const CursorMoved& event) {
    if (!matches(state, event.uuid)) return;
    (void)send_to_peer(state, event.uuid, core::CursorPos{event.x, event.y});
}

void forward_cursor_sprite(CoreState& state, CursorShape event) {
    if (!matches(state, event.uuid)) return;
    // The receiver drops sprites above the same number of bytes, so sending one would only load
    // the control session.
    if (event.rgba.size() > k_max_sprite_bytes) {
        rt::log::debug(log_target::extend_session, "cursor sprite over the wire cap — skipped",
                       {field("width", event.width), field("height", event.height)});
        return;
    }
    (void)send_to_peer(state, event.uuid,
                       core::CursorSprite{event.width, event.height, static_cast<float>(event.hot_x),
                                          static_cast<float>(event.hot_y), std::move(event.rgba)});
}

}  // namespace tandemdesk::app
