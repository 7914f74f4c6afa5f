// The dialling tasks of the control and video sessions, each ending in one core event.
#include "app/sessions/dial.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/waiting_send.hpp"

namespace tandemdesk::app::sessions {
namespace {

// The session travels with the intro its peer sent, because the callers decide from the intro
// whether the session may be kept.
struct Dialled {
    net::SessionHandle session;
    net::PeerIntro intro;
};

// Connect, Hello, Welcome: the steps whose failures are NetErrors.
asio::awaitable<std::expected<Dialled, net::NetError>> dial_and_introduce(
    const net::IntroInfo& info, const asio::ip::tcp::endpoint& address,
    std::shared_ptr<const net::DeviceIdentity> identity, core::StreamRole role, core::DialIntent intent,
    std::optional<std::size_t> send_buffer, const net::SessionTimeouts& timeouts,
    asio::any_io_executor session_executor) {
    // The reference parameters point into the calling coroutine's frame. That frame stays alive
    // because both callers await this task directly.
    auto hello = net::build_intro(info, net::IntroKind::Hello, role, intent);
    auto dialled = co_await net::connect_and_introduce(address, std::move(identity), std::move(hello), send_buffer,
                                                       timeouts, std::move(session_executor));
    // The error is passed on unchanged; the callers turn it into text for their own failure event.
    if (!dialled) co_return std::unexpected(dialled.error());
    co_return Dialled{std::move(dialled->session), std::move(dialled->intro)};
}

std::string different_device_text(const asio::ip::tcp::endpoint& address, const core::DeviceId& presented) {
    return fmt::format("{} answered as a different device ({})", net::endpoint_text(address), presented.to_string());
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them: the task may still be
// suspended after the caller's own variables are gone.
asio::awaitable<void> dial_session(net::IntroInfo info, asio::ip::tcp::endpoint address,
                                   std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                   core::DeviceId expected, core::DialIntent intent, net::SessionTimeouts timeouts,
                                   asio::any_io_executor session_executor) {
    auto dialled = co_await dial_and_introduce(info, address, std::move(identity), core::StreamRole::Control, intent,
                                               std::nullopt, timeouts, std::move(session_executor));
    // The outcome starts as a failure and one of the three branches replaces it, so the single
    // send at the end has one event to deliver on every path.
    CoreEvent outcome = DialFailed{expected, {}};
    if (!dialled) {
        outcome = DialFailed{expected, net::dial_error_text(dialled.error())};
    } else if (dialled->intro.uuid != expected) {
        // Dropping the session on the way out sends Goodbye.
        outcome = DialFailed{expected, different_device_text(address, dialled->intro.uuid)};
    } else {
        // Only reached once the presented id equals `expected`. The event carries the IP address
        // without the port that was dialled.
        outcome = SessionEstablished{std::move(dialled->intro), std::move(dialled->session), true, address.address()};
    }
    co_await rt::send_waiting(events, outcome);
}

asio::awaitable<void> dial_video_session(net::IntroInfo info, asio::ip::tcp::endpoint address,
                                         std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                         core::DeviceId expected, net::SessionTimeouts timeouts,
                                         asio::any_io_executor session_executor) {
    // This function takes no intent, so the Hello is built with Manual. Unlike the control dial,
    // it also passes a send buffer size.
    auto dialled = co_await dial_and_introduce(info, address, std::move(identity), core::StreamRole::Video,
                                               core::DialIntent::Manual, net::k_video_send_buffer, timeouts,
                                               std::move(session_executor));
    // A wrong role is turned into a NetError so that the failure branch below reports it. The
    // assignment also destroys the Dialled value and the session handle in it. Because this runs
    // before the identity check, a peer wrong in both respects is reported for its role.
    if (dialled && dialled->intro.role != core::StreamRole::Video) {
        dialled = std::unexpected(net::NetError::noise("peer did not accept the video role"));
    }
    CoreEvent outcome = VideoDialFailed{expected, {}};
    if (!dialled) {
        outcome = VideoDialFailed{expected, net::dial_error_text(dialled.error())};
    } else if (dialled->intro.uuid != expected) {
        outcome = VideoDialFailed{expected, different_device_text(address, dialled->intro.uuid)};
    } else {
        // The intro is not passed on: its role and id have both been checked by now, and
        // `expected` equals the id the peer presented.
        outcome = VideoSessionUp{expected, std::move(dialled->session), true};
    }
    co_await rt::send_waiting(events, outcome);
}

}  // namespace tandemdesk::app::sessions
