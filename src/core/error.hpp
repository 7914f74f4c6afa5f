#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tandemdesk::core {

// The error of the core model: codec and configuration failures. Each kind carries
// the detail text; `text()` is the sentence shown to the user and written to logs.
class CoreError {
public:
    enum class Kind { Encode, Decode, Config, Protocol };

    CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static CoreError encode(std::string detail) { return {Kind::Encode, std::move(detail)}; }
    static CoreError decode(std::string detail) { return {Kind::Decode, std::move(detail)}; }
    static CoreError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
    static CoreError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The carried text without the kind's prefix.
    const std::string& detail() const { return detail_; }

    // "encode error: …", "decode error: …", "config error: …", "protocol violation: …"
    std::string text() const;
    // The kind's name with the quoted detail, as in `Decode("depth limit exceeded")`.
    std::string debug_text() const;

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

std::string_view kind_name(CoreError::Kind kind);

}  // namespace tandemdesk::core

template <>
struct fmt::formatter<tandemdesk::core::CoreError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tandemdesk::core::CoreError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
