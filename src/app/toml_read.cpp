// The stores' TOML reading: the guarded parse of a document and typed node reads.
#include "app/toml_read.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tandemdesk::app::toml_read {

namespace {

// toml++ 3.3 tests characters for white space with a generated table that ends in
// __builtin_unreachable for these, so it must never be asked about them.
bool breaks_white_space_test(char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) || (c >= 0x3001 && c <= 0x3057) ||
           (c >= 0xFB26 && c <= 0xFEFE);
}

// The non-ASCII characters that toml++ takes as horizontal white space.
bool is_other_horizontal_space(char32_t c) {
    return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

struct Decoded {
    char32_t c = 0;
    std::size_t length = 0;  // 0: not valid UTF-8 here
};

Decoded decode_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return {b, 1};
    const std::size_t len = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return {};
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    constexpr char32_t k_least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < k_least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, len};
}

// Finds, before the parser runs, a character that would reach that test. The parser
// tests every character outside strings and comments (where non-ASCII text is invalid
// anyway): keys and the space between tokens, and whole bare values (numbers, dates,
// booleans), which it scans up to the next white space, ",", "]", "}" or "#" whatever
// they hold, quotes included. Inside a multi-line basic string it tests the character
// after a backslash and the first one after the white space that a line-ending
// backslash skips. Gives the error text, or none when the text is safe to parse;
// invalid UTF-8 is left to the parser to report.
std::optional<std::string> unparsable_character(std::string_view text) {
    enum class In { Nothing, Comment, BareValue, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Nothing;
    // Open brackets: 'h' a table header, 'a' an array, 't' an inline table.
    std::vector<char> open;
    bool value = false;  // the next token is a value, not a key
    std::size_t line = 1, column = 1;
    std::size_t i = 0;

    auto run_of = [&](char quote) {
        std::size_t n = 0;
        while (i + n < text.size() && text[i + n] == quote) ++n;
        return n;
    };
    auto skip_bytes = [&](std::size_t n) {  // ASCII only, never a line feed
        column += n;
        i += n;
    };
    auto step = [&](const Decoded& d) {
        if (d.c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += d.length;
    };
    auto refuse = [&](char32_t c) {
        return fmt::format("TOML parse error at line {}, column {}: character U+{:04X} cannot be read here", line,
                           column, static_cast<std::uint32_t>(c));
    };
    auto is_space = [](char32_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || is_other_horizontal_space(c);
    };

    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (d.length == 0) return std::nullopt;
        switch (in) {
            case In::BareValue:
                if (breaks_white_space_test(d.c)) return refuse(d.c);
                if (is_space(d.c) || d.c == ',' || d.c == ']' || d.c == '}' || d.c == '#') {
                    in = In::Nothing;
                    continue;  // the terminator is read again as a token of its own
                }
                break;
            case In::Nothing:
                if (breaks_white_space_test(d.c)) return refuse(d.c);
                if (d.c == '#') {
                    in = In::Comment;
                } else if (d.c == '"' || d.c == '\'') {
                    const bool basic = d.c == '"';
                    if (run_of(static_cast<char>(d.c)) >= 3) {
                        in = basic ? In::MultiBasic : In::MultiLiteral;
                        skip_bytes(2);
                    } else {
                        in = basic ? In::Basic : In::Literal;
                    }
                } else if (d.c == '\n') {
                    if (open.empty()) value = false;
                } else if (d.c == '=') {
                    value = true;
                } else if (d.c == '[') {
                    const bool header = !value && (open.empty() || open.back() == 'h');
                    open.push_back(header ? 'h' : 'a');
                } else if (d.c == '{') {
                    open.push_back('t');
                    value = false;
                } else if (d.c == ',') {
                    if (!open.empty()) value = open.back() == 'a';
                } else if (d.c == ']' || d.c == '}') {
                    const char closed = open.empty() ? 'h' : open.back();
                    if (!open.empty()) open.pop_back();
                    // Anything nested is a value; a closed header leaves a key to come.
                    value = !open.empty() || closed != 'h';
                } else if (value && !is_space(d.c)) {
                    in = In::BareValue;
                }
                break;
            case In::Comment:
                if (d.c == '\n') {
                    in = In::Nothing;
                    continue;
                }
                break;
            case In::Basic:
            case In::Literal:
                if (d.c == '\n' || d.c == (in == In::Basic ? U'"' : U'\'')) {
                    in = In::Nothing;
                    if (d.c == '\n') continue;
                } else if (in == In::Basic && d.c == '\\' && i + 1 < text.size()) {
                    step(d);
                    const Decoded escaped = decode_at(text, i);
                    if (escaped.length == 0) return std::nullopt;
                    step(escaped);
                    continue;
                }
                break;
            case In::MultiBasic:
            case In::MultiLiteral: {
                const char quote = in == In::MultiBasic ? '"' : '\'';
                if (d.c == static_cast<char32_t>(quote)) {
                    const std::size_t n = run_of(quote);
                    if (n >= 3) in = In::Nothing;
                    skip_bytes(std::min<std::size_t>(n, 5));
                    continue;
                }
                if (in == In::MultiBasic && d.c == '\\') {
                    step(d);
                    if (i >= text.size()) return std::nullopt;
                    const Decoded escaped = decode_at(text, i);
                    if (escaped.length == 0) return std::nullopt;
                    if (breaks_white_space_test(escaped.c)) return refuse(escaped.c);
                    if (!is_space(escaped.c)) {
                        step(escaped);
                        continue;
                    }
                    // A line-ending backslash: the white space after it is skipped, and the
                    // first character after that is tested.
                    while (i < text.size()) {
                        const Decoded next = decode_at(text, i);
                        if (next.length == 0) return std::nullopt;
                        if (breaks_white_space_test(next.c)) return refuse(next.c);
                        if (!is_space(next.c)) break;
                        step(next);
                    }
                    continue;
                }
                break;
            }
        }
        step(d);
    }
    return std::nullopt;
}

}  // namespace

Read<toml::table> parse_document(std::string_view text) {
    if (auto refused = unparsable_character(text)) return std::unexpected(std::move(*refused));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& err) {
        const auto& where = err.source().begin;
        return std::unexpected(
            fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, err.description()));
    }
}

std::string kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "nothing";
}

std::string position(const toml::node& node) {
    const auto& where = node.source().begin;
    if (where.line == 0) return {};
    return fmt::format(" at line {}, column {}", where.line, where.column);
}

namespace {

std::string wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for `{}`{}: {}, expected {}", key, position(node), kind_name(node), expected);
}

}  // namespace

Read<std::string> as_string(const toml::node& node, std::string_view key) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(wrong_type(node, key, "a string"));
}

Read<bool> as_bool(const toml::node& node, std::string_view key) {
    if (const auto* b = node.as_boolean()) return b->get();
    return std::unexpected(wrong_type(node, key, "a boolean"));
}

Read<std::int64_t> as_integer(const toml::node& node, std::string_view key, std::int64_t min, std::int64_t max) {
    const auto* i = node.as_integer();
    if (!i) return std::unexpected(wrong_type(node, key, "an integer"));
    std::int64_t v = i->get();
    if (v < min || v > max) {
        return std::unexpected(fmt::format("invalid value for `{}`{}: {} is outside {}..={}", key, position(node), v,
                                           min, max));
    }
    return v;
}

Read<double> as_float(const toml::node& node, std::string_view key) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return std::unexpected(wrong_type(node, key, "a float"));
}

Read<void> read_record(const toml::node& node, std::string_view what, std::initializer_list<FieldRule> fields,
                       const std::function<Read<void>(std::size_t, const toml::node&)>& field) {
    std::vector<bool> seen(fields.size(), false);
    if (const auto* table = node.as_table()) {
        std::size_t index = 0;
        for (const auto& rule : fields) {
            if (const auto* value = table->get(rule.name)) {
                if (auto r = field(index, *value); !r) return r;
                seen[index] = true;
            }
            ++index;
        }
    } else if (const auto* array = node.as_array()) {
        if (array->size() > fields.size()) {
            return std::unexpected(fmt::format("invalid length {} for {}{}, expected at most {} values",
                                               array->size(), what, position(node), fields.size()));
        }
        for (std::size_t index = 0; index < array->size(); ++index) {
            if (auto r = field(index, *array->get(index)); !r) return r;
            seen[index] = true;
        }
    } else {
        return std::unexpected(wrong_type(node, what, "a table"));
    }
    std::size_t index = 0;
    for (const auto& rule : fields) {
        if (rule.required && !seen[index]) return std::unexpected(fmt::format("missing field `{}`", rule.name));
        ++index;
    }
    return {};
}

}  // namespace tandemdesk::app::toml_read
