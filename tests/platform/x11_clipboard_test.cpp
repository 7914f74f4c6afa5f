// The X11 clipboard backend against a private Xvfb: xclip and xsel as the other programs,
// reading what they offer and reading what we place.

#include <gtest/gtest.h>

#include <png.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/null_clipboard.hpp"
#include "platform/session_backends.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_selection_reader.hpp"
#include "runtime/process.hpp"
#include "support/clip_test_files.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::wait_until;
using testing::png_header_only;
using testing::ScratchDir;
using testing::Xvfb;
using Bytes = std::vector<std::uint8_t>;



// stdout of a client on the display (none when it failed).
std::optional<std::string> client_output(const Xvfb& x, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + x.display()});
    auto result = rt::run_process(argv, "", 30s, 64u << 20);
    if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
    return result->out;
}

Bytes encode_png(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
    auto png = encode_png_rgba(w, h, rgba);
    EXPECT_TRUE(png.has_value());
    return png.value_or(Bytes{});
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes pixels(std::uint32_t w, std::uint32_t h) {
    Bytes rgba(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return rgba;
}



// Reads never fail on X11: trouble is no content.
std::optional<std::string> text_of(ClipboardBackend& c) {
    auto got = c.get_text();
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
}

// A read gives up after 150 ms without an answer: on a loaded machine xclip may need a
// second ask.
std::optional<std::string> text_when(ClipboardBackend& c, const std::optional<std::string>& wanted) {
    std::optional<std::string> got;
    wait_until([&] { return (got = text_of(c)) == wanted; }, 5s);
    return got;
}

class X11ClipboardTest : public ::testing::Test {
protected:
    Xvfb x_;
    ScratchDir dir_{"td-x11clip"};
};

TEST_F(X11ClipboardTest, ReadsTheTextOtherProgramsOffer) {
    const struct {
        const char* what;
        const char* target;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"UTF-8", "UTF8_STRING", "grüße, 東京", "grüße, 東京"},
        {"Latin-1 only", "STRING", "\xe9", "\xc3\xa9"},
        {"invalid UTF-8", "UTF8_STRING", "ab\xff\xfe", std::nullopt},
    };
    X11Clipboard clipboard({x_.display(), {}});
    for (const auto& c : cases) {
        auto owner = xclip_owner(x_, c.target, dir_.write("text", c.bytes));
        EXPECT_EQ(text_when(clipboard, c.text), c.text) << c.what;
        EXPECT_EQ(clipboard.get_image(), std::nullopt) << c.what;
        EXPECT_EQ(clipboard.get_files(), std::nullopt) << c.what;
    }
    // 20 MB goes by INCR.
    std::string big(20'000'000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i / 1000 % 26);
    auto owner = xclip_owner(x_, "UTF8_STRING", dir_.write("big", big));
    const auto got = text_when(clipboard, big);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big) << got->size() << " bytes";
}

TEST_F(X11ClipboardTest, ReadsAnOfferedPngAsItsPixelsAndKeepsItsBytes) {
    X11Clipboard clipboard({x_.display(), {}});
    const Bytes rgba = pixels(5, 3);
    const Bytes png = encode_png(5, 3, rgba);
    {
        auto owner = xclip_owner(x_, "image/png", dir_.write("image.png", as_text(png)));
        std::expected<std::optional<ClipboardImage>, PlatformError> got;
        wait_until([&] { return (got = clipboard.get_image()) && *got; }, 5s);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->width, 5u);
        EXPECT_EQ((*got)->height, 3u);
        EXPECT_EQ((*got)->rgba, rgba);
        EXPECT_EQ((*got)->png, png);
        EXPECT_EQ(text_of(clipboard), std::nullopt);
    }
    // 8192 x 8193 is one row over 256 MiB of pixels: there, but too large to share.
    auto owner = xclip_owner(x_, "image/png", dir_.write("huge.png", png_header_only(8192, 8193)));
    std::expected<std::optional<ClipboardImage>, PlatformError> got;
    wait_until([&] { return !(got = clipboard.get_image()); }, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PlatformError::unsupported(std::string(k_image_too_large)));
    // Not a PNG at all is simply no image.
    auto junk = xclip_owner(x_, "image/png", dir_.write("junk.png", "not a png"));
    EXPECT_EQ(clipboard.get_image(), std::nullopt);
}

TEST_F(X11ClipboardTest, PlacedTextIsWhatOthersReadAndTheCountHasMovedWhenSetReturns) {
    // Before the clipboard: its counter thread may call the hook until the clipboard is gone.
    std::atomic<int> woken{0};
    X11Clipboard clipboard({x_.display(), {}});
    clipboard.set_change_hook([&] { ++woken; });
    const auto before = clipboard.change_count();
    ASSERT_TRUE(before.has_value());

    ASSERT_TRUE(clipboard.set_text("placed été"));
    const auto after = clipboard.change_count();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
    // The hook runs on the counter's thread after waiters are woken, so it may trail the set.
    EXPECT_TRUE(wait_until([&] { return woken.load() >= 1; }));
    EXPECT_EQ(client_output(x_, {"xsel", "--clipboard", "--output"}), "placed été");
    EXPECT_EQ(client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}), "placed été");
    // Our own offer is never read back as someone's copy.
    EXPECT_EQ(text_of(clipboard), std::nullopt);

    // Another program takes over: its text is read, and the count moved again.
    auto owner = xclip_owner(x_, "UTF8_STRING", dir_.write("theirs", "theirs"));
    EXPECT_TRUE(wait_until([&] { return clipboard.change_count() != after; }));
    EXPECT_EQ(text_when(clipboard, "theirs"), std::optional<std::string>("theirs"));
}

TEST_F(X11ClipboardTest, PlacedImagesReachOthersAsPng) {
    X11Clipboard clipboard({x_.display(), {}});
    const Bytes rgba = pixels(4, 2);
    // As received: these very bytes are served.
    const Bytes received = encode_png(4, 2, rgba);
    ASSERT_TRUE(clipboard.set_image(ClipboardImage{4, 2, rgba, received}));
    const auto served = client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, as_text(received));

    // Pixels only: encoded here, and the same pixels come out.
    ASSERT_TRUE(clipboard.set_image(ClipboardImage{4, 2, rgba, {}}));
    const auto encoded = client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_TRUE(encoded);
    const auto decoded = decode_png_rgba(Bytes(encoded->begin(), encoded->end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 4u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(decoded->rgba, rgba);
    EXPECT_EQ(clipboard.get_image(), std::nullopt) << "our own offer";

    // Bytes that do not make the image: refused, and the clipboard keeps what it had.
    ASSERT_TRUE(clipboard.set_text("kept"));
    const struct {
        const char* what;
        ClipboardImage image;
    } refused[] = {
        {"15 bytes for 2 x 2", {2, 2, Bytes(15, 1), {}}},
        {"no width", {0, 2, {}, {}}},
        {"no bytes", {1, 1, {}, received}},
    };
    for (const auto& c : refused) {
        const auto r = clipboard.set_image(c.image);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, PlatformError::Kind::Api) << c.what;
        EXPECT_TRUE(r.error().detail.starts_with("clipboard set image: ")) << r.error().detail;
    }
    EXPECT_EQ(client_output(x_, {"xsel", "--clipboard", "--output"}), "kept");
}

TEST(X11ClipboardNoXFixes, PlacesTextWithoutACounter) {
    Xvfb x(1280, 1024, {"-extension", "XFIXES"});
    X11Clipboard clipboard({x.display(), {}});
    EXPECT_EQ(clipboard.change_count(), std::nullopt);
    ASSERT_TRUE(clipboard.set_text("no counter"));
    EXPECT_EQ(client_output(x, {"xsel", "--clipboard", "--output"}), "no counter");
}

// The program's clipboard on $DISPLAY: the process-wide reader, counter and owner, in a
// fresh process of its own.
int desktop_clipboard_checks() {
    Xvfb x;
    ScratchDir dir{"td-x11clip"};
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto clipboard = open_desktop_clipboard();
    if (!dynamic_cast<X11Clipboard*>(clipboard.get())) return 1;
    const auto before = clipboard->change_count();
    if (!before) return 2;
    if (!clipboard->set_text("from the program")) return 3;
    if (clipboard->change_count() == before) return 4;
    if (client_output(x, {"xsel", "--clipboard", "--output"}) != "from the program") return 5;
    auto owner = xclip_owner(x, "UTF8_STRING", dir.write("t", "copied"));
    if (text_when(*clipboard, "copied") != std::optional<std::string>("copied")) return 6;
    return 0;
}

TEST(X11ClipboardDesktop, TheProgramsClipboardUsesTheDefaultDisplay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(desktop_clipboard_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tandemdesk::platform
