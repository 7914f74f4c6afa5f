/*
 * Tests where the app keeps its files and how it treats them on disk: choosing the folder,
 * replacing a file through a temporary one, and setting aside files it cannot read. The first
 * groups call the folder and file functions directly. The StoreFiles group then drives the config,
 * trust and identity stores through one table, so the same failures are tried on each store they
 * apply to. Paths reach most of the code through TANDEMDESK_CONFIG_DIR, so a test sets it before
 * the first load or save. Permission and disk-limit failures are produced in a child process,
 * which reports back as text, with an empty string for success.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/store_io.hpp"
#include "app/trust_store.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Level;

// One environment and the folder it must lead to. An empty optional means the variable is unset,
// which is not the same as a variable set to an empty string.
struct DirCase {
    const char* what;
    std::optional<std::string> config_dir;  // TANDEMDESK_CONFIG_DIR
    std::optional<std::string> xdg;         // XDG_CONFIG_HOME
    std::optional<std::string> home;        // HOME
    std::string expected;
};

// TANDEMDESK_CONFIG_DIR wins and is used literally, even when relative or empty; only a value that
// is not UTF-8 is skipped. Next comes XDG_CONFIG_HOME, if it is absolute, and then HOME with
// ".config" added. The last two get "Tandemdesk" appended and the first does not.
TEST(ConfigFolder, IsFoundByTheFirstRuleThatApplies) {
    const std::vector<DirCase> cases = {
        {"explicit folder, used as is", "/tmp/x", "/cfg", "/home/u", "/tmp/x"},
        {"explicit relative folder", "rel/dir", std::nullopt, "/home/u", "rel/dir"},
        {"explicit empty value", "", "/cfg", "/home/u", ""},
        {"explicit value that is not UTF-8 is ignored", "/tmp/\xff", "/cfg", "/home/u", "/cfg/Tandemdesk"},
        {"XDG_CONFIG_HOME", std::nullopt, "/cfg", "/home/u", "/cfg/Tandemdesk"},
        // Empty or relative, it would put the folder wherever the program was started.
        {"empty XDG_CONFIG_HOME is passed over", std::nullopt, "", "/home/u", "/home/u/.config/Tandemdesk"},
        {"relative XDG_CONFIG_HOME is passed over", std::nullopt, "cfg", "/home/u", "/home/u/.config/Tandemdesk"},
        {"HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Tandemdesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env;
        // Sets or unsets each variable explicitly, so that a value from the environment the tests
        // run in cannot decide a case.
        auto apply = [&](const char* name, const std::optional<std::string>& v) {
            if (v) {
                env.set(name, *v);
            } else {
                env.unset(name);
            }
        };
        apply("TANDEMDESK_CONFIG_DIR", c.config_dir);
        apply("XDG_CONFIG_HOME", c.xdg);
        apply("HOME", c.home);
        EXPECT_EQ(app::config_dir().string(), c.expected);
    }
    EnvGuard env;
    env.set("TANDEMDESK_CONFIG_DIR", "/tmp/x");
    EXPECT_EQ(app::config_path().string(), "/tmp/x/config.toml");
}

// An empty HOME must count as no HOME. The result then depends on the account running the test, so
// either outcome is allowed.
TEST(ConfigFolder, WithoutHomeTheUserDatabaseDecides) {
    EnvGuard env;
    env.unset("TANDEMDESK_CONFIG_DIR");
    env.unset("XDG_CONFIG_HOME");
    env.set("HOME", "");
    auto dir = app::config_dir();
    EXPECT_EQ(dir.filename(), "Tandemdesk");
    // Either the account's home (…/.config/Tandemdesk) or, with none, ./Tandemdesk.
    auto parent = dir.parent_path().filename().string();
    EXPECT_TRUE(parent == ".config" || dir == fs::path("./Tandemdesk")) << dir;
}

// The folder is created along with its missing parents and given mode 0700. A later call on the
// same folder must set the mode again, not only on creation.
TEST(ConfigFolder, EnsureCreatesParentsAndSetsOwnerOnlyBits) {
    TempDir tmp;
    EnvGuard env;
    auto dir = tmp / "a" / "b" / "Tandemdesk";
    env.set("TANDEMDESK_CONFIG_DIR", dir.string());
    auto made = app::ensure_config_dir();
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(app::ensure_config_dir());
    EXPECT_EQ(mode_of(dir), 0700u) << "an existing folder is tightened too";

    // A regular file in the middle of the path makes creating the folder impossible. The system's
    // own error code must come through to the caller.
    write_file(tmp / "file", "x");
    env.set("TANDEMDESK_CONFIG_DIR", (tmp / "file" / "sub").string());
    auto failed = app::ensure_config_dir();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, std::errc::not_a_directory);
}

// Writes a new file, then a longer text, then an empty one over it. Each time the file holds
// exactly the last contents, and no temporary file remains at the end.
TEST(AtomicFile, WritesNewAndReplacesOldFiles) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    ASSERT_TRUE(app::write_file_atomic(path, "first\n"));
    EXPECT_EQ(read_file(path), "first\n");
    // Only the group and other bits are checked, so the test does not fix the owner's bits.
    EXPECT_EQ(mode_of(path) & 0077, 0u) << "created without group or other bits";
    ASSERT_TRUE(app::write_file_atomic(path, "second, longer text\n"));
    EXPECT_EQ(read_file(path), "second, longer text\n");
    ASSERT_TRUE(app::write_file_atomic(path, ""));
    EXPECT_EQ(read_file(path), "");
    EXPECT_FALSE(fs::exists(tmp / "config.toml.tmp"));
}

// The temporary name is the file's name plus ".tmp", so a path ending in "/" or "..", or an empty
// one, has nothing to build on. It must be refused before anything is created, which the empty
// folder confirms.
TEST(AtomicFile, PathsWithoutAFileNameAreRefused) {
    TempDir tmp;
    for (std::string p : {std::string("/"), (tmp / "..").string(), std::string(""), std::string("..")}) {
        SCOPED_TRACE(p);
        auto r = app::write_file_atomic(p, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no file name");
        EXPECT_EQ(r.error().code, std::errc::invalid_argument);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A leftover temporary file is opened again and not replaced, so the finished file inherits its
// 0640. This holds for ordinary saves; a secret save, tested below, ends at 0600 instead.
TEST(AtomicFile, LeftoverTemporaryIsReusedWithItsBits) {
    TempDir tmp;
    auto path = tmp / "trusted_devices.toml";
    // Longer than the new text on purpose: if the file were not truncated, "new" would overwrite
    // only the first three characters and the rest of the leftover would follow it.
    write_file(tmp / "trusted_devices.toml.tmp", "a much longer leftover from an earlier failure");
    ::chmod((tmp / "trusted_devices.toml.tmp").c_str(), 0640);
    ASSERT_TRUE(app::write_file_atomic(path, "new"));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0640u);
}

// The atomic write does not create folders; that is the job of ensure_config_dir, which has to
// come first.
TEST(AtomicFile, MissingFolderIsAnErrorAndCreatesNothing) {
    TempDir tmp;
    auto r = app::write_file_atomic(tmp / "missing" / "f.toml", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// A limit on file size stands in for a full disk: 100,000 bytes cannot fit in 4096, so the write
// fails partway. The failure hits the temporary file, before the rename, so the old contents
// survive.
TEST(AtomicFile, FullDiskLeavesTheDestinationUntouched) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    write_file(path, "old contents\n");
    auto result = run_in_child({.file_size_limit = 4096}, [&]() -> std::string {
        auto r = app::write_file_atomic(path, std::string(100'000, 'x'));
        if (r) return "a write past the limit succeeded";
        if (r.error().code != std::errc::file_too_large) return "unexpected error: " + r.error().text();
        return {};
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(read_file(path), "old contents\n");
    EXPECT_TRUE(fs::exists(tmp / "config.toml.tmp")) << "the partial temporary file stays";
}

// Replacing a file this way needs write permission on the folder, not just on the file, because a
// temporary file is created and renamed there. The child runs without privileges because root
// would not be stopped by the mode bits.
TEST(AtomicFile, ReadOnlyFolderLeavesTheDestinationUntouched) {
    TempDir tmp;
    auto dir = tmp / "ro";
    fs::create_directories(dir);
    write_file(dir / "config.toml", "old\n");
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0555);
    auto result = run_in_child({.drop_privileges = true}, [&]() -> std::string {
        auto r = app::write_file_atomic(dir / "config.toml", "new\n");
        if (r) return "a write into a read-only folder succeeded";
        if (r.error().code != std::errc::permission_denied) return "unexpected error: " + r.error().text();
        return {};
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(read_file(dir / "config.toml"), "old\n");
}

// For a secret the final mode must be 0600 whatever the leftover's bits or the process umask say,
// since the file will hold a private key.
TEST(AtomicFile, SecretSaveReplacesLeftoversAndEndsAt0600) {
    TempDir tmp;
    auto path = tmp / "identity.key";
    write_file(tmp / "identity.key.tmp", "leftover");
    ::chmod((tmp / "identity.key.tmp").c_str(), 0666);
    // With umask 0277, a file created with mode 0600 would end up as 0400. Expecting 0600
    // therefore shows that the mode is set explicitly after creation.
    auto old_umask = ::umask(0277);
    ASSERT_TRUE(app::write_file_atomic(path, "secret\n", app::FileSecrecy::Secret));
    ::umask(old_umask);
    EXPECT_EQ(read_file(path), "secret\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Moves two files aside in quick succession. The suffix is a time in whole seconds, so there may
// be one copy or two, and the test accepts both.
TEST(CorruptFile, IsMovedAsideUnderItsTimeStampedName) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    rt::log::ScopedCapture cap;
    // Taken before the first move and again after the second, so each suffix must lie between the
    // two times, ends included.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    write_file(path, "first");
    app::preserve_corrupt_file(path);
    write_file(path, "second");
    app::preserve_corrupt_file(path);
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();

    EXPECT_FALSE(fs::exists(path));
    auto names = names_with_prefix(tmp.path(), "config.toml.corrupt-");
    ASSERT_GE(names.size(), 1u);
    for (const auto& n : names) {
        auto secs = std::stoll(n.substr(std::string("config.toml.corrupt-").size()));
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
    }
    // Within one second the second move replaces the first copy.
    if (names.size() == 1) {
        EXPECT_EQ(read_file(tmp / names[0]), "second");
    }

    auto records = cap->records();
    // One record for each move, even when the second copy replaced the first.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].target, "tandemdesk_app::config_store");
    EXPECT_EQ(records[1].message, "preserved corrupt " + path.string() + " as " + (tmp / names.back()).string());
}

// With no file to move, the function must not throw or report a success. It logs one warning with
// the system's reason and returns.
TEST(CorruptFile, FailedMoveIsAWarning) {
    TempDir tmp;
    rt::log::ScopedCapture cap;
    app::preserve_corrupt_file(tmp / "gone.toml");
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].message, "could not preserve corrupt " + (tmp / "gone.toml").string() +
                                      ": No such file or directory (os error 2)");
}

// The file name holds a byte that is not UTF-8. Log text has to stay valid UTF-8, so the byte
// appears as U+FFFD, written here as its three bytes EF BF BD. The file does not exist, which is
// what produces the warning.
TEST(CorruptFile, PathsAreShownWithReplacementCharacters) {
    TempDir tmp;
    auto path = tmp / "bad\xff.toml";
    rt::log::ScopedCapture cap;
    app::preserve_corrupt_file(path);
    EXPECT_TRUE(cap->contains(Level::Warn, "bad\xef\xbf\xbd.toml: "));
}

// --- files of the three stores that cannot be read ------------------------------------

struct Store {
    // Name within the config folder. The name of the set-aside copy is built from it too, by
    // adding ".corrupt-" and a time.
    const char* file;
    const char* then;  // what the load says it goes on with
    // One load of the store from the folder in TANDEMDESK_CONFIG_DIR, then one save of
    // new contents; the error text, empty when both went through.
    std::function<std::string(const fs::path& dir)> load_then_save;
};

// The table behind the StoreFiles tests. Adding a store here runs it through the loops below, so
// its messages and its load must follow the same pattern: report the unread file, set it aside, go
// on with fresh contents.
const std::vector<Store>& stores() {
    static const std::vector<Store> all = {
        {"config.toml", "using defaults",
         [](const fs::path&) -> std::string {
             auto c = app::load_config();
             c.theme = app::Theme::Dark;
             // Saves what the load returned with one change, the way the app would after a user
             // edits a setting.
             auto saved = app::save_config(c);
             return saved ? "" : "save: " + saved.error().text();
         }},
        {"trusted_devices.toml", "starting with none trusted",
         [](const fs::path&) -> std::string {
             auto store = app::load_trust_store();
             // An unreadable file must not contribute trusted devices; a non-empty list here would
             // mean that part of it was believed.
             if (!store.devices().empty()) return "entries came from an unread file";
             // Adding a device is what makes this store save. No result is checked here;
             // expect_set_aside looks for the file afterwards.
             store.trust(*core::Uuid::parse("11111111-2222-5333-8444-555555555555"), "Desk",
                         std::vector<std::uint8_t>(32, 7));
             return {};
         }},
        {"identity.key", "generating a new identity (peers must re-pair)",
         [](const fs::path& dir) -> std::string {
             (void)app::load_or_create_identity_file(dir / "identity.key");
             return {};
         }},
    };
    return all;
}

// Joins the captured records, one per line with their level, for use in failure messages.
std::string messages(const rt::log::CaptureSink& cap) {
    std::string out;
    for (const auto& r : cap.records()) out += fmt::format("\n  {}: {}", rt::log::level_name(r.level), r.message);
    return out;
}

// Loads and saves `store` over its unreadable file, then says what went wrong (empty:
// nothing): the reason logged at ERROR, the file set aside, a new one saved.
std::string expect_set_aside(const Store& store, const fs::path& dir, const std::string& why) {
    // Started before the load so that the records of both the load and the save are captured.
    rt::log::ScopedCapture cap;
    if (auto failed = store.load_then_save(dir); !failed.empty()) return failed;
    const auto path = dir / store.file;
    const auto said = fmt::format("cannot read {} ({}); {}", path.string(), why, store.then);
    if (!cap->contains(Level::Error, said)) return "no ERROR \"" + said + "\" among:" + messages(cap.sink());
    if (!cap->contains(Level::Error, "preserved corrupt " + path.string() + " as ")) {
        return "no set-aside event among:" + messages(cap.sink());
    }
    // The load and the save that follows must set the file aside once between them; a second copy
    // would mean the new file had been moved away as well.
    if (names_with_prefix(dir, std::string(store.file) + ".corrupt-").size() != 1) return "not one copy set aside";
    struct stat st {};
    // Requires a regular file, since in one test a folder stood at this path and would satisfy a
    // mere existence check.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "nothing saved in the file's place";
    return {};
}

// The copy set aside, made readable again for the check.
std::optional<std::string> set_aside_bytes(const Store& store, const fs::path& dir) {
    auto names = names_with_prefix(dir, std::string(store.file) + ".corrupt-");
    // With no copy or several there is no single answer, so nothing is returned; comparing that
    // with the expected bytes then fails the test.
    if (names.size() != 1) return std::nullopt;
    ::chmod((dir / names[0]).c_str(), 0600);
    return read_file(dir / names[0]);
}

// Gives each test a config folder of its own. Member order matters: dir is built from tmp and
// notify from env, so both must be declared after what they use. The "cfg" folder itself is not
// created here.
class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override { env.set("TANDEMDESK_CONFIG_DIR", dir.string()); }
    TempDir tmp;
    EnvGuard env;
    NotifyStub notify{env};
    fs::path dir = tmp / "cfg";
};

TEST_F(StoreFiles, AFolderInTheFilesPlaceIsSetAsideAndTheStoreStartsAnew) {
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.file);
        // A fresh folder for each store, so that the count of set-aside copies cannot include
        // those of the store before.
        TempDir case_dir;
        env.set("TANDEMDESK_CONFIG_DIR", case_dir.path().string());
        fs::create_directories(case_dir / store.file);
        // A file inside the folder shows that the folder is moved whole: it is looked for under
        // the new name afterwards.
        write_file(case_dir / store.file / "kept", "what was in it");
        EXPECT_EQ(expect_set_aside(store, case_dir.path(), "a folder, not a file"), "");
        auto aside = names_with_prefix(case_dir.path(), std::string(store.file) + ".corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(case_dir / aside[0] / "kept"), "what was in it");
    }
}

// The first content would be valid TOML but for one byte in a comment, so even a harmless-looking
// stray byte makes the whole file unread. The original bytes must be found in the copy.
TEST_F(StoreFiles, TomlFilesThatAreNotUtf8AreSetAsideNotWrittenOver) {
    const std::vector<std::pair<const char*, std::string>> contents = {
        {"a comment with a stray byte", "theme = \"dark\"\n# caf\xe9\n"},
        {"random bytes", "\x9a\x01\xfe\xff\x00\x13\x80\xc3"},
    };
    for (const auto& store : stores()) {
        if (std::string_view(store.file) == "identity.key") continue;  // only its key lines are text
        for (const auto& [what, bytes] : contents) {
            SCOPED_TRACE(std::string(store.file) + ": " + what);
            TempDir case_dir;
            env.set("TANDEMDESK_CONFIG_DIR", case_dir.path().string());
            write_file(case_dir / store.file, bytes);
            EXPECT_EQ(expect_set_aside(store, case_dir.path(), "not valid UTF-8"), "");
            EXPECT_EQ(set_aside_bytes(store, case_dir.path()), bytes) << "what the user had is kept";
        }
    }
}

// The contents are valid for the key store and plausible text for the others, so the missing read
// permission is the only reason for the load to fail. Renaming a file needs rights on its folder
// and not on the file, which is why it can still be set aside.
TEST_F(StoreFiles, FilesWithoutReadPermissionAreSetAside) {
    // Root reads any file whatever its bits: the check then runs as "nobody".
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.file);
        TempDir case_dir;
        ::chmod(case_dir.path().c_str(), 0755);
        // A folder inside the temporary one, so that it can be handed to another user while the
        // outer folder stays with the test and is merely opened for passage with 0755.
        const auto folder = case_dir / "cfg";
        fs::create_directories(folder);
        const std::string bytes = std::string(store.file) == "identity.key"
                                      ? std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n"
                                      : "theme = \"dark\"\n";
        write_file(folder / store.file, bytes);
        ::chmod((folder / store.file).c_str(), 0);
        if (::geteuid() == 0) {
            // The child needs to own the folder to rename the old file and create the new one in
            // it. Only root can change ownership, so other users skip this and already own the
            // folder.
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        env.set("TANDEMDESK_CONFIG_DIR", folder.string());
        auto result = run_in_child({.drop_privileges = true}, [&] {
            return expect_set_aside(store, folder, "Permission denied (os error 13)");
        });
        EXPECT_EQ(result, "");
        // Read by the parent after the child has ended; set_aside_bytes first restores the read
        // permission that the copy kept from the original.
        EXPECT_EQ(set_aside_bytes(store, folder), bytes);
    }
}

// If the unread file cannot be moved away, it must be left where it is, even though this means new
// settings are not saved. Overwriting it would destroy the only copy of what the user had.
TEST_F(StoreFiles, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
    // Folders under every name the set-aside could take make the move fail while the
    // file itself stays writable.
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.file);
        TempDir case_dir;
        env.set("TANDEMDESK_CONFIG_DIR", case_dir.path().string());
        const auto path = case_dir / store.file;
        fs::create_directories(path);
        write_file(path / "kept", "x");
        // The suffix is the current second, so names for now and the next 30 seconds are blocked.
        // A load more than 30 seconds later would find a free name and the move would succeed.
        const auto now = static_cast<long long>(app::unix_seconds_now());
        for (long long s = now; s <= now + 30; ++s) {
            auto taken = case_dir / fmt::format("{}.corrupt-{}", store.file, s);
            fs::create_directories(taken);
            // The folders must not be empty: rename can replace an empty folder with another
            // folder, and the first half of this test moves a folder.
            write_file(taken / "occupied", "");
        }
        rt::log::ScopedCapture cap;
        (void)store.load_then_save(case_dir.path());
        EXPECT_TRUE(cap->contains(Level::Warn, "could not preserve corrupt " + path.string())) << messages(cap.sink());
        EXPECT_EQ(read_file(path / "kept"), "x");

        // Now a plain file that cannot be set aside either: the next saves keep off it.
        fs::remove_all(path);
        // A plain file cannot be renamed over a folder either, so the same blocked names still
        // work. The byte 0xFF makes the file unreadable as UTF-8, and the writable mode means that
        // only the store's own rule keeps it from being overwritten.
        write_file(path, "\xff unread\n");
        ::chmod(path.c_str(), 0644);
        // Otherwise the warning from the first half, which has the same text, would satisfy the
        // next check.
        cap.sink().clear();
        (void)store.load_then_save(case_dir.path());
        EXPECT_TRUE(cap->contains(Level::Warn, "could not preserve corrupt " + path.string())) << messages(cap.sink());
        EXPECT_EQ(read_file(path), "\xff unread\n") << "a file that was not read is not written over";
        (void)store.load_then_save(case_dir.path());
        // A further load and save must still protect the file; one failed attempt to set it aside
        // does not release it.
        EXPECT_EQ(read_file(path), "\xff unread\n") << "nor by a later save of the same run";
    }
}

// A key or trust file with any group or other permission is reset to 0600 at load and a warning
// names the old mode. The file is still used: its contents and identity stay the same.
TEST_F(StoreFiles, KeysAndTrustOpenToOthersAreResetToOwnerOnly) {
    const std::string key_text = std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n";
    const std::string trust_text =
        "[devices.11111111-2222-5333-8444-555555555555]\nname = \"Desk\"\npublic_key = \"k\"\nadded_at_ms = 1\n";
    struct Case {
        const char* file;
        std::string text;
        unsigned mode;
        unsigned expected;
        bool warned;
    };
    // The modes cover other users reading and writing (0606), the group only writing (0620) and
    // the group reading (0640). Mode 0400 has no group or other bits, so it is left alone and not
    // widened to 0600.
    const std::vector<Case> cases = {
        {"identity.key", key_text, 0644, 0600, true},
        {"identity.key", key_text, 0606, 0600, true},
        {"identity.key", key_text, 0620, 0600, true},
        {"identity.key", key_text, 0400, 0400, false},
        {"trusted_devices.toml", trust_text, 0664, 0600, true},
        {"trusted_devices.toml", trust_text, 0640, 0600, true},
        {"trusted_devices.toml", trust_text, 0600, 0600, false},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {:04o}", c.file, c.mode));
        const auto path = dir / c.file;
        write_file(path, c.text);
        ::chmod(path.c_str(), c.mode);
        rt::log::ScopedCapture cap;
        if (std::string_view(c.file) == "identity.key") {
            auto id = app::load_or_create_identity_file(path);
            // The key file has two lines of hex, and the public key is the second, the 'b' line.
            // Finding it shows that the file was read and no new identity was generated.
            EXPECT_EQ(net::hex_encode(id.public_key()), std::string(64, 'b')) << "the same identity";
        } else {
            EXPECT_EQ(app::load_trust_store().devices().size(), 1u);
        }
        EXPECT_EQ(mode_of(path), c.expected);
        EXPECT_EQ(read_file(path), c.text) << "the contents are left as they are";
        // The mode is printed as four octal digits, so 0644 appears as "0644".
        const auto warn = fmt::format("{} was open to other users (mode {:04o}), reset to 0600", path.string(), c.mode);
        EXPECT_EQ(cap->contains(Level::Warn, warn), c.warned) << messages(cap.sink());
        // One record for a file that was reset and none otherwise, so a correct file loads without
        // noise.
        EXPECT_EQ(cap->records().size(), c.warned ? 1u : 0u) << messages(cap.sink());
    }
    write_file(dir / "config.toml", "theme = \"dark\"\n");
    ::chmod((dir / "config.toml").c_str(), 0644);
    EXPECT_EQ(app::load_config().theme, app::Theme::Dark);
    // The config file keeps its 0644 after a load, unlike the two stores above.
    EXPECT_EQ(mode_of(dir / "config.toml"), 0644u) << "settings are not secret";
}

// An ordinary save reuses an existing temporary file together with its bits, so a leftover has to
// go before the next save. Loading the config does this, which is why each save here comes after a
// load.
TEST_F(StoreFiles, LoadingTheConfigRemovesALeftoverTemporaryFile) {
    fs::create_directories(dir);
    const auto tmpfile = dir / "config.toml.tmp";
    write_file(dir / "config.toml", "theme = \"dark\"\n");

    write_file(tmpfile, "half a save");
    ::chmod(tmpfile.c_str(), 0666);
    rt::log::ScopedCapture cap;
    EXPECT_EQ(app::load_config().theme, app::Theme::Dark);
    // symlink_status looks at the entry itself without following it, so the same check also works
    // for the link used further down.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpfile)));
    EXPECT_TRUE(cap->contains(Level::Info, "removed " + tmpfile.string() + " left by an interrupted save"));
    ASSERT_TRUE(app::save_config(app::default_config()));
    // The leftover had mode 0666; had the save reused it, the new config would be open to group
    // and others.
    EXPECT_EQ(mode_of(dir / "config.toml") & 0077, 0u) << "the next save does not take the leftover's bits";

    // A link left there goes, and what it points to stays as it was.
    write_file(tmp / "victim", "keep me\n");
    // A save that opened this link would write the config into "victim", and the rename would then
    // leave config.toml as a link. The checks below rule out both.
    fs::create_symlink(tmp / "victim", tmpfile);
    (void)app::load_config();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpfile)));
    ASSERT_TRUE(app::save_config(app::default_config()));
    EXPECT_EQ(read_file(tmp / "victim"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(dir / "config.toml"));
}

}  // namespace
