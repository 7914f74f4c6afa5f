#pragma once

// Running the current test again on a small tmpfs of its own, for checks of a full disk.
//
//   if (const char* dir = small_tmpfs_dir()) { ...the check, on `dir`...; return; }
//   auto run = rerun_on_small_tmpfs("256k");
//   if (!run) GTEST_SKIP() << "...";
//   EXPECT_EQ(run->status, 0) << run->output;
//
// The child is this test program under `unshare -m` (or `-rm` when that is refused),
// with a tmpfs mounted on a fresh folder in its own mount namespace, so nothing outside
// sees the mount and it goes away with the child.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tmpfs_test {

inline constexpr const char* k_env = "TD_SMALL_TMPFS";

// The tmpfs folder when this process is the child, else null.
inline const char* small_tmpfs_dir() { return std::getenv(k_env); }

struct ChildRun {
    int status = -1;  // the child's exit status
    std::string output;
};

inline ChildRun run_shell(const std::string& command) {
    ChildRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) run.output += buf.data();
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// None when no mount namespace can be had here (no unshare, or not permitted).
inline std::optional<ChildRun> rerun_on_small_tmpfs(const std::string& size) {
    std::array<char, 4096> exe{};
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string mount_point = (std::filesystem::temp_directory_path() / "td-tmpfs-XXXXXX").string();
    if (::mkdtemp(mount_point.data()) == nullptr) return std::nullopt;

    // The first way that can mount a tmpfs here.
    std::string unshare;
    for (const char* option : {"-m", "-rm"}) {
        const auto probe = std::string("unshare ") + option;
        if (run_shell(probe + " sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\"' '" + mount_point + "'").status == 0) {
            unshare = probe;
            break;
        }
    }
    if (unshare.empty()) {
        ::rmdir(mount_point.c_str());
        return std::nullopt;
    }

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    const std::string script = std::string("mount -t tmpfs -o size=") + size + " tmpfs \"$0\" && " + k_env +
                               "=\"$0\" exec \"$1\" --gtest_filter=\"$2\"";
    auto run = run_shell(unshare + " sh -c '" + script + "' '" + mount_point + "' '" +
                         std::string(exe.data(), static_cast<std::size_t>(n)) + "' '" + filter + "'");
    ::rmdir(mount_point.c_str());
    return run;
}

}  // namespace tmpfs_test
