// Landing received files in the drop folder, and the clipboard watcher's LandFiles.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/shell/clipboard_watcher.hpp"
#include "app/transfer/land.hpp"
#include "platform/null_clipboard.hpp"
#include "runtime/log.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tandemdesk;
namespace fs = std::filesystem;
using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;

// Sorted because directory iteration has no defined order, while the tests compare against exact
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A received tree as the receive task leaves it: staging/<transfer>/tree/<entries>.
class Landing : public ::testing::Test {
protected:
    TempDir dir;
    // This and the next two paths are built from members declared above them, so the order of
    // declaration matters.
    fs::path drop = dir / "drop";
    fs::path staging = dir / ".partial" / "0f1e2d3c-7";
    fs::path tree = staging / "tree";
    std::vector<std::string> notices;
    // Stands in for the desktop notice by recording "title / body", so a test can check both the
    // text and that no notice was sent.
    app::NotifyDesktop notify = [this](std::string_view title, std::string_view body) {
        notices.push_back(std::string(title) + " / " + std::string(body));
    };

    void SetUp() override {
        fs::create_directories(tree);
        fs::create_directories(drop);
    }
    // Writes one received file into the staging tree and returns its path, ready to be used as the
    // source of a landing entry.
    fs::path received(const std::string& name, const std::string& bytes) {
        write_file(tree / name, bytes);
        return tree / name;
    }
    // The file lies one level further down, so a landing that handled only the top level of a
    // folder would be noticed.
    fs::path received_folder(const std::string& name) {
        fs::create_directories(tree / name / "inner");
        write_file(tree / name / "inner" / "f.txt", "in a folder");
        return tree / name;
    }
};

// The number goes before the last dot, so "a.tar.gz" becomes "a.tar (2).gz". A leading dot does
// not start an extension, which is why ".bashrc" gets its number at the end, while "..x" splits
// into "." and ".x".
TEST(LandNames, NumberTheStemAndKeepTheExtension) {
    const struct {
        const char* name;
        unsigned n;
        const char* want;
    } cases[] = {
        {"report.pdf", 3, "report (3).pdf"}, {"a.tar.gz", 2, "a.tar (2).gz"}, {".bashrc", 2, ".bashrc (2)"},
        {"folder", 2, "folder (2)"},         {"a.", 2, "a (2)."},             {"..x", 4, ". (4).x"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::numbered_name(c.name, c.n), c.want) << c.name;
}

// Nothing already in the drop folder may be replaced or merged into. Numbering starts at 2 and
// goes up until a name is free: report.pdf and "report (2).pdf" are taken, so the new one becomes
// "report (3).pdf".
TEST_F(Landing, MovesEachEntryToAFreeNameAndClearsTheStaging) {
    write_file(drop / "a.txt", "there before");
    write_file(drop / "report.pdf", "1");
    write_file(drop / "report (2).pdf", "2");
    write_file(drop / ".bashrc", "mine");
    fs::create_directories(drop / "photos");

    const app::LandEntries entries = {
        {"a.txt", received("a.txt", "new a")},
        {"report.pdf", received("report.pdf", "new report")},
        {".bashrc", received(".bashrc", "theirs")},
        {"photos", received_folder("photos")},
        {"new.txt", received("new.txt", "fresh")},
    };
    const auto landed = app::land_files(drop, entries, notify);
    ASSERT_FALSE(landed.error) << *landed.error;
    // The paths come back in the order of the entries and carry the final names, not the requested
    // ones.
    EXPECT_EQ(landed.paths, (std::vector<fs::path>{drop / "a (2).txt", drop / "report (3).pdf", drop / ".bashrc (2)",
                                                   drop / "photos (2)", drop / "new.txt"}));
    EXPECT_EQ(read_file(drop / "a.txt"), "there before");
    EXPECT_EQ(read_file(drop / "a (2).txt"), "new a");
    EXPECT_EQ(read_file(drop / "report (3).pdf"), "new report");
    EXPECT_EQ(read_file(drop / ".bashrc"), "mine");
    EXPECT_EQ(read_file(drop / ".bashrc (2)"), "theirs");
    EXPECT_EQ(read_file(drop / "photos (2)" / "inner" / "f.txt"), "in a folder");
    // The received folder went beside the existing one under a new name, so the old one is still
    // empty.
    EXPECT_TRUE(fs::is_empty(drop / "photos"));
    // The staging tree and its transfer folder went; ".partial" itself stays.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(staging.parent_path()));
    // A folder counts as one, whatever it contains: four files and one folder make 5.
    EXPECT_EQ(notices, (std::vector<std::string>{"Tandemdesk — files received / 5 files → " + drop.string()}));
}

// The landing name comes from the entry and not from the source path, which ends in "x" here. Only
// the last component of "../evil:name.txt" is kept, and its colon becomes an underscore.
TEST_F(Landing, NamesAreCleanedAndOneFileIsNamedInTheNotice) {
    const auto landed = app::land_files(drop, {{"../evil:name.txt", received("x", "data")}}, notify);
    ASSERT_FALSE(landed.error);
    EXPECT_EQ(landed.paths, (std::vector<fs::path>{drop / "evil_name.txt"}));
    EXPECT_EQ(read_file(drop / "evil_name.txt"), "data");
    // Lists the parent of the drop folder, where a "../" that was followed would have left its
    // file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".partial", "drop"}));
    EXPECT_EQ(notices, (std::vector<std::string>{"Tandemdesk — files received / evil_name.txt → " + drop.string()}));
}

// Names with nothing left to use, such as "..", get a fixed replacement. "con.txt" is prefixed
// because CON is a reserved device name on Windows, and an invalid byte becomes U+FFFD, written as
// ef bf bd.
TEST(LandNames, AreCleanedToOneComponentAndHiddenOnesStayHidden) {
    const struct {
        const char* given;
        const char* lands_as;
    } cases[] = {
        {".bashrc", ".bashrc"}, {"../x.txt", "x.txt"},      {"..", "received-file"}, {".", "received-file"},
        {"a/b.txt", "b.txt"},   {"con.txt", "_con.txt"}, {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // A new folder for each case keeps names free, so no number is added to the expected
        // result.
        TempDir dir;
        fs::create_directories(dir / "tree");
        write_file(dir / "tree" / "x", "x");
        // The drop folder does not exist yet, so the landing has to create it, and the null
        // notifier must be accepted.
        const auto landed = app::land_files(dir / "drop", {{c.given, dir / "tree" / "x"}}, nullptr);
        ASSERT_FALSE(landed.error);
        EXPECT_EQ(landed.paths, (std::vector<fs::path>{dir / "drop" / c.lands_as}));
        EXPECT_EQ(read_file(dir / "drop" / c.lands_as), "x");
    }
}

// Looking for a free name is only a first guess; the rename itself must refuse an existing target.
// That refusal has to lead to the next number, here "a (2).txt", and not to an error or a lost
// file.
TEST_F(Landing, ANameTakenBetweenTheLookAndTheRenameIsNotReplaced) {
    const auto source = received("a.txt", "ours");
    int renames = 0;
    // Someone makes a.txt right after the look found the name free.
    const app::land_detail::RenameNoReplace racing = [&](const fs::path& from, const fs::path& to) {
        // Only the first attempt is disturbed, so the retry under the next name can succeed.
        if (renames++ == 0) write_file(to, "made meanwhile");
        return app::land_detail::rename_no_replace(from, to);
    };
    const auto landed = app::land_detail::land_files(drop, {{"a.txt", source}}, notify, racing);
    ASSERT_FALSE(landed.error) << *landed.error;
    EXPECT_EQ(landed.paths, (std::vector<fs::path>{drop / "a (2).txt"}));
    EXPECT_EQ(read_file(drop / "a.txt"), "made meanwhile");
    EXPECT_EQ(read_file(drop / "a (2).txt"), "ours");
}

// Covers the path taken when a plain rename cannot work: copy beside the target first, then rename
// the finished copy, so that a half-written file never appears under its final name.
TEST_F(Landing, AcrossFileSystemsACompleteCopyIsRenamedIntoPlace) {
    const auto file = received("doc.txt", "copied bytes");
    const auto folder = received_folder("box");
    ::chmod(folder.c_str(), 0751);
    // The link points outside the received tree; following it would copy a file that was never
    // sent.
    fs::create_symlink("/etc/passwd", folder / "inner" / "link");
    write_file(drop / "doc.txt", "older");
    int renames = 0;
    std::vector<std::string> renamed_to;
    // The staging tree is on another file system; a name is taken during the copy.
    const app::land_detail::RenameNoReplace cross = [&](const fs::path& from, const fs::path& to) {
        ++renames;
        // Only renames out of the staging tree are refused. The second rename, from the temporary
        // copy to the final name, starts elsewhere and goes through to the real function.
        if (from.string().starts_with(tree.string())) return std::make_error_code(std::errc::cross_device_link);
        // doc.txt already exists, so "doc (2).txt" is the first name tried. Creating it at this
        // moment makes the real rename refuse it, and the landing has to go on to "doc (3).txt".
        if (to == drop / "doc (2).txt" && !fs::exists(to)) write_file(to, "taken during the copy");
        // Noted before the rename runs, so refused attempts are listed too; that is why "doc
        // (2).txt" appears in the expected list.
        renamed_to.push_back(to.filename().string());
        return app::land_detail::rename_no_replace(from, to);
    };
    const auto landed = app::land_detail::land_files(drop, {{"doc.txt", file}, {"box", folder}}, notify, cross);
    ASSERT_FALSE(landed.error) << *landed.error;
    EXPECT_EQ(landed.paths, (std::vector<fs::path>{drop / "doc (3).txt", drop / "box"}));
    EXPECT_EQ(read_file(drop / "doc.txt"), "older");
    EXPECT_EQ(read_file(drop / "doc (2).txt"), "taken during the copy");
    EXPECT_EQ(read_file(drop / "doc (3).txt"), "copied bytes");
    EXPECT_EQ(read_file(drop / "box" / "inner" / "f.txt"), "in a folder");
    // The folder's permission bits must survive the copy, not just its contents.
    EXPECT_EQ(store_test::mode_of(drop / "box"), 0751u);
    // symlink_status looks at the link itself, so even a dangling link would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drop / "box" / "inner" / "link")));  // links are not carried
    EXPECT_EQ(renamed_to, (std::vector<std::string>{"doc (2).txt", "doc (3).txt", "box"}));
    // The sources went, and no temporary name is left behind.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(names_in(drop), (std::vector<std::string>{"box", "doc (2).txt", "doc (3).txt", "doc.txt"}));
}

// The same copy path with the real rename, to show that the error simulated above matches what the
// system does.
TEST_F(Landing, ARealMoveToAnotherFileSystemCopies) {
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    // Different device numbers are what make a rename between the two fail; on a single file
    // system the files would simply be moved and nothing would be copied.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(drop.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    std::string tmpl = (shm / "td-land-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path other = tmpl;
    // Removes the folder even if an ASSERT returns early. After a successful landing it is already
    // gone, and the ignored error code covers that.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{other};
    // The sources lie in a folder named "tree" inside the transfer folder, as in real staging,
    // because the landing clears both levels afterwards.
    fs::create_directories(other / "tree" / "f");
    write_file(other / "tree" / "f" / "x.bin", std::string(300'000, 'z'));
    write_file(other / "tree" / "y.txt", "y");
    const auto landed = app::land_files(drop, {{"f", other / "tree" / "f"}, {"y.txt", other / "tree" / "y.txt"}}, notify);
    ASSERT_FALSE(landed.error) << *landed.error;
    EXPECT_EQ(read_file(drop / "f" / "x.bin"), std::string(300'000, 'z'));
    EXPECT_EQ(read_file(drop / "y.txt"), "y");
    EXPECT_FALSE(fs::exists(other));  // tree and its folder cleared
    EXPECT_EQ(names_in(drop), (std::vector<std::string>{"f", "y.txt"}));
}

// Landing stops at the first failure but does not undo earlier work: first.txt stays landed and is
// reported, third.txt is never tried, and no notice is sent.
TEST_F(Landing, AFailedCopyLeavesNeitherTheNameNorATemporaryAndStopsTheLanding) {
    const auto first = received("first.txt", "1");
    const auto third = received("third.txt", "3");
    // Reading /proc/self/mem at offset 0 fails: a copy that breaks off after it began.
    const app::land_detail::RenameNoReplace cross = [&](const fs::path& from, const fs::path& to) {
        // Forces the copy for this entry only; the two ordinary files are really renamed.
        if (from == "/proc/self/mem") return std::make_error_code(std::errc::cross_device_link);
        return app::land_detail::rename_no_replace(from, to);
    };
    rt::log::ScopedCapture logs;
    const auto landed = app::land_detail::land_files(
        drop, {{"first.txt", first}, {"mem", "/proc/self/mem"}, {"third.txt", third}}, notify, cross);
    // An error and landed paths can come back together, so a caller has to look at both.
    ASSERT_TRUE(landed.error);
    EXPECT_EQ(*landed.error, "Input/output error");
    EXPECT_TRUE(logs.sink().contains(rt::log::Level::Warn, "cannot land dropped files: Input/output error"));
    EXPECT_EQ(landed.paths, (std::vector<fs::path>{drop / "first.txt"}));
    EXPECT_EQ(names_in(drop), (std::vector<std::string>{"first.txt"}));
    EXPECT_EQ(read_file(third), "3");  // still in staging
    EXPECT_TRUE(notices.empty());
}

TEST_F(Landing, ADropFolderThatCannotBeMadeLandsNothing) {
    // A regular file in the middle of the path makes creating the folder fail with "Not a
    // directory".
    write_file(dir / "blocked", "a file");
    rt::log::ScopedCapture logs;
    const auto landed = app::land_files(dir / "blocked" / "drop", {{"a.txt", received("a.txt", "a")}}, notify);
    ASSERT_TRUE(landed.error);
    EXPECT_EQ(*landed.error, "Not a directory");
    EXPECT_TRUE(logs.sink().contains(rt::log::Level::Warn, "cannot land dropped files: Not a directory"));
    EXPECT_TRUE(landed.paths.empty());
    // The source must remain in staging, since it is the only copy of the received data.
    EXPECT_EQ(read_file(tree / "a.txt"), "a");
    EXPECT_TRUE(notices.empty());
}

TEST(LandCopy, CopiesFoldersAndRegularFilesOnly) {
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "a" / "b");
    fs::create_directories(src / "empty");
    write_file(src / "top.txt", "top");
    write_file(src / "a" / "b" / "deep.txt", "deep");
    fs::create_symlink(dir / "src" / "top.txt", src / "a" / "link");
    // Opening a FIFO for reading blocks until someone writes to it, so the copy must check the
    // type before it opens anything.
    ASSERT_EQ(::mkfifo((src / "a" / "fifo").c_str(), 0600), 0);
    ::chmod((src / "top.txt").c_str(), 0750);

    // The result is an error code, so false means success. The parent "out" does not exist
    // beforehand and has to be created as well.
    EXPECT_FALSE(app::copy_folder_recursive(src, dir / "out" / "copy"));
    const fs::path out = dir / "out" / "copy";
    EXPECT_EQ(read_file(out / "top.txt"), "top");
    EXPECT_EQ(read_file(out / "a" / "b" / "deep.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    // Neither the link nor the FIFO was carried over, and skipping them did not count as an error.
    EXPECT_EQ(names_in(out / "a"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(store_test::mode_of(out / "top.txt"), 0750u);

    const auto missing = app::copy_folder_recursive(dir / "nothing", dir / "out2");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
}

// Runs twice: the outer process only starts this same test again on a small tmpfs, and the child,
// recognised by its environment variable, does the actual check.
TEST(LandOnFullDisk, ACopyThatFindsNoRoomLeavesNoTruncatedFile) {
    if (const char* tmpfs = tmpfs_test::small_tmpfs_dir()) {
        TempDir dir;  // on the real disk: another file system than the tmpfs
        fs::create_directories(dir / "tree");
        // 1 MiB, or 1048576 bytes, against a tmpfs of 256 KiB, or 262144 bytes, so the copy runs
        // out of room partway through.
        write_file(dir / "tree" / "big.bin", std::string(1 << 20, 'b'));
        const fs::path drop = fs::path(tmpfs) / "drop";
        const auto landed = app::land_files(drop, {{"big.bin", dir / "tree" / "big.bin"}}, nullptr);
        ASSERT_TRUE(landed.error);
        EXPECT_EQ(*landed.error, "No space left on device");
        // The drop folder was made, but neither the final name nor a temporary one may remain in
        // it.
        EXPECT_TRUE(fs::is_empty(drop)) << names_in(drop).size();
        EXPECT_EQ(fs::file_size(dir / "tree" / "big.bin"), 1u << 20);
        // The outer process looks for this line. An exit status of 0 is not proof enough, because
        // a run whose filter matches no test can also end with 0.
        std::printf("landing checked on a full tmpfs\n");
        return;
    }
    auto run = tmpfs_test::rerun_on_small_tmpfs("256k");
    if (!run) GTEST_SKIP() << "no mount namespace here (unshare -m and -rm refused): a full tmpfs cannot be made";
    EXPECT_EQ(run->status, 0) << run->output;
    EXPECT_NE(run->output.find("landing checked on a full tmpfs"), std::string::npos) << run->output;
}

TEST(ShellClipboardWatcherLanding, LandsInTheCurrentDropFolderAndAnswers) {
    TempDir dir;
    store_test::EnvGuard env;
    // Has to exist before the watcher starts, so that its notify-send is already first on PATH
    // when the notice is sent.
    store_test::NotifyStub stub(env);
    const fs::path tree = dir / ".partial" / "0f1e2d3c-9" / "tree";
    fs::create_directories(tree);
    write_file(tree / "one.txt", "1");
    write_file(tree / "two.txt", "2");

    auto commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
    auto events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    auto thread = app::start_clipboard_watcher(std::move(commands.receiver), dir / "first",
                                               std::make_unique<platform::NullClipboard>(), std::move(events.sender));
    ASSERT_TRUE(thread) << thread.error();
    // Queued ahead of the landing, so the files must go to "chosen" and not to the folder given at
    // the start.
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetDropFolder{dir / "chosen"}));
    auto answer = rt::make_channel<app::LandedFiles>(1);
    ASSERT_TRUE(commands.sender.try_send(
        app::clipcmd::LandFiles{{{"one.txt", tree / "one.txt"}, {"two.txt", tree / "two.txt"}}, answer.sender}));
    // Gives up the test's own sender, leaving the one inside the command as the only one that can
    // answer.
    answer.sender = {};
    // The landing happens on the watcher's thread, so the wait is bounded: a missing answer fails
    // the test instead of hanging it.
    auto got = answer.receiver.blocking_recv_for(10s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->error);
    EXPECT_EQ(got->paths, (std::vector<fs::path>{dir / "chosen" / "one.txt", dir / "chosen" / "two.txt"}));
    EXPECT_EQ(read_file(dir / "chosen" / "two.txt"), "2");
    // The starting folder is not created just because it was configured; only a landing makes its
    // folder.
    EXPECT_FALSE(fs::exists(dir / "first"));
    // The notice comes from a separate process and may arrive after the answer, so calls() polls
    // for up to 500 times 10 ms, about 5 seconds. The "--" keeps a title or file name that begins
    // with a dash from being read as an option.
    EXPECT_EQ(stub.calls(), (std::vector<std::vector<std::string>>{
                                {"-a", "Tandemdesk", "--", "Tandemdesk — files received",
                                 "2 files → " + (dir / "chosen").string()}}));
    // Released before the join, so the watcher is not left waiting for more commands while the
    // test waits for the watcher.
    commands.sender = {};
    thread->join();
}

}  // namespace
