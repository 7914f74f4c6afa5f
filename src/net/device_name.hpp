#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandemdesk::net {

inline constexpr std::string_view k_unknown_device_name = "Unknown device";
inline constexpr std::size_t k_max_device_name_chars = 64;

// A peer's announced name made safe to show: control and bidirectional formatting
// characters become spaces, white space runs collapse to one space and the ends are
// trimmed, an empty result becomes "Unknown device", and a name of more than 64
// characters keeps 63 of them followed by "…". Invalid UTF-8 shows as U+FFFD.
std::string clean_device_name(std::string_view name);

}  // namespace tandemdesk::net
