#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/qr_image.hpp"

namespace tandemdesk::app::ui {
namespace {

bool have_zbarimg() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

// Grey PGM of the picture; fails the test on any pixel that is not opaque black or white.
void write_pgm(const QrImage& img, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P5 " << img.size << ' ' << img.size << " 255\n";
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        const auto r = img.rgba[i], g = img.rgba[i + 1], b = img.rgba[i + 2], a = img.rgba[i + 3];
        ASSERT_EQ(a, 255);
        ASSERT_TRUE((r == 0 && g == 0 && b == 0) || (r == 255 && g == 255 && b == 255)) << i / 4;
        out.put(static_cast<char>(r));
    }
}

std::string decode(const std::filesystem::path& path) {
    const std::string command = "zbarimg -q --raw '" + path.string() + "' 2>/dev/null";
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        pclose(p);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(QrImage, DecodesAndIsSixPixelsPerModuleWithAThreeModuleBorder) {
    if (!have_zbarimg()) GTEST_SKIP() << "zbarimg is not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("td-qr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* text;
        int modules;  // version v has 17 + 4v modules; upper case fits the denser alphanumeric mode
    };
    for (const auto& c : {Case{"https://192.168.1.20:41418/?pin=123456", 29},
                          Case{"HTTPS://10.0.0.7:41418", 25}}) {
        SCOPED_TRACE(c.text);
        const QrImage img = qr_image(c.text);
        ASSERT_EQ(img.size, c.modules * 6 + 36);
        ASSERT_EQ(img.rgba.size(), static_cast<std::size_t>(img.size * img.size * 4));
        // The 18-pixel border is white all round; the finder pattern's corner starts right after.
        for (int i = 0; i < img.size; ++i) {
            for (int at : {0, 17, img.size - 18, img.size - 1}) {
                EXPECT_EQ(img.rgba[(static_cast<std::size_t>(at) * img.size + i) * 4], 255);
                EXPECT_EQ(img.rgba[(static_cast<std::size_t>(i) * img.size + at) * 4], 255);
            }
        }
        EXPECT_EQ(img.rgba[(18u * img.size + 18) * 4], 0);
        const auto path = dir / "code.pgm";
        write_pgm(img, path);
        EXPECT_EQ(decode(path), c.text);
    }
    std::filesystem::remove_all(dir);
}

TEST(QrImage, TooMuchDataGivesAnEmptyPicture) {
    const QrImage img = qr_image(std::string(8000, 'x'));
    EXPECT_TRUE(img.empty());
    EXPECT_TRUE(img.rgba.empty());
}

// The symbol as the picture draws it, after checking every pixel against the drawing rule:
// opaque black or white, white in the 18-pixel quiet zone, one colour per 6 × 6 block.
struct Symbol {
    int modules = 0;
    std::vector<bool> dark;  // row by row

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * modules + x)]; }
};

Symbol read_symbol(const QrImage& img) {
    Symbol symbol;
    if (img.size < 36 || (img.size - 36) % 6 != 0) {
        ADD_FAILURE() << "side " << img.size << " is not 6N + 36";
        return symbol;
    }
    symbol.modules = (img.size - 36) / 6;
    symbol.dark.assign(static_cast<std::size_t>(symbol.modules * symbol.modules), false);
    const auto pixel = [&](int x, int y) { return &img.rgba[(static_cast<std::size_t>(y) * img.size + x) * 4]; };
    int wrong = 0;
    for (int y = 0; y < img.size; ++y) {
        for (int x = 0; x < img.size; ++x) {
            const std::uint8_t* p = pixel(x, y);
            const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
            const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
            const bool zone = x < 18 || y < 18 || x / 6 - 3 >= symbol.modules || y / 6 - 3 >= symbol.modules;
            // Every pixel of a block has the colour of the block's first one.
            const bool block = zone || pixel(x / 6 * 6, y / 6 * 6)[0] == p[0];
            if (p[3] != 255 || !(black || white) || (zone && !white) || !block) ++wrong;
            if (!zone && black) symbol.dark[static_cast<std::size_t>((y / 6 - 3) * symbol.modules + x / 6 - 3)] = true;
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels off the drawing rule";
    return symbol;
}

enum class Level { Low, Medium, Quartile, High };

struct Format {
    Level level = Level::Low;
    int mask = -1;
};

// The 15 format bits beside the top-left finder (bit 14 at column 0 of row 8, …, bit 0 at row 0
// of column 8), unmasked and checked against their BCH remainder and the second copy.
std::optional<Format> read_format(const Symbol& s) {
    const int n = s.modules;
    int first = 0, second = 0;
    const auto put = [](int& bits, int i, bool on) { bits |= on ? 1 << i : 0; };
    for (int i = 0; i <= 5; ++i) put(first, i, s.at(8, i));
    put(first, 6, s.at(8, 7));
    put(first, 7, s.at(8, 8));
    put(first, 8, s.at(7, 8));
    for (int i = 9; i < 15; ++i) put(first, i, s.at(14 - i, 8));
    for (int i = 0; i < 8; ++i) put(second, i, s.at(n - 1 - i, 8));
    for (int i = 8; i < 15; ++i) put(second, i, s.at(8, n - 15 + i));
    if (first != second || !s.at(8, n - 8)) return std::nullopt;
    const int raw = first ^ 0x5412;
    const int data = raw >> 10;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    if ((data << 10 | (rem & 0x3FF)) != raw) return std::nullopt;
    // The level's two bits: 01 Low, 00 Medium, 11 Quartile, 10 High.
    constexpr Level levels[] = {Level::Medium, Level::Low, Level::High, Level::Quartile};
    return Format{levels[data >> 3], data & 7};
}

// Each row sits at an edge of the capacity tables: one character more or less and the version
// or the level differs, so a wrong mode, a missing raise or a raise too far shows.
TEST(QrImage, ModeVersionAndLevelFollowTheText) {
    struct Case {
        const char* why;
        std::string text;
        int version;  // 0: no picture
        Level level;
    };
    const std::string bridge_url = "http://192.168.1.20:41418/";
    const Case cases[] = {
        {"17 digits: numeric mode fills version 1 at High", std::string(17, '7'), 1, Level::High},
        {"18 digits: one past High", std::string(18, '7'), 1, Level::Quartile},
        {"34 digits: Medium's whole version 1", std::string(34, '7'), 1, Level::Medium},
        {"35 digits: version 2, raised to Quartile", std::string(35, '7'), 2, Level::Quartile},
        {"16 alphanumerics: version 1 at Quartile", "HTTPS://10.0.0.7", 1, Level::Quartile},
        {"22 alphanumerics", "HTTPS://10.0.0.7:41418", 2, Level::Quartile},
        {"7 bytes: version 1 at High", "http://", 1, Level::High},
        {"14 lower-case bytes: Medium's whole version 1", "http://10.0.0.", 1, Level::Medium},
        {"the bridge's address: 26 bytes, version 2 at Medium", bridge_url, 2, Level::Medium},
        {"27 bytes: version 3, raised to Quartile", bridge_url + "x", 3, Level::Quartile},
        {"UTF-8 counts its bytes: 7 two-byte letters", "\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", 1,
         Level::Medium},
        {"a NUL is data like any byte", std::string("a\0", 2) + std::string(20, 'b'), 2, Level::Medium},
        {"no text: an empty version 1", "", 1, Level::High},
        {"2331 bytes: version 40 at Medium", std::string(2331, 'x'), 40, Level::Medium},
        {"2332 bytes: never down to Low", std::string(2332, 'x'), 0, Level::Low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const QrImage img = qr_image(c.text);
        if (c.version == 0) {
            EXPECT_TRUE(img.empty());
            EXPECT_TRUE(img.rgba.empty());
            continue;
        }
        const int modules = 17 + 4 * c.version;
        ASSERT_EQ(img.size, 6 * modules + 36);
        ASSERT_EQ(img.rgba.size(), static_cast<std::size_t>(img.size) * img.size * 4);
        const Symbol symbol = read_symbol(img);
        ASSERT_EQ(symbol.modules, modules);
        const auto format = read_format(symbol);
        ASSERT_TRUE(format.has_value()) << "no valid format information";
        EXPECT_EQ(format->level, c.level);
        // The three finders' dark 7 × 7 rings, where the reading above assumes them.
        for (const auto& [fx, fy] : {std::pair{0, 0}, std::pair{modules - 7, 0}, std::pair{0, modules - 7}}) {
            for (int i = 0; i < 7; ++i) {
                EXPECT_TRUE(symbol.at(fx + i, fy) && symbol.at(fx + i, fy + 6) && symbol.at(fx, fy + i) &&
                            symbol.at(fx + 6, fy + i));
            }
            EXPECT_FALSE(symbol.at(fx + 1, fy + 1));
        }
    }
}

}  // namespace
}  // namespace tandemdesk::app::ui
