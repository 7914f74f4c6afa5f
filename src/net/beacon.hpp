#pragma once

// The UDP beacon: every computer running discovery binds port 41417, broadcasts its
// announcement there every 3 seconds and hands the announcements of others to the
// core. Log target "tandemdesk_net::discovery".

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/announcement.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::net {

struct InterfaceV4 {
    asio::ip::address_v4 address;
    asio::ip::address_v4 netmask;
};

// 255.255.255.255 first, then each interface's directed broadcast once; loopback and
// /0, /31, /32 interfaces add nothing.
std::vector<asio::ip::address_v4> beacon_targets(std::span<const InterfaceV4> interfaces);

// The IPv4 addresses of this computer's interfaces, read anew on each call.
std::expected<std::vector<InterfaceV4>, std::string> list_ipv4_interfaces();

// Which received beacons go on to the core. A computer announces itself every 3 s, so a
// source address that sends more is flooding: each address may pass 2 at once and then
// one a second, and all addresses together 50 a second (a flood from many forged
// addresses). At most 256 addresses are remembered; the one heard from longest ago goes.
class BeaconGate {
public:
    using TimePoint = rt::Clock::time_point;

    static constexpr double k_per_source_burst = 2;
    static constexpr double k_per_source_per_second = 1;
    static constexpr double k_total_burst = 50;
    static constexpr double k_total_per_second = 50;
    static constexpr std::size_t k_sources_kept = 256;

    // True when a beacon from `source` at `now` may pass.
    bool admit(const asio::ip::address& source, TimePoint now);
    // Beacons refused since the last call.
    std::uint64_t take_refused() { return std::exchange(refused_, 0); }

private:
    struct Bucket {
        double tokens = 0;
        TimePoint refilled{};
    };
    static bool take(Bucket& bucket, double burst, double per_second, TimePoint now);

    std::map<asio::ip::address, Bucket> sources_;
    Bucket total_{k_total_burst, {}};
    bool total_started_ = false;
    std::uint64_t refused_ = 0;
};

struct BeaconOptions {
    std::uint16_t bind_port = k_beacon_port;
    std::uint16_t send_port = k_beacon_port;
    // Replaces the broadcast targets; lets tests aim at loopback.
    std::optional<std::vector<asio::ip::address_v4>> targets;
    std::chrono::milliseconds period{3000};
    std::chrono::milliseconds retry_delay{5000};
    rt::Clock* clock = nullptr;  // the system clock when null
};

inline constexpr std::size_t k_beacon_receive_buffer = 2048;

// Runs until the discovery channel closes (or the task is aborted). Errors of a run
// are logged and the run is retried after the retry delay.
asio::awaitable<void> udp_beacon_task(Announcement self, rt::Sender<DiscoveryEvent> tx, BeaconOptions options = {});

}  // namespace tandemdesk::net
