/*
 * Checks desktop notifications by putting a fake notify-send script first on PATH and reading back
 * what it recorded, and checks file mode changes on real files in a temporary directory. A
 * notification test installs a script, calls notify_desktop, then polls for the log file that the
 * script renames into place as its last step. That log has to be deleted between cases, since its
 * existence is the only sign that the script has finished. PATH is shared by the whole process, so
 * the fixture saves it before each test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_mode.hpp"
#include "platform/desktop/notify.hpp"
#include "runtime/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandemdesk;

// Gives each test its own empty directory and the original PATH. It serves two suites through the
// aliases below, so the file mode tests get the same setup.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, and dir may
        // only be taken from it after the call.
        std::string tmpl = (fs::temp_directory_path() / "tdplat-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Copied into a string at once, because a later setenv may invalidate the pointer getenv
        // returned.
        const char* p = std::getenv("PATH");
        old_path = p ? p : "";
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        fs::remove_all(dir, ec);
    }
    // A notify-send that writes its arguments, stdin's first read result and "end".
    void install_stub() {
        auto script = dir / "notify-send";
        // The temporary stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing. The script collects its output
        // in a .part file and renames it within the same directory, so a reader never sees a
        // half-written log.
        std::ofstream(script) << "#!/bin/sh\nout=\"" << log().string() << ".part\"\n"
                              << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
                              << "if read -r line; then echo stdin-had-data >> \"$out\"; else echo stdin-empty >> "
                                 "\"$out\"; fi\n"
                              << "mv \"$out\" \"" << log().string() << "\"\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    // A notify-send that reads its options as the real one does (getopts, stopping at
    // "--") and writes what it took for app name, summary and body, and where its
    // standard streams lead.
    void install_option_parsing_stub() {
        auto script = dir / "notify-send";
        // "extra" counts arguments beyond summary and body. Inside $(...), $$ is still the
        // script's own process id, so readlink reports the script's streams and not the pipe of
        // the substitution.
        std::ofstream(script) << "#!/bin/sh\nout=\"" << log().string() << ".part\"\n" << R"sh(app=''
while getopts 'a:u:t:i:c:h:e' opt; do
  case $opt in a) app=$OPTARG;; *) printf 'option %s\n' "$opt" >> "$out";; esac
done
shift $((OPTIND - 1))
printf 'app [%s]\nsummary [%s]\nbody [%s]\nextra %s\n' "$app" "$1" "$2" "$(($# - 2))" >> "$out"
for fd in 0 1 2; do printf 'fd%s %s\n' $fd "$(readlink /proc/$$/fd/$fd)" >> "$out"; done
)sh" << "mv \"$out\" \"" << log().string() << "\"\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    fs::path log() const { return dir / "args.txt"; }
    std::string wait_for_log() const {
        // Waits up to 500 x 10 ms, about 5 seconds, for the script. If no log appears, the open
        // fails and the result is an empty string, which then fails the caller's comparison.
        for (int i = 0; i < 500 && !fs::exists(log()); ++i) ::usleep(10'000);
        std::ifstream in(log());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    std::string old_path;
};

using NotifyDesktop = Scratch;
using SetFileMode = Scratch;

TEST_F(NotifyDesktop, PassesTitleAndBodyAsPlainArguments) {
    install_stub();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tandemdesk", "Tandemdesk is already running — look for it in the menu bar or tray."},
        {"-u critical", "--help"},
        {"-x", "-"},
        {"Title", ""},
    };
    for (const auto& [title, body] : cases) {
        // Without this, the log of the previous case would end the wait at once and be compared
        // with the new title.
        fs::remove(log());
        platform::notify_desktop(title, body);
        // For the title "-x" and body "-" the log must read [-a], [Tandemdesk], [--], [-x], [-].
        // An empty body still has to arrive as an argument of its own, seen as [].
        EXPECT_EQ(wait_for_log(),
                  "[-a]\n[Tandemdesk]\n[--]\n[" + title + "]\n[" + body + "]\nstdin-empty\n")
            << title;
    }
}

TEST_F(NotifyDesktop, OptionLikeTextIsShownAsText) {
    install_option_parsing_stub();
    // With -a, Tandemdesk and -- consumed, OPTIND is 4 and the script shifts 3 arguments away. In
    // the last case the first -- ends the options, so the two that follow are plain summary and
    // body.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-x", "body"},
        {"-u", "critical"},
        {"Title", "-t 0"},
        {"--", "--"},
    };
    for (const auto& [title, body] : cases) {
        fs::remove(log());
        platform::notify_desktop(title, body);
        EXPECT_EQ(wait_for_log(), "app [Tandemdesk]\nsummary [" + title + "]\nbody [" + body +
                                      "]\nextra 0\nfd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n")
            << title;
    }
}

TEST_F(NotifyDesktop, MissingProgramOnlyLogsAtDebug) {
    ::setenv("PATH", dir.c_str(), 1);
    // PATH now holds only the empty scratch directory, so no notify-send can be found. The records
    // are read right after the call, without polling, so the failure must be logged before
    // notify_desktop returns.
    rt::log::ScopedCapture cap;
    platform::notify_desktop("t", "b");
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Debug);
    EXPECT_EQ(records[0].target, "tandemdesk_platform::notify");
    EXPECT_EQ(records[0].message.rfind("desktop notification unavailable: ", 0), 0u);
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(records[0].message.size(), std::string("desktop notification unavailable: ").size());
}

TEST_F(SetFileMode, SetsBitsAndReportsErrors) {
    auto file = dir / "f";
    std::ofstream(file) << "x";
    ASSERT_TRUE(platform::set_file_mode(file, 0640));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode but keeps setuid, setgid and sticky, so a
    // stray special bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(platform::set_file_mode(dir, 0700));
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto missing = platform::set_file_mode(dir / "missing", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // A NUL would cut the path short and change another file.
    std::string with_nul = file.string() + std::string("\0/x", 3);
    // The explicit length of 3 keeps the NUL and the "/x" after it. As a C string this path would
    // end at the existing file, so the call must fail, and the mode must still be 0640 and not
    // 0600.
    auto nul = platform::set_file_mode(fs::path(with_nul), 0600);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), std::errc::invalid_argument);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
