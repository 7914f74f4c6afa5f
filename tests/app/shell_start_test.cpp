/*
 * Checks how start-up input turns into settings: command-line arguments, the host's node name, the
 * configuration file and the drop folder. Most tests are tables whose rows go through the same
 * call, with SCOPED_TRACE naming the row that failed. The configuration tests share a fixture with
 * a temporary folder and overridden environment variables, and capture the log to tell a silent
 * fallback from a reported one. The drop folder test leaves the process environment alone and
 * hands the resolver a lookup built from a map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config_store.hpp"
#include "app/shell/start_config.hpp"
#include "app/shell/start_options.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using app::StartOptions;

// At most one service mode is reported, picked by a fixed precedence and not by position. With
// "--uia-launch" before "--uia-helper" the result is still "uia-helper", and install comes before
// remove in the same way.
TEST(ShellStartOptions, AreFoundAnywhereAndServiceModesInTheirFixedOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool print_identity;
        // Holds the mode without its leading dashes, and stays empty when no service mode was
        // given.
        std::optional<std::string> refused;
        bool no_install;
        bool autostart;
    };
    // The flags are independent of each other and of the service mode, so "--uia-service
    // --print-identity" sets both results. The first element is searched like the rest, which is
    // why {"--no-install"} alone turns the flag on. Words in between, such as "x", do not stop the
    // search.
    const std::vector<Case> cases = {
        {"nothing", {"tandemdesk"}, false, std::nullopt, false, false},
        {"print identity", {"tandemdesk", "--print-identity"}, true, std::nullopt, false, false},
        {"print identity beside a service mode", {"td", "--uia-service", "--print-identity"}, true, "uia-service",
         false, false},
        {"launch before helper still names helper", {"td", "--uia-launch", "--uia-helper"}, false, "uia-helper",
         false, false},
        {"install before remove", {"td", "--remove-uia-service", "--install-uia-service"}, false,
         "install-uia-service", false, false},
        {"each mode alone: launch", {"td", "--uia-launch"}, false, "uia-launch", false, false},
        {"each mode alone: remove", {"td", "--remove-uia-service"}, false, "remove-uia-service", false, false},
        {"the program's own path counts", {"--no-install"}, false, std::nullopt, true, false},
        {"autostart and no-install", {"td", "--autostart", "x", "--no-install"}, false, std::nullopt, true, true},
        {"only exact matches", {"td", "--print-identity=1", "--autostart ", "-no-install", "--UIA-HELPER"}, false,
         std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = app::read_start_options(c.args);
        EXPECT_EQ(got.print_identity, c.print_identity);
        EXPECT_EQ(got.refused_mode, c.refused);
        EXPECT_EQ(got.no_install, c.no_install);
        EXPECT_EQ(got.autostart, c.autostart);
    }
}

// Reading goes on after an unknown argument: with "--bogus", "-h", "--help" the first unknown one
// is kept and help is still set.
TEST(ShellStartOptions, AnyOtherArgumentIsAnUnknownOptionAndHelpIsOne) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Kept exactly as typed, dashes and value included. Being optional, it can tell an empty
        // argument, reported as "", from having no unknown argument at all.
        std::optional<std::string> unknown;
        bool help;
    };
    // Here the first element is exempt, unlike in the search for flags: {"--bogus"} reports
    // nothing unknown. An empty list must be accepted too, so the reader cannot assume that a
    // program name is present.
    const std::vector<Case> cases = {
        {"only the program", {"tandemdesk"}, std::nullopt, false},
        {"every option, service modes too", {"td", "--headless", "--autostart", "--no-install", "--print-identity",
                                             "--uia-helper", "--remove-uia-service"},
         std::nullopt, false},
        {"help", {"td", "--help"}, std::nullopt, true},
        {"the first of several unknown", {"td", "--headless", "--bogus", "-h", "--help"}, "--bogus", true},
        {"a bare word", {"td", "x"}, "x", false},
        {"near misses", {"td", "--headless=1"}, "--headless=1", false},
        {"case counts", {"td", "--HELP"}, "--HELP", false},
        {"an empty argument", {"td", ""}, "", false},
        {"the program's path is never one", {"--bogus"}, std::nullopt, false},
        {"nothing at all", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = app::read_start_options(c.args);
        EXPECT_EQ(got.unknown, c.unknown);
        EXPECT_EQ(got.help, c.help);
    }
    // The service modes are accepted as known options, but the usage text is not required to list
    // them.
    const auto usage = app::start_usage();
    for (const char* option : {"--headless", "--autostart", "--no-install", "--print-identity", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(usage.starts_with("usage: tandemdesk"));
    EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(ShellStartOptions, ReadFromArgvSkipsNullEntries) {
    // Writable arrays are needed because argv holds char*, which a string literal does not convert
    // to in C++.
    char prog[] = "tandemdesk";
    char flag[] = "--autostart";
    // The null sits before the flag and the count is 3, so a reader that stopped at the first null
    // would miss "--autostart".
    char* argv[] = {prog, nullptr, flag};
    EXPECT_TRUE(app::read_start_options(3, argv).autostart);
}

// Every trailing ".local" is removed, not just one, and only in lower case. Blanks have to go
// after the suffix does: "  studio .local" first becomes "  studio " and then "studio".
TEST(ShellDeviceName, ComesFromTheNodeNameWithoutItsLocalSuffixes) {
    struct Case {
        std::string node;
        // Empty when no usable name remains, either because nothing but blanks and suffixes was
        // there or because the bytes are not valid UTF-8.
        std::optional<std::string> name;
    };
    // The byte ff never occurs in UTF-8, so that name is refused whole instead of being repaired.
    // The pair c3 b6 is one valid letter and passes unchanged.
    const std::vector<Case> cases = {
        {"studio.local", "studio"},
        {"studio", "studio"},
        {"studio.local.local", "studio"},
        {"  studio .local", "studio"},
        {"studio.localhost", "studio.localhost"},
        {"my.local.box", "my.local.box"},
        {"studio.LOCAL", "studio.LOCAL"},
        {".local", std::nullopt},
        {".local.local", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {" \t.local", std::nullopt},
        {"st\xffudio", std::nullopt},
        {"k\xc3\xb6ln.local", "k\xc3\xb6ln"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(app::device_name_from_node(c.node), c.name);
    }
}

// The node name is used only if the configured name is exactly empty or exactly "My Computer"; one
// trailing space already makes it a chosen name. If the node gives no usable name, the configured
// text stays, even when it is empty.
TEST(ShellDeviceName, ReplacesOnlyAnEmptyOrPlaceholderName) {
    struct Case {
        const char* what;
        std::string configured;
        std::optional<std::string> node;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"placeholder", "My Computer", "studio.local", "studio"},
        {"empty", "", "studio.local", "studio"},
        {"chosen name stays", "Desk", "studio.local", "Desk"},
        {"near placeholder stays", "My Computer ", "studio", "My Computer "},
        {"node of only .local keeps the placeholder", "My Computer", ".local", "My Computer"},
        {"blank node keeps empty", "", "  ", ""},
        {"invalid UTF-8 keeps the placeholder", "My Computer", "\xfe\xff", "My Computer"},
        {"no node name", "My Computer", std::nullopt, "My Computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app::Config config;
        config.device_name = c.configured;
        config.auto_connect = true;
        app::apply_node_name(config, c.node);
        EXPECT_EQ(config.device_name, c.expected);
        EXPECT_TRUE(config.auto_connect);  // nothing else is touched
    }
}

TEST(ShellDeviceName, HostNodeNameIsWhatTheKernelReports) {
    const auto node = app::host_node_name();
    ASSERT_TRUE(node.has_value());
    // Zeroed, and one byte is held back in the call below, so the text is terminated even if the
    // name fills the space offered.
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(*node, std::string(buf));
}

// Members are destroyed in reverse order, so the environment is restored before the folder that
// TANDEMDESK_CONFIG_DIR points to is removed.
class ShellStartConfig : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("TANDEMDESK_CONFIG_DIR", dir.path().string());
        env.set("HOSTNAME", "envhost");
    }
    TempDir dir;
    EnvGuard env;
};

// All three cases must end in the complete default configuration. What differs is the trace left
// behind: a missing file is normal and logs nothing, while something that exists but cannot be
// read is renamed and logged as an error.
TEST_F(ShellStartConfig, AMissingFileGivesDefaultsSilentlyAndAnUnreadableOneIsSetAside) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool set_aside;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, false},
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); }, true},
        {"not UTF-8", [](const fs::path& p) { write_file(p, "device_name = \"\xff\"\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own file name, so a file set aside by one case is not counted in the
        // next.
        const auto path = dir / ("case-" + std::string(c.what) + ".toml");
        c.make(path);
        // Starts after the case's file is made and ends with the loop pass, so the records belong
        // to this load alone.
        rt::log::ScopedCapture cap;
        const auto config = app::load_start_config(path);
        EXPECT_EQ(config, app::default_config());
        // Only the start of the new name is fixed, for example "case-not UTF-8.toml.corrupt-";
        // what follows is left open.
        const auto aside = names_with_prefix(dir.path(), fs::path(path).filename().string() + ".corrupt-");
        if (c.set_aside) {
            EXPECT_EQ(aside.size(), 1u);
            EXPECT_TRUE(std::ranges::any_of(cap->records(), [](const auto& r) { return r.level == rt::log::Level::Error; }));
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(cap->records().empty());
        }
    }
}

// Loading must not write the file back, so the bytes are compared as well as the values. The "~/"
// in drop_folder is also kept, since it is expanded later, when the drop folder is resolved.
TEST_F(ShellStartConfig, ParsableFileIsUsedAsWrittenAndLeftAlone) {
    const auto path = dir / "config.toml";
    const std::string text = "device_name = \"Desk\"\nauto_discover = false\ndrop_folder = \"~/In\"\n";
    write_file(path, text);
    rt::log::ScopedCapture cap;
    const auto config = app::load_start_config(path);
    EXPECT_EQ(config.device_name, "Desk");
    EXPECT_FALSE(config.auto_discover);
    EXPECT_EQ(config.drop_folder, "~/In");
    EXPECT_EQ(read_file(path), text);
    EXPECT_TRUE(cap->records().empty());
}

// Readable text that does not parse is logged as a warning, where an unreadable file is an error.
// Both are moved away, so the original path no longer exists afterwards.
TEST_F(ShellStartConfig, UnparsableFileIsSetAsideWithAWarning) {
    const auto path = dir / "config.toml";
    write_file(path, "device_name = [unclosed\n");
    rt::log::ScopedCapture cap;
    const auto config = app::load_start_config(path);
    EXPECT_EQ(config, app::default_config());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(names_with_prefix(dir.path(), "config.toml.corrupt-").size(), 1u);
    // The local copy gives begin() and end() the same container and keeps the found record alive
    // for the checks below.
    const auto records = cap->records();
    const auto warn = std::find_if(records.begin(), records.end(), [](const rt::log::Record& r) {
        return r.level == rt::log::Level::Warn && r.message.starts_with("invalid config, using defaults: ");
    });
    ASSERT_NE(warn, records.end());
    EXPECT_EQ(warn->target, "tandemdesk_app::config_store");
    // The message must be longer than its fixed start, so that some reason follows it.
    EXPECT_GT(warn->message.size(), std::string("invalid config, using defaults: ").size());
}

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function does not depend on the caller's map
// staying alive. A variable set to "" comes back as an empty string and not as nullopt, which lets
// the resolver treat the two differently.
app::EnvLookup lookup(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// The order is TANDEMDESK_DROP_DIR, the configured folder, XDG_DOWNLOAD_DIR, user-dirs.dirs and
// finally Downloads under HOME. The first two are used as the folder itself; the other three name
// a download folder, to which "Tandemdesk" is added.
TEST(ShellDropFolder, FollowsTheFirstRuleThatApplies) {
    TempDir config_home;
    // The wanted entry comes after a comment and another entry, so both must be skipped. Its $HOME
    // is replaced from the lookup: with HOME=/home/ann the result is
    // /home/ann/Telechargements/Tandemdesk.
    write_file(config_home / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
    TempDir absolute_dirs;
    write_file(absolute_dirs / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/down\"\n");
    TempDir disabled_dirs;
    // A download folder equal to the home folder itself means that it is turned off, so the search
    // moves on to Downloads instead of landing files directly in the home folder.
    write_file(disabled_dirs / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    TempDir home;
    fs::create_directories(home / ".config");
    // Found through HOME alone: without XDG_CONFIG_HOME, the file is looked for in .config under
    // the home folder.
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");

    struct Case {
        const char* what;
        std::string configured;
        // The whole environment that the resolver sees in this case; a name not listed counts as
        // unset.
        Env env;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"environment wins", "/configured", {{"TANDEMDESK_DROP_DIR", "/env/drop"}, {"HOME", "/h"}}, "/env/drop"},
        {"empty environment value is passed over", "/configured", {{"TANDEMDESK_DROP_DIR", ""}}, "/configured"},
        {"configured absolute", "/data/in", {{"HOME", "/h"}}, "/data/in"},
        {"configured with ~/", "~/Inbox", {{"HOME", "/home/ann"}}, "/home/ann/Inbox"},
        {"only a leading ~/ is expanded", "~ann/x", {{"HOME", "/home/ann"}}, "~ann/x"},
        {"~/ without HOME stays", "~/Inbox", {}, "~/Inbox"},
        {"relative configured", "in/box", {{"HOME", "/h"}}, "in/box"},
        {"download folder from the environment", "", {{"XDG_DOWNLOAD_DIR", "/dl"}, {"HOME", "/h"}},
         "/dl/Tandemdesk"},
        {"user-dirs.dirs under XDG_CONFIG_HOME",
         "",
         {{"XDG_CONFIG_HOME", config_home.path().string()}, {"HOME", "/home/ann"}},
         "/home/ann/Telechargements/Tandemdesk"},
        {"user-dirs.dirs with an absolute path",
         "",
         {{"XDG_CONFIG_HOME", absolute_dirs.path().string()}, {"HOME", "/h"}},
         "/srv/down/Tandemdesk"},
        {"user-dirs.dirs that turns it off",
         "",
         {{"XDG_CONFIG_HOME", disabled_dirs.path().string()}, {"HOME", "/h"}},
         "/h/Downloads/Tandemdesk"},
        {"user-dirs.dirs under HOME", "", {{"HOME", home.path().string()}}, home / "Dl" / "Tandemdesk"},
        {"plain ~/Downloads", "", {{"HOME", "/nonexistent-home"}}, "/nonexistent-home/Downloads/Tandemdesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::resolve_drop_folder(c.configured, lookup(c.env)), c.expected);
    }
}

}  // namespace
