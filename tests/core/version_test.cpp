/*
 * Checks that version text always yields three numbers, with 0 for a part that cannot be read, so
 * callers get no error to handle. One table drives whole texts through parse_version, a second
 * drives single parts through parse_version_part, and the last test compares parsed results.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandemdesk::core {
namespace {

// The largest 64-bit unsigned value; one more reads as 0 instead of wrapping or clamping.
constexpr std::uint64_t k_top = 18446744073709551615ULL;

TEST(ParseVersion, ReadsTolerantly) {
    struct Case {
        std::string text;
        ParsedVersion expected;
    };
    // A bad part does not stop the later ones: "1.2 3.4" splits into "1", "2 3" and "4", giving 1,
    // 0, 4. The split literal keeps the digit 2 out of the hex escape before it.
    const Case cases[] = {
        {"2.10.0", {2, 10, 0}},
        {"1.2", {1, 2, 0}},
        {"1", {1, 0, 0}},
        {"", {0, 0, 0}},
        {" 1 . 2.3 ", {1, 2, 3}},
        {"\t1.\xC2\xA0" "2\xE3\x80\x80.3\n", {1, 2, 3}},
        {"1.x.3", {1, 0, 3}},
        {"1.2.3.4", {1, 2, 3}},
        {"1..3", {1, 0, 3}},
        {"1.2 3.4", {1, 0, 4}},
        {"v1.2.3", {0, 2, 3}},
        {"1.2.3-beta.1", {1, 2, 3}},
        {"1.2.3+build7", {1, 2, 3}},
        {"-1.2.3", {0, 0, 0}},
        // The suffix cut comes before the parts are read, so a sign inside the text ends it.
        {"1.-2.3", {1, 0, 0}},
        {"+1.+2.3", {0, 0, 0}},
        {"18446744073709551615.0.1", {k_top, 0, 1}},
        {"18446744073709551616.0.1", {0, 0, 1}},
        {"99999999999999999999999.1", {0, 1, 0}},
        {"1.0002.3", {1, 2, 3}},
        {"\xD9\xA1.2.3", {0, 2, 3}},  // only ASCII digits count
        {"1.2.\xFF", {1, 2, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ParseVersion, PartsAreWholeNumbersOrZero) {
    struct Case {
        std::optional<std::string_view> part;
        std::uint64_t expected;
    };
    // A lone part may carry a plus sign, though in a whole version the suffix cut removes it
    // first. Leading zeros do not count towards overflow, as the limit is on the value.
    const Case cases[] = {
        {std::nullopt, 0}, {"", 0},    {"  ", 0},       {"7", 7},         {" 42 ", 42},
        {"+5", 5},         {"+", 0},   {"-", 0},        {"-2", 0},        {"++5", 0},
        {"+ 5", 0},        {"4 2", 0}, {"12abc", 0},    {"0x10", 0},      {"18446744073709551615", k_top},
        {"18446744073709551616", 0},   {"000", 0},      {"0018446744073709551615", k_top},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version_part(c.part), c.expected) << (c.part ? std::string(*c.part) : "<none>");
    }
}

TEST(ParseVersion, OrdersByMajorMinorPatch) {
    EXPECT_GT(parse_version("2.10.0"), parse_version("2.9.9"));
    EXPECT_GT(parse_version("1.0.0"), parse_version("0.99.99"));
    EXPECT_LT(parse_version("1.2.3"), parse_version("1.2.4"));
    EXPECT_EQ(parse_version("1.2.3-rc1"), parse_version("1.2.3"));
    // Both majors exceed the signed 64-bit range; if they were read as 0, the 9.9 would make the
    // right side larger.
    EXPECT_GT(parse_version("18446744073709551615.0.0"), parse_version("9223372036854775808.9.9"));
}

}  // namespace
}  // namespace tandemdesk::core
