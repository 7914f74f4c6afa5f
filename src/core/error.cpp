// CoreError's sentence for users and logs, and its debug form.
#include "core/error.hpp"

#include "core/packet_text.hpp"

namespace tandemdesk::core {

std::string_view kind_name(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::Encode: return "Encode";
        case CoreError::Kind::Decode: return "Decode";
        case CoreError::Kind::Config: return "Config";
        case CoreError::Kind::Protocol: return "Protocol";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    // Without a default case, compilers can warn when a new kind has no branch here.
    return "Unknown";
}

std::string CoreError::text() const {
    switch (kind_) {
        case Kind::Encode: return "encode error: " + detail_;
        case Kind::Decode: return "decode error: " + detail_;
        case Kind::Config: return "config error: " + detail_;
        case Kind::Protocol: return "protocol violation: " + detail_;
    }
    // A kind outside the enumerators still yields its bare detail, so the message is not lost.
    return detail_;
}

std::string CoreError::debug_text() const { return std::string(kind_name(kind_)) + "(" + text::quoted(detail_) + ")"; }

}  // namespace tandemdesk::core
