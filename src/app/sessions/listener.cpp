// The session listener: the guarded accept loop, and each accept's handshake and intro.
#include "app/sessions/listener.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/ioctl.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/sessions/listen_guard.hpp"
#include "runtime/waiting_send.hpp"
#include "net/noise.hpp"
#include "net/session_pumps.hpp"
#include "net/transport.hpp"
#include "runtime/stay_hot.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app::sessions {
namespace {

constexpr std::string_view k_startup_target = "tandemdesk_app::core::startup";
constexpr std::string_view k_sessions_target = "tandemdesk_app::sessions";

struct Accepted {
    net::SessionHandle session;
    net::PeerIntro intro;
};

// What a responder has read once the handshake is through: the initiator's two messages
// (32 and 64 bytes) with their frame headers.
constexpr std::size_t k_handshake_bytes_read = 2 * net::k_frame_header_size + 32 + 64;

// Bytes the peer has sent that wait to be read on descriptor `fd`; 0 when it cannot say.
std::size_t waiting_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
}

std::size_t waiting_bytes(asio::ip::tcp::socket& stream) { return waiting_bytes(stream.native_handle()); }

// True once the peer has sent something or closed, false when `limit` ran out first; an
// abort of the task comes out as operation_aborted.
asio::awaitable<bool> wait_readable(asio::ip::tcp::socket& stream, std::chrono::steady_clock::duration limit) {
    net::SocketDeadline deadline(stream, co_await asio::this_coro::executor, limit);
    std::error_code ec;
    co_await stream.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.fired()) co_return false;
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    // Any other error is the handshake's to report.
    co_return true;
}

// Handshake, intro and Welcome: the steps whose failures end the connection.
asio::awaitable<std::expected<Accepted, net::NetError>> admit(asio::ip::tcp::socket stream,
                                                              const net::IntroInfo& info,
                                                              const net::DeviceIdentity& identity,
                                                              const HandshakePermit& permit,
                                                              const AcceptLimits& limits) {
    std::error_code ec;
    stream.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(net::NetError::io(ec));
    // Set-up messages are then read and written at once where the socket allows it.
    stream.non_blocking(true, ec);
    if (ec) co_return std::unexpected(net::NetError::io(ec));

    // A silent connection holds a slot for a shorter time than a slow handshake may take.
    // Every phase also ends with the admission, so that no peer, however it paces its
    // bytes, keeps a slot longer than that.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto admission_end = started + limits.admission;
    const auto left_until = [admission_end](Clock::time_point phase_end) {
        return std::max(std::min(phase_end, admission_end) - Clock::now(), Clock::duration::zero());
    };
    // Our ephemeral key is made while the dialler makes its first message.
    auto state = net::prepared_handshake(net::NoiseRole::Responder, identity);
    // A dialler sends its first message right after connecting.
    rt::stay_hot_for(std::chrono::milliseconds(2));
    const auto first_message = std::min(limits.first_message, limits.timeouts.handshake);
    const bool spoke = co_await wait_readable(stream, left_until(started + first_message));
    // What it has sent is its standing when a newcomer needs a slot.
    if (!spoke || !permit.progress(waiting_bytes(stream))) {
        co_return std::unexpected(net::NetError::timeout(std::string(net::k_handshake_timeout_phase)));
    }

    if (!state) co_return std::unexpected(net::map_noise_error(state.error()));
    const auto handshake_left = left_until(started + limits.timeouts.handshake);
    auto noise = co_await net::run_handshake(stream, std::move(*state), handshake_left);
    if (!noise) co_return std::unexpected(noise.error());
    if (!permit.progress(k_handshake_bytes_read + waiting_bytes(stream))) {
        co_return std::unexpected(net::NetError::closed());
    }

    // Hello and Welcome go over the stream itself; the pumps start once they are through.
    auto intro = co_await net::receive_intro(stream, *noise, net::IntroKind::Hello,
                                             left_until(Clock::now() + limits.timeouts.intro));
    if (!intro) {
        // The pumps say Goodbye, as at the end of any session.
        (void)net::start_session(std::move(stream), std::move(*noise), limits.timeouts.session);
        co_return std::unexpected(intro.error());
    }
    // Settled: from here the slot covers the hand-over and no newcomer takes it.
    if (!permit.settle()) co_return std::unexpected(net::NetError::closed());
    auto welcome = net::build_intro(info, net::IntroKind::Welcome, intro->role);
    if (auto sent = co_await net::send_intro(stream, noise->transport, welcome); !sent) {
        co_return std::unexpected(sent.error());
    }
    co_return Accepted{net::start_session(std::move(stream), std::move(*noise), limits.timeouts.session),
                       std::move(*intro)};
}

}  // namespace

asio::awaitable<void> accept_session(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, net::IntroInfo intro,
                                     std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                     HandshakePermit permit, AcceptLimits limits, std::shared_ptr<DropLog> drops) {
    auto accepted = co_await admit(std::move(stream), intro, *identity, permit, limits);
    if (!accepted) {
        const bool evicted = permit.evicted();
        permit = HandshakePermit();  // free before the line, so that a reader of the log finds the slot free
        if (evicted) co_return;      // the loop has logged why
        auto line = fmt::format("incoming connection from {} failed: {}", net::endpoint_text(peer),
                                accepted.error().text());
        if (drops) {
            drops->drop(DropReason::Failed, k_sessions_target, std::move(line));
        } else {
            rt::log::warn(k_sessions_target, std::move(line));
        }
        co_return;
    }
    CoreEvent established;
    if (accepted->intro.role == core::StreamRole::Video) {
        established = VideoSessionUp{accepted->intro.uuid, std::move(accepted->session), false};
    } else {
        established = SessionEstablished{std::move(accepted->intro), std::move(accepted->session), false, peer.address()};
    }
    co_await rt::send_waiting(events, established);
    (void)permit;  // held until here: the slot covers the hand-over too
}

asio::awaitable<void> listen_loop(ListenerInputs inputs, ListenerConfig config) {
    rt::Clock& clock = config.clock ? *config.clock : rt::system_clock();
    const std::function<bool(const asio::ip::address&)> is_local =
        config.is_local ? config.is_local : is_local_network;
    HandshakeRateTable rates(config.rate_window, config.rate_limit, config.rate_table_capacity);
    auto slots = std::make_shared<HandshakeSlots>(config.max_handshakes, config.max_handshakes_per_address);
    auto drops = std::make_shared<DropLog>(clock, config.drop_log_period, config.drop_log_burst);
    const AcceptLimits limits{config.timeouts, config.first_message_timeout, config.admission_timeout};
    // The accept tasks run beside the loop, not on its strand.
    const auto task_executor = inputs.listener.get_executor();
    rt::ScopedTask summaries(rt::spawn(task_executor, drops->summarise(), "listener drop log"));
    // The first caller then finds our ephemeral key made, as every later one does.
    net::stock_ephemeral_key(net::NoiseRole::Responder);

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

        if (inputs.restrict_incoming_to_lan && !is_local(ip)) {
            drops->drop(DropReason::NotLocal, k_startup_target,
                        fmt::format("refusing non-LAN connection from {} (restrict_incoming_to_lan)", ip.to_string()));
            continue;
        }
        // Checked here, counted only once the connection is admitted: a peer refused for
        // capacity during a flood keeps its window for when the flood is over.
        const auto now = clock.now();
        if (!rates.allows(ip, now)) {
            drops->drop(DropReason::RateLimit, k_startup_target,
                        fmt::format("handshake rate limit hit for {} — dropping connection", ip.to_string()));
            continue;
        }
        // A dialler sends its first message at once, so it is often here before the accept.
        // The probe keeps the descriptor's number, not the socket, which moves to its task.
        auto grant = slots->take(ip, net::endpoint_text(peer), waiting_bytes(stream), now,
                                 [fd = stream.native_handle()] { return waiting_bytes(fd); });
        if (!grant) {
            if (grant.error() == HandshakeSlots::Refusal::AddressBusy) {
                drops->drop(DropReason::AddressBusy, k_startup_target,
                            fmt::format("too many handshakes from {} — dropping connection", ip.to_string()));
            } else {
                drops->drop(DropReason::Capacity, k_startup_target,
                            fmt::format("handshake capacity reached — dropping connection from {}",
                                        net::endpoint_text(peer)));
            }
            continue;
        }
        if (!grant->evicted.empty()) {
            drops->drop(DropReason::Evicted, k_startup_target,
                        fmt::format("handshake capacity reached — closing the connection from {} ({} byte{}, the "
                                    "least progress) to admit {}",
                                    grant->evicted, grant->evicted_bytes, grant->evicted_bytes == 1 ? "" : "s",
                                    net::endpoint_text(peer)));
        }
        rates.count(ip, now);

        // Only this loop evicts, and only in a later take(), so the handle is set by then.
        auto task = std::make_shared<rt::TaskHandle>();
        grant->permit.on_evict([task] { task->abort(); });
        net::IntroInfo intro{inputs.device_name.get(), inputs.own_uuid, inputs.features.get()};
        *task = rt::spawn(task_executor,
                          accept_session(std::move(stream), peer, std::move(intro), inputs.identity, inputs.events,
                                         std::move(grant->permit), limits, drops),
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
