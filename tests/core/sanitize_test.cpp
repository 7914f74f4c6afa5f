/*
 * Checks how received file names and relative paths are cleaned, first with tables of exact
 * results and then with random input. The output is judged by a UTF-8 checker written here,
 * independent of the code under test, and one test runs that checker on known good and bad
 * sequences. The random test sends one input through the file name, relative path and first
 * component functions in turn and checks rules that must hold whatever the input was. Its decoding
 * step assumes valid text, so the checker has to accept a name before its characters are
 * inspected.
 */
#include "core/sanitize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

namespace tandemdesk::core {
namespace {

// U+FFFD takes three bytes, so replacing a single bad byte makes the text two bytes longer, which
// matters against a limit counted in bytes.
const std::string k_fffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(s);
    return out;
}

// Independent strict check: decode each sequence to a code point, then reject overlong
// forms, surrogates and values above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    // The loop has no step of its own; the index moves at the bottom by the length of the sequence
    // just read.
    for (std::size_t i = 0; i < s.size();) {
        // A plain char may be signed, and a byte from 0x80 up would then be negative and fail the
        // shift tests below.
        const auto b = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0;
        // The leading bits of the first byte tell how many more bytes follow. The last branch is
        // reached by a continuation byte without a lead (0x80 to 0xBF) and by 0xF8 and above,
        // which start no valid sequence.
        if (b < 0x80) {
            cp = b;
        } else if ((b >> 5) == 0x6) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b >> 4) == 0xE) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b >> 3) == 0x1E) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed. For E2 82 alone that is 2 with a size of
        // 2, so the text ends too early and is rejected before anything past its end is read.
        if (extra > 0 && i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 0x2) return false;
            // Each further byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 and
            // then to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest value that needs each length, indexed by the number of extra bytes. C0 AF
        // decodes to 0x2F, below the 0x80 that two bytes require, so it is overlong.
        static constexpr char32_t k_min_for_length[] = {0, 0x80, 0x800, 0x10000};
        if (cp < k_min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += 1 + extra;
    }
    return true;
}

// Decoded code points of valid UTF-8 (checked first by the caller).
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Nothing is checked here: on invalid text the loop below could read beyond the end.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : 3;
        // The mask shrinks with the length: 0x1F, 0x0F and 0x07 for one, two and three extra
        // bytes.
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

TEST(Utf8Check, ValidatorItself) {
    // Includes the empty string, for which the loop never runs, and F4 8F BF BF, the highest code
    // point there is.
    for (const char* good : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // F4 90 80 80 is the first value past the top. F0 82 82 AC is the euro sign stretched to four
    // bytes, well formed in its bits but overlong.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                            "\xF0\x82\x82\xAC"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(SanitizeFileName, CleansNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A reserved stem is matched without regard to case, up to the first dot and as a whole, so
    // "aux.tar.gz" gets a prefix while "COM10" and "LPT0" do not. "Nul." loses its dot and is
    // still recognised. Some literals are split in two because a hex escape would otherwise take
    // the following letter b as another digit.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b\\c.txt", "c.txt"},
        {"C:\\Users\\me\\file.doc", "file.doc"},
        {"folder/", "received-file"},
        {"", "received-file"},
        {"   ", "received-file"},
        {"....", "received-file"},
        {"  .hidden  ", "hidden"},
        {"name. . .", "name"},
        {". a", " a"},  // dots go after the trim, and nothing is trimmed twice
        {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        // Control characters are replaced before trimming, so they survive at the ends.
        {"\tname\n", "_name_"},
        {"a\xC2\x85" "b", "a_b"},
        {"\x7F\xC2\x9F", "__"},
        {"\x01", "_"},
        // Unicode white space is trimmed.
        {"\xC2\xA0name\xE3\x80\x80", "name"},
        {"\xE2\x80\xA8x\xE2\x80\x83", "x"},
        {"\xC2\xA0", "received-file"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80.png", "caf\xC3\xA9 \xF0\x9F\x98\x80.png"},
        // Reserved device stems.
        {"AUX", "_AUX"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"con.txt", "_con.txt"},
        {"lpt9", "_lpt9"},
        {"Nul.", "_Nul"},
        {"LPT0", "LPT0"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"my con.txt", "my con.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << '"' << c.in << '"';
    }
}

TEST(SanitizeFileName, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The count of replacements follows one rule. A sequence that was correct as far as it went
    // becomes a single U+FFFD, as with F0 9F 98 at the end. A byte that cannot continue what came
    // before is counted separately, so ED A0 80 gives three.
    const Case cases[] = {
        {"caf\xE9.txt", "caf" + k_fffd + ".txt"},
        // An overlong '/' is not a separator: two bad bytes, two replacements.
        {"a\xC0\xAF" "b", "a" + k_fffd + k_fffd + "b"},
        {"a\xED\xA0\x80" "b", "a" + k_fffd + k_fffd + k_fffd + "b"},  // surrogate
        {"x\xF0\x9F\x98", "x" + k_fffd},                              // cut off at the end
        {"x\xF0\x90\x80" "A", "x" + k_fffd + "A"},                    // cut off inside
        {"\xFF\xFE", k_fffd + k_fffd},
        {"\xF4\x90\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd},      // above U+10FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                             // a real U+FFFD stays one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
        // These inputs contain nothing else to clean, so the plain conversion and the full
        // cleaning must give the same text.
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    }
}

TEST(SanitizeFileName, CutsLongNamesKeepingTheExtension) {
    // 196 bytes of stem and the four of ".txt" make exactly the limit of 200.
    const std::string a196 = repeat("a", 196);
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // The extension is kept and the stem gives way, in whole characters: beside ".txt" there are
    // 196 bytes left, 65 euro signs take 195 and a 66th would not fit, so the result has 199. An
    // extension too long to keep is cut like ordinary text. With "con." the added underscore
    // counts, so 5 bytes of "_con." leave 195 for the rest.
    const Case cases[] = {
        {"300 bytes ending in .txt", repeat("a", 296) + ".txt", a196 + ".txt"},
        {"300 bytes, no dot", repeat("a", 300), repeat("a", 200)},
        {"exactly 200 stays", repeat("a", 196) + ".txt", a196 + ".txt"},
        {"cut inside a two-byte character moves back", repeat("a", 199) + "\xC3\xA9" + repeat("b", 50),
         repeat("a", 199)},
        {"multi-byte stem before an extension", repeat("\xE2\x82\xAC", 100) + ".txt",
         repeat("\xE2\x82\xAC", 65) + ".txt"},
        {"extension of 200 bytes or more is no extension", "a." + repeat("b", 250), "a." + repeat("b", 198)},
        {"reserved prefix counts towards the cap", "con." + repeat("x", 300), "_con." + repeat("x", 195)},
        {"nothing is trimmed after the cut", repeat("a", 199) + " b" + repeat("c", 20), repeat("a", 199) + " "},
    };
    for (const auto& c : cases) {
        const std::string got = sanitize_file_name(c.in);
        EXPECT_EQ(got, c.out) << c.what;
        EXPECT_LE(got.size(), k_max_file_name_bytes) << c.what;
        // A cut through the middle of a character would leave an incomplete sequence, which this
        // catches.
        EXPECT_TRUE(is_valid_utf8(got)) << c.what;
    }
}

TEST(SanitizeRelativePath, AcceptsAndCleansComponents) {
    using Parts = std::vector<std::string>;
    // Fifteen folders and a file make 16 components, the most that is accepted. The row that adds
    // "/g" has 17 and is refused.
    const std::string sixteen = repeat("d/", 15) + "f";
    Parts sixteen_parts(15, "d");
    sixteen_parts.push_back("f");
    struct Case {
        std::string in;
        // No value means that the whole path is refused, as opposed to being cleaned.
        std::optional<Parts> out;
    };
    // A path is stricter than a single name: a backslash, an empty component, "." or ".." refuses
    // all of it instead of being repaired. Leading dots are kept, unlike in a plain file name.
    // They are set aside, the rest is cleaned and they go back in front, so ".con" becomes
    // "._con", and "..." leaves nothing to clean and ends as "...received-file".
    const Case cases[] = {
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"a\\b", std::nullopt},
        {"a/b\\", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/./b", std::nullopt},
        {"a/../b", std::nullopt},
        {"../x", std::nullopt},
        {sixteen + "/g", std::nullopt},
        {sixteen, sixteen_parts},
        {"file.txt", Parts{"file.txt"}},
        {"docs/.git/HEAD", Parts{"docs", ".git", "HEAD"}},
        {"x/CON", Parts{"x", "_CON"}},
        {"a/   /b", Parts{"a", "received-file", "b"}},
        {"a/b:c/d?", Parts{"a", "b_c", "d_"}},
        {".config/app", Parts{".config", "app"}},
        {"..hidden", Parts{"..hidden"}},
        {"...", Parts{"...received-file"}},
        {".con", Parts{"._con"}},
        {"photos/\xFF.jpg", Parts{"photos", k_fffd + ".jpg"}},
        {"a/\xC0\xAF/b", Parts{"a", k_fffd + k_fffd, "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_relative_path(c.in), c.out) << '"' << c.in << '"';
    }
}

TEST(SanitizeRelativePath, RestoredDotsStayWithinTheCap) {
    // The name without its dot is first cut to 196 letters and ".txt". The restored dot makes 201
    // bytes, so a second cut takes one more letter and again keeps the extension.
    const auto long_hidden = sanitize_relative_path("." + repeat("a", 300) + ".txt");
    ASSERT_TRUE(long_hidden);
    EXPECT_EQ(long_hidden->at(0), "." + repeat("a", 195) + ".txt");

    const auto many_dots = sanitize_relative_path("dir/" + repeat(".", 150) + repeat("a", 300));
    ASSERT_TRUE(many_dots);
    // The 150 restored dots use up most of the 200 bytes and leave room for 50 letters.
    EXPECT_EQ(many_dots->at(1), repeat(".", 150) + repeat("a", 50));

    // The first cut ends on a dot; with the hidden dot back in front, that final dot is no
    // extension, so the second cut simply keeps 200 bytes.
    const auto ends_in_dot = sanitize_relative_path(".x" + repeat("a", 198) + ".." + repeat("b", 250));
    ASSERT_TRUE(ends_in_dot);
    EXPECT_EQ(ends_in_dot->at(0), ".x" + repeat("a", 198));
}

// The first component ends at the first slash; an absolute or empty path has none, and bad bytes
// in it are replaced. Counts are added to an entry with exactly the same name, or a new entry goes
// at the end, even for an amount of 0.
TEST(PathSummaries, FirstComponentAndNamedCounts) {
    EXPECT_EQ(first_path_component("photos/2024/a.jpg"), "photos");
    EXPECT_EQ(first_path_component("a.jpg"), "a.jpg");
    EXPECT_EQ(first_path_component("/etc/passwd"), std::nullopt);
    EXPECT_EQ(first_path_component(""), std::nullopt);
    EXPECT_EQ(first_path_component("\xFF/x"), k_fffd);

    NamedCounts list;
    add_named_count(list, "photos", 10);
    add_named_count(list, "docs", 0);
    add_named_count(list, "photos", 5);
    add_named_count(list, "Photos", 1);
    EXPECT_EQ(list, (NamedCounts{{"photos", 15}, {"docs", 0}, {"Photos", 1}}));

    // Sizes are totals of file lengths; they stop at the top instead of wrapping.
    add_named_count(list, "docs", std::numeric_limits<std::uint64_t>::max() - 1);
    // The entry stands one below the maximum here, so plain addition of 5 would wrap round to 3.
    add_named_count(list, "docs", 5);
    EXPECT_EQ(list[1].amount, std::numeric_limits<std::uint64_t>::max());
}

// Random bytes, weighted towards the characters that matter, including broken UTF-8.
TEST(SanitizeProperties, RandomInputsGiveSafeNames) {
    static const std::string_view k_pieces[] = {
        "/", "\\", ".", "..", " ", "\t", "\n", "\x7F", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", ":", "*", "?", "\"",
        "a", "Z", "con", "LPT1", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
        // broken: lone continuation, truncated sequences, overlongs, surrogate, too large, invalid leads
        "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xFE", "\xFF",
    };
    // The seed is fixed, so a failing iteration can be repeated with the same standard library.
    std::mt19937 rng(0x5a17);
    std::uniform_int_distribution<int> length(0, 120);
    std::uniform_int_distribution<int> kind(0, 3);
    // The upper bound is included in the range, hence the minus one.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(k_pieces) - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);

    // These rules apply to a file name and to each component of a path alike. A failed ASSERT
    // inside the lambda leaves only the lambda, which is enough to keep invalid text away from
    // code_points while the test goes on.
    auto check_name = [](const std::string& name, const std::string& input) {
        EXPECT_FALSE(name.empty()) << input;
        EXPECT_LE(name.size(), k_max_file_name_bytes) << input;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        ASSERT_TRUE(is_valid_utf8(name)) << input;
        for (char32_t cp : code_points(name)) {
            EXPECT_FALSE(cp == '/' || cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) << input;
        }
    };

    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string input;
        // Up to 120 additions of at most four bytes each can reach 480 bytes, so the 200-byte
        // limit is exercised too.
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            // About one addition in four is a completely random byte; the others come from the
            // list.
            if (kind(rng) == 0) {
                input.push_back(static_cast<char>(any_byte(rng)));
            } else {
                input.append(k_pieces[piece(rng)]);
            }
        }
        // Puts the iteration number into each failure message, also for checks made inside the
        // lambda.
        SCOPED_TRACE(iteration);

        check_name(sanitize_file_name(input), input);

        const auto parts = sanitize_relative_path(input);
        // Lists only the grounds for refusal that can be read off the raw text. Others exist, such
        // as a ".." component, so when this is false nothing is demanded and either outcome is
        // accepted.
        const bool must_reject = input.empty() || input.front() == '/' || input.find('\\') != std::string::npos;
        if (must_reject) {
            EXPECT_FALSE(parts) << input;
        }
        if (parts) {
            EXPECT_FALSE(parts->empty());
            EXPECT_LE(parts->size(), k_max_path_components);
            // One component per slash plus one: cleaning may rewrite a component but must not
            // drop, merge or split any.
            EXPECT_EQ(parts->size(), static_cast<std::size_t>(std::count(input.begin(), input.end(), '/')) + 1);
            for (const auto& part : *parts) check_name(part, input);
        }

        // The first component is only made valid text and cut at the slash, so the stricter name
        // rules are not applied to it.
        if (const auto head = first_path_component(input)) {
            EXPECT_TRUE(is_valid_utf8(*head));
            EXPECT_EQ(head->find('/'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tandemdesk::core
