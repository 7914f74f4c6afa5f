// The display probe over a made-up environment: which settings let Qt start, and what the
// error says when none does. A real socket stands in for a compositor.
#include "display_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>

namespace tandemdesk::ui {
namespace {

using ::testing::HasSubstr;

// One row of the table below: the variables that are set, and the outcome expected from them.
struct ProbeCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
    const char* error_part;  // checked when not ok
};

// The directory and socket are made once for all cases, hence the static members; the cases only
// read them.
class DisplayProbeTest : public ::testing::TestWithParam<ProbeCase> {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run side by side out of each other's directory.
        dir_ = std::filesystem::temp_directory_path() / ("tdprobe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (dir_ / "wayland-test").string();
        // At most size - 1 characters are copied into the zeroed struct, so the path stays
        // null-terminated.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        // bind creates the socket file. Nothing calls listen, so a connection would be refused:
        // the WaylandSocket case passes only if the probe does not need one.
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    static void TearDownTestSuite() {
        ::close(fd_);
        // Closing a Unix socket leaves its file behind, so the directory is removed with its
        // contents.
        std::filesystem::remove_all(dir_);
    }
    static std::filesystem::path dir_;
    static int fd_;
};
std::filesystem::path DisplayProbeTest::dir_;
int DisplayProbeTest::fd_ = -1;

TEST_P(DisplayProbeTest, AnswersFromTheEnvironment) {
    auto env = GetParam().env;
    // The table is built before the directory exists, so its entry only marks that the variable is
    // set and the real path goes in here. A case without the entry keeps it unset.
    if (env.contains("XDG_RUNTIME_DIR")) env["XDG_RUNTIME_DIR"] = dir_.string();
    // Lookups go to the case's map, not to getenv, so the DISPLAY of the machine running the tests
    // has no influence. No value means unset.
    const auto result = probe_display([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_EQ(result.has_value(), GetParam().ok) << (result ? "" : result.error());
    // error() may be read only when there is no value. A mismatch with `ok` has already been
    // reported above.
    if (!result && !GetParam().ok) {
        EXPECT_THAT(result.error(), HasSubstr(GetParam().error_part));
    }
}

// DISPLAY=:97 names no X server here (nothing listens on its socket).
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayProbeTest,
    ::testing::Values(
        ProbeCase{"NothingSet", {}, false, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        ProbeCase{"OffscreenNeedsNoServer", {{"QT_QPA_PLATFORM", "offscreen"}}, true, ""},
        ProbeCase{"OffscreenWithOptions", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true, ""},
        ProbeCase{"UnreachableX", {{"DISPLAY", ":97"}}, false, "cannot reach a display server (DISPLAY=:97)"},
        ProbeCase{"WaylandSocket", {{"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_RUNTIME_DIR", ""}}, true, ""},
        ProbeCase{"WaylandWithoutRuntimeDir", {{"WAYLAND_DISPLAY", "wayland-test"}}, false, "WAYLAND_DISPLAY=wayland-test"},
        ProbeCase{"MissingWaylandSocket", {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", ""}}, false,
                  "cannot reach"},
        ProbeCase{"XcbAskedButOnlyWayland",
                  {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_RUNTIME_DIR", ""}}, false,
                  "cannot reach"},
        ProbeCase{"BothUnreachable", {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", "wayland-9"}}, false,
                  "DISPLAY=:97, WAYLAND_DISPLAY=wayland-9"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace tandemdesk::ui
