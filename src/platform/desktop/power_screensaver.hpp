#pragma once

// The desktop's screen-saver service (org.freedesktop.ScreenSaver on the session bus)
// as the keep-awake thread uses it: take an inhibition, give it back.
//
// Calls block until the reply comes (at most k_screensaver_call_timeout). One object
// belongs to one thread: the sd-bus connection behind it is not thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tandemdesk::platform {

// A service that hangs must not pin the keep-awake thread for the bus default (25 s).
inline constexpr std::chrono::seconds k_screensaver_call_timeout{5};

class ScreenSaver {
public:
    virtual ~ScreenSaver() = default;
    // Inhibit(application, reason) → the cookie; errors are the text for a log line.
    virtual std::expected<std::uint32_t, std::string> inhibit(const std::string& application,
                                                              const std::string& reason) = 0;
    virtual std::expected<void, std::string> uninhibit(std::uint32_t cookie) = 0;
};

using ScreenSaverPtr = std::unique_ptr<ScreenSaver>;
using ScreenSaverOpener = std::function<std::expected<ScreenSaverPtr, std::string>()>;

// Opens a blocking connection to the session bus (DBUS_SESSION_BUS_ADDRESS) and a proxy
// for /org/freedesktop/ScreenSaver. The connection stays open as long as the object.
std::expected<ScreenSaverPtr, std::string> open_session_screensaver();

}  // namespace tandemdesk::platform
