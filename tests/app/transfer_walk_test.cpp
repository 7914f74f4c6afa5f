// The selection walk on real folders: names, sizes and order, the folders that would be
// lost, the limits at their boundaries, links and special files, and the failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/store_fixture.hpp"
#include "app/transfer/walk.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using app::walk_selection;
using app::WalkedSelection;
using store_test::TempDir;
using store_test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Serves as the default for both limits. It is far above anything the small fixtures hold, so a
// test that passes no limits cannot fail on one.
constexpr std::uint64_t k_big = 1'000'000;

// Gives the error side as plain text, so the tests can compare whole messages. A changed word in a
// walk message therefore breaks them.
std::expected<WalkedSelection, std::string> walk(const std::vector<fs::path>& paths, std::uint64_t items = k_big,
                                                 std::uint64_t name_bytes = k_big) {
    return walk_selection(paths, items, name_bytes);
}

// Reads the count from the walk's log record, so the capture has to exist before the walk starts.
// The fallback text makes a missing record show up as a clear mismatch instead of a crash.
std::string skipped_logged(const rt::log::ScopedCapture& log) {
    for (const auto& r : log->records()) {
        if (r.message == "selection walked") return std::string(r.get("skipped"));
    }
    return "no walk logged";
}

TEST(TransferWalk, NamesSizesFilesAndFoldersInWalkOrder) {
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    fs::create_directories(dir / "p" / "sub");
    write_file(dir / "p" / "b.bin", std::string(10, 'b'));
    write_file(dir / "p" / "a.bin", std::string(3, 'a'));
    write_file(dir / "p" / "sub" / "z", "zz");
    fs::create_directories(dir / "p" / "empty");
    fs::create_directories(dir / "r");
    write_file(dir / "r" / "x", "x");
    rt::log::ScopedCapture log;

    auto w = walk({dir / "a.txt", dir / "p", dir / "r"});
    ASSERT_TRUE(w.has_value()) << w.error();
    // r was pushed last and is walked first; inside a folder, files in byte order and its
    // sub-folders after it, the last pushed first.
    EXPECT_THAT(w->names, ElementsAre("a.txt", "r/x", "p/a.bin", "p/b.bin", "p/sub/z"));
    // Sizes run parallel to the names: 5 for a.txt, 1 for r/x, then 3, 10 and 2 for the files
    // under p, which add up to the 21 bytes checked below.
    EXPECT_THAT(w->sizes, ElementsAre(5, 1, 3, 10, 2));
    // Only a folder that holds nothing is listed. p, r and p/sub are already implied by the names
    // of the files in them.
    EXPECT_THAT(w->dirs, ElementsAre("p/empty"));
    EXPECT_EQ(w->total_bytes, 21u);
    ASSERT_EQ(w->files.size(), 5u);
    // Each entry pairs the full source path with its size, while the name at the same index starts
    // at the selected item and leaves out the folders above it.
    EXPECT_EQ(w->files[0], std::pair(dir / "a.txt", std::uint64_t{5}));
    EXPECT_EQ(w->files[4], std::pair(dir / "p" / "sub" / "z", std::uint64_t{2}));
    EXPECT_FALSE(log->contains(rt::log::Level::Warn, "unreadable"));
    EXPECT_EQ(skipped_logged(log), "0");
}

TEST(TransferWalk, FoldersWithNothingTakenAreListedAsDirs) {
    TempDir dir;
    fs::create_directories(dir / "p" / "q");
    fs::create_directories(dir / "e");
    fs::create_directories(dir / "l");
    // This link is the only entry of l. If it were followed, q would appear a second time under
    // l/link.
    fs::create_symlink(dir / "p", dir / "l" / "link");
    rt::log::ScopedCapture log;

    auto w = walk({dir / "p", dir / "e", dir / "l"});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_THAT(w->names, IsEmpty());
    // p holds only q, so p itself is not listed; a folder holding only a link is empty.
    EXPECT_THAT(w->dirs, ElementsAre("l", "e", "p/q"));
    // The one skipped entry is the link. An empty folder is a result, not a skip.
    EXPECT_EQ(skipped_logged(log), "1");
}

TEST(TransferWalk, LinksAreNeverFollowedNorCounted) {
    TempDir dir;
    fs::create_directories(dir / "secret");
    write_file(dir / "secret" / "key", "private");
    fs::create_directories(dir / "p");
    write_file(dir / "p" / "real", "r");
    fs::create_symlink(dir / "secret", dir / "p" / "to-folder");
    fs::create_symlink(dir / "secret" / "key", dir / "p" / "to-file");
    // A link picked directly by the user takes a different route into the walk than a link found
    // while reading a folder, so both are covered.
    fs::create_symlink(dir / "secret", dir / "selected-link");
    rt::log::ScopedCapture log;

    auto w = walk({dir / "p", dir / "selected-link"});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_THAT(w->names, ElementsAre("p/real"));
    EXPECT_THAT(w->dirs, IsEmpty());
    // The three are to-folder and to-file inside p, and selected-link. The last one leaves no
    // trace in names or dirs.
    EXPECT_EQ(skipped_logged(log), "3");
}

TEST(TransferWalk, OnlyLinksAndSpecialFilesAreNothingSendable) {
    TempDir dir;
    write_file(dir / "target", "t");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A link, a FIFO and a character device are all passed over, which leaves neither a file nor a
    // folder. That is an error, unlike a selection of empty folders, which succeeds with only dirs
    // filled.
    auto w = walk({dir / "link", dir / "fifo", "/dev/null"});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "nothing sendable in the selection");
}

TEST(TransferWalk, SelectedPathFailures) {
    TempDir dir;
    struct Case {
        fs::path path;
        std::string text;
    };
    // The root and a path ending in ".." have no last component that could serve as a name on the
    // other side. The missing file's message quotes only its last component, not the whole path.
    const std::vector<Case> cases = {
        {"/", "a selected item has no file name"},
        {dir / "..", "a selected item has no file name"},
        {dir / "missing", "cannot read \"missing\": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto w = walk({c.path});
        ASSERT_FALSE(w.has_value()) << c.path;
        EXPECT_EQ(w.error(), c.text) << c.path;
    }
}

TEST(TransferWalk, TrailingSeparatorNamesTheFolderAndDoesNotFollowALink) {
    TempDir dir;
    fs::create_directories(dir / "p");
    write_file(dir / "p" / "f", "f");
    fs::create_symlink(dir / "p", dir / "l");
    // The filename part of a std::filesystem path that ends in a separator is empty, so the walk
    // has to drop the separator before it can name the folder "p".
    auto w = walk({fs::path((dir / "p").string() + "/")});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_THAT(w->names, ElementsAre("p/f"));
    // "l/" would resolve the link if it were read as given.
    auto l = walk({fs::path((dir / "l").string() + "/")});
    // The target p does hold a file, so a followed link would have succeeded with "l/f". The
    // refusal shows that the link itself was looked at.
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), "nothing sendable in the selection");
}

TEST(TransferWalk, NamesThatAreNotUtf8AreConvertedButReadAsTheyAre) {
    TempDir dir;
    fs::create_directories(dir / "p");
    // The byte 0xFF cannot occur in valid UTF-8, while Linux file systems commonly accept it in a
    // name.
    const std::string raw = "caf\xff.txt";
    write_file(dir / "p" / raw, "abc");
    auto w = walk({dir / "p"});
    ASSERT_TRUE(w.has_value()) << w.error();
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_THAT(w->names, ElementsAre("p/caf\xEF\xBF\xBD.txt"));
    ASSERT_EQ(w->files.size(), 1u);
    // The source path keeps the raw byte. Built from the converted name, it would point at a file
    // that does not exist.
    EXPECT_EQ(w->files[0].first, dir / "p" / raw);
}

TEST(TransferWalk, ItemLimitTakesTheLastAllowedItemAndRefusesTheNext) {
    // 1000 files pass even though they sit in p, so a folder that holds something does not use up
    // an item itself.
    for (const int count : {1000, 1001}) {
        TempDir dir;
        fs::create_directories(dir / "p");
        // Padding to four digits makes byte order match numeric order, which is why the last name
        // is f0999.
        for (int i = 0; i < count; ++i) write_file(dir / "p" / fmt::format("f{:04}", i), "");
        auto w = walk({dir / "p"}, app::k_drag_walk_items, app::k_drag_walk_name_bytes);
        if (count == 1000) {
            ASSERT_TRUE(w.has_value()) << w.error();
            EXPECT_EQ(w->names.size(), 1000u);
            EXPECT_EQ(w->names.back(), "p/f0999");
        } else {
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error(),
                      "selection is too big to send as one copy (over 1000 items) — copy it in smaller parts");
        }
    }
}

TEST(TransferWalk, ItemLimitCountsDirsToo) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) fs::create_directories(dir / fmt::format("e{}", i));
    // Two empty folders fill a limit of 2 exactly; the third one below is refused, with no file
    // involved.
    EXPECT_TRUE(walk({dir / "e0", dir / "e1"}, 2, k_big).has_value());
    auto w = walk({dir / "e0", dir / "e1", dir / "e2"}, 2, k_big);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "selection is too big to send as one copy (over 2 items) — copy it in smaller parts");
}

TEST(TransferWalk, NameBytesUpToTheLimitPassAndOneMoreFails) {
    // 160 selected files of 250-byte names: exactly 40,000 bytes; one name a byte longer fails.
    for (const bool over : {false, true}) {
        TempDir dir;
        std::vector<fs::path> paths;
        for (int i = 0; i < 160; ++i) {
            // Three digits and 247 letters make 250 bytes. In the second round the last name gets
            // 248 letters, so the total is 159 * 250 + 251 = 40,001.
            std::string name = fmt::format("{:03}", i) + std::string(247 + (over && i == 159 ? 1 : 0), 'n');
            write_file(dir / name, "");
            paths.push_back(dir / name);
        }
        auto w = walk(paths, app::k_drag_walk_items, app::k_drag_walk_name_bytes);
        if (!over) {
            ASSERT_TRUE(w.has_value()) << w.error();
            EXPECT_EQ(w->names.size(), 160u);
        } else {
            ASSERT_FALSE(w.has_value());
            // The refused file is not counted, hence 159 items. Kilobytes are 1024 bytes rounded
            // down, so 40,001 and 40,000 both read as 39.
            EXPECT_EQ(w.error(),
                      "selection is too big to send as one copy (159 items, 39 KB of file names — the limit is 39 "
                      "KB) — copy it in smaller parts");
        }
    }
}

TEST(TransferWalk, CheckWalkLimitsAddsFirstThenChecks) {
    std::uint64_t running = 10;
    // The two counts of 2 make four items, still under the limit of 5, and 10 + 10 name bytes
    // reach the limit of 20 without passing it.
    EXPECT_EQ(app::check_walk_limits(5, 20, 2, 2, running, 10), std::nullopt);
    EXPECT_EQ(running, 20u);
    EXPECT_EQ(app::check_walk_limits(5, 20, 2, 2, running, 1),
              "selection is too big to send as one copy (4 items, 0 KB of file names — the limit is 0 KB) — copy it "
              "in smaller parts");
    // The running total keeps the added byte even when the check refuses: 20 + 1 = 21.
    EXPECT_EQ(running, 21u);
    // The item count wins over the name bytes.
    EXPECT_EQ(app::check_walk_limits(4, 20, 2, 2, running, 1),
              "selection is too big to send as one copy (over 4 items) — copy it in smaller parts");
}

TEST(TransferWalk, FoldersNestedSixteenDeepAreRefused) {
    // Counting d itself, 14 levels give a path of 15 names, which passes, and 15 levels give 16
    // names, which is refused.
    for (const int levels : {14, 15}) {
        TempDir dir;
        fs::path deepest = dir / "d";
        std::string relative = "d";
        for (int i = 1; i <= levels; ++i) {
            deepest /= std::to_string(i);
            relative += "/" + std::to_string(i);
        }
        fs::create_directories(deepest);
        auto w = walk({dir / "d"});
        if (levels == 14) {
            ASSERT_TRUE(w.has_value()) << w.error();
            // Each folder above the deepest holds a sub-folder, so only the deepest is listed.
            EXPECT_THAT(w->dirs, ElementsAre(relative));
        } else {
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error(), "\"" + relative + "\" nests deeper than 16 levels — too deep to send");
        }
    }
}

// Root reads any folder, so these run as an unprivileged user when the tests run as root.
TEST(TransferWalk, UnreadableFolders) {
    // The folder is opened to 0755 below so that the unprivileged child can reach what is inside.
    // Otherwise both cases would fail on the way in and not at the folder under test.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "listable");  // entries listed, their metadata unreadable
    write_file(dir / "listable" / "f", "f");
    fs::create_directories(dir / "closed");
    ::chmod((dir / "listable").c_str(), 0644);
    ::chmod((dir / "closed").c_str(), 0000);

    // The child hands back its finding as text, empty when both messages match, and the parent
    // does the asserting.
    const std::string result = store_test::run_in_child({.drop_privileges = true}, [&]() -> std::string {
        // Mode 0644 allows reading the folder's entries but not searching it, so the name "f" is
        // found and looking it up fails.
        auto listable = walk({dir / "listable"});
        if (listable || listable.error() != "couldn't read the contents of \"listable\" (Permission denied (os error "
                                            "13)) — check the folder's permissions")
            return "listable: " + (listable ? std::string("walked") : listable.error());
        // Mode 0000 fails one step earlier, when the folder itself is opened, and gives a
        // different message.
        auto closed = walk({dir / "closed"});
        if (closed || closed.error() != "cannot read folder \"closed\": Permission denied (os error 13)")
            return "closed: " + (closed ? std::string("walked") : closed.error());
        return "";
    });
    EXPECT_EQ(result, "");
}

}  // namespace
