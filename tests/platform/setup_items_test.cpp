/*
 * Runs the desktop setup checks and the program launcher against a temporary folder and compares
 * whole results, so a changed text, flag, action or card order fails a test. The fixture builds a
 * fake uinput node, a fake network class folder and a shell script in place of iw. Tests and
 * script share state through files: prepared answers are read by interface name, and each run
 * appends its arguments to a call log. A test shapes those files first, then calls the setup
 * check, then compares the returned cards with ones built by the two card helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop/setup_items.hpp"
#include "runtime/log.hpp"

// The setup cards against temporary stand-ins for /dev/uinput, /sys/class/net and `iw`.

namespace {

namespace fs = std::filesystem;
using namespace tandemdesk;

// The card texts, written out here independently of the program's own copies.
const std::string k_uinput_title = "Let other computers control this one";
const std::string k_uinput_needs =
    "Linux needs a one-time setup before Tandemdesk may move the mouse and type here. Copy the commands below, "
    "paste them into a terminal, then log out and back in. This card turns green once it works.";
// The three escaped bytes are the UTF-8 form of a long dash. A hex escape takes in every hex digit
// that follows, so the space after the last one also ends it.
const std::string k_uinput_done = "Done \xE2\x80\x94 Tandemdesk can move this computer's mouse and keyboard.";
// Raw string: quotes, the dollar sign and line breaks reach the card unchanged, and the user's
// shell expands them later. There is no line feed after the last command, and the comparison is
// exact.
const std::string k_uinput_commands = R"(sudo tee /etc/udev/rules.d/99-tandemdesk-uinput.rules >/dev/null <<'EOF'
KERNEL=="uinput", SUBSYSTEM=="misc", MODE="0660", GROUP="input", OPTIONS+="static_node=uinput"
EOF
sudo usermod -aG input "$USER"
sudo modprobe uinput
echo uinput | sudo tee /etc/modules-load.d/uinput.conf
sudo udevadm control --reload-rules && sudo udevadm trigger)";

const std::string k_wifi_title = "Smooth remote control over Wi-Fi";
const std::string k_wifi_needs =
    "This computer's Wi-Fi saves power by delaying incoming traffic, which makes the cursor stutter while another "
    "computer controls this one. Copy the commands below and paste them into a terminal to turn that off (Wi-Fi "
    "itself stays on). This card turns green once it's set.";
const std::string k_wifi_done = "Done \xE2\x80\x94 Wi-Fi delivers remote input without power-save delays.";
// Because the string is raw, the \n sequences stay as backslash and n; printf turns them into line
// feeds when the command runs.
const std::string k_wifi_commands =
    R"(printf '[connection]\nwifi.powersave = 2\n' | sudo tee /etc/NetworkManager/conf.d/tandemdesk-wifi-powersave.conf
sudo systemctl restart NetworkManager)";

// The flag decides three things together: the description, the item's last field and whether there
// is an action. A finished card carries no action.
platform::SetupItem uinput_card(bool needs) {
    platform::SetupItem item{"uinput", k_uinput_title, needs ? k_uinput_needs : k_uinput_done, std::nullopt, needs};
    if (needs) item.action = platform::SetupItemAction{"Copy commands", k_uinput_commands};
    return item;
}

platform::SetupItem wifi_card(bool needs) {
    platform::SetupItem item{"wifi-powersave", k_wifi_title, needs ? k_wifi_needs : k_wifi_done, std::nullopt, needs};
    if (needs) item.action = platform::SetupItemAction{"Copy commands", k_wifi_commands};
    return item;
}

// Replaces existing content and creates missing parent folders. The stream is a temporary that
// closes at the end of the statement, so the content is in the file before the function returns.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that is missing gives an empty string rather than an error, so a comparison with expected
// text simply fails.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SetupItems : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and the
        // final name is read back from the same string.
        std::string tmpl = (fs::temp_directory_path() / "tdsetup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        where.uinput_node = dir / "uinput";
        where.net_class = dir / "net";
        where.iw_program = (dir / "bin" / "iw").string();
        // With an empty network folder and an empty, writable node, the starting result is one
        // finished uinput card and no Wi-Fi card.
        fs::create_directories(where.net_class);
        write_file(where.uinput_node, "");
        // Prints what the test left for the interface, records its arguments, and fails:
        // the exit status must not matter.
        write_file(dir / "bin" / "iw",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + calls_file().string() + "\"\n"
                   "echo >> \"" + calls_file().string() + "\"\n"
                   "[ -f \"" + (dir / "iw-out").string() + "/$2\" ] && cat \"" + (dir / "iw-out").string() + "/$2\"\n"
                   "[ -f \"" + (dir / "iw-err").string() + "/$2\" ] && cat \"" + (dir / "iw-err").string() + "/$2\" >&2\n"
                   "exit 3\n");
        ::chmod((dir / "bin" / "iw").c_str(), 0755);
    }
    // The error code overload keeps a failed cleanup from throwing out of the fixture.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // One entry of the net class folder.
    struct Interface {
        // The case tables fill these fields by position, so reordering them would silently change
        // or break the tables.
        std::string name;
        bool wireless = true;
        // None means the file is not created at all, which differs from a file with other text.
        std::optional<std::string> operstate = "up\n";
        // What the script prints on standard output for this interface; none leaves the answer
        // file out, so it prints nothing there.
        std::optional<std::string> iw_out;
        std::optional<std::string> iw_err;
        bool linked = false;  // a symlink into a device folder, as sysfs has it
    };

    // Entries must have distinct names, as the name is also the file name under which the script
    // looks up its answers through its second argument.
    void add(const Interface& i) {
        fs::path entry = where.net_class / i.name;
        // Only the entry itself becomes a link; the writes below go through it and land in the
        // device folder.
        if (i.linked) {
            fs::path device = dir / "devices" / i.name;
            fs::create_directories(device);
            fs::create_directory_symlink(device, entry);
        } else {
            fs::create_directories(entry);
        }
        // This subfolder is the only thing that sets a wireless entry apart from a wired one here.
        if (i.wireless) fs::create_directories(entry / "wireless");
        if (i.operstate) write_file(entry / "operstate", *i.operstate);
        if (i.iw_out) write_file(dir / "iw-out" / i.name, *i.iw_out);
        if (i.iw_err) write_file(dir / "iw-err" / i.name, *i.iw_err);
    }

    fs::path calls_file() const { return dir / "iw-calls"; }
    std::string iw_calls() const { return read_file(calls_file()); }

    fs::path dir;
    platform::SetupPaths where;
};

TEST_F(SetupItems, UinputCardFollowsWhetherTheNodeOpensForWriting) {
    struct Case {
        std::string name;
        // Runs after the loop has removed the previous node, so it always starts with nothing at
        // that path.
        std::function<void(const fs::path&)> make;
        bool needs;
    };
    std::vector<Case> cases = {
        {"writable node", [](const fs::path& p) { write_file(p, ""); }, false},
        {"missing node", [](const fs::path& p) { fs::remove(p); }, true},
        {"a folder in its place", [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p);
         }, true},
    };
    if (::geteuid() != 0) {
        // Root opens a mode-0600 file of anyone's; only an ordinary user sees the refusal.
        cases.push_back({"node without write permission", [](const fs::path& p) {
                             // The file has to be created before its mode drops to 0400, since an
                             // ordinary user could not open it for writing afterwards.
                             write_file(p, "");
                             ::chmod(p.c_str(), 0400);
                         },
                         true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // remove_all rather than a plain file removal, because a case may leave a folder here.
        fs::remove_all(where.uinput_node, ec);
        c.make(where.uinput_node);
        EXPECT_EQ(platform::linux_setup_items(where), std::vector{uinput_card(c.needs)});
        // Opened and closed only: nothing written, nothing created.
        if (fs::is_regular_file(where.uinput_node)) {
            EXPECT_EQ(fs::file_size(where.uinput_node), 0u);
        }
        if (c.name == "missing node") {
            EXPECT_FALSE(fs::exists(where.uinput_node)) << "the check must not create the node";
        }
    }
}

TEST_F(SetupItems, WifiCardFromTheInterfacesThatAreUpAndReport) {
    struct Case {
        std::string name;
        std::vector<Interface> interfaces;
        // True means at least one reporting interface has power save on; false means there are
        // reports and all say off.
        std::optional<bool> wifi;  // none: no Wi-Fi card; else whether it needs action
    };
    // The state must equal "up" once surrounding white space is gone: "  up \t" counts, while
    // "upper" and "dormant" do not. The answer is held to the same standard, so "Power save:on" is
    // a report but "Power save: on\nextra\n" is not.
    const std::vector<Case> cases = {
        {"no interfaces at all", {}, std::nullopt},
        {"wired only", {{"eth0", false, "up\n", "Power save: on\n"}}, std::nullopt},
        {"wireless but down", {{"wlan0", true, "down\n", "Power save: on\n"}}, std::nullopt},
        {"wireless, operstate unreadable", {{"wlan0", true, std::nullopt, "Power save: on\n"}}, std::nullopt},
        {"operstate other than up", {{"wlan0", true, "dormant\n", "Power save: on\n"}}, std::nullopt},
        {"operstate that only starts with up", {{"wlan0", true, "upper\n", "Power save: on\n"}}, std::nullopt},
        {"power save on", {{"wlan0", true, "up\n", "Power save: on\n"}}, true},
        {"power save off", {{"wlan0", true, "up\n", "Power save: off\n"}}, false},
        {"operstate up without line feed, padded", {{"wlan0", true, "  up \t", "Power save: off"}}, false},
        {"no space after the colon", {{"wlan0", true, "up\n", "Power save:on"}}, true},
        {"white space around everything", {{"wlan0", true, "up\n", "\n  Power save:   off  \n\n"}}, false},
        {"other capitalisation is no report", {{"wlan0", true, "up\n", "power save: on\n"}}, std::nullopt},
        {"unknown state is no report", {{"wlan0", true, "up\n", "Power save: unknown\n"}}, std::nullopt},
        {"text before the prefix is no report", {{"wlan0", true, "up\n", "iw: Power save: on\n"}}, std::nullopt},
        {"invalid bytes are no report", {{"wlan0", true, "up\n", "Power save: o\xffn\n"}}, std::nullopt},
        {"more after the state is no report", {{"wlan0", true, "up\n", "Power save: on\nextra\n"}}, std::nullopt},
        {"standard error is not read", {{"wlan0", true, "up\n", std::nullopt, "Power save: on\n"}}, std::nullopt},
        {"no output", {{"wlan0", true, "up\n", std::nullopt}}, std::nullopt},
        // Both ways round, so that whichever comes last in directory order, "on" still wins.
        {"one off and one on: one card needing action",
         {{"wlan0", true, "up\n", "Power save: off\n"}, {"wlan1", true, "up\n", "Power save: on\n"}},
         true},
        {"one on and one off: one card needing action",
         {{"wlan0", true, "up\n", "Power save: on\n"}, {"wlan1", true, "up\n", "Power save: off\n"}},
         true},
        {"both off", {{"wlan0", true, "up\n", "Power save: off\n"}, {"wlan1", true, "up\n", "Power save: off\n"}},
         false},
        {"off beside one that does not report",
         {{"wlan0", true, "up\n", "Power save: off\n"}, {"wlan1", true, "up\n", "nonsense\n"}},
         false},
        {"on behind a symlinked entry", {{"wlp2s0", true, "up\n", "Power save: on\n", std::nullopt, true}}, true},
        {"a name that is not UTF-8 is skipped", {{"wl\xff", true, "up\n", "Power save: on\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Answers are cleared along with the interfaces. Most cases reuse wlan0, so a leftover
        // file would give the "no output" case the answer of an earlier one.
        fs::remove_all(where.net_class, ec);
        fs::remove_all(dir / "iw-out", ec);
        fs::remove_all(dir / "iw-err", ec);
        fs::create_directories(where.net_class);
        for (const auto& i : c.interfaces) add(i);
        // The node stays writable throughout, so the finished uinput card is always first and a
        // Wi-Fi card can only follow it. For one interface off and one on, the expected list is a
        // finished uinput card, then a Wi-Fi card needing action.
        std::vector expected{uinput_card(false)};
        if (c.wifi) expected.push_back(wifi_card(*c.wifi));
        EXPECT_EQ(platform::linux_setup_items(where), expected);
    }
}

TEST_F(SetupItems, IwIsAskedOnlyAboutWirelessInterfacesThatAreUp) {
    // The wired and the down interface have answers ready too, so the call log, not a lack of
    // output, shows that they were left alone.
    add({"eth0", false, "up\n", "Power save: on\n"});
    add({"wlan0", true, "down\n", "Power save: on\n"});
    add({"wlan1", true, "up\n", "Power save: off\n"});
    add({"-x", true, "up\n", "Power save: off\n"});
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(platform::linux_setup_items(where), (std::vector{uinput_card(false), wifi_card(false)}));
    // The name is passed as one argument of its own, even when it looks like an option.
    std::vector<std::string> lines;
    std::istringstream in(iw_calls());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Directory order is unspecified, so the logged calls are sorted; "-x" then comes before
    // "wlan1".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"[dev][-x][get][power_save]", "[dev][wlan1][get][power_save]"}));
}

TEST_F(SetupItems, WithoutIwOrANetFolderThereIsNoWifiCard) {
    add({"wlan0", true, "up\n", "Power save: on\n"});
    // Proves that the unchanged setup yields both cards, so a missing Wi-Fi card below comes from
    // the one change each case makes.
    ASSERT_EQ(platform::linux_setup_items(where).size(), 2u) << "the stand-in must report here";

    struct Case {
        std::string name;
        std::function<void(platform::SetupPaths&)> change;
    };
    const std::vector<Case> cases = {
        {"iw missing", [&](platform::SetupPaths& w) { w.iw_program = (dir / "bin" / "missing-iw").string(); }},
        {"iw not executable",
         [&](platform::SetupPaths& w) {
             // The file is created without execute permission, yet its text would report "on" if
             // something ran it through a shell.
             write_file(dir / "bin" / "plain", "#!/bin/sh\necho 'Power save: on'\n");
             w.iw_program = (dir / "bin" / "plain").string();
         }},
        {"iw not on PATH", [](platform::SetupPaths& w) { w.iw_program = "tandemdesk-no-such-iw"; }},
        {"net folder missing", [&](platform::SetupPaths& w) { w.net_class = dir / "no-net"; }},
        {"net folder is a file",
         [&](platform::SetupPaths& w) {
             write_file(dir / "net-file", "");
             w.net_class = dir / "net-file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy of the paths, so the changes do not add up.
        auto w = where;
        c.change(w);
        EXPECT_EQ(platform::linux_setup_items(w), std::vector{uinput_card(false)});
    }
}

TEST_F(SetupItems, IwIsFoundOnThePath) {
    add({"wlan0", true, "up\n", "Power save: on\n"});
    const char* old = std::getenv("PATH");
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    const std::string old_path = old ? old : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    // The fake folder is put first so that its iw wins over an installed one, and the old entries
    // stay because the script itself needs cat. The result is fetched before PATH is restored and
    // checked only afterwards.
    auto w = where;
    w.iw_program = "iw";
    const auto items = platform::linux_setup_items(w);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(items, (std::vector{uinput_card(false), wifi_card(true)}));
}

TEST_F(SetupItems, LaunchProgramStartsDetachedOrWarns) {
    const auto seen = dir / "launched";
    // The script writes its argument count and first argument to a side file, then renames it. The
    // awaited name therefore appears only with its full content.
    write_file(dir / "bin" / "opener", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + seen.string() + ".part\"\nmv \"" +
                                           seen.string() + ".part\" \"" + seen.string() + "\"\n");
    ::chmod((dir / "bin" / "opener").c_str(), 0755);
    {
        rt::log::ScopedCapture cap;
        platform::launch_program((dir / "bin" / "opener").string(), "https://example.invalid/a b");
        // The launched program runs on its own, so the test polls: 500 rounds of 10 ms, about five
        // seconds at most. If the file never appears, the next comparison fails on an empty
        // string.
        for (int i = 0; i < 500 && !fs::exists(seen); ++i) ::usleep(10'000);
        // The leading 1 shows that the address arrived as a single argument despite the space in
        // it.
        EXPECT_EQ(read_file(seen), "1|https://example.invalid/a b");
        EXPECT_TRUE(cap->records().empty());
    }
    // The first capture ended with the block above, so this one holds only what the failed launch
    // logs.
    rt::log::ScopedCapture cap;
    const auto missing = (dir / "bin" / "no-such-opener").string();
    platform::launch_program(missing, "https://example.invalid/");
    const auto records = cap->records();
    // Fatal on purpose: the lines below index the first record, which must exist.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Warn);
    EXPECT_EQ(records[0].target, "tandemdesk_platform::setup");
    // The reason is taken from the system's own text for ENOENT, so the expected message follows
    // the C library's wording.
    EXPECT_EQ(records[0].message, "could not launch " + missing + ": " + std::generic_category().message(ENOENT));
}

}  // namespace
