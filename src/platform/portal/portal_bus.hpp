#pragma once

// The InputCapture desktop portal (org.freedesktop.portal.InputCapture on the session bus)
// as the portal thread uses it. One object is one bus connection; it belongs to one thread
// and starts no thread of its own: its calls block until their answer (a method reply, and
// for the calls that make a Request, the Request's Response), and the signals of the
// subscribed session are read by the owner's poll loop through fd()/process().
//
// Each Request's Response is subscribed before the call, on the path the portal will use
// (/org/freedesktop/portal/desktop/request/<sender>/<token>), and taken only from the
// portal that answered the call. A reply or a result of the wrong type is an error, as is a
// Response that reports a cancellation or a failure. Errors are texts for log lines.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform::portal {

struct Zone {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Zone&, const Zone&) = default;
};

struct Zones {
    std::vector<Zone> zones;
    std::uint32_t zone_set = 0;
};

struct Barrier {
    std::uint32_t id = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    friend bool operator==(const Barrier&, const Barrier&) = default;
};

struct Activated {
    std::optional<std::uint32_t> activation_id;
    std::optional<PointerPos> cursor_position;
    std::optional<std::uint32_t> barrier_id;
};
struct Deactivated {};
struct ZonesChanged {};
using Signal = std::variant<Activated, Deactivated, ZonesChanged>;

struct SessionInfo {
    std::string handle;
    std::uint32_t capabilities = 0;
};

struct BusOptions {
    // None: the session bus of DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> address;
    // A Request's Response may wait on the user (a permission dialog).
    std::chrono::milliseconds response_timeout{120'000};
    std::chrono::milliseconds call_timeout{10'000};
};

class Bus {
public:
    // Opens the connection and the InputCapture proxy.
    static std::expected<std::unique_ptr<Bus>, std::string> open(const BusOptions& options);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // No parent window; capabilities keyboard | pointer.
    std::expected<SessionInfo, std::string> create_session();
    // The socket to the compositor's EIS server, owned by the caller.
    std::expected<int, std::string> connect_to_eis(const std::string& session);
    std::expected<void, std::string> disable(const std::string& session);
    std::expected<void, std::string> enable(const std::string& session);
    std::expected<Zones, std::string> get_zones(const std::string& session);
    // The ids the compositor refused.
    std::expected<std::vector<std::uint32_t>, std::string> set_pointer_barriers(const std::string& session,
                                                                                const std::vector<Barrier>& barriers,
                                                                                std::uint32_t zone_set);
    std::expected<void, std::string> release(const std::string& session, std::optional<std::uint32_t> activation_id,
                                             std::optional<PointerPos> cursor);

    // Activated, Deactivated and ZonesChanged of `session` (others are dropped) are queued
    // for take_signal() from here on.
    std::expected<void, std::string> subscribe(const std::string& session);
    std::optional<Signal> take_signal();

    // For the owner's poll(): the bus socket, its events and sd-bus's own deadline (-1: none).
    int fd() const;
    short events() const;
    int timeout_ms() const;
    // Reads and dispatches what has arrived.
    std::expected<void, std::string> process();

private:
    struct Impl;
    explicit Bus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandemdesk::platform::portal
