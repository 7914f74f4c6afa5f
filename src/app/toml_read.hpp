#pragma once

// Reading helpers over toml++ nodes for the stores' tolerant readers. Internal to
// the app layer: keeps toml++ out of the public headers.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace tandemdesk::app::toml_read {

template <typename T>
using Read = std::expected<T, std::string>;

// Parses a whole document; the error text carries the reader's position.
Read<toml::table> parse_document(std::string_view text);

std::string kind_name(const toml::node& node);
// " at line L, column C" when the node knows where it came from.
std::string position(const toml::node& node);

Read<std::string> as_string(const toml::node& node, std::string_view key);
Read<bool> as_bool(const toml::node& node, std::string_view key);
// An integer within [min, max]; a float is refused.
Read<std::int64_t> as_integer(const toml::node& node, std::string_view key, std::int64_t min, std::int64_t max);
// A float, or an integer taken as a float.
Read<double> as_float(const toml::node& node, std::string_view key);

// One record, given as a table (standard or inline) or as an array of its values in
// field order. Calls `field(index, node)` for each field present; keys that are not
// fields are skipped. Fails with "missing field `{}`" for an absent required field.
struct FieldRule {
    std::string_view name;
    bool required = false;
};
Read<void> read_record(const toml::node& node, std::string_view what, std::initializer_list<FieldRule> fields,
                       const std::function<Read<void>(std::size_t, const toml::node&)>& field);

}  // namespace tandemdesk::app::toml_read
