#include "core/error.hpp"

namespace tandemdesk::core {

std::string_view kind_name(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::Encode: return "Encode";
        case CoreError::Kind::Decode: return "Decode";
        case CoreError::Kind::Config: return "Config";
        case CoreError::Kind::Protocol: return "Protocol";
    }
    return "Unknown";
}

std::string CoreError::text() const {
    switch (kind_) {
        case Kind::Encode: return "encode error: " + detail_;
        case Kind::Decode: return "decode error: " + detail_;
        case Kind::Config: return "config error: " + detail_;
        case Kind::Protocol: return "protocol violation: " + detail_;
    }
    return detail_;
}

std::string CoreError::debug_text() const {
    std::string out(kind_name(kind_));
    out += "(\"";
    for (char c : detail_) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += "\")";
    return out;
}

}  // namespace tandemdesk::core
