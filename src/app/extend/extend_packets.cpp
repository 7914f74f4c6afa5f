// A peer's screen-extension packets: start, state, stop, cursor and the display catalog.
#include "app/extend/extend_packets.hpp"
#include "app/state/outbound.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/arrangement/arrangement.hpp"
#include "app/control/control.hpp"
#include "app/state/device_table.hpp"
#include "app/state/dial.hpp"
#include "app/extend/extend_session.hpp"
#include "core/overloaded.hpp"
#include "app/sessions/dial.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

constexpr std::uint32_t k_min_width = 640;
constexpr std::uint32_t k_min_height = 480;
constexpr std::uint32_t k_min_refresh_mhz = 24'000;
constexpr std::uint32_t k_max_refresh_mhz = 240'000;
constexpr std::uint8_t k_codec_h264 = 1;
// The most pixel bytes one CursorSprite may carry.
constexpr std::uint64_t k_max_sprite_bytes = 57'344;

// Truncates, and saturates at both ends, because converting a double outside the target's range is
// undefined: 1919.9 gives 1919, -5 gives 0.
std::uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3). The clamp is done in double, which holds
// both int32 limits exactly; a float would round the upper one up, out of range.
std::int32_t to_i32(float v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::round(static_cast<double>(v));
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// True only while this computer is the receiver of a session with `from`; cursor packets from
// others, or sent to a host, are ignored.
bool presenting_from(const CoreState& state, const core::DeviceId& from) {
    return state.extend.session && state.extend.session->peer == from && state.extend.session->receiver;
}

// Offered to the peer's first queue; a full or closed queue loses it.
void answer(CoreState& state, const core::DeviceId& to, core::Packet packet) {
    (void)send_to_peer(state, to, std::move(packet));
}

// The receiver's side of a request. The refusal is settled first but sent only if the sender still
// has a session; without one nothing is answered or recorded. A repeated start from the current
// peer is refused too and leaves the running session as it is.
asio::awaitable<void> on_extend_start(CoreState& state, const core::DeviceId& from) {
    std::optional<std::string> refusal;
    if (!state.extend.capable) {
        refusal = "this build cannot present an extend session";
    } else if (state.extend.session) {
        refusal = "an extend session is already active on the receiver";
    }
    if (!state.sessions.contains(from)) co_return;
    if (refusal) {
        answer(state, from, core::ExtendState{false, *refusal});
        rt::log::info(log_target::extend_session, "extend refused", {field("from", from.to_string()), field("reason", *refusal)});
        co_return;
    }
    // Ahead of the acceptance, because the acceptance makes the host dial, and the host picks its
    // stream mode from the stored catalog once the video session is up. In the other order it
    // could fall back to its default mode.
    answer(state, from, local_display_catalog(state));
    answer(state, from, core::ExtendState{true, {}});
    ExtendSession record;
    // Starts the wait for the video connection: extend_tick ends a session that still has no task
    // 10 s after this.
    record.started = state.now();
    record.peer = from;
    record.receiver = true;
    state.extend.session = std::move(record);
    rt::log::info(log_target::extend_session, "extend accepted (receiver) — awaiting the video connection",
                  {field("from", from.to_string())});
    // The first accepted session is remembered in the configuration; later ones find the flag set
    // and save nothing. The session is recorded before this await, so a start handled meanwhile is
    // refused.
    if (!state.config().extend_receiver) {
        state.config().extend_receiver = true;
        co_await save_config_or_report(state);
    }
}

// Returns at once; the outcome comes back to the core through `order.events`, as a video session
// that is up or a failed dial.
void dial_video(CoreState& state, const core::DeviceId& peer, asio::ip::tcp::endpoint address) {
    DialOrder order;
    order.intro = local_intro_info(state.net);
    order.address = address;
    order.identity = state.net.identity;
    order.events = state.net.core_tx;
    order.peer = peer;
    // A dial supplied by the services takes the whole order and replaces the built-in one.
    if (state.services.start_video_dial) {
        state.services.start_video_dial(std::move(order));
        return;
    }
    rt::spawn(state.net.executor,
              sessions::dial_video_session(std::move(order.intro), order.address, std::move(order.identity),
                                           std::move(order.events), order.peer),
              "video dial");
}

// The host's side of the answer. It counts only from the session's peer, while this computer is
// the host, and once per request; other answers are dropped without a reply.
asio::awaitable<void> on_extend_state(CoreState& state, const core::DeviceId& from, core::ExtendState answer_packet) {
    if (!state.extend.session || state.extend.session->peer != from || state.extend.session->receiver) co_return;
    // One answer per request: a repeated acceptance must not dial again and again.
    if (!state.extend.awaiting.contains(from)) co_return;
    state.extend.awaiting.erase(from);
    if (!answer_packet.active) {
        // Cleared directly and not through end_extend_session: the receiver holds no session to
        // stop, and a refusal must not lead to a resume.
        state.extend.session.reset();
        UiEvent error = ui::Error{
            fmt::format("'{}' refused the extend session: {}", device_display_name(state, from), answer_packet.reason)};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
        co_await publish_extend_status(state, from, std::move(answer_packet.reason), false, false);
        co_return;
    }
    // The device table supplies the port, so without an entry, an address or a nonzero port there
    // is nothing to dial. The receiver has already accepted by now and is told to stop.
    const auto* entry = find_device(state.net.devices, from);
    if (!entry || !entry->addr || entry->addr->port == 0) {
        std::string reason = "no session address for the video connection";
        co_await end_extend_session(state, std::move(reason), true, false);
        co_return;
    }
    asio::ip::tcp::endpoint address(entry->addr->ip, entry->addr->port);
    // Only the IP is replaced when the control session runs over another one than the table holds;
    // the port stays the announced one.
    if (auto live = state.link.peer_addrs.find(from); live != state.link.peer_addrs.end() && live->second != entry->addr->ip) {
        address.address(live->second);
        rt::log::info(log_target::extend_session, "video dial prefers the live session's address",
                      {field("from", from.to_string()), field("announced", entry->addr->to_string()),
                       field("dialing", fmt::format("{}:{}", live->second.to_string(), address.port()))});
    }
    dial_video(state, from, address);
    rt::log::info(log_target::extend_session, "extend accepted by the receiver — dialing the video connection",
                  {field("from", from.to_string())});
}

// Ends the session in either role. The peer is not notified, since the stop came from it, and no
// resume is planned, since it was deliberate.
asio::awaitable<void> on_extend_stop(CoreState& state, const core::DeviceId& from, core::ExtendStop stop) {
    if (!state.extend.session || state.extend.session->peer != from) co_return;
    co_await end_extend_session(state, std::move(stop.reason), false, false);
}

void on_cursor_pos(CoreState& state, const core::DeviceId& from, const core::CursorPos& pos) {
    if (!presenting_from(state, from)) return;
    // Must come before the clamp below, which would let a NaN through unchanged.
    if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) {
        rt::log::debug(log_target::extend_session, "cursor position that is not a number dropped",
                       {field("from", from.to_string())});
        return;
    }
    // Beyond a float's range the conversion is undefined; no stream is that large.
    constexpr double k_float_max = std::numeric_limits<float>::max();
    try_send_ui_event(state.net.ui_tx, ui::CursorPos{static_cast<float>(std::clamp(pos.x, -k_float_max, k_float_max)),
                                                     static_cast<float>(std::clamp(pos.y, -k_float_max, k_float_max))});
}

void on_cursor_sprite(CoreState& state, const core::DeviceId& from, core::CursorSprite sprite) {
    if (!presenting_from(state, from)) return;
    // In 64 bits: 32768 × 32768 × 4 wraps to 0 in 32 and would let an empty sprite by.
    const std::uint64_t pixels = std::uint64_t{sprite.width} * sprite.height;
    const std::uint64_t len = sprite.rgba.size();
    // The size has to match exactly, four bytes a pixel, so whoever draws the sprite can rely on
    // width and height. 128 × 112 is 57'344 bytes and just fits; 120 × 120 is 57'600 and is
    // dropped.
    if (pixels == 0 || len != pixels * 4 || len > k_max_sprite_bytes) {
        rt::log::debug(log_target::extend_session, "malformed cursor sprite dropped",
                       {field("width", sprite.width), field("height", sprite.height), field("len", len)});
        return;
    }
    try_send_ui_event(state.net.ui_tx, ui::CursorSprite{std::move(sprite.rgba), sprite.width, sprite.height,
                                                        to_i32(sprite.hot_x), to_i32(sprite.hot_y)});
}

void on_display_catalog(CoreState& state, const core::DeviceId& from, core::DisplayCatalog catalog) {
    rt::log::info(log_target::extend_session, "peer display catalog",
                  {field("from", from.to_string()), field("width_px", catalog.width_px),
                   field("height_px", catalog.height_px), field("refresh_mhz", catalog.refresh_mhz),
                   field("scale_milli", catalog.scale_milli), field("codecs", fmt::format("{}", catalog.codecs))});
    // Stored with or without a session, since the host needs it only when the video session comes
    // up. A newer catalog replaces the older one; extend_peer_gone removes it.
    state.extend.peer_catalogs[from] = std::move(catalog);
}

}  // namespace

core::DisplayCatalog local_display_catalog(CoreState& state) {
    // H.264 is the only codec decoded here, whatever TANDEMDESK_EXTEND_HEVC says.
    core::DisplayCatalog catalog{1920, 1080, 1000, 60'000, {k_codec_h264}};
    if (!state.geometry) return catalog;
    // The platform's mode carries no scale: it is taken as unscaled.
    if (const auto mode = state.geometry->native_display_mode();
        mode && mode->width >= k_min_width && mode->height >= k_min_height) {
        catalog.width_px = mode->width;
        catalog.height_px = mode->height;
        // Hertz to millihertz, held to 24–240 Hz: 60.0 gives 60'000, an unknown rate of 0 gives
        // 24'000, and 360 gives 240'000.
        catalog.refresh_mhz = std::clamp(to_u32(mode->refresh_hz * 1000.0), k_min_refresh_mhz, k_max_refresh_mhz);
        return catalog;
    }
    // Rectangles carry no refresh rate, so the default of 60'000 stays. Only the first monitor is
    // looked at; if it is too small the default size stays as well.
    if (const auto rects = state.geometry->monitor_rects(); rects && !rects->empty()) {
        const auto w = to_u32(rects->front().w);
        const auto h = to_u32(rects->front().h);
        if (w >= k_min_width && h >= k_min_height) {
            catalog.width_px = w;
            catalog.height_px = h;
        }
    }
    return catalog;
}

// Takes its arguments by value, so they live in this coroutine's frame: the handlers hold `from`
// by reference and take the packet's contents across their own awaits.
asio::awaitable<void> handle_extend_packet(CoreState& state, core::DeviceId from, core::Packet packet) {
    // Must stay a named local until the await below is done. Some of these lambdas are coroutines
    // that reach `state` and `from` through their captures, and those live in this object, not in
    // the coroutine's frame.
    auto visitor = core::Overloaded{
        [&](core::ExtendStart&) { return on_extend_start(state, from); },
        [&](core::ExtendState& p) { return on_extend_state(state, from, std::move(p)); },
        [&](core::ExtendStop& p) { return on_extend_stop(state, from, std::move(p)); },
        [&](core::CursorPos& p) -> asio::awaitable<void> {
            on_cursor_pos(state, from, p);
            co_return;
        },
        [&](core::CursorSprite& p) -> asio::awaitable<void> {
            on_cursor_sprite(state, from, std::move(p));
            co_return;
        },
        [&](core::DisplayCatalog& p) -> asio::awaitable<void> {
            on_display_catalog(state, from, std::move(p));
            co_return;
        },
        [](auto&) -> asio::awaitable<void> { co_return; },
    };
    // A named local: g++ 12 mishandles temporaries in co_await.
    asio::awaitable<void> work = std::visit(visitor, packet);
    // An awaitable does nothing until awaited, so this is where the chosen handler starts to run.
    co_await std::move(work);
}

}  // namespace tandemdesk::app
