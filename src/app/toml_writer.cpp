// The exact TOML writer: keys, strings, round-trip floats, integers in range, headers.
#include "app/toml_writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/store_io.hpp"

namespace tandemdesk::app {

namespace {

// Builds TOML text by appending to one string: a value method writes the key, the equals sign, the
// value and a newline, leaving quoting and number spelling to the free functions. The unsigned
// methods check their range before the first append, so a refused value leaves the text as it was.
// Key order and duplicates are not checked; a line belongs to the last header written before it,
// so calls must come in file order.
constexpr std::uint64_t k_max_integer = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_bare_key(std::string_view key) {
    // TOML has no empty bare key, so an empty one is written as a quoted "".
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

std::string toml_string(std::string_view raw) {
    // Repairing the encoding first lets the loop copy bytes from 0x80 up unchanged.
    std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass the `c < 0x20`
        // test as control characters.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string toml_float(double value) {
    // NaN compares false with everything, so its sign has to come from signbit.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Scientific notation without a precision carries the fewest digits that read back to
    // the same value ("d.ddde+XX"); they are then written out around the decimal point.
    // (Fixed notation would not do: it prints large whole numbers to their last digit.)
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // A failed conversion gives an empty view, which has no 'e' and so takes the fmt fallback.
    std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
    const auto e = sci.find('e');
    if (e == std::string_view::npos) return fmt::format("{}", value);
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so only "+" is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    std::string_view mantissa = sci.substr(0, e);
    std::string text;
    if (mantissa.front() == '-') {
        text += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (exponent >= 0) {
        // Digits before the point: 1.25e+01 has digits "125" and whole 2, giving 12.5.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text += digits;
            // 1e+16 has one digit and whole 17, so sixteen zeros follow it.
            text.append(whole - digits.size(), '0');
            text += ".0";
        } else {
            text.append(digits, 0, whole);
            text += '.';
            text.append(digits, whole);
        }
    } else {
        text += "0.";
        // 5e-05 puts four zeros after the point: 0.00005.
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
    }
    // 1e125 takes exactly 128 characters with its ".0" and stays plain; 1e126 takes 129 and does
    // not.
    if (text.size() <= k_max_plain_float_chars) return text;
    // Too long for our own reader to take back: the exponent form instead.
    return fmt::format("{}", value);
}

std::string toml_u64_range_error(std::uint64_t value) {
    return fmt::format("out-of-range value for u64 type: {} is above the largest TOML integer", value);
}

void TomlWriter::key(std::string_view k) {
    out_ += toml_key(k);
    out_ += " = ";
}

void TomlWriter::string_value(std::string_view k, std::string_view value) {
    key(k);
    out_ += toml_string(value);
    out_ += '\n';
}

void TomlWriter::bool_value(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true\n" : "false\n";
}

void TomlWriter::int_value(std::string_view k, std::int64_t value) {
    key(k);
    out_ += fmt::format("{}\n", value);
}

void TomlWriter::float_value(std::string_view k, double value) {
    key(k);
    out_ += toml_float(value);
    out_ += '\n';
}

std::expected<void, std::string> TomlWriter::uint_value(std::string_view k, std::uint64_t value) {
    if (value > k_max_integer) return std::unexpected(toml_u64_range_error(value));
    key(k);
    out_ += fmt::format("{}\n", value);
    return {};
}

std::expected<void, std::string> TomlWriter::uint_array(std::string_view k, std::span<const std::uint64_t> values) {
    // All values are checked before the key is written, so a bad later one cannot leave half an
    // array behind.
    for (auto v : values) {
        if (v > k_max_integer) return std::unexpected(toml_u64_range_error(v));
    }
    key(k);
    if (values.empty()) {
        out_ += "[]\n";
    } else if (values.size() == 1) {
        out_ += fmt::format("[{}]\n", values.front());
    } else {
        out_ += "[\n";
        for (auto v : values) out_ += fmt::format("    {},\n", v);
        out_ += "]\n";
    }
    return {};
}

void TomlWriter::header(std::initializer_list<std::string_view> path) {
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    bool first = true;
    for (auto part : path) {
        if (!first) out_ += '.';
        first = false;
        // Parts are quoted one by one, so a dot inside a part stays in that key: "a.b" does not
        // become two levels.
        out_ += toml_key(part);
    }
    out_ += "]\n";
}

}  // namespace tandemdesk::app
