// The least platform forms the core runs on today: the session-type choice, the
// backends without a capture thread, the DRM desktop rectangle, setup cards and the
// autostart entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "platform/desktop/autostart.hpp"
#include "platform/no_capture.hpp"
#include "platform/portal/portal_capture.hpp"
#include "platform/session_backends.hpp"
#include "platform/desktop/setup_items.hpp"
#include "platform/desktop/sysfs_screen.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {
namespace {

// Checks platform code by its return values, exact error texts and captured log records. Backend
// choice is driven by a hand-filled SessionEnv, while the file-based code is pointed at throwaway
// directories. TempDir gives the root for fake sysfs trees, setup probes and a home directory,
// write and read fill and inspect them, and ScopedEnv redirects paths that come from the
// environment. A log capture has to exist before the call whose lines it should hold. Guards that
// point into a TempDir are declared after it, so the environment is restored before the directory
// goes.
struct TempDir {
    TempDir() {
        static int n = 0;
        // The process id keeps parallel test processes apart and the static counter separates
        // directories within one process: process 812 gets core-platform-812-0, then
        // core-platform-812-1.
        path = std::filesystem::temp_directory_path() / ("core-platform-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal instead of throwing, which in a destructor
        // would end the program. A directory the test has already deleted is no error.
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Sets an environment variable for the scope, restoring what was there.
struct ScopedEnv {
    // Only the pointer to the name is kept, so the name has to outlive the guard; the callers pass
    // literals. A null value unsets the variable, an empty string sets it to empty, and the
    // autostart test needs both.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied at once, because setenv and unsetenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    // No value means the variable did not exist before, so the destructor unsets it rather than
    // leaving it set but empty.
    std::optional<std::string> old_;
};

// A missing or unreadable file gives an empty string, not a failure, so the comparison with
// expected content is what exposes it.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parents are created first because ofstream makes only the file. The stream is a temporary, so
// the text is flushed and the file closed before the next statement runs.
void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// One log capture spans all blocks, so the check that no X11 failure was logged must stay before
// the block that provokes one.
TEST(CorePlatform, SessionTypeChoosesTheBackend) {
    rt::log::ScopedCapture logs;
    {
        auto set = choose_session_backends(SessionEnv{});
        // Capture, geometry and injector are present even with no session, failing on use instead
        // of being null; drag_drop is the member that is null here.
        ASSERT_TRUE(set.capture && set.geometry && set.injector);
        EXPECT_FALSE(set.capture->is_ready());
        EXPECT_EQ(set.capture->unavailable_notice(),
                  "no supported graphical session detected — this machine can be controlled, but cannot control others");
        EXPECT_EQ(set.capture->start(CaptureSink{}).error().text(), "unsupported platform: input capture in this session type");
        EXPECT_EQ(set.drag_drop, nullptr);
        EXPECT_FALSE(logs->contains(rt::log::Level::Warn, "X11 connect failed"));
    }
    {
        // WAYLAND_DISPLAY wins even with DISPLAY set.
        auto set = choose_session_backends(SessionEnv{"wayland-0", ":0"});
        EXPECT_TRUE(set.capture->edge_triggered());
        // The portal backend itself: its notice, and start() refused as on every edge-triggered backend.
        EXPECT_EQ(set.capture->unavailable_notice(), std::string(k_portal_unavailable_notice));
        EXPECT_EQ(set.capture->start(CaptureSink{}).error().text(),
                  "unsupported platform: start() on the edge-triggered portal backend");
        EXPECT_EQ(set.drag_drop, nullptr);  // the portal sees no local drags
        EXPECT_TRUE(logs->contains(rt::log::Level::Info, "Wayland session — using the InputCapture portal backend"));
    }
    {
        // A display nobody serves: the real connect fails and the WARN names it.
        auto set = choose_session_backends(SessionEnv{std::nullopt, ":4711"});
        // After the failed connect the result looks like the one for no session at all: not
        // edge-triggered, and with the same notice.
        EXPECT_FALSE(set.capture->edge_triggered());
        EXPECT_EQ(set.capture->unavailable_notice(),
                  "no supported graphical session detected — this machine can be controlled, but cannot control others");
        bool warned = false;
        for (const auto& r : logs->records()) {
            // Only the two ends of the message are compared, since the text between them comes
            // from the connect attempt itself.
            warned |= r.message.starts_with("X11 connect failed (platform api error: X11 connect: ") &&
                      r.message.ends_with(") — controlled-side only");
        }
        EXPECT_TRUE(warned);
    }
    // The uinput injector is built but fails on use.
    auto set = choose_session_backends(SessionEnv{});
    EXPECT_FALSE(set.injector->key(4, 0, true));
    EXPECT_EQ(set.injector->type_text("x").error().text(), "unsupported platform: Unicode text injection on this platform");
}

// The x11 form accepts arming and claims keyboard forwarding while it is not ready, so neither
// answer means that capture works; start() is where the failure shows.
TEST(CorePlatform, ThreadlessX11CaptureFailsWithItsText) {
    auto x11 = ThreadlessCapture::x11();
    EXPECT_EQ(x11.start(CaptureSink{}).error().text(), "platform api error: X11 capture thread is gone");
    EXPECT_TRUE(x11.arm_edges({core::Edge::Left}, CaptureSink{}));  // X11 answers arming with success
    EXPECT_TRUE(x11.can_forward_keyboard());
    EXPECT_FALSE(x11.is_ready());
    auto portal = ThreadlessCapture::portal();
    EXPECT_EQ(portal.start(CaptureSink{}).error().text(),
              "unsupported platform: start() on the edge-triggered portal backend");
}

TEST(CorePlatform, StartingWithoutADisplayWarnsOfAMissingOutputOnce) {
    std::error_code ec;
    // The backends are chosen without a root path, so the machine's own DRM directory decides the
    // outcome. If the lookup itself errors, exists() returns false and the test goes on.
    if (std::filesystem::exists("/sys/class/drm", ec)) GTEST_SKIP() << "this machine has DRM outputs to scan";
    rt::log::ScopedCapture logs;
    auto set = choose_session_backends(SessionEnv{});
    ASSERT_TRUE(set.geometry);
    // This query comes before the count, so a second scan made by the geometry would show up as a
    // second warning.
    ASSERT_TRUE(set.geometry->monitor_rects());
    std::size_t warnings = 0;
    for (const auto& r : logs->records()) {
        warnings += r.message == "no connected DRM output found — assuming 1920x1080" ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u) << "the injector's size and the geometry come from one scan";
}

// Connectors are taken in name order, not in the order they were created: HDMI-A-1 is written
// first, but card0-DP-1 sorts before it, so 1280x720 wins. A disconnected output is passed over
// even when its name comes first.
TEST(CorePlatform, DesktopRectComesFromTheFirstConnectedOutput) {
    const struct {
        const char* what;
        std::vector<std::tuple<std::string, std::string, std::string>> connectors;  // name, status, modes
        ScreenRect rect;
        bool warns;
    } cases[] = {
        {"none", {}, {0, 0, 1920, 1080}, true},
        {"disconnected only", {{"card0-HDMI-A-1", "disconnected", "3840x2160\n"}}, {0, 0, 1920, 1080}, true},
        {"first by name", {{"card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n"}, {"card0-DP-1", "connected", "1280x720\n"}},
         {0, 0, 1280, 720}, false},
        {"skips the disconnected", {{"card0-DP-1", "disconnected", "800x600\n"}, {"card0-eDP-1", "connected", "2880x1800\n"}},
         {0, 0, 2880, 1800}, false},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& [name, status, modes] : c.connectors) {
            write(root.path / name / "status", status + "\n");
            write(root.path / name / "modes", modes);
        }
        rt::log::ScopedCapture logs;
        // Each case needs its own cache, or it would get the previous case's rectangle.
        DesktopRectCache cache;
        EXPECT_EQ(desktop_rect(cache, root.path), c.rect) << c.what;
        EXPECT_EQ(logs->contains(rt::log::Level::Warn, "no connected DRM output found — assuming 1920x1080"), c.warns)
            << c.what;
        // Cached: a second look within two seconds does not read sysfs again.
        std::filesystem::remove_all(root.path);
        // With the tree gone a fresh scan would fall back to 1920x1080, so the 1280x720 and
        // 2880x1800 cases are the ones that prove the cache was used.
        EXPECT_EQ(desktop_rect(cache, root.path), c.rect) << c.what;
    }
    // The missing root gives the fallback desktop of 1920x1080, and a new pointer state starts in
    // its middle: 1920 / 2 = 960 and 1080 / 2 = 540.
    SysfsScreen screen(new_pointer_state(), "/nonexistent-drm");
    EXPECT_EQ(*screen.pointer_position(), (PointerPos{960, 540}));
}

TEST(CorePlatform, SetupCardsFollowTheProbes) {
    const struct {
        bool uinput;
        bool saving;
    } cases[] = {{true, false}, {false, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        // A stand-in uinput node and one wireless interface that is up, whose `iw` reports c.saving.
        TempDir root;
        SetupPaths probe{root.path / "uinput", root.path / "net", (root.path / "iw").string()};
        // Writing an empty string still creates the file, and its presence is enough for the card
        // to count as done.
        if (c.uinput) std::ofstream(probe.uinput_node) << "";
        std::filesystem::create_directories(probe.net_class / "wlan0" / "wireless");
        std::ofstream(probe.net_class / "wlan0" / "operstate") << "up\n";
        // The script ignores its arguments and prints one line. It must be closed before it can be
        // run, which the temporary stream ensures, and it needs the execute permission set next.
        std::ofstream(probe.iw_program) << "#!/bin/sh\necho 'Power save: " << (c.saving ? "on" : "off") << "'\n";
        ::chmod(probe.iw_program.c_str(), 0755);
        const auto items = linux_setup_items(probe);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].key, "uinput");
        EXPECT_EQ(items[1].key, "wifi-powersave");
        EXPECT_EQ(items[0].needs_action, !c.uinput);
        EXPECT_EQ(items[1].needs_action, c.saving);
        for (const auto& item : items) {
            // An action is offered exactly when one is needed, and the detail begins with the done
            // text exactly when none is.
            EXPECT_EQ(item.action.has_value(), item.needs_action) << item.key;
            EXPECT_EQ(item.detail.starts_with("Done — "), !item.needs_action) << item.key;
            if (item.action) {
                EXPECT_EQ(item.action->label, "Copy commands");
            }
        }
        if (!c.uinput) {
            EXPECT_TRUE(items[0].action->commands.starts_with("sudo tee /etc/udev/rules.d/99-tandemdesk-uinput.rules"));
            // The number of line breaks is pinned, so adding or removing a line in the commands
            // means changing this count too.
            EXPECT_EQ(std::ranges::count(items[0].action->commands, '\n'), 6);
        }
    }
}

TEST(CorePlatform, AutostartEntryIsWrittenOnceAndRemoved) {
    const struct {
        std::string path;
        bool build_tree;
    } paths[] = {{"/opt/tandemdesk/bin/tandemdesk", false},
                 {"/work/main/build/default/bin/tandemdesk", true},
                 {"/home/u/builder/tandemdesk", false}};
    // The directory name has to match as a whole: builder only begins with build, and a plain
    // substring search would wrongly take it for a build tree.
    for (const auto& p : paths) EXPECT_EQ(is_build_tree_path(p.path), p.build_tree) << p.path;
    // Without the quotes the space would split the command, and /opt/my would be taken as the
    // program.
    EXPECT_NE(autostart_entry_content("/opt/my apps/tandemdesk").find("Exec=\"/opt/my apps/tandemdesk\" --autostart\n"),
              std::string::npos);

    TempDir home;
    ScopedEnv xdg("XDG_CONFIG_HOME", "");  // empty: falls back to HOME/.config
    ScopedEnv h("HOME", home.path.c_str());
    // A value inherited from the caller's environment would block the registrations below, so the
    // variable is removed for the whole test.
    ScopedEnv no_install("TANDEMDESK_NO_INSTALL", nullptr);
    const auto entry = home.path / ".config" / "autostart" / "tandemdesk.desktop";
    // This has to stop the test on failure, because the calls below create and delete the entry
    // and must not touch a real home directory.
    ASSERT_EQ(autostart_entry_path(), entry);

    rt::log::ScopedCapture logs;
    set_autostart_for(true, "/opt/tandemdesk/bin/tandemdesk");
    set_autostart_for(true, "/opt/tandemdesk/bin/tandemdesk");
    EXPECT_EQ(read(entry), autostart_entry_content("/opt/tandemdesk/bin/tandemdesk"));
    std::size_t registered = 0;
    for (const auto& r : logs->records()) registered += r.message == "autostart entry registered";
    EXPECT_EQ(registered, 1u);

    set_autostart_for(false, "");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(logs->contains(rt::log::Level::Info, "autostart entry removed"));
    // Earlier records are dropped so that the emptiness check covers the second removal alone.
    logs.sink().clear();
    set_autostart_for(false, "");  // nothing there: nothing logged
    EXPECT_TRUE(logs->records().empty());

    set_autostart_for(true, "/work/main/build/default/bin/tandemdesk");  // a build tree never registers
    EXPECT_FALSE(std::filesystem::exists(entry));
    {
        // The variable blocks registration even when empty: its presence counts, not its value.
        // The same call did register further up, so this guard makes the difference.
        ScopedEnv off("TANDEMDESK_NO_INSTALL", "");
        set_autostart_for(true, "/opt/tandemdesk/bin/tandemdesk");
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
}

}  // namespace
}  // namespace tandemdesk::platform
