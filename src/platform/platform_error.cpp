#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

std::string PlatformError::text() const {
    switch (kind) {
        case Kind::PermissionDenied:
            return "permission denied: " + detail;
        case Kind::Unsupported:
            return "unsupported platform: " + detail;
        case Kind::Api:
            break;
    }
    return "platform api error: " + detail;
}

}  // namespace tandemdesk::platform
