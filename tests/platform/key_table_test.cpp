// The usage table against the kernel's own key names: each usage is listed with the
// KEY_ name the kernel's HID input layer gives it, and the value comes from
// linux/input-event-codes.h, not from the table under test.

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/key_table.hpp"

namespace {

using namespace tandemdesk::platform;

// One row of the expected table. The code is the kernel's number, and the name is the spelling of
// the same constant.
struct NamedUsage {
    std::uint32_t usage;
    std::string_view name;
    std::uint16_t code;
};

// The # operator takes the argument as written, before macro expansion, while the last field
// expands it. K(4, KEY_A) therefore stores the text "KEY_A" next to the number the kernel header
// defines for it.
#define K(usage, key) NamedUsage{usage, #key, key}

// Usages 4..109 and 224..231 in order; 102 (Power) is absent on purpose.
const std::vector<NamedUsage> k_kernel_names = {
    K(4, KEY_A), K(5, KEY_B), K(6, KEY_C), K(7, KEY_D), K(8, KEY_E), K(9, KEY_F), K(10, KEY_G), K(11, KEY_H),
    K(12, KEY_I), K(13, KEY_J), K(14, KEY_K), K(15, KEY_L), K(16, KEY_M), K(17, KEY_N), K(18, KEY_O), K(19, KEY_P),
    K(20, KEY_Q), K(21, KEY_R), K(22, KEY_S), K(23, KEY_T), K(24, KEY_U), K(25, KEY_V), K(26, KEY_W), K(27, KEY_X),
    K(28, KEY_Y), K(29, KEY_Z),
    K(30, KEY_1), K(31, KEY_2), K(32, KEY_3), K(33, KEY_4), K(34, KEY_5), K(35, KEY_6), K(36, KEY_7), K(37, KEY_8),
    K(38, KEY_9), K(39, KEY_0),
    K(40, KEY_ENTER), K(41, KEY_ESC), K(42, KEY_BACKSPACE), K(43, KEY_TAB), K(44, KEY_SPACE), K(45, KEY_MINUS),
    K(46, KEY_EQUAL), K(47, KEY_LEFTBRACE), K(48, KEY_RIGHTBRACE), K(49, KEY_BACKSLASH), K(50, KEY_BACKSLASH),
    K(51, KEY_SEMICOLON), K(52, KEY_APOSTROPHE), K(53, KEY_GRAVE), K(54, KEY_COMMA), K(55, KEY_DOT), K(56, KEY_SLASH),
    K(57, KEY_CAPSLOCK),
    K(58, KEY_F1), K(59, KEY_F2), K(60, KEY_F3), K(61, KEY_F4), K(62, KEY_F5), K(63, KEY_F6), K(64, KEY_F7),
    K(65, KEY_F8), K(66, KEY_F9), K(67, KEY_F10), K(68, KEY_F11), K(69, KEY_F12),
    K(70, KEY_SYSRQ), K(71, KEY_SCROLLLOCK), K(72, KEY_PAUSE), K(73, KEY_INSERT), K(74, KEY_HOME), K(75, KEY_PAGEUP),
    K(76, KEY_DELETE), K(77, KEY_END), K(78, KEY_PAGEDOWN), K(79, KEY_RIGHT), K(80, KEY_LEFT), K(81, KEY_DOWN),
    K(82, KEY_UP),
    K(83, KEY_NUMLOCK), K(84, KEY_KPSLASH), K(85, KEY_KPASTERISK), K(86, KEY_KPMINUS), K(87, KEY_KPPLUS),
    K(88, KEY_KPENTER), K(89, KEY_KP1), K(90, KEY_KP2), K(91, KEY_KP3), K(92, KEY_KP4), K(93, KEY_KP5),
    K(94, KEY_KP6), K(95, KEY_KP7), K(96, KEY_KP8), K(97, KEY_KP9), K(98, KEY_KP0), K(99, KEY_KPDOT),
    K(100, KEY_102ND), K(101, KEY_COMPOSE), K(103, KEY_KPEQUAL),
    K(104, KEY_F13), K(105, KEY_F14), K(106, KEY_F15), K(107, KEY_F16), K(108, KEY_F17), K(109, KEY_F18),
    K(224, KEY_LEFTCTRL), K(225, KEY_LEFTSHIFT), K(226, KEY_LEFTALT), K(227, KEY_LEFTMETA), K(228, KEY_RIGHTCTRL),
    K(229, KEY_RIGHTSHIFT), K(230, KEY_RIGHTALT), K(231, KEY_RIGHTMETA),
};

#undef K

// A linear scan for the usage, which is listed at most once, so the first hit is the answer.
// Usages 49 and 50 both give KEY_BACKSLASH, while 102 is not listed and gives nullopt, which the
// test below then demands of the real lookup too.
std::optional<std::uint16_t> expected_code(std::uint32_t usage) {
    for (const auto& n : k_kernel_names) {
        if (n.usage == usage) return n.code;
    }
    return std::nullopt;
}

TEST(KeyTable, EveryUsageTakesTheKernelsKeyCode) {
    // Past the table's end too, and past 16 bits: 65,540 must not come out as usage 4.
    std::vector<std::uint32_t> usages;
    // Going through every value up to 300 also covers the gaps: 0 to 3, 102, 110 to 223 and
    // everything from 232 on, where both sides must be nullopt.
    for (std::uint32_t u = 0; u <= 300; ++u) usages.push_back(u);
    // Cut to 16 bits, 65,536 + 224 would become 224, the left control key, and 0xffffffff would
    // become 65,535. The full 32-bit value has to be checked before it is used as an index.
    for (std::uint32_t u : {65'535u, 65'536u, 65'540u, 65'536u + 224u, 0xffff'ffffu}) usages.push_back(u);
    for (auto usage : usages) {
        EXPECT_EQ(key_code_for_usage(usage), expected_code(usage)) << "usage " << usage;
    }
}

TEST(KeyTable, ReverseLookupGivesTheFirstUsageOfACode) {
    // The first usage in table order whose code matches, from the kernel names.
    std::map<std::uint16_t, std::uint32_t> first;
    // emplace leaves an existing entry alone, so KEY_BACKSLASH keeps usage 49 when usage 50
    // arrives with the same code. Assigning through operator[] would leave 50 and turn the
    // expectation into the last usage.
    for (const auto& n : k_kernel_names) first.emplace(n.code, n.usage);
    for (std::uint32_t code = 0; code <= KEY_MAX; ++code) {
        const auto it = first.find(static_cast<std::uint16_t>(code));
        // Both arms need a common type: nullopt converts to the optional, but not to a bare
        // integer.
        const auto want = it == first.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
        EXPECT_EQ(hid_usage_for_key_code(static_cast<std::uint16_t>(code)), want) << "code " << code;
    }
}

// Readable single cases next to the sweeps above, with expected values written by hand. Going from
// usage to code and back need not return the starting usage: 50 gives KEY_BACKSLASH, and that
// gives 49.
TEST(KeyTable, NamedCases) {
    const struct {
        const char* what;
        std::uint32_t usage;
        std::optional<std::uint16_t> code;
        std::optional<std::uint32_t> back;  // the usage the code maps back to
    } cases[] = {
        {"non-US hash shares backslash's code", 50, KEY_BACKSLASH, 49},
        {"backslash", 49, KEY_BACKSLASH, 49},
        {"power has no key", 102, std::nullopt, std::nullopt},
        {"international keys have none", 110, std::nullopt, std::nullopt},
        {"past the right meta key", 232, std::nullopt, std::nullopt},
        {"keypad equals", 103, KEY_KPEQUAL, 103},
        {"right meta", 231, KEY_RIGHTMETA, 231},
    };
    for (const auto& c : cases) {
        const auto code = key_code_for_usage(c.usage);
        EXPECT_EQ(code, c.code) << c.what;
        // EXPECT_EQ does not stop the test, so an empty result still gets here and must not be
        // dereferenced. For the rows without a code, the back field is not compared.
        if (code) {
            EXPECT_EQ(hid_usage_for_key_code(*code), c.back) << c.what;
        }
    }
    // KEY_RESERVED is 0, the value an empty table slot would naturally hold, so the reverse lookup
    // must not report a gap as the usage of code 0. KEY_POWER is a real kernel key, but usage 102
    // is left out, so nothing maps back from it.
    EXPECT_EQ(hid_usage_for_key_code(KEY_RESERVED), std::nullopt);
    EXPECT_EQ(hid_usage_for_key_code(KEY_POWER), std::nullopt);
}

TEST(KeyTable, MappedCodesAreEveryCodeOnceAscending) {
    // The set both sorts and removes duplicates. The 113 rows above yield 112 codes because
    // backslash appears twice, and usage order is not code order: KEY_A comes first in the table
    // but has a higher code than KEY_1.
    std::set<std::uint16_t> want;
    for (const auto& n : k_kernel_names) want.insert(n.code);
    const auto codes = mapped_key_codes();
    // Comparing whole sequences checks order and duplicates as well as membership, so a list with
    // the right codes in usage order fails.
    EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.end()), std::vector<std::uint16_t>(want.begin(), want.end()));
}

}  // namespace
