#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace tandemdesk::app::ui
