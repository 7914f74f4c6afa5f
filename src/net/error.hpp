#pragma once

// The network layer's error. Its texts reach log lines and the dial-failure status the
// user sees, so they are worded for people.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tandemdesk::net {

// The largest body a frame writer accepts.
inline constexpr std::uint32_t k_max_frame_body = 1'048'576;

class NetError {
public:
    // In this order; the numeric order is not relied on anywhere.
    enum class Kind { Core, Io, FrameTooLarge, UnsupportedVersion, Discovery, Noise, Timeout, Closed };

    // What kind of I/O failure an `Io` error is. Callers treat `UnexpectedEof` as the
    // peer having closed the connection.
    enum class IoKind { UnexpectedEof, WriteZero, Other };

    static NetError core(core::CoreError error);
    // An operating-system error; the end-of-stream code becomes `UnexpectedEof`.
    static NetError io(std::error_code code);
    static NetError io(IoKind kind, std::string message, std::error_code code = {});
    static NetError unexpected_eof();
    static NetError write_zero();
    // `limit` is the one that refused the frame, and the text names it: a handshake read
    // refuses over 1,024 bytes, a session read over 65,535. Lengths beyond 32 bits are
    // reported as the largest 32-bit value.
    static NetError frame_too_large(std::size_t length, std::uint32_t limit = k_max_frame_body);
    static NetError unsupported_version(std::uint8_t tag);
    static NetError discovery(std::string text);
    static NetError noise(std::string text);
    static NetError timeout(std::string phase);
    static NetError closed();

    Kind kind() const { return kind_; }

    // The wrapped error of a `Core` error, else null.
    const core::CoreError* core_error() const { return core_ ? &*core_ : nullptr; }
    // `Io` only.
    IoKind io_kind() const { return io_kind_; }
    std::error_code io_code() const { return io_code_; }
    // `FrameTooLarge`: the offending length and the limit it broke.
    std::uint32_t frame_length() const { return number_; }
    std::uint32_t frame_limit() const { return limit_; }
    // `UnsupportedVersion`: the tag byte the peer sent.
    std::uint8_t peer_version() const { return static_cast<std::uint8_t>(number_); }
    // The carried text of `Io`, `Discovery`, `Noise` and `Timeout`.
    const std::string& detail() const { return detail_; }

    // The user-facing sentence.
    std::string text() const;
    // The variant's name followed by its payload, as in `FrameTooLarge(1025)`.
    std::string debug_text() const;

    friend bool operator==(const NetError&, const NetError&) = default;

private:
    explicit NetError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<core::CoreError> core_;
    IoKind io_kind_ = IoKind::Other;
    std::error_code io_code_;
    std::uint32_t number_ = 0;
    std::uint32_t limit_ = 0;
    std::string detail_;
};

std::string_view kind_name(NetError::Kind kind);

}  // namespace tandemdesk::net

template <>
struct fmt::formatter<tandemdesk::net::NetError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tandemdesk::net::NetError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
