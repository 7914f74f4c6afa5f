#pragma once

// The web bridge: a small HTTP/1.1 server on this computer's LAN address through which a
// phone's browser sends files and text into the received-files folder and fetches text
// and files back, guarded by a six-digit PIN (pin.hpp).
//
//   auto lan = net::bridge::choose_lan();          // none: wait, try again later
//   auto bridge = co_await net::bridge::BridgeServer::start(runtime, {.lan = *lan, ...});
//   ... (*bridge)->url(), (*bridge)->pin()
//   co_await (*bridge)->stop();
//
// It listens only on a private IPv4 address of an Ethernet-type interface (Wi-Fi is one
// too), never on a VPN, loopback or public address, and closes connections from outside
// that address's subnet. One request per connection; at most 16 connections served at
// once, 8 from one address; past that, a "busy" answer goes out from a task of its own (at
// most 16 of those), so a flood never stalls the accept loop.
//
// The accept loop runs where `start` was awaited; connections run on
// `connection_executor`, off the owner's shard; file work and statvfs go to the runtime's
// blocking pool, so a hung mount holds neither. Log targets "tandemdesk_net::bridge" and
// "tandemdesk_net::bridge::server".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "net/bridge/events.hpp"
#include "net/bridge/pin.hpp"
#include "net/bridge/respond.hpp"
#include "net/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace tandemdesk::rt {
class Runtime;
}

namespace tandemdesk::net::bridge {

// An address to serve on and the subnet whose peers are let in.
struct Lan {
    asio::ip::address_v4 address;
    unsigned prefix = 24;
    friend bool operator==(const Lan&, const Lan&) = default;
};

bool is_private_v4(const asio::ip::address_v4& a);
bool in_lan(const Lan& lan, const asio::ip::address& peer);

// One IPv4 address of an interface, as the system lists them.
struct InterfaceAddress {
    std::string interface;
    asio::ip::address_v4 address;
    unsigned prefix = 0;
    bool up = false;
    bool ethernet = false;  // ARPHRD_ETHER
};

// The pick among `addresses`: a private address of an Ethernet-type interface that is up,
// the default route's interface first (`default_interface`, empty when there is none),
// else the first such in the list; none when there is none.
std::optional<Lan> pick_lan(const std::vector<InterfaceAddress>& addresses, std::string_view default_interface);
// The same over this computer's interfaces and its IPv4 default route.
std::optional<Lan> choose_lan();
// The subnet of the interface holding `address`, as the system lists it; none when no
// interface holds it.
std::optional<Lan> lan_of(const asio::ip::address_v4& address);

struct BridgeOptions {
    Lan lan;
    std::uint16_t port = 41418;  // taken or not permitted: a port the system picks
    std::filesystem::path folder;
    std::string pin;  // empty: a new random one
    std::string website;  // the page footer's link; empty: none
    rt::Watch<std::string> shared_text{std::string()};
    // The owner's latest reading; none: the folder is measured at each check.
    std::optional<rt::Watch<SpaceReading>> space;
    BridgeEventSender events;
    rt::Clock* clock = &rt::system_clock();
    IoLimits io;
    PinLimits pin_limits;
    std::size_t slots = 16;
    std::size_t per_address = 8;
    std::size_t busy_answers = 16;
    rt::Clock::duration busy_limit = std::chrono::seconds(2);
    rt::Clock::duration sweep_every = std::chrono::seconds(60);
    rt::Clock::duration idle_after = std::chrono::seconds(1800);
    // Where connections run; none: the runtime's last shard.
    asio::any_io_executor connection_executor;
};

struct BridgeShared;

class BridgeServer {
public:
    // Binds, clears the folder's staging left by an earlier run, starts accepting.
    static asio::awaitable<std::expected<std::unique_ptr<BridgeServer>, NetError>> start(rt::Runtime& runtime,
                                                                                          BridgeOptions options);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    const std::string& url() const;  // "http://ADDRESS:PORT/"
    std::uint16_t port() const;
    const std::string& pin() const;

    // Aborts the upload with this id (single or chunked); its row fails "cancelled".
    void cancel_upload(const std::string& id);

    // Cuts every connection at once and removes the staging folder. Also done, without
    // the removal, when the server is dropped.
    asio::awaitable<void> stop();

private:
    explicit BridgeServer(std::shared_ptr<BridgeShared> shared);
    std::vector<rt::TaskHandle> abort_all();

    std::shared_ptr<BridgeShared> shared_;
    bool stopped_ = false;
};

}  // namespace tandemdesk::net::bridge
