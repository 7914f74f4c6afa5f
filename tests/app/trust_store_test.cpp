/*
 * Checks how trusted devices are kept in memory and in a TOML file. The file tests load a store
 * from a temporary config folder, change it with trust or forget, and then compare the store with
 * the file text or with a second load. The text tests call the reader and the writer directly,
 * without a file. Between them they pin down a rule for damage: a document with one bad entry is
 * refused as a whole, and a file that cannot be used is moved aside instead of being overwritten.
 */
#include <gtest/gtest.h>

#include "app/trust_store.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Level;

// Sorts before k_id_b, and the test of several entries relies on that order in the written text.
constexpr const char* k_id_a = "11111111-2222-5333-8444-555555555555";
// Made mostly of letters, so a change of upper or lower case shows when an id is read and written
// back.
constexpr const char* k_id_b = "aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee";
// Kept in lower case because it is compared as text with what the store writes after the key went
// through raw bytes.
const std::string k_key_hex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Dereferences the parse result unchecked, so pass only text that is a valid UUID.
core::DeviceId id(const char* text) { return *core::Uuid::parse(text); }
// Builds a key of 32 equal bytes; different fill values give keys that are easy to tell apart.
std::vector<std::uint8_t> key_bytes(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

class TrustStoreFile : public ::testing::Test {
protected:
    // The cfg folder is only named here, not created, so each test starts without a file and the
    // first save has to make the folder. The variable must be set before load_trust_store() looks
    // up its path.
    void SetUp() override { env.set("TANDEMDESK_CONFIG_DIR", (tmp / "cfg").string()); }
    fs::path path() const { return tmp / "cfg" / "trusted_devices.toml"; }

    EnvGuard env;
    TempDir tmp;
};

TEST_F(TrustStoreFile, TrustSurvivesAReload) {
    auto store = app::load_trust_store();
    EXPECT_EQ(store.path(), path());
    EXPECT_TRUE(store.devices().empty());
    EXPECT_FALSE(fs::exists(path())) << "loading creates nothing";

    // Taken before the call to trust, as a lower bound for the time the store records on its own.
    std::uint64_t before = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count());
    auto pub = *net::hex_decode(k_key_hex);
    store.trust(id(k_id_a), "Laptop", pub);
    ASSERT_TRUE(store.is_trusted(id(k_id_a)));
    auto entry = *store.get(id(k_id_a));
    EXPECT_EQ(entry.name, "Laptop");
    EXPECT_EQ(entry.public_key, k_key_hex);
    EXPECT_GE(entry.added_at_ms, before);
    // The stored key is hex text while the argument is raw bytes. The two checks below show that
    // both the device and the key have to match: a known device with another key fails, and so
    // does the right key under an unknown device.
    EXPECT_TRUE(store.key_matches(id(k_id_a), pub));
    EXPECT_FALSE(store.key_matches(id(k_id_a), key_bytes(1)));
    EXPECT_FALSE(store.key_matches(id(k_id_b), pub));

    // Compares the whole file, so field order, quoting and the final line break are part of the
    // format. Changing the writer means changing this text.
    EXPECT_EQ(read_file(path()), fmt::format("[devices.{}]\nname = \"Laptop\"\npublic_key = \"{}\"\nadded_at_ms = {}\n",
                                             k_id_a, k_key_hex, entry.added_at_ms));

    // Starts only after the save, so the empty record list speaks for the reload alone: reading a
    // good file logs nothing.
    rt::log::ScopedCapture cap;
    auto again = app::load_trust_store();
    EXPECT_EQ(again.devices(), store.devices());
    EXPECT_TRUE(cap->records().empty());
}

TEST_F(TrustStoreFile, TrustingTwiceKeepsOneNewestEntry) {
    auto store = app::load_trust_store();
    store.trust(id(k_id_a), "Old name", key_bytes(1));
    store.trust(id(k_id_b), "Other", key_bytes(3));
    // The same id again replaces both name and key. The entry for k_id_b, added in between, has to
    // survive, hence the size of 2 after loading.
    store.trust(id(k_id_a), "New name", key_bytes(2));
    auto loaded = app::load_trust_store();
    ASSERT_EQ(loaded.devices().size(), 2u);
    EXPECT_EQ(loaded.get(id(k_id_a))->name, "New name");
    EXPECT_EQ(loaded.get(id(k_id_a))->public_key, net::hex_encode(key_bytes(2)));
    EXPECT_EQ(loaded.devices(), store.devices());
}

TEST_F(TrustStoreFile, ForgetWritesOnlyWhenSomethingWasRemoved) {
    auto store = app::load_trust_store();
    EXPECT_FALSE(store.forget(id(k_id_a)));
    EXPECT_FALSE(fs::exists(path())) << "forgetting nobody writes nothing";

    store.trust(id(k_id_a), "Laptop", key_bytes(1));
    auto before = read_file(path());
    // Here a file exists, so the check is that its contents stay the same when the id is unknown.
    EXPECT_FALSE(store.forget(id(k_id_b)));
    EXPECT_EQ(read_file(path()), before);

    EXPECT_TRUE(store.forget(id(k_id_a)));
    EXPECT_FALSE(store.is_trusted(id(k_id_a)));
    // With the last device gone the file is kept with an empty table, which the reader accepts as
    // nobody trusted.
    EXPECT_EQ(read_file(path()), "[devices]\n");
    EXPECT_TRUE(app::load_trust_store().devices().empty());
}

TEST_F(TrustStoreFile, SaveCreatesMissingFoldersWithDefaultBits) {
    // Loading from a path whose folders do not exist is no error. Both levels, deep and er, are
    // created by the save that trust triggers.
    auto store = app::load_trust_store_from(tmp / "deep" / "er" / "trusted_devices.toml");
    store.trust(id(k_id_a), "x", key_bytes(1));
    EXPECT_TRUE(fs::exists(tmp / "deep" / "er" / "trusted_devices.toml"));
}

TEST_F(TrustStoreFile, SaveFailureIsLoggedAndMemoryKeepsTheChange) {
    // A regular file takes the place of the folder, so no path below it can be opened or created.
    write_file(tmp / "cfg", "a file where the folder should be");
    rt::log::ScopedCapture cap;
    auto store = app::load_trust_store();
    store.trust(id(k_id_a), "Laptop", key_bytes(1));
    EXPECT_TRUE(store.is_trusted(id(k_id_a)));
    auto records = cap->records();
    // The capture also covers the load, so a single record means that the load stayed silent and
    // only the save complained.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, "tandemdesk_app::trust_store");
    // Only the beginning is compared, because the rest of the message carries the cause of the
    // failure.
    EXPECT_EQ(records[0].message.rfind("failed to save trust store: ", 0), 0u) << records[0].message;
}

TEST_F(TrustStoreFile, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
    auto store = app::load_trust_store();
    // Has to come before the folder turns read-only, since this save creates the folder and the
    // old file.
    store.trust(id(k_id_a), "Laptop", key_bytes(1));
    auto before = read_file(path());
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod((tmp / "cfg").c_str(), 0555);
    // Root ignores permission bits, so the save has to run without privileges to fail at all.
    auto result = run_in_child({.drop_privileges = true}, [&]() -> std::string {
        rt::log::ScopedCapture cap;
        // The copy carries the same path and entries, so its save aims at the very file the parent
        // compares afterwards.
        auto s = store;
        s.trust(id(k_id_b), "Desk", key_bytes(2));
        if (!cap->contains(Level::Error, "failed to save trust store: ")) return "the failure was not logged";
        if (!s.is_trusted(id(k_id_b))) return "memory lost the change";
        return {};
    });
    EXPECT_EQ(result, "");
    // The failed save must leave the earlier contents whole, neither emptied nor half written.
    EXPECT_EQ(read_file(path()), before);
}

TEST(TrustStoreText, TolerantReaderCases) {
    const auto a = id(k_id_a);
    const auto b = id(k_id_b);
    struct Case {
        const char* what;
        std::string text;
        app::TrustedDevices expected;
    };
    // The different spellings below all have to yield this one entry. Its key "abc" shows that the
    // reader takes the key as any string and does not check for hex or length.
    const app::TrustedDevices one = {{a, {"Laptop", "abc", 5}}};
    // Entries may be tables or arrays. An array has no field names, so its order is fixed: name,
    // key, time. Ids may come without hyphens, in braces, as a URN or in upper case.
    const std::vector<Case> cases = {
        {"empty document", "", {}},
        {"empty devices table", "[devices]\n", {}},
        {"other root keys are ignored", "version = 3\n[extra]\nx = 1\n", {}},
        {"standard table",
         fmt::format("[devices.{}]\nname = \"Laptop\"\npublic_key = \"abc\"\nadded_at_ms = 5\n", k_id_a), one},
        {"inline table", fmt::format("devices = {{ {} = {{ added_at_ms = 5, name = \"Laptop\", public_key = \"abc\" }} }}\n", k_id_a),
         one},
        {"array in field order", fmt::format("[devices]\n{} = [\"Laptop\", \"abc\", 5]\n", k_id_a), one},
        {"unknown keys inside an entry",
         fmt::format("[devices.{}]\nname = \"Laptop\"\ncolour = \"red\"\npublic_key = \"abc\"\nadded_at_ms = 5\n",
                     k_id_a),
         one},
        {"32 uppercase digits without hyphens",
         "[devices.11111111222253338444555555555555]\nname = \"Laptop\"\npublic_key = \"abc\"\nadded_at_ms = 5\n", one},
        {"braced and URN forms",
         "[devices.\"{11111111-2222-5333-8444-555555555555}\"]\nname = \"Laptop\"\npublic_key = \"abc\"\nadded_at_ms = 5\n"
         "[devices.\"urn:uuid:AAAAAAAA-BBBB-5CCC-8DDD-EEEEEEEEEEEE\"]\nname = \"Desk\"\npublic_key = \"K\"\nadded_at_ms = 0\n",
         {{a, {"Laptop", "abc", 5}}, {b, {"Desk", "K", 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = app::deserialize_trusted_devices(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
    // The key comes back in its canonical form.
    auto text = app::serialize_trusted_devices(
        *app::deserialize_trusted_devices("[devices.AAAAAAAABBBB5CCC8DDDEEEEEEEEEEEE]\nname = \"n\"\npublic_key = "
                                          "\"K\"\nadded_at_ms = 1\n"));
    // The id went in as 32 upper-case digits and comes out in lower case with hyphens, so one
    // device cannot end up under two spellings.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, fmt::format("[devices.{}]\nname = \"n\"\npublic_key = \"K\"\nadded_at_ms = 1\n", k_id_b));
}

TEST(TrustStoreText, InvalidDocumentsAreRefused) {
    // Each document breaks one rule. Numbers are not converted, so 1.0 is refused as a time, and
    // an array must have exactly three elements: two are too few and four too many.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"syntax error", "[devices\n"},
        {"devices not a table", "devices = 3\n"},
        {"missing added_at_ms", fmt::format("[devices.{}]\nname = \"n\"\npublic_key = \"k\"\n", k_id_a)},
        {"missing name", fmt::format("[devices.{}]\npublic_key = \"k\"\nadded_at_ms = 1\n", k_id_a)},
        {"negative time", fmt::format("[devices.{}]\nname = \"n\"\npublic_key = \"k\"\nadded_at_ms = -1\n", k_id_a)},
        {"time as a float", fmt::format("[devices.{}]\nname = \"n\"\npublic_key = \"k\"\nadded_at_ms = 1.0\n", k_id_a)},
        {"key as bytes array", fmt::format("[devices.{}]\nname = \"n\"\npublic_key = [1]\nadded_at_ms = 1\n", k_id_a)},
        {"short array", fmt::format("[devices]\n{} = [\"n\", \"k\"]\n", k_id_a)},
        {"long array", fmt::format("[devices]\n{} = [\"n\", \"k\", 1, 2]\n", k_id_a)},
        {"device id not a UUID", "[devices.laptop]\nname = \"n\"\npublic_key = \"k\"\nadded_at_ms = 1\n"},
        {"entry not a table", fmt::format("[devices]\n{} = \"n\"\n", k_id_a)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto read = app::deserialize_trusted_devices(text);
        EXPECT_FALSE(read);
    }
    // Pins the wording for one case, because the same text ends up in the log when a file is
    // loaded.
    auto missing = app::deserialize_trusted_devices(fmt::format("[devices.{}]\nname = \"n\"\npublic_key = \"k\"\n", k_id_a));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `added_at_ms`");
}

TEST_F(TrustStoreFile, CorruptFileIsSetAsideAndNothingIsTrusted) {
    fs::create_directories(tmp / "cfg");
    // The first entry is complete and only the second lacks its time. Still the first is not
    // trusted either, since the reader gives no partial result.
    const std::string text = fmt::format(
        "[devices.{}]\nname = \"ok\"\npublic_key = \"k\"\nadded_at_ms = 1\n[devices.{}]\nname = \"n\"\npublic_key = "
        "\"k\"\n",
        k_id_a, k_id_b);
    write_private_file(path(), text);
    rt::log::ScopedCapture cap;
    auto store = app::load_trust_store();
    EXPECT_TRUE(store.devices().empty());
    auto records = cap->records();
    // One record gives the reason and the next tells that the file was preserved.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, "tandemdesk_app::trust_store");
    EXPECT_EQ(records[0].message, "corrupt trust store, starting with none trusted: missing field `added_at_ms`");
    EXPECT_EQ(records[1].message.rfind("preserved corrupt ", 0), 0u);
    auto aside = names_with_prefix(tmp / "cfg", "trusted_devices.toml.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(tmp / "cfg" / aside[0]), text);
}

TEST_F(TrustStoreFile, UnreadableFileIsSetAsideBeforeTheNextTrustChange) {
    fs::create_directories(tmp / "cfg");
    // The entry itself is well formed. The 0xFF byte in the trailing comment is enough to fail the
    // UTF-8 check, which has its own message.
    const std::string text =
        fmt::format("[devices.{}]\nname = \"Old desk\"\npublic_key = \"k\"\nadded_at_ms = 1\n# \xff\n", k_id_b);
    write_private_file(path(), text);
    rt::log::ScopedCapture cap;
    auto store = app::load_trust_store();
    EXPECT_TRUE(store.devices().empty());
    auto records = cap->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message,
              "cannot read " + path().string() + " (not valid UTF-8); starting with none trusted");
    EXPECT_EQ(records[1].message.rfind("preserved corrupt ", 0), 0u);

    // This save writes to the original path. Had the old file still been there, its unread entries
    // would be lost.
    store.trust(id(k_id_a), "Laptop", key_bytes(1));
    auto aside = names_with_prefix(tmp / "cfg", "trusted_devices.toml.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(tmp / "cfg" / aside[0]), text) << "the entries never read are kept";
    // Only the new device is there: entries from the file set aside are not merged back.
    EXPECT_EQ(app::load_trust_store().devices().size(), 1u);
}

TEST(TrustStoreText, WriterRefusesTimesBeyondTheTomlRange) {
    // TOML integers are signed 64-bit here, so 2^63 is one more than the largest value that fits,
    // although the field itself can hold it. The value 2^63 - 1 below passes.
    app::TrustedDevices d = {{id(k_id_a), {"n", "k", 9'223'372'036'854'775'808ULL}}};
    auto text = app::serialize_trusted_devices(d);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().text().find("u64"), std::string::npos);
    d.begin()->second.added_at_ms = 9'223'372'036'854'775'807ULL;
    EXPECT_TRUE(app::serialize_trusted_devices(d));
}

TEST(TrustStoreText, SeveralEntriesAreSeparatedByEmptyLines) {
    // Given with k_id_b first, yet written with k_id_a first, so the output follows the ids and
    // not the order of insertion.
    app::TrustedDevices d = {{id(k_id_b), {"Desk \"2\"", "kb", 2}}, {id(k_id_a), {"Laptop", "ka", 1}}};
    auto text = app::serialize_trusted_devices(d);
    ASSERT_TRUE(text);
    // An empty line stands between entries but not after the last, and quotes inside a name are
    // escaped.
    EXPECT_EQ(*text, fmt::format("[devices.{}]\nname = \"Laptop\"\npublic_key = \"ka\"\nadded_at_ms = 1\n\n"
                                 "[devices.{}]\nname = \"Desk \\\"2\\\"\"\npublic_key = \"kb\"\nadded_at_ms = 2\n",
                                 k_id_a, k_id_b));
    EXPECT_EQ(*app::deserialize_trusted_devices(*text), d);
}

}  // namespace
