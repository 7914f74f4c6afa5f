// Self-installation against a temporary HOME: the copy, the start of the installed
// copy, the menu entry and icons, and every way a step can fail.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/icons.hpp"
#include "platform/desktop/self_install.hpp"

namespace tandemdesk::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing it with the expected content
// fails rather than throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, std::string_view text) {
    // Creates the parent folders first, so a test can place a file in a tree that does not exist
    // yet, such as an old program under a fresh HOME.
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next call looks at it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // regular file compares directly with 0755. Since st starts zeroed, a failed stat yields 0
    // besides the recorded failure.
    return st.st_mode & 07777;
}

// Every file below `root` with its modification time, for "nothing was written".
std::map<std::string, std::int64_t> file_times(const fs::path& root) {
    std::map<std::string, std::int64_t> out;
    // The recursive iterator would throw on a missing root; an absent tree counts as one without
    // files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Uses lstat so that a symbolic link reports its own time and not that of its target.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // Seconds and nanoseconds are folded into one integer: 2 s and 5 ns become 2000000005.
        // Folders are entries too, so a temporary file that was created and removed again still
        // shows in the time of the folder that held it.
        out[e.path().string()] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    return out;
}

// Moves every file's time well into the past, so that a rewrite shows.
void age_files(const fs::path& root) {
    // The first element is the access time, the second the modification time. Without this step, a
    // rewrite right after the first install could land on the same coarse file system timestamp
    // and go unnoticed.
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};
    for (const auto& e : fs::recursive_directory_iterator(root)) ::utimensat(AT_FDCWD, e.path().c_str(), old, 0);
}

std::vector<std::string> temporary_copies(const fs::path& folder) {
    std::vector<std::string> out;
    // A folder that is absent, or whose place is taken by a file, gives an empty list. An empty
    // result therefore does not prove that the folder was created.
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        // Both conditions must hold: ".tandemdesk.new-4242" matches, while the finished
        // "tandemdesk" and "tandemdesk-ui.so" do not.
        if (name.starts_with(".") && name.find(".new-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
}

// Sets or, with a null value, unsets a variable of the real process environment and puts the
// earlier state back on destruction. It serves the functions that take no InstallHost and so
// cannot be given the fixture's env map.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer getenv returned. An empty old_ means the variable did not exist,
        // which the destructor restores by unsetting it.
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
    // A copy would restore the variable a second time, possibly over a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Held as a bare pointer, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The entry is spelled out here instead of being taken from menu_entry_content, so a change in the
// produced text makes the tests fail. The exec value goes in as given; a caller that expects
// quotes has to pass them.
std::string expected_menu_entry(std::string_view exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tandemdesk\n"
           "Comment=Control multiple computers with one mouse and keyboard\n"
           "Exec=" + std::string(exec) + "\n"
           "Icon=tandemdesk\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "Keywords=kvm;mouse;keyboard;clipboard;input;sharing;\n"
           "StartupNotify=false\n"
           "StartupWMClass=tandemdesk\n";
}

const std::string k_program = "#!/bin/sh\n# stands in for the program\nexit 0\n";

// Gives each test a private folder tree with a program outside HOME, plus switches that make
// single steps fail. Tests set the fields, call self_install(host()) and then look at the files
// and at started, ran and notices.
class SelfInstall : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "td-install-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in the string itself, which is why
        // it gets the mutable data() and root is taken from the string afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        home = root / "home" / "u";
        fs::create_directories(home);
        exe = root / "x" / "tandemdesk";
        // The file has to exist before the chmod that follows. Mode 0700 differs on purpose from
        // the 0755 expected of the installed copy, so a copy that merely kept the source's mode
        // would fail the check.
        write(exe, k_program);
        ::chmod(exe.c_str(), 0700);
        env["HOME"] = home.string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        fs::remove_all(root, ec);
    }

    // Worked out from home on each call, so a test that reassigns home moves this path and the
    // data paths along with it.
    fs::path installed() const { return home / ".local" / "bin" / "tandemdesk"; }
    // The default data folder below home. It does not follow XDG_DATA_HOME, so tests that set that
    // variable name their paths themselves.
    fs::path data() const { return home / ".local" / "share"; }
    fs::path menu_entry() const { return data() / "applications" / "tandemdesk.desktop"; }
    fs::path icon(std::string_view size) const {
        return data() / "icons" / "hicolor" / std::string(size) / "apps" / "tandemdesk.png";
    }

    // A host whose program is `exe` (or whatever exe_path says), recording what it starts,
    // runs and prints.
    InstallHost host() {
        InstallHost h;
        // The callbacks capture the fixture by pointer and read its fields when they run. Changes
        // to env, exe_path or the failure switches therefore reach a host that was built earlier,
        // but the host must not outlive the fixture.
        h.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // Unlike the fields behind the callbacks, the arguments are copied now, so a test must set
        // them before it calls host().
        h.arguments = arguments;
        // A fixed number makes the temporary file name predictable: the stale copy test plants
        // ".tandemdesk.new-4242" to collide with it.
        h.pid = 4242;
        h.current_exe = [this]() -> std::expected<fs::path, std::error_code> {
            ++exe_lookups;
            // Lookups are counted from 1. With exe_fails_from at 2 the first call succeeds and
            // each later one fails; with 1 none succeeds. The count carries on across calls to
            // self_install until a test resets it.
            if (exe_fails_from && exe_lookups >= *exe_fails_from) {
                return std::unexpected(std::make_error_code(std::errc::permission_denied));
            }
            return exe_path ? *exe_path : exe;
        };
        h.start_detached = [this](const std::vector<std::string>& argv) -> std::expected<pid_t, std::error_code> {
            // Recorded before the error check, so a start that fails still appears in started.
            started.push_back(argv);
            if (start_error) return std::unexpected(*start_error);
            // No process is created; the number merely has to look like a successful start.
            return 777;
        };
        h.run_to_end = [this](const std::vector<std::string>& argv) { ran.push_back(argv); };
        h.notice = [this](std::string_view line) { notices.emplace_back(line); };
        return h;
    }

    void expect_icons_installed() {
        for (const auto& i : app_icons()) {
            // The length is passed explicitly because PNG data contains zero bytes, at which a
            // plain C string would end.
            const std::string bytes(reinterpret_cast<const char*>(i.png.data()), i.png.size());
            EXPECT_EQ(read(icon(i.size)), bytes) << i.size;
        }
    }

    fs::path root, home, exe;
    // While this is empty the running program is exe. Setting it to installed() makes the test run
    // as the installed copy.
    std::optional<fs::path> exe_path;
    std::map<std::string, std::string> env;
    std::vector<std::string> arguments{"/x/tandemdesk"};
    int exe_lookups = 0;
    std::optional<int> exe_fails_from;
    std::optional<std::error_code> start_error;
    std::vector<std::vector<std::string>> started, ran;
    std::vector<std::string> notices;
};

TEST_F(SelfInstall, CopiesItselfStartsTheCopyAndLetsThisProcessEnd) {
    // The first argument is the name this process was started under. The copy gets its own
    // installed path in that position and the remaining arguments unchanged.
    arguments = {exe.string(), "--autostart", "--something"};
    EXPECT_EQ(self_install(host()), InstallOutcome::End);

    EXPECT_EQ(read(installed()), k_program);
    EXPECT_EQ(mode_of(installed()), 0755u);
    EXPECT_TRUE(temporary_copies(installed().parent_path()).empty());
    // The copy gets this start's options, in order.
    EXPECT_EQ(started,
              (std::vector<std::vector<std::string>>{{installed().string(), "--autostart", "--something"}}));
    EXPECT_TRUE(notices.empty());

    expect_icons_installed();
    EXPECT_EQ(read(menu_entry()), expected_menu_entry(installed().string()));
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                       {"update-desktop-database", (data() / "applications").string()}}));
    // The program in place stays as it was.
    EXPECT_EQ(read(exe), k_program);
}

TEST_F(SelfInstall, CompanionsBesideTheProgramGoBesideTheCopyAndMissingOnesAreSkipped) {
    write(exe.parent_path() / "tandemdesk-ui.so", "front end");
    // An older companion is already in place, so the test shows that it is replaced and not merely
    // added when absent.
    write(installed().parent_path() / "tandemdesk-ui.so", "old front end");
    auto h = host();
    h.companions = {"tandemdesk-ui.so", "not-built.so"};
    EXPECT_EQ(self_install(h), InstallOutcome::End);
    EXPECT_EQ(read(installed()), k_program);
    EXPECT_EQ(read(installed().parent_path() / "tandemdesk-ui.so"), "front end");
    EXPECT_FALSE(fs::exists(installed().parent_path() / "not-built.so"));
    EXPECT_TRUE(temporary_copies(installed().parent_path()).empty());
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(SelfInstall, ReplacesAnOlderInstalledProgramAndAStaleTemporaryCopy) {
    write(installed(), "old program");
    ::chmod(installed().c_str(), 0600);
    // The name ends in the pid that host() reports, so it is the very temporary name this install
    // wants to use.
    const auto stale = installed().parent_path() / ".tandemdesk.new-4242";
    fs::create_symlink(root / "elsewhere", stale);  // written through, this would land outside

    EXPECT_EQ(self_install(host()), InstallOutcome::End);
    EXPECT_EQ(read(installed()), k_program);
    EXPECT_EQ(mode_of(installed()), 0755u);
    // The link's target never existed, so it could only be there now if the copy had been written
    // through the link.
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
    EXPECT_TRUE(temporary_copies(installed().parent_path()).empty());
}

TEST_F(SelfInstall, SecondStartAsTheInstalledCopyWritesAndRunsNothing) {
    // An assertion, because the comparison below means nothing unless the first start really
    // installed everything.
    ASSERT_EQ(self_install(host()), InstallOutcome::End);
    // The order matters: age the files first, then take the snapshot, then start again. A snapshot
    // taken before the ageing would differ even if nothing was written.
    age_files(home);
    const auto before = file_times(home);
    started.clear();
    ran.clear();

    exe_path = installed();
    EXPECT_EQ(self_install(host()), InstallOutcome::Continue);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(file_times(home), before);
}

TEST_F(SelfInstall, HomeWithTrailingSlashesNamesTheSameInstalledProgram) {
    for (const std::string suffix : {"/", "//"}) {
        env["HOME"] = home.string() + suffix;
        exe_path = installed();
        write(installed(), k_program);
        started.clear();
        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << suffix;
        EXPECT_TRUE(started.empty()) << suffix;
        // The expected path comes from home without the suffix, so the extra slashes must not
        // reach the Exec line either.
        EXPECT_EQ(read(menu_entry()), expected_menu_entry(installed().string())) << suffix;
    }
}

TEST_F(SelfInstall, HomeReachedThroughALinkCountsAsInstalled) {
    // The running program's path has links resolved; HOME may not.
    fs::create_symlink(home, root / "link-home");
    // The running program is given below home/u while HOME says link-home. Compared as plain text
    // the two paths differ, which would lead to another copy and End instead of Continue.
    env["HOME"] = (root / "link-home").string();
    write(installed(), k_program);
    exe_path = installed();
    EXPECT_EQ(self_install(host()), InstallOutcome::Continue);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(notices.empty());
}

// The rows share one tree and depend on their order: the first creates the entry and icons, the
// second finds them current, and the later ones each damage one thing and expect the rest to stay.
TEST_F(SelfInstall, InstalledCopyRefreshesOnlyWhatIsMissingOrDiffers) {
    exe_path = installed();
    write(installed(), k_program);
    const auto icons = app_icons();
    ASSERT_EQ(icons.size(), 3u);
    // Has the length of the first icon but different bytes. It is written by a late row and must
    // still be there after the last one.
    const std::string same_length(icons[0].png.size(), 'x');
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool entry_rewritten;
    } cases[] = {
        {"nothing there yet", [] {}, true},
        {"everything current", [] {}, false},
        {"entry names another program", [&] { write(menu_entry(), expected_menu_entry("/opt/old/tandemdesk")); },
         true},
        {"entry lost its final line feed",
         [&] {
             auto t = expected_menu_entry(installed().string());
             t.pop_back();
             write(menu_entry(), t);
         },
         true},
        {"icon of another length", [&] { write(icon(icons[1].size), "short"); }, false},
        // Only the length is compared: the same length is taken as the same image.
        {"icon of the same length", [&] { write(icon(icons[0].size), same_length); }, false},
        {"icon missing", [&] { fs::remove(icon(icons[2].size)); }, false},
    };
    for (const auto& c : cases) {
        c.prepare();
        ran.clear();
        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << c.what;
        EXPECT_EQ(read(menu_entry()), expected_menu_entry(installed().string())) << c.what;
        // The database command is tied to the entry: a rewritten entry runs it once, while a
        // repaired icon does not run it.
        EXPECT_EQ(ran.size(), c.entry_rewritten ? 1u : 0u) << c.what;
        EXPECT_EQ(read(icon(icons[1].size)).size(), icons[1].png.size()) << c.what;
        EXPECT_EQ(fs::exists(icon(icons[2].size)), true) << c.what;
    }
    EXPECT_EQ(read(icon(icons[0].size)), same_length);
    EXPECT_TRUE(started.empty());
}

// The variable disables by being present, so both an empty value and "0" count. The option must
// match a whole argument: "--no-install=1" and a trailing invalid byte do not count, yet it is
// accepted even in the position of the program's name.
TEST_F(SelfInstall, DisabledDoesNothingAtAll) {
    const struct {
        const char* what;
        std::optional<std::string> no_install;
        std::vector<std::string> args;
        bool disabled;
    } cases[] = {
        {"variable empty", "", {"/x/tandemdesk"}, true},
        {"variable set", "0", {"/x/tandemdesk"}, true},
        {"option", std::nullopt, {"/x/tandemdesk", "--autostart", "--no-install"}, true},
        {"option as the program's name", std::nullopt, {"--no-install"}, true},
        {"option with more after it", std::nullopt, {"/x/tandemdesk", "--no-install=1"}, false},
        {"option followed by an invalid byte", std::nullopt, {"/x/tandemdesk", "--no-install\xff"}, false},
    };
    for (const auto& c : cases) {
        env.erase("TANDEMDESK_NO_INSTALL");
        // A missing optional leaves the variable erased, while an empty string sets it to nothing;
        // the first row depends on that difference.
        if (c.no_install) env["TANDEMDESK_NO_INSTALL"] = *c.no_install;
        arguments = c.args;
        started.clear();
        // Rows that are not disabled install a copy, which would make the existence check of a
        // following row meaningless.
        fs::remove_all(home / ".local");
        const auto outcome = self_install(host());
        EXPECT_EQ(outcome, c.disabled ? InstallOutcome::Continue : InstallOutcome::End) << c.what;
        EXPECT_EQ(fs::exists(home / ".local"), !c.disabled) << c.what;
        EXPECT_EQ(started.empty(), c.disabled) << c.what;
    }
}

TEST_F(SelfInstall, ProcessSwitchesDisableIt) {
    // Keeps the test program's real arguments so that they can be remembered again at the end;
    // otherwise later tests in this process would run with the last row's list.
    const auto own = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        // The kernel ends each argument with a zero byte, so splitting on it turns "a\0b\0" into
        // two entries without an empty one at the end.
        for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
        return args;
    }();
    // Builds an argv as main receives it, with a null pointer after the last argument that is not
    // part of the count. The strings and the pointer array are gone when this lambda returns, so
    // remember_arguments must not keep pointers to them.
    const auto remember = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        remember_arguments(static_cast<int>(args.size()), argv.data());
    };
    const struct {
        const char* what;
        const char* variable;
        std::vector<std::string> args;
        bool disabled;
    } cases[] = {
        {"neither", nullptr, {"tandemdesk", "--autostart"}, false},
        {"variable empty", "", {"tandemdesk"}, true},
        {"variable with a value", "yes", {"tandemdesk"}, true},
        {"option", nullptr, {"tandemdesk", "--no-install"}, true},
        {"option among others", nullptr, {"tandemdesk", "--autostart", "--no-install", "x"}, true},
        {"invalid UTF-8 argument", nullptr, {"tandemdesk", "--no-install\xc3"}, false},
    };
    for (const auto& c : cases) {
        ScopedEnv v("TANDEMDESK_NO_INSTALL", c.variable);
        remember(c.args);
        EXPECT_EQ(self_install_disabled(), c.disabled) << c.what;
    }
    remember(own);
}

TEST_F(SelfInstall, DevelopmentBuildsAreLeftAlone) {
    // One path has a folder named "target" and the other one named "build", with more folders
    // between it and the program. Such a start must neither copy, refresh the entry nor print a
    // notice.
    for (const auto& path : {root / "src" / "app" / "target" / "release" / "tandemdesk",
                             root / "work" / "build" / "default" / "bin" / "tandemdesk"}) {
        write(path, k_program);
        exe_path = path;
        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << path;
        EXPECT_FALSE(fs::exists(home / ".local")) << path;
        EXPECT_TRUE(started.empty()) << path;
        EXPECT_TRUE(ran.empty()) << path;
        EXPECT_TRUE(notices.empty()) << path;
    }
}

// A path counts when one piece between slashes is exactly "target" or "build", be it first, in the
// middle or last. Longer names, another case or a piece such as "my target" do not match, and
// doubled or trailing slashes change nothing.
TEST(BuildTreePath, MatchesWholePiecesOnly) {
    const struct {
        std::string_view path;
        bool build_tree;
    } cases[] = {
        {"/home/u/src/app/target/release/tandemdesk", true},
        {"/work/main/build/default/bin/tandemdesk", true},
        {"target/tandemdesk", true},
        {"/x/build", true},
        {"/x//target/", true},
        {"/home/u/.local/bin/tandemdesk", false},
        {"/home/u/targets/tandemdesk", false},
        {"/home/u/builder/tandemdesk", false},
        {"/home/u/Target/tandemdesk", false},
        {"/home/u/my target/tandemdesk", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_build_tree_path(c.path), c.build_tree) << c.path;
}

// Trailing slashes are dropped before the fixed part is added, so "/home/u///" gives one slash
// there and "/" gives "/.local/bin/tandemdesk". An unset HOME or one that is not valid UTF-8
// yields no path.
TEST(InstalledProgramPath, FollowsHome) {
    const struct {
        const char* home;
        std::optional<std::string> installed;
    } cases[] = {
        {"/home/u", "/home/u/.local/bin/tandemdesk"},
        {"/home/u/", "/home/u/.local/bin/tandemdesk"},
        {"/home/u///", "/home/u/.local/bin/tandemdesk"},
        {"/home/my u", "/home/my u/.local/bin/tandemdesk"},
        {"/", "/.local/bin/tandemdesk"},
        {"/home/\xff", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv h("HOME", c.home);
        EXPECT_EQ(installed_program_path(), c.installed) << (c.home ? c.home : "(unset)");
    }
}

// A space is the sole trigger for the quotes. Tab, double quote and percent sign pass through as
// they are, without quoting or escaping.
TEST(DesktopExecValue, QuotesOnlyAPathWithASpace) {
    const struct {
        std::string_view path;
        std::string_view exec;
    } cases[] = {
        {"/home/u/.local/bin/tandemdesk", "/home/u/.local/bin/tandemdesk"},
        {"/opt/my apps/tandemdesk", "\"/opt/my apps/tandemdesk\""},
        {"/opt/a b c/tandemdesk", "\"/opt/a b c/tandemdesk\""},
        {"/opt/tab\there/tandemdesk", "/opt/tab\there/tandemdesk"},
        {"/opt/quo\"te/tandemdesk", "/opt/quo\"te/tandemdesk"},
        {"/opt/per%cent/tandemdesk", "/opt/per%cent/tandemdesk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
        // menu_entry_content takes the raw path and does the quoting itself, so a caller must not
        // pass it an already quoted value.
        EXPECT_EQ(menu_entry_content(c.path), expected_menu_entry(c.exec)) << c.path;
    }
}

TEST_F(SelfInstall, HomeWithASpaceGetsAQuotedExecLine) {
    home = root / "home" / "my u";
    fs::create_directories(home);
    env["HOME"] = home.string();
    EXPECT_EQ(self_install(host()), InstallOutcome::End);
    EXPECT_EQ(read(menu_entry()), expected_menu_entry("\"" + installed().string() + "\""));
    // The start uses an argument list and no shell, so the path stays unquoted here; the quotes
    // belong to the Exec line alone.
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{installed().string()}}));
}

TEST_F(SelfInstall, ProgramInAFolderWithASpaceRefreshesAQuotedEntry) {
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["TANDEMDESK_NO_INSTALL"] = "";  // no copy: the entry names the program in place
    arguments = {"x"};
    EXPECT_EQ(self_install(host()), InstallOutcome::Continue);
    EXPECT_FALSE(fs::exists(root / "data"));  // disabled skips the refresh as well

    env.erase("TANDEMDESK_NO_INSTALL");
    // With the start failing, self_install falls back to running in place, and the entry must then
    // name the program at exe_path and not the installed copy.
    start_error = std::make_error_code(std::errc::no_such_file_or_directory);
    exe_path = root / "my apps" / "tandemdesk";
    write(*exe_path, k_program);
    EXPECT_EQ(self_install(host()), InstallOutcome::Continue);
    EXPECT_EQ(read(root / "data" / "applications" / "tandemdesk.desktop"),
              expected_menu_entry("\"" + exe_path->string() + "\""));
}

TEST_F(SelfInstall, DataHomeChoice) {
    const struct {
        const char* what;
        std::optional<std::string> xdg;
        fs::path expected;
    } cases[] = {
        {"unset", std::nullopt, home / ".local" / "share"},
        {"empty", "", home / ".local" / "share"},
        {"not UTF-8", (root / "d\xff").string(), home / ".local" / "share"},
        {"set", (root / "xdg-data").string(), root / "xdg-data"},
    };
    // Running as the installed copy skips the copying and starting, which leaves the refresh of
    // entry and icons as the part under test.
    exe_path = installed();
    write(installed(), k_program);
    for (const auto& c : cases) {
        env.erase("XDG_DATA_HOME");
        if (c.xdg) env["XDG_DATA_HOME"] = *c.xdg;
        // Both candidate folders are cleared, so files left by the previous row cannot satisfy
        // this one.
        fs::remove_all(home / ".local" / "share");
        fs::remove_all(root / "xdg-data");
        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << c.what;
        EXPECT_TRUE(fs::exists(c.expected / "applications" / "tandemdesk.desktop")) << c.what;
        EXPECT_TRUE(fs::exists(c.expected / "icons" / "hicolor" / "512x512" / "apps" / "tandemdesk.png")) << c.what;
    }
}

TEST_F(SelfInstall, FailedStepsPrintOneNoticeAndRunInPlace) {
    env["XDG_DATA_HOME"] = (root / "data").string();  // the refresh stays possible
    // The message texts come from the running system's library, so they are built here instead of
    // being spelled out; the numbers in the rows are the matching Linux error numbers.
    const std::string not_a_directory = std::make_error_code(std::errc::not_a_directory).message();
    const std::string is_a_directory = std::make_error_code(std::errc::is_a_directory).message();
    const std::string no_entry = std::make_error_code(std::errc::no_such_file_or_directory).message();
    const std::string denied = std::make_error_code(std::errc::permission_denied).message();
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::string reason;
        // Says whether a regular file is left at the installed place. That holds for the failed
        // start alone, since the copy is complete by then; the other rows fail before it is in
        // place.
        bool copy_installed;
    } cases[] = {
        {"install folder cannot be created", [&] { write(home / ".local", "a file"); },
         "creating the install directory: " + not_a_directory + " (os error 20)", false},
        {"program cannot be read", [&] { exe_path = root / "x"; },
         "copying into the install directory: " + is_a_directory + " (os error 21)", false},
        {"program is gone", [&] { exe_path = root / "x" / "gone"; },
         "copying into the install directory: " + no_entry + " (os error 2)", false},
        {"a folder holds the installed place", [&] { write(installed() / "keep", "x"); },
         "installing the new binary: " + is_a_directory + " (os error 21)", false},
        {"installed copy cannot start",
         [&] { start_error = std::make_error_code(std::errc::no_such_file_or_directory); },
         "launching the installed copy: " + no_entry + " (os error 2)", true},
        {"program lookup fails the second time", [&] { exe_fails_from = 2; },
         "current_exe: " + denied + " (os error 13)", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home / ".local");
        fs::remove_all(root / "data");
        exe_path.reset();
        exe_fails_from.reset();
        start_error.reset();
        // The last row counts on the second lookup being the failing one, so the count must start
        // at zero again.
        exe_lookups = 0;
        notices.clear();
        c.prepare();
        // Taken after prepare, which may have changed exe_path.
        const auto in_place = exe_path ? *exe_path : exe;

        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << c.what;
        EXPECT_EQ(notices, (std::vector<std::string>{"Tandemdesk: install step skipped (" + c.reason +
                                                     ") — running in place"}))
            << c.what;
        EXPECT_TRUE(temporary_copies(installed().parent_path()).empty()) << c.what;
        // Checks for a regular file because in one row a folder sits at that place, which a plain
        // existence check would accept.
        EXPECT_EQ(fs::is_regular_file(installed()), c.copy_installed) << c.what;
        // The refresh still runs, for the program where it is (after the copy
        // succeeded, the installed copy's entry was written and is now replaced).
        if (!exe_fails_from) {
            EXPECT_EQ(read(root / "data" / "applications" / "tandemdesk.desktop"),
                      expected_menu_entry(in_place.string()))
                << c.what;
        }
    }
}

TEST_F(SelfInstall, SilentlySkippedWithoutProgramPathOrHome) {
    const struct {
        const char* what;
        bool exe_fails;
        bool home_set;
        std::optional<std::string> xdg_data;
        bool entry_expected;
    } cases[] = {
        {"program path unknown", true, true, std::nullopt, false},
        {"no HOME", false, false, std::nullopt, false},
        {"no HOME but a data folder", false, false, "data", true},
        {"HOME not UTF-8", false, true, "data", true},
    };
    for (const auto& c : cases) {
        env.clear();
        // The row with the invalid HOME is recognised by the beginning of its label, so rewording
        // that label also changes the value HOME gets.
        if (c.home_set) env["HOME"] = std::string(c.what).starts_with("HOME not") ? home.string() + "\xff" : home.string();
        if (c.xdg_data) env["XDG_DATA_HOME"] = (root / *c.xdg_data).string();
        // A threshold of 1 fails every lookup whatever the count has reached, so exe_lookups needs
        // no reset between these rows.
        exe_fails_from = c.exe_fails ? std::optional<int>(1) : std::nullopt;
        fs::remove_all(root / "data");
        EXPECT_EQ(self_install(host()), InstallOutcome::Continue) << c.what;
        EXPECT_TRUE(notices.empty()) << c.what;
        EXPECT_TRUE(started.empty()) << c.what;
        EXPECT_FALSE(fs::exists(home / ".local")) << c.what;
        EXPECT_EQ(fs::exists(root / "data" / "applications" / "tandemdesk.desktop"), c.entry_expected) << c.what;
    }
}

TEST_F(SelfInstall, UpdateDatabaseRunsOnlyAfterTheEntryWasWritten) {
    exe_path = installed();
    write(installed(), k_program);
    write(data() / "applications", "a file where the folder belongs");
    // An entry that cannot be written does not change the outcome: the program goes on as the
    // installed copy.
    EXPECT_EQ(self_install(host()), InstallOutcome::Continue);
    EXPECT_TRUE(ran.empty());
    expect_icons_installed();  // icons do not depend on the entry
}

TEST(AppIcons, ThreeSquarePngsOfTheirSize) {
    const auto icons = app_icons();
    ASSERT_EQ(icons.size(), 3u);
    const std::pair<std::string_view, std::uint32_t> sizes[] = {{"128x128", 128}, {"256x256", 256}, {"512x512", 512}};
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto& png = icons[i].png;
        EXPECT_EQ(icons[i].size, sizes[i].first);
        // The 8-byte signature and the complete first chunk, 4 length + 4 type + 13 data + 4
        // checksum bytes, add up to 33. Stopping here keeps the reads at fixed offsets below
        // inside the data.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data() + 12), 4), "IHDR");
        // PNG stores numbers with the highest byte first: the bytes 0, 0, 2, 0 give 2 << 8 = 512.
        // Each byte is widened before the shift so that the top one cannot overflow a signed int.
        const auto be32 = [&](std::size_t at) {
            return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
                   std::uint32_t(png[at + 3]);
        };
        EXPECT_EQ(be32(16), sizes[i].second) << "width";
        EXPECT_EQ(be32(20), sizes[i].second) << "height";
        // The closing chunk has no data and takes 12 bytes: length, type and checksum of 4 each.
        // Its type therefore starts 8 bytes before the end.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data() + png.size() - 8), 4), "IEND");
        // Embedded byte for byte from the checked-in image.
        if (const char* source = std::getenv("TD_SOURCE_DIR")) {
            const auto file = fs::path(source) / "assets" / "icons" /
                              ("tandemdesk-" + std::to_string(sizes[i].second) + ".png");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), png.size()), read(file)) << file;
        }
    }
}

// The real start: the installed copy is a script that writes how it was started.
TEST_F(SelfInstall, InstalledCopyRunsAloneInItsOwnProcessGroup) {
    const auto report = root / "started.txt";
    // The script writes its report under a ".part" name and renames it, so the waiting test never
    // sees half a line. It reads through /proc/$$ because $$ stays the script's own pid inside
    // $(...), where /proc/self would be the readlink process.
    write(exe, "#!/bin/sh\n"
               "n=$#\n"
               "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
               "echo \"$n $$ $pgrp $session $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
               "$(readlink /proc/$$/fd/2)\" > \"" + report.string() + ".part\"\n"
               "mv \"" + report.string() + ".part\" \"" + report.string() + "\"\n");
    // Keeps the real start_detached, which is what this test is about. The other callbacks are
    // replaced so that the real HOME is not touched and no desktop database command is run.
    auto h = InstallHost::from_process();
    // The lambda refers to the fixture and not to the temporary host it is taken from, so it stays
    // valid after that host is gone.
    h.env = host().env;
    h.arguments = {exe.string(), "--autostart"};
    h.current_exe = [this]() -> std::expected<fs::path, std::error_code> { return exe; };
    h.run_to_end = [this](const std::vector<std::string>& argv) { ran.push_back(argv); };
    h.notice = [this](std::string_view line) { notices.emplace_back(line); };

    ASSERT_EQ(self_install(h), InstallOutcome::End);
    EXPECT_TRUE(notices.empty());
    // The started process runs on its own, so the test polls for the report for at least 1000 x 10
    // ms = 10 s before giving up.
    for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream line(read(report));
    // The starting values cannot pass the checks below, so a missing report fails the test and is
    // not mistaken for a good one.
    int argc = -1;
    long pid = 0, pgrp = -1, session = -1;
    std::string in, out, err;
    line >> argc >> pid >> pgrp >> session >> in >> out >> err;
    EXPECT_EQ(argc, 1);  // "--autostart" passed on
    EXPECT_GT(pid, 0);
    // A process whose group and session numbers equal its own pid leads both, which is how a start
    // in a new session looks.
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(session, pid);
    EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_TRUE(temporary_copies(installed().parent_path()).empty());
}

}  // namespace
}  // namespace tandemdesk::platform
