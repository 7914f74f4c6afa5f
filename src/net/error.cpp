// NetError's constructors and the texts people see in logs and the dial-failure status.
#include "net/error.hpp"

#include <limits>

#include <asio/error.hpp>

namespace tandemdesk::net {

namespace {

// Builds network errors through named constructors and renders them in two ways. Each constructor
// sets the kind and the fields that kind uses and leaves the others at their defaults, which
// matters because equality compares every field. text() and debug_text() then switch on the kind
// to pick the fields to print. quoted() serves the debug form, where escaped quotes and line
// breaks keep a carried text recognisable as one value.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string_view io_kind_name(NetError::IoKind kind) {
    switch (kind) {
        case NetError::IoKind::UnexpectedEof: return "UnexpectedEof";
        case NetError::IoKind::WriteZero: return "WriteZero";
        case NetError::IoKind::Other: return "Other";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new kind is left out.
    return "Other";
}


}  // namespace

std::string_view kind_name(NetError::Kind kind) {
    switch (kind) {
        case NetError::Kind::Core: return "Core";
        case NetError::Kind::Io: return "Io";
        case NetError::Kind::FrameTooLarge: return "FrameTooLarge";
        case NetError::Kind::UnsupportedVersion: return "UnsupportedVersion";
        case NetError::Kind::Discovery: return "Discovery";
        case NetError::Kind::Noise: return "Noise";
        case NetError::Kind::Timeout: return "Timeout";
        case NetError::Kind::Closed: return "Closed";
    }
    return "Unknown";
}

// text() and debug_text() dereference core_ without a check, so a Core error must be made here,
// where it is filled.
NetError NetError::core(core::CoreError error) {
    NetError e(Kind::Core);
    e.core_ = std::move(error);
    return e;
}

// End of stream is taken out first because callers tell a closed connection by UnexpectedEof. That
// path drops the code, so io_code() is empty for it; other codes are kept beside their message.
NetError NetError::io(std::error_code code) {
    if (code == asio::error::eof) return unexpected_eof();
    return io(IoKind::Other, code.message(), code);
}

NetError NetError::io(IoKind kind, std::string message, std::error_code code) {
    NetError e(Kind::Io);
    e.io_kind_ = kind;
    e.io_code_ = code;
    e.detail_ = std::move(message);
    return e;
}

NetError NetError::unexpected_eof() { return io(IoKind::UnexpectedEof, "early eof"); }

NetError NetError::write_zero() { return io(IoKind::WriteZero, "write zero"); }

NetError NetError::frame_too_large(std::size_t length, std::uint32_t limit) {
    NetError e(Kind::FrameTooLarge);
    // The comparison is made in size_t, before narrowing. With a 64-bit size_t, a length of
    // 5,000,000,000 is reported as 4,294,967,295; a bare cast would wrap it to 705,032,704.
    constexpr std::size_t max = std::numeric_limits<std::uint32_t>::max();
    e.number_ = static_cast<std::uint32_t>(length > max ? max : length);
    e.limit_ = limit;
    return e;
}

NetError NetError::unsupported_version(std::uint8_t tag) {
    NetError e(Kind::UnsupportedVersion);
    // number_ also holds the length of a refused frame, so its meaning depends on the kind. The
    // tag fits in a byte, and peer_version() gets it back unchanged.
    e.number_ = tag;
    return e;
}

NetError NetError::discovery(std::string text) {
    NetError e(Kind::Discovery);
    e.detail_ = std::move(text);
    return e;
}

NetError NetError::noise(std::string text) {
    NetError e(Kind::Noise);
    e.detail_ = std::move(text);
    return e;
}

// The phase completes the sentence in text(): "tcp connect" becomes "timed out: tcp connect".
NetError NetError::timeout(std::string phase) {
    NetError e(Kind::Timeout);
    e.detail_ = std::move(phase);
    return e;
}

NetError NetError::closed() { return NetError(Kind::Closed); }

std::string NetError::text() const {
    switch (kind_) {
        case Kind::Core: return core_->text();
        case Kind::Io: return "io error: " + detail_;
        case Kind::FrameTooLarge:
            return fmt::format("frame too large: {} bytes (max {})", number_, limit_);
        case Kind::UnsupportedVersion:
            return fmt::format("protocol version mismatch (peer speaks v{}) — update Tandemdesk on both machines",
                               number_);
        case Kind::Discovery: return "discovery error: " + detail_;
        case Kind::Noise: return "noise error: " + detail_;
        case Kind::Timeout: return "timed out: " + detail_;
        case Kind::Closed: return "connection closed";
    }
    return "unknown network error";
}

// An end of stream gives `Io(UnexpectedEof, "early eof")`. A frame of 1,025 bytes refused at 1,024
// gives `FrameTooLarge(1025)`: the limit appears in text() but not here.
std::string NetError::debug_text() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
        case Kind::Core: out += "(" + core_->debug_text() + ")"; break;
        case Kind::Io: out += fmt::format("({}, {})", io_kind_name(io_kind_), quoted(detail_)); break;
        case Kind::FrameTooLarge:
        case Kind::UnsupportedVersion: out += fmt::format("({})", number_); break;
        case Kind::Discovery:
        case Kind::Noise:
        case Kind::Timeout: out += "(" + quoted(detail_) + ")"; break;
        // Closed carries no payload, so its name stands alone without brackets.
        case Kind::Closed: break;
    }
    return out;
}

}  // namespace tandemdesk::net
