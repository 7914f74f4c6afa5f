/*
 * Runs the real identity load against files prepared in a temporary folder. A test puts a file,
 * folder or link in place, calls the load, then compares the returned pair with the bytes and mode
 * on disk, the names left beside the file, the log records and the notification calls. The
 * outcomes are a usable file left untouched, an unusable one moved aside and replaced, and a pair
 * that cannot be saved. Log capture has to start before the load it observes. The process-wide
 * tests and the read-only folder test use a child process, which returns an empty string on
 * success.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/config_store.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Level;

// These texts are compared with the log records, so rewording a message in the config store means
// changing it here too.
constexpr const char* k_target = "tandemdesk_app::config_store";
constexpr const char* k_corrupt = "corrupt identity file, generating a new identity (peers must re-pair)";
constexpr const char* k_replaced = "replaced an unreadable identity file with a fresh identity";
// Ends in a colon and a space because the error text follows. Tests match it as the start of a
// message, never as the whole.
constexpr const char* k_not_saved = "could not persist identity (will regenerate next run): ";

// RFC 7748 section 6.1: Alice's pair.
constexpr const char* k_alice_private = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* k_alice_public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// A key is 32 bytes, so its line has 64 digits. Uppercase is refused here because this checks what
// the program writes, while the load itself also accepts uppercase.
bool is_lower_hex_line(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class IdentityFile : public ::testing::Test {
protected:
    // Only the paths are set; the folder is not created. The first-run test relies on that, and
    // tests that need a prepared file create the folder themselves.
    void SetUp() override {
        dir = tmp / "cfg";
        path = dir / "identity.key";
    }
    // A missing file yields a text that cannot equal a saved pair, so the comparison fails with a
    // readable message instead of reading an empty optional.
    std::string file_text() const { return read_file(path).value_or("<missing>"); }
    // The saved pair must be exactly what the load returned.
    void expect_saved(const net::DeviceIdentity& id) const {
        // The saved form is exact: private key, line feed, public key, line feed. Tolerance
        // applies only to reading, so padding or uppercase in a newly written file fails here.
        EXPECT_EQ(file_text(),
                  net::hex_encode(id.private_key().bytes()) + "\n" + net::hex_encode(id.public_key()) + "\n");
        EXPECT_EQ(mode_of(path), 0600u);
    }

    TempDir tmp;
    EnvGuard env;
    fs::path dir;
    fs::path path;
};

TEST_F(IdentityFile, FirstRunCreatesPrivateFileAndLaterLoadsReadItSilently) {
    rt::log::ScopedCapture cap;
    auto first = app::load_or_create_identity_file(path);
    EXPECT_TRUE(cap->records().empty()) << "a first run logs nothing";
    expect_saved(first);
    EXPECT_EQ(mode_of(dir), 0700u);
    auto lines = file_text();
    // Two lines of 64 digits with a line feed each: 64 + 1 + 64 + 1 = 130. The second key
    // therefore starts at offset 65.
    EXPECT_EQ(lines.size(), 130u);
    EXPECT_TRUE(is_lower_hex_line(lines.substr(0, 64)));
    EXPECT_TRUE(is_lower_hex_line(lines.substr(65, 64)));
    // A generated pair has to belong together. This is checked only for a new pair, since a loaded
    // public key is taken as the file gives it.
    EXPECT_EQ(net::x25519_public_key(first.private_key()), first.public_key());

    auto second = app::load_or_create_identity_file(path);
    EXPECT_EQ(second.public_key(), first.public_key());
    EXPECT_EQ(second.private_key().bytes(), first.private_key().bytes());
    EXPECT_EQ(second.device_id(), first.device_id());
    EXPECT_TRUE(cap->records().empty());
    // The trailing dot in the prefix leaves out identity.key itself, so only files derived from
    // its name are found.
    EXPECT_TRUE(names_with_prefix(dir, "identity.key.").empty()) << "no .tmp or .corrupt- left";
}

TEST_F(IdentityFile, TolerantFormsAreAcceptedAndNotRewritten) {
    std::string priv = k_alice_private;
    std::string pub = k_alice_public;
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string zeros(64, '0');
    struct Case {
        const char* what;
        std::string text;
        // The expected public key is part of the case because the load returns the saved public
        // line as it stands, even where it does not belong to the private key.
        std::string public_hex;
    };
    const std::vector<Case> cases = {
        {"uppercase digits", upper(priv) + "\n" + upper(pub) + "\n", pub},
        {"surrounding spaces and tabs", "  " + priv + " \t\n\t" + pub + "  \n", pub},
        // Editors put these in: any Unicode white space is padding, not a malformed line.
        {"no-break spaces", "\u00a0" + priv + "\u00a0\n" + pub + "\u00a0\u00a0\n", pub},
        {"ideographic spaces", "\u3000" + priv + "\n\u3000\u3000" + pub + "\u3000\n", pub},
        {"mixed Unicode padding", "\u2003\u202f " + priv + "\u205f\r\n\u0085\u2028" + pub + "\u1680\t\n", pub},
        {"carriage-return line feeds", priv + "\r\n" + pub + "\r\n", pub},
        {"no final line feed", priv + "\n" + pub, pub},
        {"a third line of anything", priv + "\n" + pub + "\nnot hex at all, ignored\n", pub},
        {"a public key that does not belong to the private one", priv + "\n" + zeros + "\n", zeros},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_private_file(path, c.text);
        rt::log::ScopedCapture cap;
        auto id = app::load_or_create_identity_file(path);
        EXPECT_EQ(net::hex_encode(id.private_key().bytes()), priv);
        EXPECT_EQ(net::hex_encode(id.public_key()), c.public_hex);
        // Comparing the whole text catches a load that normalises case, padding or line ends and
        // writes the result back.
        EXPECT_EQ(file_text(), c.text) << "an accepted file is left as it is";
        EXPECT_TRUE(cap->records().empty());
    }
    EXPECT_TRUE(names_with_prefix(dir, "identity.key.").empty());
}

TEST_F(IdentityFile, MalformedFileIsSetAsideWithNoticeAndReplaced) {
    std::string priv = k_alice_private;
    std::string pub = k_alice_public;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"only one line", priv + "\n"},
        {"only one line, no line feed", priv},
        {"empty second line", priv + "\n\n"},
        {"62 digits", priv.substr(0, 62) + "\n" + pub + "\n"},
        {"66 digits", priv + "\n" + pub + "abcd\n"},
        {"odd number of digits", priv + "\n" + pub.substr(0, 63) + "\n"},
        {"letter g", priv.substr(0, 63) + "g\n" + pub + "\n"},
        {"space inside the digits", priv.substr(0, 32) + " " + priv.substr(32) + "\n" + pub + "\n"},
        {"no-break space inside the digits", priv.substr(0, 32) + "\u00a0" + priv.substr(32) + "\n" + pub + "\n"},
        // Zero-width space and the word joiner are not white space.
        {"zero-width space padding", "\u200b" + priv + "\n" + pub + "\n"},
        {"word joiner padding", priv + "\n" + pub + "\u2060\n"},
        {"empty file", ""},
        {"a key line that is not UTF-8", priv + "\n\xff\xfe not utf-8\n"},
        {"random bytes", "\xff\xfe\n\x80\n"},
    };
    NotifyStub notify(env);
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // A folder for each case keeps the set-aside files of earlier cases out of the count
        // below, which must be exactly one.
        TempDir case_dir;
        auto file = case_dir / "identity.key";
        write_private_file(file, text);
        // The stub lives through the whole loop, so its log is cleared to make the single expected
        // call belong to this case.
        fs::remove(notify.log());

        rt::log::ScopedCapture cap;
        auto id = app::load_or_create_identity_file(file);

        auto set_aside = names_with_prefix(case_dir.path(), "identity.key.corrupt-");
        // This has to be an ASSERT: the next lines index the first element, which does not exist
        // if nothing was set aside.
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(read_file(case_dir / set_aside[0]), text) << "the old contents are kept";
        EXPECT_EQ(read_file(file), net::hex_encode(id.private_key().bytes()) + "\n" +
                                       net::hex_encode(id.public_key()) + "\n");

        auto records = cap->records();
        // The order matters as well as the number: the problem is reported, then the old file is
        // preserved, and the replacement is announced last.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].level, Level::Error);
        EXPECT_EQ(records[0].message, k_corrupt);
        EXPECT_EQ(records[1].level, Level::Error);
        EXPECT_EQ(records[1].message,
                  "preserved corrupt " + file.string() + " as " + (case_dir / set_aside[0]).string());
        EXPECT_EQ(records[2].level, Level::Warn);
        EXPECT_EQ(records[2].message, k_replaced);
        for (const auto& r : records) EXPECT_EQ(r.target, k_target);

        auto calls = notify.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], (std::vector<std::string>{
                                "-a", "Tandemdesk", "--", "Tandemdesk identity reset",
                                "The saved device identity was unreadable, so a new one was created. You'll need to "
                                "pair this computer with your others again."}));
    }
}

// Only the first two lines are judged. Invalid UTF-8 in a key line makes the file unusable, but
// the same bytes after the key lines must not cost the user the pairing.
TEST_F(IdentityFile, BytesAfterTheKeyLinesDoNotCostTheIdentity) {
    NotifyStub notify(env);
    fs::create_directories(dir);
    const std::vector<std::pair<const char*, std::string>> tails = {
        {"a comment with a byte that is not UTF-8", "# \xff\n"},
        {"random bytes", "\x80\x00\xfe\xc3("},
    };
    for (const auto& [what, tail] : tails) {
        SCOPED_TRACE(what);
        const std::string text = std::string(k_alice_private) + "\n" + k_alice_public + "\n" + tail;
        write_private_file(path, text);
        rt::log::ScopedCapture cap;
        auto id = app::load_or_create_identity_file(path);
        EXPECT_EQ(net::hex_encode(id.private_key().bytes()), k_alice_private);
        EXPECT_EQ(net::hex_encode(id.public_key()), k_alice_public);
        EXPECT_EQ(file_text(), text) << "the file is left as it is";
        EXPECT_TRUE(cap->records().empty());
    }
    EXPECT_TRUE(names_with_prefix(dir, "identity.key.").empty());
    ::usleep(100'000);
    // A notification sent by mistake could reach the log slightly after the load returns, hence
    // the short wait before the log is checked to be empty.
    EXPECT_TRUE(notify.parse().empty());
}

TEST_F(IdentityFile, LeftoverTemporaryLinkIsNotFollowed) {
    fs::create_directories(dir);
    auto victim = tmp / "victim";
    write_file(victim, "keep me\n");
    ::chmod(victim.c_str(), 0644);
    // The link sits at the name the save uses for its temporary file. Writing through it would
    // overwrite the victim with the private key, and renaming it would leave the key path as a
    // link.
    fs::create_symlink(victim, dir / "identity.key.tmp");

    auto id = app::load_or_create_identity_file(path);
    expect_saved(id);
    EXPECT_EQ(read_file(victim), "keep me\n");
    // The mode is checked too, because a chmod that follows the link would turn the victim's 0644
    // into 0600 even with its contents intact.
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(IdentityFile, LeftoverTemporaryWithOpenBitsDoesNotLeakIntoTheKeyFile) {
    fs::create_directories(dir);
    // Opening an existing file for writing keeps its mode, whatever mode the open call asks for.
    // Reusing this 0666 leftover without correcting it would carry the open bits into the key
    // file.
    auto tmpfile = dir / "identity.key.tmp";
    write_file(tmpfile, "stale");
    ::chmod(tmpfile.c_str(), 0666);
    auto id = app::load_or_create_identity_file(path);
    expect_saved(id);
}

TEST_F(IdentityFile, DirectWriteWhenTheAtomicSaveFailsStillEndsPrivate) {
    // A folder named like the temporary file makes the atomic save fail.
    fs::create_directories(dir / "identity.key.tmp");
    write_file(path, "garbage\n");
    ::chmod(path.c_str(), 0644);
    NotifyStub notify(env);
    rt::log::ScopedCapture cap;
    auto id = app::load_or_create_identity_file(path);
    // The set-aside moved the old file away, so the direct write creates a new one.
    expect_saved(id);
    // Falling back to the direct write still counts as saved, so the replacement warning is
    // expected and the not-saved error must be absent.
    EXPECT_TRUE(cap->contains(Level::Warn, k_replaced));
    EXPECT_FALSE(cap->contains(Level::Error, k_not_saved));
}

TEST_F(IdentityFile, DirectWriteComesAfterTheUnusableFileIsSetAside) {
    fs::create_directories(dir / "identity.key.tmp");
    write_file(path, "\xff\n");
    ::chmod(path.c_str(), 0644);
    rt::log::ScopedCapture cap;
    auto id = app::load_or_create_identity_file(path);
    expect_saved(id);
    EXPECT_TRUE(cap->contains(Level::Warn, k_replaced));
    // The longer prefix skips the identity.key.tmp folder, which is still there and would
    // otherwise be counted as well.
    auto aside = names_with_prefix(dir, "identity.key.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(dir / aside[0]), "\xff\n") << "the direct write did not truncate the old file";
}

// The parent of the key path is a regular file, so neither the folder nor the key file can be
// created, yet the load still returns a usable pair.
TEST_F(IdentityFile, AFileInThePlaceOfTheFolderCannotBeSaved) {
    write_file(tmp / "blocker", "a file where the folder should be");
    const auto blocked = tmp / "blocker" / "identity.key";
    rt::log::ScopedCapture cap;
    auto a = app::load_or_create_identity_file(blocked);
    auto b = app::load_or_create_identity_file(blocked);
    EXPECT_NE(a.public_key(), b.public_key()) << "an unsaved pair is not found again by an uncached load";
    auto records = cap->records();
    // One record per load, two in all. A file that cannot exist is treated like a first run, so
    // there is no corrupt or replaced message, only the failed save.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.message.rfind(k_not_saved, 0), 0u) << r.message;
        EXPECT_GT(r.message.size(), std::string(k_not_saved).size()) << "the error text is given";
    }
    EXPECT_EQ(read_file(tmp / "blocker"), "a file where the folder should be");
}

TEST_F(IdentityFile, FolderInThePlaceOfTheFileIsSetAsideWithANotice) {
    NotifyStub notify(env);
    fs::create_directories(path);
    rt::log::ScopedCapture cap;
    auto a = app::load_or_create_identity_file(path);
    auto b = app::load_or_create_identity_file(path);
    EXPECT_EQ(a.public_key(), b.public_key()) << "the new pair was saved in the folder's place";
    expect_saved(a);
    ASSERT_EQ(names_with_prefix(dir, "identity.key.corrupt-").size(), 1u);
    auto records = cap->records();
    // All three records come from the first load. The second finds the saved pair and adds
    // nothing, just as it sends no second notification.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message,
              "cannot read " + path.string() + " (a folder, not a file); generating a new identity (peers must re-pair)");
    EXPECT_EQ(records[1].message.rfind("preserved corrupt ", 0), 0u);
    EXPECT_EQ(records[2].message, k_replaced);
    auto calls = notify.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Index 3 is the title, after the option, its value and the double dash.
    EXPECT_EQ(calls[0].at(3), "Tandemdesk identity reset");
}

TEST_F(IdentityFile, ReadOnlyFolderKeepsTheOldFileAndLogs) {
    fs::create_directories(dir);
    write_file(path, "one line only\n");
    ::chmod(path.c_str(), 0644);
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0555);
    NotifyStub notify(env);
    // Root ignores permission bits, so the 0555 folder blocks changes only once privileges are
    // dropped. The modes set above still let another user reach the folder and read the old file.
    auto result = run_in_child({.drop_privileges = true}, [&]() -> std::string {
        rt::log::ScopedCapture cap;
        auto a = app::load_or_create_identity_file(path);
        if (!cap->contains(Level::Error, k_not_saved)) return "no ERROR about the unsaved identity";
        if (!cap->contains(Level::Warn, "could not preserve corrupt ")) return "no WARN about the failed set-aside";
        if (read_file(path) != "one line only\n") return "the old file changed";
        // The old file is still unusable and the first pair was not saved, so a second load has to
        // generate a different one.
        auto b = app::load_or_create_identity_file(path);
        if (a.public_key() == b.public_key()) return "the next load did not generate another pair";
        return {};
    });
    EXPECT_EQ(result, "");
}

TEST_F(IdentityFile, ProcessWideIdentityIsOnePairForAllCallers) {
#if defined(__SANITIZE_THREAD__)
    // The child starts threads, which ThreadSanitizer refuses after a fork of a
    // process that already has some (earlier tests leave the log writer's).
    GTEST_SKIP() << "threads in a forked child are not supported under ThreadSanitizer";
#endif
    // Unsaveable on purpose: even then every caller must get the same pair.
    write_file(tmp / "blocker", "a file where the folder should be");
    env.set("TANDEMDESK_CONFIG_DIR", (tmp / "blocker").string());
    // The process-wide identity outlives a single test, so a child process keeps the pair made
    // here from reaching other tests.
    auto result = run_in_child({}, [&]() -> std::string {
        rt::log::ScopedCapture cap;
        std::vector<std::shared_ptr<const net::DeviceIdentity>> got(8);
        std::vector<std::thread> threads;
        // The vector already has its eight slots, so the references stay valid while threads run.
        // Each thread writes only its own slot, and the results are read after the joins.
        for (auto& slot : got) threads.emplace_back([&slot] { slot = app::load_or_create_identity(); });
        for (auto& t : threads) t.join();
        auto later = app::load_or_create_identity();
        for (const auto& g : got) {
            // Comparing pointers is stricter than comparing keys: all callers must share one
            // object, including the call made after the threads have ended.
            if (g.get() != later.get()) return "callers got different identities";
        }
        // Each creation would log its own failed save here, so exactly one record shows that the
        // pair was generated once, even with eight callers at the same time.
        if (cap->records().size() != 1) return "the identity was created more than once";
        return {};
    });
    EXPECT_EQ(result, "");
}

TEST_F(IdentityFile, ProcessWideIdentityLoadsTheSavedFile) {
    env.set("TANDEMDESK_CONFIG_DIR", dir.string());
    // The pair is written by the parent through the explicit path. The child then has to find it
    // through the environment variable alone, which ties both entry points to the same file name.
    auto saved = app::load_or_create_identity_file(path);
    auto result = run_in_child({}, [&]() -> std::string {
        auto id = app::load_or_create_identity();
        return id->public_key() == saved.public_key() ? "" : "the saved pair was not used";
    });
    EXPECT_EQ(result, "");
}

}  // namespace
