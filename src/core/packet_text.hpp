#pragma once

// Text forms that decoder errors and debug lines share with peers' own tools: UTF-8
// error descriptions, lossy UTF-8, quoted strings and float digits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandemdesk::core::text {

// nullopt for valid UTF-8, else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);
inline bool is_utf8(std::span<const std::uint8_t> bytes) { return !utf8_error(bytes).has_value(); }

// Each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The text in double quotes with quotes, backslashes and unprintable characters escaped
// ("\n", "\u{1b}", ...). The input must be valid UTF-8.
std::string quoted(std::string_view utf8);

// Shortest round-trip digits in positional notation ("0.1", "1e21" as 22 digits),
// "NaN", "inf", "-inf".
std::string float_plain(double v);

// Debug form: at least one fractional digit ("2.0"), exponent notation below 1e-4 and
// from 1e16 on ("1e16", "1.5e-5").
std::string float_debug(double v);
std::string float_debug(float v);

}  // namespace tandemdesk::core::text
