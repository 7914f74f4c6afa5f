// The UDP beacon on port 41417: broadcast targets, interface listing and the beacon task.
#include "net/beacon.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/detail/socket_option.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "net/device_name.hpp"
#include "net/error.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::net {

namespace {

// Announces this computer over UDP broadcast and passes on what other computers announce.
// udp_beacon_task repeats beacon_run; each run opens its own socket and ends when the discovery
// channel closes or an error stops it. Within a run, one loop takes turns between reading
// datagrams and sending the announcement when a tick is due. A datagram is parsed, put to the
// BeaconGate, has its device name cleaned and then goes to the channel. The gate belongs to the
// run, so its limits start afresh after a retry.
constexpr std::string_view k_target = "tandemdesk_net::discovery";

using udp = asio::ip::udp;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// redirect_error turns a cancellation into an ordinary error code. Throwing it again ends the
// coroutine; otherwise an abort would look like one failed target and the loop would go on to the
// next.
void rethrow_if_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// Each step runs while ec is still clear, so the first failure skips the rest and is the one
// reported. The reuse options come before bind because they have to be set when the port is
// claimed.
std::expected<udp::socket, NetError> open_socket(const asio::any_io_executor& ex, std::uint16_t port) {
    udp::socket sock(ex);
    std::error_code ec;
    auto step = [&](auto&& op) {
        if (!ec) op();
    };
    step([&] { sock.open(udp::v4(), ec); });
    step([&] { sock.set_option(asio::socket_base::reuse_address(true), ec); });
    step([&] { sock.set_option(reuse_port(true), ec); });
    // The system refuses sends to a broadcast address unless this option is set.
    step([&] { sock.set_option(asio::socket_base::broadcast(true), ec); });
    // beacon_run calls receive_from directly and relies on would_block when nothing is waiting; a
    // blocking socket would stall the thread.
    step([&] { sock.non_blocking(true, ec); });
    step([&] { sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec); });
    if (ec) {
        std::error_code ignored;
        sock.close(ignored);
        return std::unexpected(NetError::io(ec));
    }
    return sock;
}

bool coin_flip() {
    static thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

}  // namespace

// A token bucket refilled on demand. With burst 2 and one token a second, a bucket at 0.5 asked
// 0.75 s later holds 1.25, passes the beacon and keeps 0.25. A `now` that is not later than the
// last refill adds nothing.
bool BeaconGate::take(Bucket& bucket, double burst, double per_second, TimePoint now) {
    if (now > bucket.refilled) {
        const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
        bucket.tokens = std::min(burst, bucket.tokens + seconds * per_second);
        bucket.refilled = now;
    }
    // A refusal keeps the fraction gathered so far, so repeated refusals don't stop an address
    // from earning its next token.
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

bool BeaconGate::admit(const asio::ip::address& source, TimePoint now) {
    if (!total_started_) {
        total_ = Bucket{k_total_burst, now};
        total_started_ = true;
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        // `refilled` moves on with each later beacon, refused ones included, so the smallest value
        // marks the address heard from longest ago. If a forgotten address returns it starts with
        // a full bucket, still held back by the total one.
        if (sources_.size() >= k_sources_kept) {
            auto oldest = std::ranges::min_element(sources_, {}, [](const auto& kv) { return kv.second.refilled; });
            sources_.erase(oldest);
        }
        it = sources_.emplace(source, Bucket{k_per_source_burst, now}).first;
    }
    // The address's own limit first: a flooding address must not use up the others' share.
    if (!take(it->second, k_per_source_burst, k_per_source_per_second, now) ||
        !take(total_, k_total_burst, k_total_per_second, now)) {
        // When the total bucket is the one that refuses, the token already taken from the
        // address's bucket is not given back.
        ++refused_;
        return false;
    }
    return true;
}

namespace {

struct RunEnd {
    std::optional<NetError> error;  // none: the discovery channel closed
};

asio::awaitable<RunEnd> beacon_run(const Announcement& self, const rt::Sender<DiscoveryEvent>& tx,
                                   const BeaconOptions& options, rt::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    auto opened = open_socket(ex, options.bind_port);
    if (!opened) co_return RunEnd{opened.error()};
    udp::socket sock = std::move(*opened);

    const std::vector<std::uint8_t> datagram = encode_beacon_datagram(self);
    std::vector<std::uint8_t> buffer(k_beacon_receive_buffer);
    // The first tick is due at once, so a run announces this computer without waiting a period.
    auto next_tick = clock.now();
    BeaconGate gate;
    auto refusals_logged = clock.now();

    for (;;) {
        // Both sources are looked at each pass, in a random order.
        const bool tick_due = clock.now() >= next_tick;
        // The coin matters when a tick is due: one side skips the read and sends, the other reads
        // first. Under a steady stream of datagrams the tick is thus put off by about one pass on
        // average, not indefinitely.
        const bool tick_first = coin_flip();
        bool received = false;

        if (!tick_due || !tick_first) {
            udp::endpoint from;
            std::error_code ec;
            const std::size_t n = sock.receive_from(asio::buffer(buffer), from, 0, ec);
            if (!ec) {
                received = true;
                auto heard = parse_beacon_datagram(std::span(buffer.data(), n), self.uuid);
                // Asked after parsing, so foreign datagrams and our own echoes use up no tokens.
                // The beacon is dropped with reset() so that the refusal log below still gets its
                // turn.
                if (heard && !gate.admit(from.address(), clock.now())) heard.reset();
                if (clock.now() - refusals_logged >= std::chrono::minutes(1)) {
                    refusals_logged = clock.now();
                    if (const auto refused = gate.take_refused(); refused > 0) {
                        rt::log::warn(k_target, "beacons refused — too many from the network",
                                      {rt::log::field("refused", refused)});
                    }
                }
                if (heard) {
                    heard->device_name = clean_device_name(heard->device_name);
                    DiscoveryEvent ev{std::move(*heard), from.address()};
                    auto sent = co_await tx.send(std::move(ev));
                    if (!sent) co_return RunEnd{};
                }
            } else if (ec != asio::error::would_block && ec != asio::error::try_again &&
                       ec != asio::error::connection_reset && ec != asio::error::connection_refused) {
                // The codes excluded above leave the socket usable: nothing is waiting, or an
                // earlier send found no listener. Other errors end the run, and the task opens a
                // new socket.
                co_return RunEnd{NetError::io(ec)};
            }
        }
        if (received) continue;

        if (tick_due) {
            // Nobody listens any more: stop announcing.
            if (tx.is_closed()) co_return RunEnd{};
            std::vector<asio::ip::address_v4> targets;
            if (options.targets) {
                targets = *options.targets;
            } else {
                // Read at each tick, so interfaces that come or go are picked up. If the listing
                // fails, the empty span still yields 255.255.255.255.
                auto interfaces = list_ipv4_interfaces();
                targets = beacon_targets(interfaces ? std::span<const InterfaceV4>(*interfaces)
                                                    : std::span<const InterfaceV4>());
            }
            bool any_sent = false;
            std::error_code last_error;
            for (const auto& t : targets) {
                std::error_code ec;
                co_await sock.async_send_to(asio::buffer(datagram), udp::endpoint(t, options.send_port),
                                            asio::redirect_error(asio::use_awaitable, ec));
                rethrow_if_aborted(ec);
                if (ec) {
                    last_error = ec;
                } else {
                    any_sent = true;
                }
            }
            // One target that took the datagram is enough, so a single interface that is down
            // doesn't end the run. An empty target list sends nothing and is no error.
            if (!any_sent && !targets.empty()) co_return RunEnd{NetError::io(last_error)};
            // Counted from the planned time, so the time spent sending doesn't add up as drift.
            // With a 3 s period, a tick planned for 0 s and handled at 0.2 s is followed by one at
            // 3 s; handled at 10 s, by one at 13 s.
            next_tick += options.period;
            // After a long stall, keep the cadence from now rather than bursting.
            if (next_tick < clock.now()) next_tick = clock.now() + options.period;
            continue;
        }

        // Nothing to read and no tick due: wait for a datagram or the next tick.
        const auto wait = next_tick - clock.now();
        // The tick may have come due since the top of the pass; then the loop goes round without
        // waiting.
        if (wait > rt::Clock::duration::zero()) {
            std::error_code ec;
            co_await rt::with_timeout(
                clock, wait, sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec)));
            // An abort surfaces at the next co_await; a timeout cancels only the wait.
            if (ec && ec != asio::error::operation_aborted) co_return RunEnd{NetError::io(ec)};
        }
    }
}

}  // namespace

std::vector<asio::ip::address_v4> beacon_targets(std::span<const InterfaceV4> interfaces) {
    std::vector<asio::ip::address_v4> out{asio::ip::address_v4::broadcast()};
    for (const auto& i : interfaces) {
        const auto addr = i.address.to_uint();
        const auto mask = i.netmask.to_uint();
        if ((addr >> 24) == 127) continue;
        if (mask == 0 || mask == 0xfffffffeu || mask == 0xffffffffu) continue;
        const asio::ip::address_v4 directed(addr | ~mask);
        if (std::find(out.begin(), out.end(), directed) == out.end()) out.push_back(directed);
    }
    return out;
}

std::expected<std::vector<InterfaceV4>, std::string> list_ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<InterfaceV4> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces without an address have a null ifa_addr, which has to be tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        sockaddr_in a{};
        sockaddr_in m{};
        std::memcpy(&a, i->ifa_addr, sizeof a);
        std::memcpy(&m, i->ifa_netmask, sizeof m);
        out.push_back(InterfaceV4{asio::ip::address_v4(ntohl(a.sin_addr.s_addr)),
                                  asio::ip::address_v4(ntohl(m.sin_addr.s_addr))});
    }
    freeifaddrs(list);
    return out;
}

// The parameters are taken by value because beacon_run holds references to them across its waits;
// this coroutine's frame keeps them alive.
asio::awaitable<void> udp_beacon_task(Announcement self, rt::Sender<DiscoveryEvent> tx, BeaconOptions options) {
    rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
    for (;;) {
        RunEnd end = co_await beacon_run(self, tx, options, clock);
        // Checked after failed runs too, so the task ends without a warning or a retry once nobody
        // listens.
        if (tx.is_closed()) co_return;
        if (end.error) {
            rt::log::warn(k_target, fmt::format("udp discovery error, retrying in 5s: {}", end.error->text()));
        }
        co_await rt::sleep_for(clock, options.retry_delay);
    }
}

}  // namespace tandemdesk::net
