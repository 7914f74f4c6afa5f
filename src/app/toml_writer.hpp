#pragma once

// A TOML writer that produces exactly the layout it is told to: the stores decide
// the key order, the sections and the blank lines, this only gets each form right.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tandemdesk::app {

class TomlWriter {
public:
    // "key = value" lines.
    void string_value(std::string_view key, std::string_view value);
    void bool_value(std::string_view key, bool value);
    void int_value(std::string_view key, std::int64_t value);
    void float_value(std::string_view key, double value);
    // Fails, writing nothing, when a value is above the largest TOML integer.
    std::expected<void, std::string> uint_value(std::string_view key, std::uint64_t value);
    // "[]", "[n]", or one item per line indented by four spaces, each with a comma.
    std::expected<void, std::string> uint_array(std::string_view key, std::span<const std::uint64_t> values);

    // "[a.b.c]" from the path's keys, preceded by an empty line unless it starts the text.
    void header(std::initializer_list<std::string_view> path);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void key(std::string_view key);
    std::string out_;
};

// A key as written: bare when made only of ASCII letters, digits, "_" and "-".
std::string toml_key(std::string_view key);
// A basic string: quotes, backslash and control characters escaped; bytes that are
// not valid UTF-8 become U+FFFD, since a TOML file must be UTF-8.
std::string toml_string(std::string_view text);
// The TOML reader we use refuses a number longer than this (sign included); a float
// whose plain form would be longer (magnitudes from about 1e126 up, or below about
// 1e-125) is written in exponent form so that the file still reads back.
inline constexpr std::size_t k_max_plain_float_chars = 128;

// The shortest decimal that reads back as the same double, written out without an
// exponent and with ".0" on whole numbers (10000000000000000.0, 0.00005); nan and
// infinities in their TOML spellings.
std::string toml_float(double value);
// The writer's text for an unsigned value beyond the TOML integer range.
std::string toml_u64_range_error(std::uint64_t value);

}  // namespace tandemdesk::app
