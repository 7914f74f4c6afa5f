// org.freedesktop.ScreenSaver over sd-bus: take an inhibition cookie, give it back.
#include "platform/desktop/power_screensaver.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace tandemdesk::platform {

namespace {

constexpr const char* k_service = "org.freedesktop.ScreenSaver";
constexpr const char* k_path = "/org/freedesktop/ScreenSaver";
constexpr const char* k_interface = "org.freedesktop.ScreenSaver";
constexpr std::string_view k_not_a_cookie = "the reply is not an unsigned 32-bit cookie";

std::string error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) return e.getName();
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

class SessionScreenSaver final : public ScreenSaver {
public:
    explicit SessionScreenSaver(std::unique_ptr<sdbus::IConnection> connection)
        : connection_(std::move(connection)),
          // The reference form starts no event-loop thread: replies are read inside each call.
          proxy_(sdbus::createProxy(*connection_, k_service, k_path)) {}

    std::expected<std::uint32_t, std::string> inhibit(const std::string& application,
                                                      const std::string& reason) override {
        try {
            auto call = proxy_->createMethodCall(k_interface, "Inhibit");
            call << application << reason;
            auto reply = proxy_->callMethod(call, k_screensaver_call_timeout);
            // A reply of another type, or none, is no cookie we could give back: the read of the
            // wrong type throws. (Values after the cookie cannot be seen through this library
            // without the raw message; they are ignored.)
            std::uint32_t cookie = 0;
            try {
                reply >> cookie;
            } catch (const sdbus::Error&) {
                return std::unexpected(std::string(k_not_a_cookie));
            }
            if (!reply) return std::unexpected(std::string(k_not_a_cookie));
            return cookie;
        } catch (const sdbus::Error& e) {
            return std::unexpected(error_text(e));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    std::expected<void, std::string> uninhibit(std::uint32_t cookie) override {
        try {
            auto call = proxy_->createMethodCall(k_interface, "UnInhibit");
            call << cookie;
            (void)proxy_->callMethod(call, k_screensaver_call_timeout);
            return {};
        } catch (const sdbus::Error& e) {
            return std::unexpected(error_text(e));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace

std::expected<ScreenSaverPtr, std::string> open_session_screensaver() {
    try {
        auto connection = sdbus::createSessionBusConnection();
        return std::make_unique<SessionScreenSaver>(std::move(connection));
    } catch (const sdbus::Error& e) {
        return std::unexpected(error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tandemdesk::platform
