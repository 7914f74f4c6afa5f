// PlatformError's text: one prefix per kind, then the detail.
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

std::string PlatformError::text() const {
    switch (kind) {
        case Kind::PermissionDenied:
            return "permission denied: " + detail;
        case Kind::Unsupported:
            return "unsupported platform: " + detail;
        case Kind::Unavailable:
            return "platform unavailable: " + detail;
        case Kind::Reinit:
            return "platform pipeline lost: " + detail;
        case Kind::Api:
            // Api shares the return after the switch, so a value outside the enum gets a text too.
            // For example, api("x") reads "platform api error: x".
            break;
    }
    return "platform api error: " + detail;
}

}  // namespace tandemdesk::platform
