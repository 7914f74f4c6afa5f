/*
 * Checks the log sweep against real files in temporary folders: which names count, in what order
 * files are deleted, and when deleting stops. Most cases sit in one table whose rows list files
 * with a size and a time. A loop lays out a row, runs the sweep through a remover that can refuse
 * chosen names, and compares the folder's names before and after. The other tests cover equal
 * times, a folder that cannot be opened, one that must first be created, and reading log entries
 * one by one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/log_sweep.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;

// Decimal megabytes, while the equal-time test uses MiB. That test pins the budget down: 250 MiB
// must fit and 260 MiB must not, so 210 of these units fit and 300 do not.
constexpr std::uint64_t k_mb = 1'000'000;

enum class Kind { File, Folder, Link, Fifo };

// The size means nothing for a folder or a pipe, and a folder's time is not applied either. For a
// link the size goes to its target, and the time to both target and link.
struct Spec {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    Kind kind = Kind::File;
};

void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
    // The first entry is the access time and the second the modification time; both get the same
    // value. AT_SYMLINK_NOFOLLOW makes the call stamp a link itself rather than the file it points
    // at.
    const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    // A failed ASSERT leaves this helper alone, so the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sparse file: big sizes cost no disk.
void make_file(const fs::path& path, std::uint64_t size, std::int64_t sec, long nsec) {
    { std::ofstream(path).flush(); }
    fs::resize_file(path, size);
    // The time comes last because creating and resizing the file both set its modification time to
    // now.
    set_mtime(path, sec, nsec);
}

// Lays the specs out in `dir`. A link points at a big file outside the folder, so
// following it would push the total over the budget.
void lay_out(const fs::path& dir, const fs::path& outside, const std::vector<Spec>& specs) {
    fs::create_directories(dir);
    for (const auto& s : specs) {
        const auto path = dir / s.name;
        switch (s.kind) {
            case Kind::File: make_file(path, s.size, s.mtime_sec, s.mtime_nsec); break;
            case Kind::Folder: fs::create_directory(path); break;
            case Kind::Link: {
                // The `outside` folder must exist before this runs; the table test creates it, as
                // this function creates just `dir`.
                const auto target = outside / (s.name + ".target");
                make_file(target, s.size, s.mtime_sec, s.mtime_nsec);
                fs::create_symlink(target, path);
                set_mtime(path, s.mtime_sec, s.mtime_nsec);  // the link's own time
                break;
            }
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                set_mtime(path, s.mtime_sec, s.mtime_nsec);
                break;
        }
    }
}

// The sorted set also serves the table test, since set_difference needs both of its ranges in
// order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Deletes through the real remover unless the name is listed; records every attempt.
struct TestRemover {
    std::set<std::string> failing;
    std::vector<std::string> attempts;

    // The returned function keeps a pointer to this object, so the TestRemover must outlive the
    // sweep that uses it.
    app::LogFileRemover fn() {
        return [this](const fs::path& p) {
            // Recorded before the refusal check, so `attempts` also shows deletions that failed
            // and the order in which they were tried.
            attempts.push_back(p.filename().string());
            if (failing.contains(p.filename().string())) return false;
            return app::remove_log_file(p);
        };
    }
};

// `removed` is the count the sweep returns and `gone` the names missing afterwards. Checking both
// catches a right count reached with the wrong files.
struct SweepCase {
    const char* what;
    std::vector<Spec> files;
    std::set<std::string> failing;
    std::size_t removed;
    std::set<std::string> gone;
};

TEST(LogSweep, KeepsTheFolderInsideTheBudget) {
    const std::uint64_t budget = app::k_log_budget_bytes;
    // A refused file still counts towards the total. With 200, 100 and 10 MB and the oldest
    // refused, the total stays 310, so the second file goes too and leaves 210. Were the refused
    // file subtracted, 110 would seem to fit and the second file would be kept.
    const std::vector<SweepCase> cases = {
        {"exactly the budget is left alone",
         {{"tandemdesk.log.2025-01-01", 100 * k_mb, 100},
          {"tandemdesk.log.2025-01-02", 100 * k_mb, 200},
          {"tandemdesk.log.2025-01-03", budget - 200 * k_mb, 300}},
         {},
         0,
         {}},
        {"one byte more removes the oldest by time, not by name",
         {{"tandemdesk.log.2025-01-03", 100 * k_mb, 100},
          {"tandemdesk.log.2025-01-01", 100 * k_mb, 300},
          {"tandemdesk.log.2025-01-02", budget - 200 * k_mb + 1, 200}},
         {},
         1,
         {"tandemdesk.log.2025-01-03"}},
        {"within one second the nanoseconds decide",
         {{"tandemdesk.log.a", 200 * k_mb, 500, 900}, {"tandemdesk.log.b", budget - 200 * k_mb + 1, 500, 100}},
         {},
         1,
         {"tandemdesk.log.b"}},
        {"a name holding the prefix after other characters is neither counted nor deleted",
         {{"old-tandemdesk.log", 300 * k_mb, 100}, {"tandemdesk.log.2025-01-01", 1, 200}},
         {},
         0,
         {}},
        {"a name going on after the prefix is counted, a backup too",
         {{"tandemdesk.log.bak", 200 * k_mb, 100}, {"tandemdesk.log.2025-01-01", 100 * k_mb, 200}},
         {},
         1,
         {"tandemdesk.log.bak"}},
        {"the bare prefix and a name with bad UTF-8 after it are log files",
         {{"tandemdesk.log", 200 * k_mb, 100}, {"tandemdesk.log\xff\xfe", 100 * k_mb, 200}},
         {},
         1,
         {"tandemdesk.log"}},
        {"bad UTF-8 before the prefix hides it",
         {{"\xfftandemdesk.log", 300 * k_mb, 100}, {"tandemdesk.log.1", 1, 200}},
         {},
         0,
         {}},
        {"a folder and a symbolic link named like log files are ignored",
         {{"tandemdesk.log.d", 0, 0, 0, Kind::Folder},
          {"tandemdesk.log.link", 300 * k_mb, 50, 0, Kind::Link},
          {"tandemdesk.log.2025-01-01", 1, 200}},
         {},
         0,
         {}},
        {"a link and a pipe older than every file are not deleted when the sweep runs",
         {{"tandemdesk.log.link", 1, 10, 0, Kind::Link},
          {"tandemdesk.log.pipe", 0, 20, 0, Kind::Fifo},
          {"tandemdesk.log.1", 300 * k_mb, 100},
          {"tandemdesk.log.2", 1, 200}},
         {},
         1,
         {"tandemdesk.log.1"}},
        {"a file stamped before the epoch is not counted",
         {{"tandemdesk.log.ancient", 300 * k_mb, -120}, {"tandemdesk.log.2025-01-01", 1, 200}},
         {},
         0,
         {}},
        {"the walk stops as soon as the rest fits",
         {{"tandemdesk.log.4", 100 * k_mb, 400},
          {"tandemdesk.log.1", 100 * k_mb, 100},
          {"tandemdesk.log.3", 100 * k_mb, 300},
          {"tandemdesk.log.2", 100 * k_mb, 200}},
         {},
         2,
         {"tandemdesk.log.1", "tandemdesk.log.2"}},
        {"a file that cannot be deleted is passed over for the next oldest",
         {{"tandemdesk.log.1", 200 * k_mb, 100},
          {"tandemdesk.log.2", 100 * k_mb, 200},
          {"tandemdesk.log.3", 10 * k_mb, 300}},
         {"tandemdesk.log.1"},
         1,
         {"tandemdesk.log.2"}},
        {"today's file goes too when the older ones were not enough",
         {{"tandemdesk.log.1", 10 * k_mb, 100}, {"tandemdesk.log.2", 300 * k_mb, 200}},
         {},
         2,
         {"tandemdesk.log.1", "tandemdesk.log.2"}},
        {"when every delete fails nothing is removed",
         {{"tandemdesk.log.1", 200 * k_mb, 100},
          {"tandemdesk.log.2", 100 * k_mb, 200},
          {"tandemdesk.log.3", 10 * k_mb, 300}},
         {"tandemdesk.log.1", "tandemdesk.log.2", "tandemdesk.log.3"},
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto dir = tmp / "logs";
        fs::create_directories(tmp / "outside");
        lay_out(dir, tmp / "outside", c.files);
        // Listed after the layout and before the sweep, so folders, links and pipes are compared
        // as well as plain files.
        const auto before = names_in(dir);
        TestRemover remover{c.failing, {}};
        rt::log::ScopedCapture logs;

        EXPECT_EQ(app::sweep_logs(dir, remover.fn()), c.removed);

        const auto after = names_in(dir);
        std::set<std::string> gone;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(gone, gone.end()));
        EXPECT_EQ(gone, c.gone);
        EXPECT_TRUE(logs.sink().records().empty()) << "the sweep itself logs nothing";
        // Deleting through a link would show up outside the swept folder, where the name
        // comparison does not look.
        for (const auto& f : c.files) {
            if (f.kind == Kind::Link) {
                EXPECT_TRUE(fs::exists(tmp / "outside" / (f.name + ".target")));
            }
        }
        // True just for the row in which every delete is refused: each row has files, so an empty
        // `failing` set cannot match.
        if (c.failing.size() == c.files.size()) {
            EXPECT_EQ(remover.attempts.size(), c.files.size()) << "each failure moves on to the next file";
        }
    }
}

TEST(LogSweep, FilesOfTheSameTimeGoInTheFoldersOrder) {
    TempDir tmp;
    const auto dir = tmp / "logs";
    fs::create_directories(dir);
    // Enough files that an unstable sort would reorder them.
    for (int i = 0; i < 40; ++i) make_file(dir / fmt::format("tandemdesk.log.{:02}", i), 10 * 1024 * 1024, 1000, 5);
    // The expected order is read from the folder itself, because directory order depends on the
    // file system and need not follow the names.
    std::vector<std::string> folder_order;
    {
        auto folder = app::LogFolder::open(dir);
        ASSERT_TRUE(folder);
        while (auto e = app::next_log_file(*folder)) folder_order.push_back(e->path.filename().string());
    }
    ASSERT_EQ(folder_order.size(), 40u);

    TestRemover remover;
    // 400 MiB: 15 files of 10 MiB must go to reach 250 MiB.
    EXPECT_EQ(app::sweep_logs(dir, remover.fn()), 15u);
    // The earlier ASSERT on 40 entries makes begin() + 15 valid. Equal lists mean the sweep tried
    // exactly the first 15 in folder order and then stopped.
    EXPECT_EQ(remover.attempts, std::vector<std::string>(folder_order.begin(), folder_order.begin() + 15));
}

TEST(LogSweep, AFolderThatCannotBeOpenedRemovesNothing) {
    TempDir tmp;
    write_file(tmp / "plain", "x");
    TestRemover remover;
    // The parent of this path is a plain file, so the folder can be neither created nor opened,
    // whatever rights the test runs with.
    EXPECT_EQ(app::sweep_logs(tmp / "plain" / "logs", remover.fn()), 0u);
    EXPECT_TRUE(remover.attempts.empty());
}

TEST(LogSweep, CreatesTheFolderWithItsParents) {
    TempDir tmp;
    const auto dir = tmp / "a" / "b" / "logs";
    EXPECT_EQ(app::sweep_logs(dir), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST(LogSweep, NextLogFileYieldsTimeSizeAndPathThenStaysExhausted) {
    TempDir tmp;
    const auto dir = tmp / "logs";
    fs::create_directories(dir);
    make_file(dir / "tandemdesk.log.2025-03-07", 12345, 1741305600, 123456789);
    make_file(dir / "notes.txt", 10, 1, 0);
    auto folder = app::LogFolder::open(dir);
    ASSERT_TRUE(folder);
    auto e = app::next_log_file(*folder);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, dir / "tandemdesk.log.2025-03-07");
    EXPECT_EQ(e->size, 12345u);
    EXPECT_EQ(e->mtime_sec, 1741305600u);
    EXPECT_EQ(e->mtime_nsec, 123456789u);
    // Repeated calls after the end must keep yielding nothing; notes.txt must not turn up here
    // either.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(app::next_log_file(*folder)) << "call " << i;
    // Opening does not create a missing folder, unlike sweep_logs, which made one with its parents
    // in the test before.
    EXPECT_FALSE(app::LogFolder::open(tmp / "missing"));
}

}  // namespace
