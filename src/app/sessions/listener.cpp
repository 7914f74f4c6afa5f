#include "app/sessions/listener.hpp"

#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/sessions/listen_guard.hpp"
#include "app/sessions/waiting_send.hpp"
#include "net/noise.hpp"
#include "net/session_pumps.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

// g++ 12 misreads asio's coroutine-frame allocator as a new/delete mismatch once the
// frame functions are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app::sessions {
namespace {

constexpr std::string_view k_startup_target = "tandemdesk_app::core::startup";
constexpr std::string_view k_sessions_target = "tandemdesk_app::sessions";

struct Accepted {
    net::SessionHandle session;
    net::PeerIntro intro;
};

// Handshake, intro and Welcome: the steps whose failures end the connection.
asio::awaitable<std::expected<Accepted, net::NetError>> admit(asio::ip::tcp::socket stream,
                                                              const net::IntroInfo& info,
                                                              const net::DeviceIdentity& identity,
                                                              const net::SessionTimeouts& timeouts) {
    std::error_code ec;
    stream.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(net::NetError::io(ec));

    auto noise = co_await net::handshake_responder(stream, identity.private_key().bytes(), timeouts.handshake);
    if (!noise) co_return std::unexpected(noise.error());
    auto session = net::start_session(std::move(stream), std::move(*noise), timeouts.session);

    auto intro = co_await net::intro_exchange(session, net::IntroKind::Hello, timeouts.intro);
    if (!intro) co_return std::unexpected(intro.error());

    auto welcome = net::build_intro(info, net::IntroKind::Welcome, intro->role);
    if (!co_await send_waiting(session.priority, welcome)) co_return std::unexpected(net::NetError::closed());
    co_return Accepted{std::move(session), std::move(*intro)};
}

}  // namespace

asio::awaitable<void> accept_session(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, net::IntroInfo intro,
                                     std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                     HandshakePermit permit, net::SessionTimeouts timeouts) {
    auto accepted = co_await admit(std::move(stream), intro, *identity, timeouts);
    if (!accepted) {
        rt::log::warn(k_sessions_target, fmt::format("incoming connection from {} failed: {}",
                                                     net::endpoint_text(peer), accepted.error().text()));
        co_return;
    }
    CoreEvent established;
    if (accepted->intro.role == core::StreamRole::Video) {
        established = VideoSessionUp{accepted->intro.uuid, std::move(accepted->session), false};
    } else {
        established = SessionEstablished{std::move(accepted->intro), std::move(accepted->session), false, peer.address()};
    }
    co_await send_waiting(events, established);
    (void)permit;  // held until here: the slot covers the hand-over too
}

asio::awaitable<void> listen_loop(ListenerInputs inputs, ListenerConfig config) {
    HandshakeRateTable rates(config.rate_window, config.rate_limit);
    auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // The accept tasks run beside the loop, not on its strand.
    const auto task_executor = inputs.listener.get_executor();

    for (;;) {
        asio::ip::tcp::endpoint peer;
        std::error_code ec;
        auto stream = co_await inputs.listener.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;  // the task is being aborted
        if (ec) {
            rt::log::warn(k_startup_target, fmt::format("accept error: {}", ec.message()));
            co_await rt::sleep_for(config.accept_retry);
            continue;
        }
        const auto ip = canonical_address(peer.address());

        if (inputs.restrict_incoming_to_lan && !is_local_network(ip)) {
            rt::log::warn(k_startup_target,
                          fmt::format("refusing non-LAN connection from {} (restrict_incoming_to_lan)", ip.to_string()));
            continue;
        }
        if (!rates.admit(ip, std::chrono::steady_clock::now())) {
            rt::log::warn(k_startup_target,
                          fmt::format("handshake rate limit hit for {} — dropping connection", ip.to_string()));
            continue;
        }
        // Only this loop takes permits, so the count cannot grow between look and take.
        if (in_flight->load() >= config.max_handshakes) {
            rt::log::warn(k_startup_target, fmt::format("handshake capacity reached — dropping connection from {}",
                                                        net::endpoint_text(peer)));
            continue;
        }

        net::IntroInfo intro{inputs.device_name.get(), inputs.own_uuid, inputs.features.get()};
        rt::spawn(task_executor,
                  accept_session(std::move(stream), peer, std::move(intro), inputs.identity, inputs.events,
                                 HandshakePermit(in_flight), config.timeouts),
                  "accept session");
    }
}

asio::awaitable<void> remove_staging_folder(rt::Runtime& runtime, std::filesystem::path folder) {
    co_await runtime.spawn_blocking([&folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

}  // namespace tandemdesk::app::sessions
