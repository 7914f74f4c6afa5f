// The tables between USB HID keyboard usages and Linux key codes, both ways.
#include "platform/key_table.hpp"

#include <algorithm>
#include <array>

namespace tandemdesk::platform {

namespace {

// Index = usage - k_first_usage; 0 = no key code (no usage maps to KEY_RESERVED).
constexpr std::uint32_t k_first_usage = 4;
constexpr std::uint32_t k_last_low_usage = 109;
constexpr std::uint32_t k_first_modifier = 224;
constexpr std::uint32_t k_last_modifier = 231;

constexpr std::array<std::uint16_t, k_last_low_usage - k_first_usage + 1> k_low_codes{
    // 4-29: A-Z
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
    // 30-39: 1-9, 0
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // 40-57: Enter, Esc, Backspace, Tab, Space, - = [ ] \ non-US-# ; ' ` , . / Caps Lock
    28, 1, 14, 15, 57, 12, 13, 26, 27, 43, 43, 39, 40, 41, 51, 52, 53, 58,
    // 58-69: F1-F12
    59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88,
    // 70-82: Print, Scroll Lock, Pause, Insert, Home, PgUp, Delete, End, PgDn, Right, Left, Down, Up
    99, 70, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103,
    // 83-99: keypad (Num Lock, / * - + Enter 1-9 0 .)
    69, 98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71, 72, 73, 82, 83,
    // 100: non-US backslash, 101: Application, 102: Power (none), 103: KP =
    86, 127, 0, 117,
    // 104-109: F13-F18
    183, 184, 185, 186, 187, 188,
};

// 224-231: left Ctrl, Shift, Alt, Meta, right Ctrl, Shift, Alt, Meta
constexpr std::array<std::uint16_t, k_last_modifier - k_first_modifier + 1> k_modifier_codes{
    29, 42, 56, 125, 97, 54, 100, 126,
};

constexpr auto k_sorted_codes = [] {
    std::array<std::uint16_t, k_low_codes.size() + k_modifier_codes.size()> all{};
    std::size_t n = 0;
    for (auto code : k_low_codes) {
        if (code != 0) all[n++] = code;
    }
    for (auto code : k_modifier_codes) all[n++] = code;
    std::sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto end = std::unique(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    return std::pair{all, static_cast<std::size_t>(end - all.begin())};
}();

}  // namespace

std::optional<std::uint16_t> key_code_for_usage(std::uint32_t usage) {
    if (usage >= k_first_usage && usage <= k_last_low_usage) {
        auto code = k_low_codes[usage - k_first_usage];
        if (code == 0) return std::nullopt;
        return code;
    }
    if (usage >= k_first_modifier && usage <= k_last_modifier) return k_modifier_codes[usage - k_first_modifier];
    return std::nullopt;
}

std::optional<std::uint32_t> hid_usage_for_key_code(std::uint16_t linux_key_code) {
    if (linux_key_code == 0) return std::nullopt;
    for (std::size_t i = 0; i < k_low_codes.size(); ++i) {
        if (k_low_codes[i] == linux_key_code) return static_cast<std::uint32_t>(i + k_first_usage);
    }
    for (std::size_t i = 0; i < k_modifier_codes.size(); ++i) {
        if (k_modifier_codes[i] == linux_key_code) return static_cast<std::uint32_t>(i + k_first_modifier);
    }
    return std::nullopt;
}

std::span<const std::uint16_t> mapped_key_codes() {
    return std::span<const std::uint16_t>(k_sorted_codes.first.data(), k_sorted_codes.second);
}

}  // namespace tandemdesk::platform
