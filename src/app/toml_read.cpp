#include "app/toml_read.hpp"

#include <fmt/format.h>

namespace tandemdesk::app::toml_read {

Read<toml::table> parse_document(std::string_view text) {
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
