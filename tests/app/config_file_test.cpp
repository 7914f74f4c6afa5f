/*
 * Tests how the app's settings turn into TOML text and back, and how they are saved to and loaded
 * from config.toml. Most cases build a Config or a TOML string, pass it through serialize_config
 * or deserialize_config, and compare the result with literal text or with the original value. The
 * ConfigFile fixture first points HOSTNAME and TANDEMDESK_CONFIG_DIR at known values, so defaults
 * and file paths do not depend on the machine. The save and load tests also check what stays on
 * disk after a failure and which log records appear. The TomlForms and TomlReader groups need no
 * folder and pin down the text format itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/utsname.h>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/toml_writer.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Level;

// The full text of a default config, byte for byte, given HOSTNAME=testhost from the fixture.
// There is no diag_port line, because an unset optional is left out, while the empty devices and
// places tables still get their headers. Other tests compare the file with it to show that a
// failed save changed nothing, so a new setting or a changed default must be entered here too.
constexpr const char* k_default_text =
    "device_name = \"testhost\"\n"
    "theme = \"system\"\n"
    "auto_discover = true\n"
    "auto_connect = false\n"
    "clipboard_sync = true\n"
    "hide_remote_cursor = true\n"
    "keep_awake = true\n"
    "close_to_tray = true\n"
    "launch_at_login = true\n"
    "auto_update = true\n"
    "switch_hotkeys = true\n"
    "share_keyboard = false\n"
    "restrict_incoming_to_lan = true\n"
    "cloud = false\n"
    "web_bridge = false\n"
    "web_bridge_port = 41418\n"
    "drop_folder = \"\"\n"
    "seen_notifications = []\n"
    "extend_receiver = false\n"
    "extend_serial = 4\n"
    "extend_stats_overlay = true\n"
    "\n"
    "[devices]\n"
    "\n"
    "[layout]\n"
    "revision = 0\n"
    "edited_by = \"00000000-0000-0000-0000-000000000000\"\n"
    "\n"
    "[layout.places]\n";

// Its text sorts before k_id_b. The round-trip test inserts the two in the opposite order to show
// that the written order does not depend on insertion.
constexpr const char* k_id_a = "11111111-2222-5333-8444-555555555555";
constexpr const char* k_id_b = "aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee";

// Runs each test against its own temporary folder. The "cfg" folder inside it is named but not
// created here, so a test that writes config.toml by hand creates the folder first, while a test
// that saves leaves that to save_config.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOSTNAME", "testhost");
        env.set("TANDEMDESK_CONFIG_DIR", (tmp / "cfg").string());
    }
    fs::path path() const { return tmp / "cfg" / "config.toml"; }
    // Parses text that is expected to be valid. It returns a value, so it cannot use an ASSERT
    // macro; a parse failure is recorded as a test failure and an empty Config is returned, which
    // lets the caller's comparison run without dereferencing an error.
    app::Config read(const std::string& text) {
        auto c = app::deserialize_config(text);
        EXPECT_TRUE(c) << c.error();
        return c ? *c : app::Config{};
    }

    EnvGuard env;
    TempDir tmp;
};

// Checks the default text in three places: straight from the serializer, in the saved file, and
// read back into an equal Config. The folder does not exist before the save, so its 0700 mode
// comes from the save creating it.
TEST_F(ConfigFile, DefaultsAreWrittenExactly) {
    auto config = app::default_config();
    EXPECT_EQ(config.device_name, "testhost");
    auto text = app::serialize_config(config);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, k_default_text);

    ASSERT_TRUE(app::save_config(config));
    EXPECT_EQ(read_file(path()), k_default_text);
    EXPECT_EQ(mode_of(tmp / "cfg"), 0700u);
    EXPECT_EQ(read(k_default_text), config);
}

// The environment changes between calls and each call must reflect it, so the name cannot be
// cached. Spaces and the ".local" ending survive here, unlike in device_name_from_node_name; an
// empty, non-UTF-8 or unset HOSTNAME gives the placeholder.
TEST_F(ConfigFile, DefaultNameComesFromHostnameElsePlaceholder) {
    EXPECT_EQ(app::default_config().device_name, "testhost");
    env.set("HOSTNAME", "  spaced.local  ");
    EXPECT_EQ(app::default_config().device_name, "  spaced.local  ") << "taken unchanged";
    env.set("HOSTNAME", "");
    EXPECT_EQ(app::default_config().device_name, "My Computer");
    env.set("HOSTNAME", "bad\xff");
    EXPECT_EQ(app::default_config().device_name, "My Computer");
    env.unset("HOSTNAME");
    EXPECT_EQ(app::default_config().device_name, "My Computer");
}

// Fills the config with values at the edges of what the format can hold, then checks both the
// exact text and that reading it gives an equal Config.
TEST_F(ConfigFile, FullConfigRoundTripsWithItsLayout) {
    app::Config c = app::default_config();
    c.device_name = "Desk \"one\"\\\ttab";
    c.theme = app::Theme::Dark;
    c.cloud = true;
    c.web_bridge_port = 0;
    // A present zero differs from an unset port: it must be written as "diag_port = 0", where the
    // default config has no such line.
    c.diag_port = 0;
    c.drop_folder = "/home/u/Drop";
    // Two ids in descending order show that the list keeps its order and is not sorted. With more
    // than one entry it is written one per line; the next test covers the one-line form.
    c.seen_notifications = {7, 3};
    c.extend_serial = 4'294'967'295u;
    // Positional order is edge, align, pointer_gain, pointer_accel, scroll_speed, scroll_natural,
    // translate_modifiers, as the expected text shows. Swapping two of the doubles in the struct
    // would still compile, and the distinct values here would expose it.
    c.devices[k_id_b] = app::DeviceSettings{app::EdgeChoice::Top, 0.25, 2.0, 0.1, 1e-7, true, true};
    c.devices[k_id_a] = app::DeviceSettings{};
    c.devices["weird key.with dots"] = app::DeviceSettings{};
    // 2^63 - 1, the largest integer TOML's signed 64-bit range can hold. One more makes the save
    // fail, as a later test shows.
    c.layout.revision = 9'223'372'036'854'775'807ULL;
    c.layout.edited_by = *core::Uuid::parse(k_id_b);
    c.layout.places[*core::Uuid::parse(k_id_b)] = core::Place{1920, -0.5, 1920, 1080};
    c.layout.places[*core::Uuid::parse(k_id_a)] = core::Place{0, 0, 2560.125, 1e300};

    auto text = app::serialize_config(c);
    ASSERT_TRUE(text) << text.error().text();
    // Only the end of the text is compared, from diag_port on. Devices and places come out in key
    // order, not insertion order. A UUID can stand as a bare key, while "weird key.with dots" has
    // to be quoted, or its dots would be read as nested tables.
    const std::string expected_tail =
        "diag_port = 0\n"
        "seen_notifications = [\n"
        "    7,\n"
        "    3,\n"
        "]\n"
        "extend_receiver = false\n"
        "extend_serial = 4294967295\n"
        "extend_stats_overlay = true\n"
        "\n"
        "[devices.11111111-2222-5333-8444-555555555555]\n"
        "edge = \"auto\"\n"
        "align = 0.0\n"
        "pointer_gain = 1.5\n"
        "pointer_accel = 3.0\n"
        "scroll_speed = 1.0\n"
        "scroll_natural = false\n"
        "translate_modifiers = false\n"
        "\n"
        "[devices.aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee]\n"
        "edge = \"top\"\n"
        "align = 0.25\n"
        "pointer_gain = 2.0\n"
        "pointer_accel = 0.1\n"
        "scroll_speed = 0.0000001\n"
        "scroll_natural = true\n"
        "translate_modifiers = true\n"
        "\n"
        "[devices.\"weird key.with dots\"]\n"
        "edge = \"auto\"\n"
        "align = 0.0\n"
        "pointer_gain = 1.5\n"
        "pointer_accel = 3.0\n"
        "scroll_speed = 1.0\n"
        "scroll_natural = false\n"
        "translate_modifiers = false\n"
        "\n"
        "[layout]\n"
        "revision = 9223372036854775807\n"
        "edited_by = \"aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee\"\n"
        "\n"
        "[layout.places.11111111-2222-5333-8444-555555555555]\n"
        "x = 0.0\n"
        "y = 0.0\n"
        "w = 2560.125\n"
        "h = 1e+300\n"
        "\n"
        "[layout.places.aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee]\n"
        "x = 1920.0\n"
        "y = -0.5\n"
        "w = 1920.0\n"
        "h = 1080.0\n";
    // Without this check a text shorter than the tail would make the unsigned subtraction below
    // wrap around, and substr would throw instead of reporting a plain failure.
    ASSERT_GE(text->size(), expected_tail.size());
    EXPECT_EQ(text->substr(text->size() - expected_tail.size()), expected_tail);
    EXPECT_EQ(text->substr(0, text->find('\n') + 1), "device_name = \"Desk \\\"one\\\"\\\\\\ttab\"\n");
    EXPECT_EQ(read(*text), c);
}

// Covers the one-line form of a list with a single id and the limit of 64 remembered ids. The
// function returns true when it added the id and false when the id was already there.
TEST_F(ConfigFile, SeenNotificationsFormsAndBookkeeping) {
    app::Config c = app::default_config();
    c.seen_notifications = {42};
    // The newlines at both ends make the match cover a whole line, so a longer list or a different
    // layout cannot pass.
    EXPECT_NE(app::serialize_config(c)->find("\nseen_notifications = [42]\n"), std::string::npos);

    c.seen_notifications.clear();
    for (std::uint64_t id = 1; id <= 64; ++id) EXPECT_TRUE(app::remember_seen_notification(c, id));
    EXPECT_FALSE(app::remember_seen_notification(c, 10)) << "already listed";
    EXPECT_EQ(c.seen_notifications.size(), 64u);
    // With ids 1 to 64 stored, adding 65 pushes out id 1: the size stays 64, the front becomes 2
    // and the back 65.
    EXPECT_TRUE(app::remember_seen_notification(c, 65));
    ASSERT_EQ(c.seen_notifications.size(), 64u);
    EXPECT_EQ(c.seen_notifications.front(), 2u) << "the oldest is dropped";
    EXPECT_EQ(c.seen_notifications.back(), 65u);
}

// The config holds unsigned 64-bit numbers but TOML integers are signed, so values from 2^63 up
// cannot be written. The save must fail as a whole and leave the earlier file as it was.
TEST_F(ConfigFile, IntegersBeyondTomlRangeFailTheSaveAndWriteNothing) {
    ASSERT_TRUE(app::save_config(app::default_config()));
    for (int which = 0; which < 2; ++which) {
        app::Config c = app::default_config();
        // 2^63, exactly one past the largest value that fits.
        if (which == 0) c.layout.revision = 9'223'372'036'854'775'808ULL;
        // The bad id comes second, after a valid one, so a check of the first entry alone would
        // miss it.
        if (which == 1) c.seen_notifications = {1, std::numeric_limits<std::uint64_t>::max()};
        auto r = app::save_config(c);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("u64"), std::string::npos) << r.error().text();
        EXPECT_EQ(read_file(path()), k_default_text);
    }
}

// The bump adds one until it reaches k_max_saved_integer and then stays there. A plain increment
// would yield a revision that makes later saves fail; a value already above the limit is brought
// down to it.
TEST_F(ConfigFile, RevisionBumpStopsWhereTheFileCanStillHoldIt) {
    EXPECT_EQ(app::next_layout_revision(0), 1u);
    EXPECT_EQ(app::next_layout_revision(app::k_max_saved_integer - 1), app::k_max_saved_integer);
    EXPECT_EQ(app::next_layout_revision(app::k_max_saved_integer), app::k_max_saved_integer);
    EXPECT_EQ(app::next_layout_revision(std::numeric_limits<std::uint64_t>::max()), app::k_max_saved_integer);
    app::Config c = app::default_config();
    c.layout.revision = app::next_layout_revision(app::k_max_saved_integer);
    EXPECT_TRUE(app::serialize_config(c));
}

// Lists documents the reader accepts although they are incomplete, use another spelling, or hold
// keys it does not know. Each case carries its own check of the resulting Config.
TEST_F(ConfigFile, TolerantReaderCases) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const app::Config&)> check;
    };
    // Taken once under the fixture's HOSTNAME. The empty document must equal it, so a missing
    // device_name is filled in from the environment like any other default.
    const auto defaults = app::default_config();
    const std::vector<Case> cases = {
        {"empty file: every default", "", [&](const app::Config& c) { EXPECT_EQ(c, defaults); }},
        {"only theme", "theme = \"dark\"\n",
         [&](const app::Config& c) {
             auto expected = defaults;
             // Theme is the one field that differs, so comparing whole configs also shows that a
             // single key leaves the others at their defaults.
             expected.theme = app::Theme::Dark;
             EXPECT_EQ(c, expected);
         }},
        {"integer where a float is expected", "[devices.x]\npointer_gain = 2\n",
         [](const app::Config& c) { EXPECT_EQ(c.devices.at("x").pointer_gain, 2.0); }},
        {"device table with one key takes the other defaults", "[devices.x]\npointer_gain = 2.5\n",
         [](const app::Config& c) {
             app::DeviceSettings expected;
             expected.pointer_gain = 2.5;
             // Missing keys of a device take the values of a fresh DeviceSettings. Places are
             // stricter: there a missing key is an error.
             EXPECT_EQ(c.devices.at("x"), expected);
         }},
        {"unknown keys anywhere are skipped",
         "future = { a = 1 }\nlist = [1, \"x\"]\n[devices.x]\nshiny = true\nedge = \"left\"\n[layout]\nzoom = 2\n",
         [](const app::Config& c) {
             EXPECT_EQ(c.devices.at("x").edge, app::EdgeChoice::Left);
             // The unknown "zoom" leaves the layout equal to an empty one, so it is dropped and
             // not kept for the next save.
             EXPECT_EQ(c.layout, core::Layout{});
         }},
        {"device key in upper case is kept but matches nobody",
         "[devices.AAAAAAAA-BBBB-5CCC-8DDD-EEEEEEEEEEEE]\npointer_gain = 9.0\n",
         [](const app::Config& c) {
             EXPECT_EQ(c.devices.size(), 1u);
             // Device keys are plain strings and are not normalised as UUIDs. The entry with
             // pointer_gain 9.0 is stored, but looking up the same id finds nothing under its
             // lower-case form and gives the defaults.
             EXPECT_EQ(app::device_settings_for(c, *core::Uuid::parse(k_id_b)), app::DeviceSettings{});
         }},
        {"layout without revision", "[layout]\nedited_by = \"{AAAAAAAA-BBBB-5CCC-8DDD-EEEEEEEEEEEE}\"\n",
         [](const app::Config& c) {
             EXPECT_EQ(c.layout.revision, 0u);
             // edited_by goes through UUID parsing, so braces and capitals in the file still give
             // the same id as the lower-case constant.
             EXPECT_EQ(c.layout.edited_by, *core::Uuid::parse(k_id_b));
         }},
        {"place keys in other UUID forms",
         "[layout.places.\"urn:uuid:11111111-2222-5333-8444-555555555555\"]\nx = 1\ny = 2\nw = 3\nh = 4\n"
         "[layout.places.aaaaaaaabbbb5ccc8dddeeeeeeeeeeee]\nx = 0.5\ny = 0\nw = 1\nh = 1\n",
         [](const app::Config& c) {
             // Place keys are parsed as UUIDs, unlike device keys: the "urn:uuid:" form and the
             // form without hyphens both reach the ordinary ids. The size is asserted first so
             // that the lookups below do not throw on a missing entry.
             ASSERT_EQ(c.layout.places.size(), 2u);
             EXPECT_EQ(c.layout.places.at(*core::Uuid::parse(k_id_a)), (core::Place{1, 2, 3, 4}));
             EXPECT_EQ(c.layout.places.at(*core::Uuid::parse(k_id_b)).x, 0.5);
         }},
        {"ports and serial at their limits", "web_bridge_port = 65535\ndiag_port = 0\nextend_serial = 4294967295\n",
         [](const app::Config& c) {
             EXPECT_EQ(c.web_bridge_port, 65535);
             // Compared with an optional holding 0, so an unset port would fail here.
             EXPECT_EQ(c.diag_port, std::optional<std::uint16_t>(0));
             EXPECT_EQ(c.extend_serial, 4'294'967'295u);
         }},
        {"inline tables", "devices = { x = { scroll_natural = true } }\nlayout = { revision = 5, places = {} }\n",
         [](const app::Config& c) {
             EXPECT_TRUE(c.devices.at("x").scroll_natural);
             EXPECT_EQ(c.layout.revision, 5u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = app::deserialize_config(c.text);
        ASSERT_TRUE(read) << read.error();
        c.check(*read);
    }
}

// Each document breaks one rule and must be refused outright, not repaired or partly used. Enum
// words are case-sensitive, numbers must fit their field (65536 and 4294967296 are each one too
// many), and a float is not taken for an integer even when it is whole, though an integer is taken
// for a float.
TEST_F(ConfigFile, InvalidDocumentsAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"syntax error", "theme = \n"},
        {"duplicate key", "theme = \"dark\"\ntheme = \"light\"\n"},
        {"theme in capitals", "theme = \"Dark\"\n"},
        {"unknown theme", "theme = \"blue\"\n"},
        {"edge in capitals", "[devices.x]\nedge = \"LEFT\"\n"},
        {"port too large", "web_bridge_port = 70000\n"},
        {"negative port", "web_bridge_port = -1\n"},
        {"port as a float", "web_bridge_port = 41418.0\n"},
        {"diag port too large", "diag_port = 65536\n"},
        {"serial too large", "extend_serial = 4294967296\n"},
        {"negative serial", "extend_serial = -1\n"},
        {"negative revision", "[layout]\nrevision = -1\n"},
        {"negative notice id", "seen_notifications = [1, -2]\n"},
        {"notice id as text", "seen_notifications = [\"1\"]\n"},
        {"boolean as text", "auto_connect = \"yes\"\n"},
        {"name as a number", "device_name = 5\n"},
        {"devices as an array", "devices = [1]\n"},
        {"device as a number", "devices = { x = 1 }\n"},
        {"bad edited_by", "[layout]\nedited_by = \"not-a-uuid\"\n"},
        {"bad place key", "[layout.places.nope]\nx = 1\ny = 1\nw = 1\nh = 1\n"},
        {"place coordinate as text", "[layout.places.11111111-2222-5333-8444-555555555555]\nx = \"1\"\ny = 1\nw = 1\nh = 1\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto read = app::deserialize_config(text);
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().empty());
    }
    // A place needs x, y, w and h; there is no default for a missing one. The exact message is
    // checked because it names the field.
    auto missing = app::deserialize_config("[layout.places.11111111-2222-5333-8444-555555555555]\nx = 1\ny = 1\nw = 1\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `h`");
}

// An invalid file must not cost the user their settings: the load returns defaults, moves the file
// to a "config.toml.corrupt-" name with its bytes intact, and puts nothing new in its place.
TEST_F(ConfigFile, LoadSetsAnInvalidFileAsideAndUsesDefaults) {
    fs::create_directories(tmp / "cfg");
    write_file(path(), "theme = \"Dark\"\n[devices.x]\npointer_gain = 2.0\n");
    rt::log::ScopedCapture cap;
    auto c = app::load_config();
    EXPECT_EQ(c, app::default_config());
    auto records = cap->records();
    // Exactly two records in this order: a warning with the parse reason, then an error naming the
    // copy that was set aside.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "tandemdesk_app::config_store");
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with".
    EXPECT_EQ(records[0].message.rfind("invalid config, using defaults: ", 0), 0u);
    EXPECT_NE(records[0].message.find("Dark"), std::string::npos) << records[0].message;
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].message.rfind("preserved corrupt ", 0), 0u);
    EXPECT_FALSE(fs::exists(path()));
    auto aside = names_with_prefix(tmp / "cfg", "config.toml.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(tmp / "cfg" / aside[0]), "theme = \"Dark\"\n[devices.x]\npointer_gain = 2.0\n")
        << "what the user had is kept";
}

// Three loads in one folder: no file, a file that is not UTF-8, and a folder under the file's
// name. Only the missing file passes without a log record.
TEST_F(ConfigFile, LoadSetsUnreadableFilesAsideAndWritesNothing) {
    fs::create_directories(tmp / "cfg");
    rt::log::ScopedCapture cap;
    EXPECT_EQ(app::load_config(), app::default_config()) << "missing";
    EXPECT_TRUE(cap->records().empty()) << "a missing file is no error";
    write_file(path(), "theme = \"dark\xff\"\n");
    EXPECT_EQ(app::load_config(), app::default_config()) << "not UTF-8";
    EXPECT_TRUE(cap->contains(Level::Error, "cannot read " + path().string() + " (not valid UTF-8); using defaults"));
    auto aside = names_with_prefix(tmp / "cfg", "config.toml.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(tmp / "cfg" / aside[0]), "theme = \"dark\xff\"\n");
    // Removing the first copy leaves one possible match for the count below. It also frees the
    // name: both moves may fall in the same second, and a folder cannot be renamed over an
    // existing file.
    fs::remove(tmp / "cfg" / aside[0]);
    fs::create_directories(path());
    EXPECT_EQ(app::load_config(), app::default_config()) << "a folder in its place";
    EXPECT_TRUE(cap->contains(Level::Error, "cannot read " + path().string() + " (a folder, not a file); using defaults"));
    EXPECT_EQ(names_with_prefix(tmp / "cfg", "config.toml.corrupt-").size(), 1u);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(fs::exists(tmp / "cfg" / "config.toml.tmp")) << "loading writes nothing";
}

// A stored name that is the placeholder or empty is replaced at load by the machine's node name,
// not by HOSTNAME. Another name stays, even one that differs from the placeholder only in case.
TEST_F(ConfigFile, LoadReplacesThePlaceholderNameOnly) {
    fs::create_directories(tmp / "cfg");
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    // The expected name is worked out with the same function from the real node name, so the test
    // holds on different hosts, including one whose node name gives nothing usable.
    auto from_node = app::device_name_from_node_name(u.nodename);
    for (const char* stored : {"My Computer", ""}) {
        write_file(path(), fmt::format("device_name = \"{}\"\n", stored));
        EXPECT_EQ(app::load_config().device_name, from_node.value_or("My Computer")) << stored;
    }
    write_file(path(), "device_name = \"my computer\"\n");
    EXPECT_EQ(app::load_config().device_name, "my computer");
    EXPECT_EQ(read_file(path()), "device_name = \"my computer\"\n");
}

// The name is cut at the first ".local" wherever it occurs, so "studio.localdomain" gives "studio"
// and "host.local.lan" gives "host". What remains is then trimmed, and an empty result or invalid
// UTF-8 gives no name.
TEST(DeviceName, NodeNameFallbackCutsAtTheFirstLocal) {
    // Trimming covers Unicode white space such as U+00A0, U+2003 and U+3000, not just ASCII
    // blanks. U+200B is not white space by that definition and stays in the name.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"studio.local", "studio"},
        {"studio", "studio"},
        {"studio.localdomain", "studio"},
        {"host.local.lan", "host"},
        {" padded .local", "padded"},
        {"\u00a0studio\u3000.local", "studio"},
        {"\u2003two words\u00a0", "two words"},
        {"\u3000\u00a0.local", std::nullopt},
        {"\u200bstudio", "\u200bstudio"},
        {".local", std::nullopt},
        {"  .local  ", std::nullopt},
        {"   ", std::nullopt},
        {"bad\xff", std::nullopt},
    };
    for (const auto& [node, expected] : cases) {
        EXPECT_EQ(app::device_name_from_node_name(node), expected) << node;
    }
}

// The folder is made read-only after a good save, so the second save cannot create its temporary
// file there. The outer folder gets 0755 so that the unprivileged child can still reach the path.
TEST_F(ConfigFile, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
    ASSERT_TRUE(app::save_config(app::default_config()));
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod((tmp / "cfg").c_str(), 0555);
    // Permission bits do not stop root, so the save runs in a child without privileges. The child
    // reports by text, where an empty string means the save failed in the expected way.
    auto result = run_in_child({.drop_privileges = true}, [&]() -> std::string {
        auto c = app::default_config();
        c.theme = app::Theme::Light;
        auto r = app::save_config(c);
        if (r) return "saved into a read-only folder";
        if (r.error().code != std::errc::permission_denied) return "unexpected error: " + r.error().text();
        return {};
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(read_file(path()), k_default_text);
}

// Writes each value as a setting, reads it back and expects the identical double. The list
// includes the smallest subnormal, the largest finite value, and values on both sides of the point
// where plain decimals give way to exponent form.
TEST(TomlForms, FloatsReadBackToTheSameValue) {
    // For example, 1.5e-125 takes 2 + 124 + 2 = 128 characters as a plain decimal, while its
    // negative needs 129 and so falls on the other side of the limit.
    for (double v : {0.0, -0.0, 1.5, 3.0, 1920.0, 0.1, 1.0 / 3.0, 1e-7, 123456789.125, 1e16, 1e300, 5e-324,
                     -2.5e-10, std::numeric_limits<double>::max(), 1e125, -1e125, 1e126, -1.5e-124, 1.5e-125,
                     -1.5e-125, 2.2250738585072014e-308}) {
        app::Config c = app::default_config();
        c.devices["x"].align = v;
        auto text = app::serialize_config(c);
        ASSERT_TRUE(text);
        auto back = app::deserialize_config(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->devices.at("x").align, v);
        // -0.0 == 0.0 is true, so the equality check alone would not notice a lost sign.
        EXPECT_EQ(std::signbit(back->devices.at("x").align), std::signbit(v));
    }
    app::Config c = app::default_config();
    c.devices["x"].align = std::numeric_limits<double>::infinity();
    c.devices["x"].pointer_gain = std::nan("");
    auto back = app::deserialize_config(*app::serialize_config(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isinf(back->devices.at("x").align));
    // NaN is unequal to itself, so it has to be tested with isnan instead of being compared with
    // the original.
    EXPECT_TRUE(std::isnan(back->devices.at("x").pointer_gain));
}

// Fixes the exact spelling: the shortest digits that read back to the same value, a ".0" on whole
// numbers so that they stay floats in TOML, and no exponent while the plain form fits.
TEST(TomlForms, FloatsAreWrittenAsPlainDecimals) {
    const std::string hundred_zeros(100, '0');
    // The limit counts the sign and the ".0": 1e125 is 1 + 125 + 2 = 128 characters and stays
    // plain, while -1e125 would be 129 and becomes "-1e+125". 9007199254740993.0 is 2^53 + 1,
    // which a double cannot hold, so the literal itself already rounds to ...992.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {1920.0, "1920.0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e16, "10000000000000000.0"},
        {5e-05, "0.00005"},
        {1e-7, "0.0000001"},
        {-2.5e-10, "-0.00000000025"},
        {123456789.125, "123456789.125"},
        {9007199254740993.0, "9007199254740992.0"},
        {1.25e20, "125000000000000000000.0"},
        {-4.35e-3, "-0.00435"},
        {6.02214076e23, "602214076000000000000000.0"},
        {1e21, "1000000000000000000000.0"},
        {1e100, "1" + hundred_zeros + ".0"},
        {1e-100, "0." + std::string(99, '0') + "1"},
        // The longest plain forms the reader takes; one character more goes to exponent form.
        {1e125, "1" + std::string(125, '0') + ".0"},
        {-1e124, "-1" + std::string(124, '0') + ".0"},
        {-1e125, "-1e+125"},
        {1e126, "1e+126"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, expected] : cases) {
        auto text = app::toml_float(value);
        // The hexadecimal form in the failure message shows the exact bits, which tells apart
        // neighbouring doubles.
        EXPECT_EQ(text, expected) << fmt::format("{:a}", value);
        EXPECT_LE(text.size(), app::k_max_plain_float_chars);
    }
}

// The TOML parser cannot test some non-ASCII characters for white space without
// undefined behaviour; wherever it would, the reader refuses the text first, and
// everywhere else those characters read as usual.
TEST(TomlReader, CharactersTheParserCannotTestAreRefused) {
    // Each entry pairs a document with the position of the first character refused, counted from
    // 1. These characters stand where the parser would look for white space: after a value, at the
    // start of a key or value, or after a backslash in a multi-line string. In the first entry,
    // "theme = " fills columns 1 to 8, the quoted word 9 to 14 and a space 15, so the character is
    // at 16.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"theme = \"dark\" \u00e9\n", "line 1, column 16: character U+00E9"},
        {"\u00e9 = 1\n", "line 1, column 1: character U+00E9"},
        {"theme = \"dark\"\n[devices.\u0416]\n", "line 2, column 10: character U+0416"},
        {"theme = \u3001\n", "line 1, column 9: character U+3001"},
        {"drop_folder = \"\"\u2c60\n", "line 1, column 17: character U+2C60"},
        {"drop_folder = \"\"\"a\\\n    \u00e9\"\"\"\n", "line 2, column 5: character U+00E9"},
        {"drop_folder = \"\"\"a\\  \r\n\n\t\ufb30\"\"\"\n", "line 3, column 2: character U+FB30"},
        {"drop_folder = \"\"\"a\\\u00e9\"\"\"\n", "line 1, column 20: character U+00E9"},
        {"drop_folder = \"\"\"a\\ \u00e9\"\"\"\n", "line 1, column 21: character U+00E9"},
        // A bare value is scanned to its end, quotes and all.
        {"extend_serial = 1'\u03dc'\n", "line 1, column 19: character U+03DC"},
        {"seen_notifications = [1.\"\u00e9\"]\n", "line 1, column 26: character U+00E9"},
        {"layout = { revision = 1, edited_by = 2\"\u0416\" }\n", "line 1, column 40: character U+0416"},
    };
    for (const auto& [text, where] : refused) {
        auto c = app::deserialize_config(text);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error(), "TOML parse error at " + where + " cannot be read here") << text;
    }
    // The same kinds of characters inside strings, quoted keys and comments, where they must be
    // read normally. The entries stress finding where a string ends: escaped quotes, a backslash
    // in a literal string, and quotes directly beside the closing three. U+4E2D is accepted even
    // after a line-ending backslash, where U+00E9 is refused unless written as an escape.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"drop_folder = \"\u00e9\u3001\u30a2 \\\"\u00e9\"\n", "\u00e9\u3001\u30a2 \"\u00e9"},
        {"drop_folder = '\u00e9\\'\n", "\u00e9\\"},
        {"# \u00e9\u3001 \"\n drop_folder = \"x\" # \u0416 '\n", "x"},
        {"drop_folder = '''\u00e9\n\u3001'''\n", "\u00e9\n\u3001"},
        {"drop_folder = \"\"\"\"\"\u00e9\"\"\"\"\"\n", "\"\"\u00e9\"\""},
        {"drop_folder = \"\"\"a\\\n    \u4e2d\\u00e9\"\"\"\n", "a\u4e2d\u00e9"},
        {"drop_folder = \"\"\"\\\"\u00e9\\\\\"\"\"\n", "\"\u00e9\\"},
        {"drop_folder = \"\u00e9\"\n[devices.\"\u00e9\u3001\"]\n[\"layout\" . 'places']\n", "\u00e9"},
        {"drop_folder = \"\u00e9\"\n[[\"devices\u3001\"]]\n", "\u00e9"},
        {"devices = {\"\u00e9\" = {edge = \"left\"}, '\u3001' = [\"top\"]}\nseen_notifications = [1, 2] # \u00e9\n"
         "drop_folder = \"\u00e9\" # \u00e9\n",
         "\u00e9"},
    };
    for (const auto& [text, value] : accepted) {
        auto c = app::deserialize_config(text);
        ASSERT_TRUE(c) << text << ": " << c.error();
        EXPECT_EQ(c->drop_folder, value) << text;
    }
    // White space that the parser can test is left to it, whatever it makes of it.
    auto spaced = app::deserialize_config("drop_folder = \"x\"\u00a0\n");
    // The document still fails, but with the parser's own message. U+00A0 must not be reported in
    // the words used for refused characters.
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().find("cannot be read here"), std::string::npos) << spaced.error();
}

// Uses each string both as a value and as a table key, since the two are written by different
// rules: a plain word can be a bare key, while the others need quotes. Control characters such as
// 0x01 and 0x7F must come back unchanged as well.
TEST(TomlForms, StringsThatNeedEscapingReadBack) {
    for (std::string s : {std::string("plain"), std::string("quote \" and \\ backslash"),
                          std::string("line\nfeed\r\ttab\x01\x7f"), std::string("unicode é 🖥"),
                          std::string("'single' '''triple'''")}) {
        app::Config c = app::default_config();
        c.drop_folder = s;
        c.devices[s] = app::DeviceSettings{};
        auto back = app::deserialize_config(*app::serialize_config(c));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->drop_folder, s);
        EXPECT_TRUE(back->devices.contains(s));
    }
}

// Checks fragments, not the whole text, so new fields can be added without touching this test.
// Enum values appear in lower case, whole floats keep their ".0", and an unset optional is shown
// as None.
TEST(ConfigDebug, NamesTypesFieldsAndVariants) {
    auto c = app::default_config();
    c.theme = app::Theme::Light;
    c.devices["x"].edge = app::EdgeChoice::Bottom;
    auto text = app::debug_text(c);
    EXPECT_NE(text.find("Config { device_name: "), std::string::npos) << text;
    EXPECT_NE(text.find("theme: light"), std::string::npos) << text;
    EXPECT_NE(text.find("DeviceSettings { edge: bottom, align: 0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("diag_port: None"), std::string::npos) << text;
}

}  // namespace
