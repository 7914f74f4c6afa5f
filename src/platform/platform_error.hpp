#pragma once

// The error of every fallible platform operation, and the small value types that the
// capture, geometry and injection interfaces share.

#include <expected>
#include <string>

namespace tandemdesk::platform {

struct PlatformError {
    enum class Kind { PermissionDenied, Unsupported, Api };
    Kind kind = Kind::Api;
    std::string detail;

    static PlatformError permission_denied(std::string what) { return {Kind::PermissionDenied, std::move(what)}; }
    static PlatformError unsupported(std::string what) { return {Kind::Unsupported, std::move(what)}; }
    static PlatformError api(std::string what) { return {Kind::Api, std::move(what)}; }

    // "permission denied: {}", "unsupported platform: {}" or "platform api error: {}".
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
