#pragma once

// The error of every fallible platform operation, and the small value types that the
// capture, geometry and injection interfaces share.

#include <expected>
#include <string>
#include <utility>

namespace tandemdesk::platform {

// The kind says what the caller does next. PermissionDenied and Unsupported: show the
// text, asking again as it is changes nothing. Api: this attempt failed. Unavailable:
// this backend cannot run here, try the next one. Reinit: the pipeline behind the call
// is lost, build it again.
struct PlatformError {
    enum class Kind { PermissionDenied, Unsupported, Api, Unavailable, Reinit };
    Kind kind = Kind::Api;
    std::string detail;

    static PlatformError permission_denied(std::string what) { return {Kind::PermissionDenied, std::move(what)}; }
    static PlatformError unsupported(std::string what) { return {Kind::Unsupported, std::move(what)}; }
    static PlatformError api(std::string what) { return {Kind::Api, std::move(what)}; }
    static PlatformError unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
    static PlatformError reinit(std::string why) { return {Kind::Reinit, std::move(why)}; }

    // "permission denied: {}", "unsupported platform: {}", "platform api error: {}",
    // "platform unavailable: {}" or "platform pipeline lost: {}".
    std::string text() const;
    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

using PlatformResult = std::expected<void, PlatformError>;

// A monitor or desktop rectangle in desktop pixels; x/y is the top-left corner.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct PointerPos {
    double x = 0;
    double y = 0;
    friend bool operator==(const PointerPos&, const PointerPos&) = default;
};

}  // namespace tandemdesk::platform
