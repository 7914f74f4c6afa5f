// The autostart entry under a temporary HOME: where it goes, its nine lines, written
// once, removed even where installing is disabled, and what is logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop/autostart.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so line ends compare exactly; a missing file gives an empty string, which then
// fails the content check.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets a variable, or unsets it when the value is null, and puts the former state back on
// destruction. Guards on one variable may nest, as long as the inner one ends first.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because setenv and unsetenv may invalidate the pointer getenv
        // returned. An empty old_ means the variable was not set, which is restored as unset
        // rather than as empty.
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
    // A copy would restore the variable a second time, perhaps after a later guard had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Kept as a pointer, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Spells the entry out in full instead of deriving it from the code under test. The exec argument
// must already carry any quotes it needs.
std::string expected_entry(std::string_view exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tandemdesk\n"
           "Comment=Control multiple computers with one mouse and keyboard\n"
           "Exec=" + std::string(exec) + " --autostart\n"
           "Icon=tandemdesk\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n"
           "StartupNotify=false\n";
}

// Filters by target, so that log lines from other code cannot upset the record counts the tests
// check.
std::vector<rt::log::Record> autostart_records(const rt::log::CaptureSink& sink) {
    std::vector<rt::log::Record> out;
    for (auto& r : sink.records()) {
        if (r.target == "tandemdesk_platform::autostart") out.push_back(r);
    }
    return out;
}

// Gives each test its own HOME under a fresh temporary folder, with the variables that would
// redirect or disable the entry unset.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards names the folder it made.
        std::string tmpl = (fs::temp_directory_path() / "td-autostart-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        home = root / "home";
        fs::create_directories(home);
        home_env.emplace("HOME", home.c_str());
    }
    void TearDown() override {
        // HOME goes back before the folder it named is deleted. The error_code form of remove_all
        // keeps a failed cleanup from throwing.
        home_env.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path entry() const { return home / ".config" / "autostart" / "tandemdesk.desktop"; }

    fs::path root, home;
    // Optional because the folder is not known until SetUp runs, and so that a test can end the
    // override early.
    std::optional<ScopedEnv> home_env;
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv no_install{"TANDEMDESK_NO_INSTALL", nullptr};
    rt::log::ScopedCapture logs;
};

TEST_F(Autostart, EntryPathFollowsXdgConfigHomeElseHome) {
    const auto cfg = (root / "cfg").string();
    // The byte 0xFF never occurs in valid UTF-8, so this value must be passed over in favour of
    // HOME.
    const auto bad = (root / "cfg\xff").string();
    const struct {
        const char* what;
        const char* xdg;
        bool home_set;
        std::optional<fs::path> path;
    } cases[] = {
        {"unset", nullptr, true, home / ".config/autostart/tandemdesk.desktop"},
        {"empty", "", true, home / ".config/autostart/tandemdesk.desktop"},
        {"set", cfg.c_str(), true, root / "cfg/autostart/tandemdesk.desktop"},
        {"not UTF-8", bad.c_str(), true, home / ".config/autostart/tandemdesk.desktop"},
        {"set without HOME", cfg.c_str(), false, root / "cfg/autostart/tandemdesk.desktop"},
        {"empty without HOME", "", false, std::nullopt},
        {"neither", nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // These guards nest inside the fixture's and end with each round, so one row's settings do
        // not reach the next.
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv h("HOME", c.home_set ? home.c_str() : nullptr);
        EXPECT_EQ(autostart_entry_path(), c.path) << c.what;
    }
}

// The space brings the quotes; the tab in the last row does not, and stays in the path unchanged.
TEST_F(Autostart, EntryContentQuotesAPathWithASpace) {
    const struct {
        std::string_view exe;
        std::string_view exec;
    } cases[] = {
        {"/home/u/.local/bin/tandemdesk", "/home/u/.local/bin/tandemdesk"},
        {"/opt/my apps/tandemdesk", "\"/opt/my apps/tandemdesk\""},
        {"/opt/tab\there/tandemdesk", "/opt/tab\there/tandemdesk"},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart_entry_content(c.exe), expected_entry(c.exec)) << c.exe;
    EXPECT_EQ(std::ranges::count(autostart_entry_content("/a"), '\n'), 9);
}

TEST_F(Autostart, WrittenOnceAndRewrittenWhenTheProgramMoves) {
    const std::string first = "/opt/tandemdesk/tandemdesk";
    const std::string moved = "/opt/my apps/tandemdesk";
    // Each program path is registered twice: the first call must write and log, the repeat must do
    // neither.
    const struct {
        std::string exe;
        bool logged;
    } steps[] = {{first, true}, {first, false}, {moved, true}, {moved, false}};
    for (const auto& s : steps) {
        // Aged, so that a rewrite shows in the file's time.
        const timespec old[2] = {{946684800, 0}, {946684800, 0}};
        // There is no file to age in the first step; its newly written file has the current time,
        // which differs from the old value just as well.
        if (fs::exists(entry())) ::utimensat(AT_FDCWD, entry().c_str(), old, 0);
        logs.sink().clear();
        set_autostart_for(true, s.exe);
        EXPECT_EQ(read(entry()), autostart_entry_content(s.exe)) << s.exe;
        struct stat st {};
        ASSERT_EQ(::stat(entry().c_str(), &st), 0);
        // The file still has its old time exactly when the step was a repeat, so a rewrite with
        // equal content would be caught too.
        EXPECT_EQ(st.st_mtim.tv_sec != 946684800, s.logged) << s.exe;
        const auto records = autostart_records(logs.sink());
        if (s.logged) {
            ASSERT_EQ(records.size(), 1u) << s.exe;
            EXPECT_EQ(records[0].level, rt::log::Level::Info);
            EXPECT_EQ(records[0].message, "autostart entry registered");
            EXPECT_EQ(records[0].get("path"), entry().string());
        } else {
            EXPECT_TRUE(records.empty()) << s.exe;
        }
    }
    // The loop compares with autostart_entry_content itself; this checks the final Exec line
    // against literal text.
    EXPECT_NE(read(entry()).find("Exec=\"/opt/my apps/tandemdesk\" --autostart\n"), std::string::npos);
}

TEST_F(Autostart, TurningOffRemovesEvenWhereInstallingIsDisabled) {
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    ASSERT_TRUE(fs::exists(entry()));
    // Set after the entry has been written, since with installing disabled the first call would
    // have left nothing to remove.
    ScopedEnv off("TANDEMDESK_NO_INSTALL", "");
    logs.sink().clear();

    set_autostart_for(false, "");
    EXPECT_FALSE(fs::exists(entry()));
    auto records = autostart_records(logs.sink());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Info);
    EXPECT_EQ(records[0].message, "autostart entry removed");
    EXPECT_EQ(records[0].get("path"), entry().string());

    // Already gone: nothing to say.
    logs.sink().clear();
    set_autostart_for(false, "");
    // The form that takes no program path must be just as quiet when there is nothing to remove.
    set_autostart(false);
    EXPECT_TRUE(autostart_records(logs.sink()).empty());

    // And turning it on with installing disabled leaves no file and no line.
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    set_autostart(true);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(autostart_records(logs.sink()).empty());
}

TEST_F(Autostart, NoInstallOptionAlsoKeepsItOff) {
    // remember_arguments changes state for the whole process, so the test program's real arguments
    // are saved first. Linux lists them in this file, each ended by a zero byte.
    const auto own = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
        return args;
    }();
    // Taken by value to get writable strings, as main's argv has. The pointers are valid only
    // until this lambda returns.
    const auto remember = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        remember_arguments(static_cast<int>(args.size()), argv.data());
    };
    remember({"tandemdesk", "--no-install"});
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    const bool written_while_disabled = fs::exists(entry());
    remember({"tandemdesk", "--autostart"});
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    const bool written_after = fs::exists(entry());
    // The real arguments are put back before the results are checked, so the checks run with the
    // process as it was.
    remember(own);
    EXPECT_FALSE(written_while_disabled);
    EXPECT_TRUE(written_after);
}

TEST_F(Autostart, DevelopmentBuildsNeverRegister) {
    // Both paths lie inside a build tree, one under target/release and one under
    // build/default/bin, and are skipped without a log line.
    for (const char* exe : {"/home/u/src/app/target/release/tandemdesk", "/work/main/build/default/bin/tandemdesk"}) {
        set_autostart_for(true, exe);
        EXPECT_FALSE(fs::exists(entry())) << exe;
    }
    EXPECT_TRUE(autostart_records(logs.sink()).empty());
}

TEST_F(Autostart, FailuresAreLoggedWithPathAndReason) {
    // The expected reasons come from the system's own error texts, so the test does not depend on
    // their wording.
    const std::string not_a_directory = std::make_error_code(std::errc::not_a_directory).message();
    const std::string is_a_directory = std::make_error_code(std::errc::is_a_directory).message();

    // A file where the configuration folder belongs.
    std::ofstream(home / ".config") << "x";
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    auto records = autostart_records(logs.sink());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Warn);
    EXPECT_EQ(records[0].message, "cannot write autostart entry (" + entry().string() + "): " + not_a_directory +
                                      " (os error 20)");

    // A folder in the entry's place cannot be removed as a file.
    fs::remove(home / ".config");
    // Makes the entry itself a folder, with another inside so that it is not empty. Unlinking it
    // as a file gives EISDIR, which is 21 on Linux.
    fs::create_directories(entry() / "inside");
    logs.sink().clear();
    set_autostart_for(false, "");
    records = autostart_records(logs.sink());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Warn);
    EXPECT_EQ(records[0].message,
              "cannot remove autostart entry (" + entry().string() + "): " + is_a_directory + " (os error 21)");
    EXPECT_TRUE(fs::is_directory(entry() / "inside"));
}

TEST_F(Autostart, WithoutHomeOrConfigFolderNothingHappens) {
    // Returns to the outer HOME first, so that the next guard saves and restores that value. The
    // reset in TearDown then has nothing left to do.
    home_env.reset();
    ScopedEnv h("HOME", nullptr);
    set_autostart_for(true, "/opt/tandemdesk/tandemdesk");
    set_autostart_for(false, "");
    EXPECT_TRUE(autostart_records(logs.sink()).empty());
    EXPECT_FALSE(fs::exists(home / ".config"));
}

}  // namespace
}  // namespace tandemdesk::platform
