/*
 * Tests the logging stack from the filter text to the lines that reach a file, the console and the
 * in-memory ring. The first groups check the parts alone: filter parsing and matching, line
 * format, zones, cutting of long lines, and the writer that starts a new file each local day. The
 * pipeline tests then call install_logging, log through the global front, and often end the
 * guard's scope or release it before reading files, so that queued lines are written out. Clock,
 * environment, console and file writer can be replaced through the options. The filter, sink, TZ
 * and standard error are shared by the whole process, so the tests that change them put them back
 * or set them anew.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

#include "app/daily_log_writer.hpp"
#include "app/log_sweep.hpp"
#include "app/logging.hpp"
#include "app/service/recent_log.hpp"
#include "core/packet_text.hpp"
#include "runtime/log.hpp"
#include "runtime/test_util.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Filter;
using rt::log::Level;
using rt::log::TargetLevel;

// Local noon of a civil day, so the day's file name is known whatever the zone.
app::LogClock::time_point local_time(int year, int month, int day, int hour = 12, int min = 0, int sec = 0) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether summer time applies on that day.
    tm.tm_isdst = -1;
    // mktime also carries days past the end of a month: 32 February 2025 becomes 4 March. The
    // week-of-days test relies on this.
    return app::LogClock::from_time_t(std::mktime(&tm));
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to callers.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline that ends the last line adds no empty entry, so the size equals the number of lines
// written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool any_holds(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Options with no console, a fixed clock, and an environment of the test's own.
app::LoggingOptions quiet_options(std::optional<std::string> filter = std::nullopt) {
    app::LoggingOptions o;
    // The first value stands for the log variable and the second for NO_COLOR. With no filter
    // given, the variable counts as absent, which means no console and the default info level.
    o.env = app::LogEnvironment{std::move(filter), std::nullopt};
    return o;
}

// ---- the filter ----

struct ParseCase {
    const char* text;
    // Empty when the whole text must be refused, even if some of its directives would parse alone.
    std::optional<Filter> expected;
};

TEST(LogFilter, ParsesLevelsAndTargetDirectives) {
    // Empty parts between commas are skipped, so " , ," still gives plain info. A part without "="
    // sets the default level wherever it stands: "tandemdesk_app=debug,error" gives error with one
    // target entry.
    const std::vector<ParseCase> cases = {
        {"info", Filter{Level::Info, {}}},
        {"debug", Filter{Level::Debug, {}}},
        {"TRACE", Filter{Level::Trace, {}}},
        {"Warn", Filter{Level::Warn, {}}},
        {"error", Filter{Level::Error, {}}},
        {"", Filter{Level::Info, {}}},
        {" , ,", Filter{Level::Info, {}}},
        {"tandemdesk_app=debug", Filter{Level::Info, {{"tandemdesk_app", Level::Debug}}}},
        {"warn,tandemdesk_net::session=trace, tandemdesk_app = debug ",
         Filter{Level::Warn, {{"tandemdesk_net::session", Level::Trace}, {"tandemdesk_app", Level::Debug}}}},
        {"tandemdesk_app=debug,error", Filter{Level::Error, {{"tandemdesk_app", Level::Debug}}}},
        {"a-b=info,", Filter{Level::Info, {{"a-b", Level::Info}}}},
        {"verbose", std::nullopt},
        {"tandemdesk_app", std::nullopt},
        {"tandemdesk_app=verbose", std::nullopt},
        {"tandemdesk_app=", std::nullopt},
        {"=info", std::nullopt},
        {"a=b=info", std::nullopt},
        {"a b=info", std::nullopt},
        {"tandemdesk[span]=info", std::nullopt},
        {"debug,tandemdesk_app=loud", std::nullopt},
        {"off", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = app::parse_log_filter(c.text);
        // Must stop here on a mismatch, because the comparisons below read c.expected and that is
        // empty for refused texts.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->default_level, c.expected->default_level);
            EXPECT_EQ(got->targets, c.expected->targets);
        }
    }
}

TEST(LogFilter, TheVariableIsUsedOnlyWhenEveryDirectiveParses) {
    const Filter info{Level::Info, {}};
    EXPECT_EQ(app::log_filter_for(std::nullopt), info);
    // One bad directive discards the good ones too: the result is info, not trace.
    EXPECT_EQ(app::log_filter_for(std::string("trace,x=loud")), info);
    EXPECT_EQ(app::log_filter_for(std::string("trace")), (Filter{Level::Trace, {}}));
    EXPECT_EQ(app::log_filter_for(std::string("error,tandemdesk=debug")),
              (Filter{Level::Error, {{"tandemdesk", Level::Debug}}}));
}

TEST(LogFilter, TheLongestCoveringTargetWins) {
    // An entry covers its own name and whatever follows it after "::". Thus
    // "tandemdesk_app::corex" is not under "tandemdesk_app::core" and falls back to the shorter
    // "tandemdesk_app" entry, at debug, while "tandemdesk_application" matches none and gets the
    // default.
    const Filter f{Level::Info,
                   {{"tandemdesk_app", Level::Debug},
                    {"tandemdesk_app::core", Level::Warn},
                    {"tandemdesk_net", Level::Error},
                    {"tandemdesk_net", Level::Trace}}};
    const std::vector<std::pair<const char*, Level>> cases = {
        {"tandemdesk_app", Level::Debug},
        {"tandemdesk_app::sessions", Level::Debug},
        {"tandemdesk_app::core", Level::Warn},
        {"tandemdesk_app::core::dial", Level::Warn},
        {"tandemdesk_app::corex", Level::Debug},
        {"tandemdesk_application", Level::Info},
        {"tandemdesk_app:x", Level::Info},
        {"tandemdesk", Level::Info},
        {"", Level::Info},
        {"tandemdesk_net::mdns", Level::Trace},  // of two equal entries the later
    };
    for (const auto& [target, level] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(f.level_for(target), level);
    }
    EXPECT_EQ(f.most_verbose(), Level::Trace);
    // The default level takes part as well: warn as default beats a single target held at error.
    EXPECT_EQ((Filter{Level::Warn, {{"x", Level::Error}}}).most_verbose(), Level::Warn);
}

TEST(LogFilter, TheFrontAppliesPerTargetLevels) {
    // Created before the filter is set, because a capture installs its own filter and brings the
    // former one back at its end.
    rt::log::ScopedCapture logs;
    rt::log::set_filter(Filter{Level::Warn, {{"tandemdesk_app::core", Level::Debug}}});

    // Without a target the check is a coarse gate at the most verbose level of any entry. The call
    // with a target makes the exact decision, so debug passes here and is refused for
    // "tandemdesk_app" below.
    EXPECT_TRUE(rt::log::enabled(Level::Debug)) << "the gate lets through what any target allows";
    EXPECT_FALSE(rt::log::enabled(Level::Trace));
    EXPECT_TRUE(rt::log::enabled(Level::Debug, "tandemdesk_app::core::dial"));
    EXPECT_FALSE(rt::log::enabled(Level::Debug, "tandemdesk_app"));
    EXPECT_EQ(rt::log::max_level(), Level::Debug);

    rt::log::debug("tandemdesk_app::core::dial", "kept debug");
    rt::log::debug("tandemdesk_app", "dropped debug");
    rt::log::info("tandemdesk_net", "dropped info");
    rt::log::warn("tandemdesk_net", "kept warn");
    rt::log::write(Level::Trace, "tandemdesk_app::core", "dropped trace");
    std::vector<std::string> seen;
    for (const auto& r : logs.sink().records()) seen.push_back(r.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"kept debug", "kept warn"}));

    rt::log::set_max_level(Level::Error);
    EXPECT_TRUE(rt::log::filter().targets.empty()) << "a plain level replaces the target entries";
    EXPECT_FALSE(rt::log::enabled(Level::Debug, "tandemdesk_app::core"));
}

TEST(LogFilter, ScopedCaptureRestoresTheWholeFilter) {
    const Filter before{Level::Error, {{"tandemdesk_app", Level::Trace}}};
    rt::log::set_filter(before);
    {
        rt::log::ScopedCapture logs;
        // The capture starts from a plain debug filter, so target entries set outside it have no
        // effect on what is captured.
        EXPECT_EQ(rt::log::filter(), (Filter{Level::Debug, {}}));
    }
    EXPECT_EQ(rt::log::filter(), before);
    // No capture encloses this test, so the filter it set would stay in force for the tests after
    // it.
    rt::log::set_max_level(Level::Info);
}

// ---- line format and the diagnostics ring ----

TEST(LogLine, StampLevelTargetMessageFieldsWithoutColour) {
    const auto stamp = local_time(2026, 3, 7, 14, 5, 9) + std::chrono::microseconds(123456);
    // Taken from the same moment as the stamp, so the expected offset is right on that date even
    // in a zone with summer time.
    const std::time_t t = app::LogClock::to_time_t(local_time(2026, 3, 7, 14, 5, 9));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const long off = tm.tm_gmtoff;
    // The sign is written apart and the digits come from the absolute value. An offset of -12600
    // seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
    const auto offset =
        fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) / 60 % 60);

    // Level names are padded on the left to five characters, which explains the two spaces before
    // INFO in the complete lines.
    const std::vector<std::pair<Level, std::string>> cases = {
        {Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
        {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
    };
    for (const auto& [level, shown] : cases) {
        SCOPED_TRACE(shown);
        rt::log::Record r{level, "tandemdesk_app::x", "hello there", {{"files", "3"}, {"budget_mb", "256"}}};
        EXPECT_EQ(app::format_log_line(stamp, r), "2026-03-07T14:05:09.123456" + offset + " " + shown +
                                                      " tandemdesk_app::x: hello there files=3 budget_mb=256");
    }
    rt::log::Record bare{Level::Info, "t", "m", {}};
    // With no fields, nothing follows the message, not even a space.
    EXPECT_EQ(app::format_log_line(stamp + std::chrono::seconds(1), bare),
              "2026-03-07T14:05:10.123456" + offset + "  INFO t: m");
}

// A zone given as a rule, so no zone database is needed; set for the scope's life.
class ZoneGuard {
public:
    explicit ZoneGuard(const std::string& tz) {
        // The new TZ must be in place before tzset, which reads the variable into the C library's
        // zone state.
        env_.emplace().set("TZ", tz);
        ::tzset();
    }
    ~ZoneGuard() {
        env_.reset();  // TZ back as it was, then read again
        ::tzset();
    }

private:
    // Optional so that the destructor can restore TZ before it calls tzset. A plain member would
    // be destroyed after the destructor's body, and tzset would still read the test's zone.
    std::optional<EnvGuard> env_;
};

app::LogClock::time_point utc(std::int64_t unix_seconds) {
    return app::LogClock::time_point(std::chrono::seconds(unix_seconds));
}

TEST(LogLine, LocalTimeOfAZoneEastAndWestOfUtc) {
    struct Case {
        const char* tz;
        std::int64_t unix_seconds;  // 2026-03-07T08:35:09Z is 1772872509
        std::string stamp;
        std::string file;
    };
    // The sign in a TZ rule runs opposite to the printed offset: "XST-05:30" lies east of UTC and
    // prints +05:30. In "YST+09", 08:35:09 less nine hours is 23:35:09 of the day before, so the
    // file name moves back a day as well.
    const std::vector<Case> cases = {
        {"XST-05:30", 1772872509, "2026-03-07T14:05:09.000042+05:30", "tandemdesk.log.2026-03-07"},
        {"YST+09", 1772872509, "2026-03-06T23:35:09.000042-09:00", "tandemdesk.log.2026-03-06"},
        {"UTC0", 1772872509, "2026-03-07T08:35:09.000042+00:00", "tandemdesk.log.2026-03-07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ZoneGuard zone(c.tz);
        // 42 microseconds must print as .000042, which shows that the leading zeros are kept.
        const auto stamp = utc(c.unix_seconds) + std::chrono::microseconds(42);
        EXPECT_EQ(app::format_log_line(stamp, rt::log::Record{Level::Info, "t", "m", {}}), c.stamp + "  INFO t: m");
        EXPECT_EQ(app::daily_log_file_name("tandemdesk.log", stamp), c.file);
    }
}

TEST(DailyLogWriter, TheDayEndsAtMidnightOfTheLocalZone) {
    ZoneGuard zone("XST-05:30");
    TempDir tmp;
    auto writer = app::DailyLogWriter::create(tmp.path(), "tandemdesk.log", 7);
    ASSERT_TRUE(writer);
    // 2025-12-31T18:30:00Z is local midnight.
    (*writer)->write(utc(1767205800 - 1), "before midnight");
    (*writer)->write(utc(1767205800), "after midnight");
    (*writer)->flush();
    // The two lines are one second apart. The second of midnight itself already belongs to the new
    // day's file.
    EXPECT_EQ(read_file(tmp / "tandemdesk.log.2025-12-31"), "before midnight\n");
    EXPECT_EQ(read_file(tmp / "tandemdesk.log.2026-01-01"), "after midnight\n");
}

TEST(LogLine, TheRingCutsLongLinesOnACharacterBoundary) {
    const std::string a(500, 'a');
    struct Case {
        const char* what;
        std::string line;
        std::string expected;
    };
    // The limit is 500 bytes, and the ellipsis comes on top of it. With 499 letters and a 2-byte
    // character the line has 501 bytes; cutting at 500 would split the character, so the cut moves
    // back to 499. With 498 letters the same character ends at 500 and the line stays whole,
    // without an ellipsis.
    const std::vector<Case> cases = {
        {"short line", "hello", "hello"},
        {"exactly 500 bytes", a, a},
        {"501 bytes", a + "b", a + "…"},
        {"a 2-byte character across the cut", a.substr(0, 499) + "é", a.substr(0, 499) + "…"},
        {"a 2-byte character ending at the cut", a.substr(0, 498) + "é", a.substr(0, 498) + "é"},
        {"a 3-byte character across the cut", a.substr(0, 498) + "€", a.substr(0, 498) + "…"},
        {"a 4-byte character across the cut", a.substr(0, 497) + "😀", a.substr(0, 497) + "…"},
        {"a 4-byte character ending at the cut", a.substr(0, 496) + "😀x", a.substr(0, 496) + "😀…"},
        {"much longer", std::string(2000, 'z'), std::string(500, 'z') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = app::cut_log_line(c.line);
        EXPECT_EQ(got, c.expected);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(got.data()), got.size());
        // A cut inside a character would leave a stray lead byte, which this check refuses.
        EXPECT_TRUE(core::text::is_utf8(bytes));
    }
}

TEST(LogLine, TheRingKeepsTheLatestLinesForEveryReader) {
    TempDir tmp;
    auto guard = app::install_logging(tmp.path(), 0, quiet_options());
    for (int i = 0; i < 305; ++i) rt::log::info("tandemdesk", fmt::format("line {}", i));
    const auto lines = guard.recent_lines();
    ASSERT_EQ(lines.size(), app::k_log_ring_lines);
    EXPECT_TRUE(lines.front().ends_with(" INFO tandemdesk: line 5")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(" INFO tandemdesk: line 304")) << lines.back();
    rt::log::info("tandemdesk", std::string(600, 'q'));
    // The 500 bytes are counted from the message. Stamp, level and target come on top, or fewer
    // than 500 letters would be left.
    EXPECT_TRUE(guard.recent_lines().back().ends_with("tandemdesk: " + std::string(500, 'q') + "…"));
    // The diagnostics report reads the very same ring: the same lines, and once it is
    // emptied no reader has any left.
    const auto report = app::format_recent_log(2);
    EXPECT_NE(report.find("tandemdesk: line 304\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("tandemdesk: " + std::string(500, 'q') + "…\n"));
    app::clear_recent_log_for_tests();
    EXPECT_TRUE(guard.recent_lines().empty());
    EXPECT_TRUE(app::recent_log_lines().empty());
    EXPECT_EQ(app::format_recent_log(300), "");
}

// ---- the daily writer ----

TEST(DailyLogWriter, AWeekOfDaysKeepsSevenFiles) {
    TempDir tmp;
    const auto dir = tmp / "logs";
    fs::create_directories(dir);
    write_file(dir / "tandemdesk.log.bak", "backup");
    write_file(dir / "notes.txt", "mine");
    struct Case {
        const char* what;
        std::optional<std::size_t> limit;
        std::size_t files;
    };
    // Both cases share one folder, so the loop first removes the dated files left by the case
    // before. The backup and the notes stay in place throughout.
    for (const auto& c : {Case{"limited to 7", app::k_log_files_kept, 7}, Case{"no limit", std::nullopt, 8}}) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().starts_with("tandemdesk.log.20")) fs::remove(e.path());
        }
        auto writer = app::DailyLogWriter::create(dir, "tandemdesk.log", c.limit);
        ASSERT_TRUE(writer) << writer.error();
        // Day 1 is 25 February and day 4 is the 28th, the last of that month in 2025. Day 5 is
        // therefore 1 March, the file read back below.
        for (int day = 1; day <= 8; ++day) {
            (*writer)->write(local_time(2025, 2, 24 + day, 9), fmt::format("morning of day {}", day));
            (*writer)->write(local_time(2025, 2, 24 + day, 18), fmt::format("evening of day {}", day));
            // The writer must have moved to the new day's file by the time write returns, without
            // waiting for a flush.
            EXPECT_EQ((*writer)->current_file().filename(),
                      app::daily_log_file_name("tandemdesk.log", local_time(2025, 2, 24 + day)));
        }
        (*writer)->flush();

        std::set<std::string> dated;
        for (const auto& n : names_in(dir)) {
            if (n.starts_with("tandemdesk.log.20")) dated.insert(n);
        }
        EXPECT_EQ(dated.size(), c.files);
        // Day 1 is 25 February; day 8 crosses into March.
        EXPECT_TRUE(dated.contains("tandemdesk.log.2025-03-04"));
        // Equal to whether there is no limit: the first day must be gone with a limit of seven and
        // still there without one.
        EXPECT_EQ(dated.contains("tandemdesk.log.2025-02-25"), !c.limit.has_value()) << "the oldest day goes first";
        EXPECT_EQ(read_file(dir / "tandemdesk.log.2025-03-01"), "morning of day 5\nevening of day 5\n");
        EXPECT_TRUE(fs::exists(dir / "tandemdesk.log.bak")) << "only dated files count against the limit";
        EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    }
}

TEST(DailyLogWriter, TheDayChangesAtLocalMidnightAndFilesAreAppendedTo) {
    TempDir tmp;
    {
        auto writer = app::DailyLogWriter::create(tmp.path(), "tandemdesk.log", 7);
        ASSERT_TRUE(writer);
        (*writer)->write(local_time(2025, 12, 31, 23, 59, 59) + std::chrono::milliseconds(999), "last");
        (*writer)->write(local_time(2026, 1, 1, 0, 0, 0), "first");
    }
    {
        // The first writer has been destroyed by now, without a flush call, so its lines must
        // already be on disk. This one opens the same day's file and must append to it.
        auto writer = app::DailyLogWriter::create(tmp.path(), "tandemdesk.log", 7);
        ASSERT_TRUE(writer);
        (*writer)->write(local_time(2026, 1, 1, 8), "again");
    }
    EXPECT_EQ(read_file(tmp / "tandemdesk.log.2025-12-31"), "last\n");
    EXPECT_EQ(read_file(tmp / "tandemdesk.log.2026-01-01"), "first\nagain\n");
}

TEST(DailyLogWriter, BuildingFailsForABadPrefixOrAnUnlistableFolderWithALimit) {
    TempDir tmp;
    EXPECT_FALSE(app::DailyLogWriter::create(tmp.path(), "", 7));
    EXPECT_FALSE(app::DailyLogWriter::create(tmp.path(), "a/b", std::nullopt));
    // With a limit the writer has to list the folder to find old files, so a missing folder is an
    // error. Without one the same path succeeds.
    EXPECT_FALSE(app::DailyLogWriter::create(tmp / "missing", "tandemdesk.log", 7));
    EXPECT_TRUE(app::DailyLogWriter::create(tmp / "missing", "tandemdesk.log", std::nullopt));
}

TEST(DailyLogWriter, ASecondAttemptGoesWithoutTheLimit) {
    struct Case {
        const char* what;
        bool limited_fails;
        bool unlimited_fails;
        // The limits in the order they were asked for. An empty entry is an attempt without a
        // limit, and there must be none once the first attempt succeeds.
        std::vector<std::optional<std::size_t>> calls;
        bool built;
    };
    const std::vector<Case> cases = {
        {"the limited writer builds", false, false, {7}, true},
        {"the limited writer fails", true, false, {7, std::nullopt}, true},
        {"both fail", true, true, {7, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::optional<std::size_t>> calls;
        app::FileWriterBuilder build = [&](const fs::path& dir, std::optional<std::size_t> limit)
            -> std::expected<std::unique_ptr<app::LineWriter>, std::string> {
            calls.push_back(limit);
            // Tests whether a limit is present, not its value, to pick which of the two attempts
            // fails.
            if (limit ? c.limited_fails : c.unlimited_fails) return std::unexpected(std::string("refused"));
            return app::build_daily_log_writer(dir, limit);
        };
        TempDir tmp;
        auto got = app::open_log_file_writer(tmp.path(), build);
        EXPECT_EQ(got.has_value(), c.built);
        EXPECT_EQ(calls, c.calls);
    }
}

// ---- the pipeline ----

// Blocks its first write until released, and keeps every line.
class LatchedWriter final : public app::LineWriter {
public:
    void write(app::LogClock::time_point, std::string_view line) override {
        // exchange returns the old value, so exactly one call sees false and blocks; later writes
        // go straight to the list.
        if (!entered_.exchange(true)) {
            entered_latch.count_down();
            // Waits before taking the mutex, so lines() can still be called while the first write
            // is blocked.
            release.wait();
        }
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // `entered_latch` tells the test that the first write has begun, and `release` lets it go on.
    // A latch stays open once it reaches zero, so later waits return at once.
    std::latch entered_latch{1};
    std::latch release{1};

private:
    std::atomic<bool> entered_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(LogPipeline, AFullQueueDropsLinesAndNeverBlocks) {
    TempDir tmp;
    // Shared because the pipeline destroys the writer it was given when it ends, and the test
    // reads the lines after that.
    auto writer = std::make_shared<LatchedWriter>();
    auto options = quiet_options();
    options.build_file_writer = [writer](const fs::path&, std::optional<std::size_t>)
        -> std::expected<std::unique_ptr<app::LineWriter>, std::string> {
        // The pipeline owns what it gets; this forwards to the test's writer.
        struct Forward final : app::LineWriter {
            std::shared_ptr<LatchedWriter> to;
            void write(app::LogClock::time_point s, std::string_view l) override { to->write(s, l); }
        };
        auto f = std::make_unique<Forward>();
        f->to = writer;
        return f;
    };
    // Installed before the pipeline so that there is a known sink to come back to; the last check
    // looks for the final line here.
    rt::log::ScopedCapture before;
    auto guard = app::install_logging(tmp.path(), 0, std::move(options));
    ASSERT_TRUE(guard.has_file());

    rt::log::info("tandemdesk", "first line");
    // Needed for the exact counts below. Once the first line has left the queue, every slot is
    // free and the blocked thread takes nothing more out.
    writer->entered_latch.wait();  // the writer thread holds the first line and waits

    constexpr int k_lines = 130'000;
    std::atomic<bool> all_returned{false};
    // Logs from a second thread so that a call that blocks makes the wait below run out instead of
    // hanging the test.
    std::jthread logger([&] {
        for (int i = 0; i < k_lines; ++i) rt::log::info("tandemdesk", "queued line", {rt::log::field("n", i)});
        all_returned = true;
    });
    // Generous: 130,000 calls take seconds under sanitizers on a busy machine, and a call
    // that blocked would wait for the writer, which is released only after this.
    const bool returned = rt::testing::eventually([&] { return all_returned.load(); }, std::chrono::seconds(50));
    // Must come before the join: if a log call were waiting for the writer, joining first would
    // never end. The ASSERT also waits until the thread is joined.
    writer->release.count_down();
    logger.join();
    ASSERT_TRUE(returned) << "a log call waited for the blocked writer";

    // The queue takes its full capacity and the rest is counted as dropped. The line already held
    // by the writer is in neither number.
    EXPECT_EQ(guard.dropped_lines(), static_cast<std::uint64_t>(k_lines) - app::k_log_queue_lines);
    guard.release();
    const auto lines = writer->lines();
    ASSERT_EQ(lines.size(), 1 + app::k_log_queue_lines) << "releasing the guard writes everything queued";
    EXPECT_TRUE(lines.front().ends_with("tandemdesk: first line"));
    EXPECT_TRUE(lines[1].ends_with("queued line n=0"));
    // A full queue turns away new lines and keeps the old ones, so the last one written is
    // numbered one below the capacity.
    EXPECT_TRUE(lines.back().ends_with(fmt::format("queued line n={}", app::k_log_queue_lines - 1)));

    rt::log::info("tandemdesk", "after the release");
    EXPECT_EQ(writer->lines().size(), 1 + app::k_log_queue_lines) << "the pipeline is gone after its release";
    EXPECT_TRUE(before->contains(Level::Info, "after the release")) << "the sink from before is back";
}

TEST(LogPipeline, WritesTodaysFileAndTheSweepLine) {
    struct Case {
        const char* what;
        // Given to install_logging as the result of a sweep already done. No files are deleted
        // here; just the line that reports the number is tested.
        std::size_t swept;
        bool sweep_line;
    };
    for (const auto& c : {Case{"files were swept", 3, true}, Case{"nothing swept", 0, false}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto now = local_time(2025, 3, 7, 10);
        auto options = quiet_options();
        // A fixed clock makes both the file name and the stamp predictable.
        options.clock = [now] { return now; };
        {
            auto guard = app::install_logging(tmp.path(), c.swept, std::move(options));
            rt::log::info("tandemdesk_app::x", "hello", {rt::log::field("peer", "box")});
            EXPECT_EQ(any_holds(app::recent_log_lines(), "swept old log files"), c.sweep_line);
        }
        // Read after the guard's scope has ended, when the queued lines have reached the file.
        const auto lines = lines_of(read_file(tmp / "tandemdesk.log.2025-03-07"));
        ASSERT_EQ(lines.size(), c.sweep_line ? 2u : 1u);
        if (c.sweep_line) {
            EXPECT_TRUE(lines[0].starts_with("2025-03-07T10:00:00.000000"));
            EXPECT_TRUE(lines[0].ends_with(
                " INFO tandemdesk: swept old log files to stay inside the log budget files=3 budget_mb=256"))
                << lines[0];
        }
        EXPECT_TRUE(lines.back().ends_with(" INFO tandemdesk_app::x: hello peer=box")) << lines.back();
        EXPECT_TRUE(app::recent_log_lines().empty()) << "no ring once the guard is released";
    }
}

TEST(LogPipeline, AWeekOfRunningKeepsSevenFiles) {
    TempDir tmp;
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    auto options = quiet_options();
    // The time is shared and atomic because the pipeline may read it from another thread while the
    // test moves it on.
    options.clock = [now] { return app::LogClock::time_point(std::chrono::seconds(now->load())); };
    // Made before the writer thread runs: mktime re-reads the zone.
    std::vector<std::time_t> days;
    for (int day = 1; day <= 8; ++day) days.push_back(app::LogClock::to_time_t(local_time(2025, 6, day, 15)));
    auto guard = app::install_logging(tmp.path(), 0, std::move(options));
    for (int day = 1; day <= 8; ++day) {
        // Set before the log call, with no wait for the writer thread. The expected files appear
        // just when a line carries the time of its call, not the time at which it is written.
        now->store(days[day - 1]);
        rt::log::info("tandemdesk", fmt::format("day {}", day));
    }
    guard.release();
    std::set<std::string> expected;
    // Eight days were logged and seven files are kept, so the file of day 1 is missing from the
    // expected names.
    for (int day = 2; day <= 8; ++day) expected.insert(fmt::format("tandemdesk.log.2025-06-{:02}", day));
    EXPECT_EQ(names_in(tmp.path()), expected);
    EXPECT_TRUE(read_file(tmp / "tandemdesk.log.2025-06-08").ends_with(" INFO tandemdesk: day 8\n"));
}

TEST(LogPipeline, TheFilterAppliesToEveryOutput) {
    TempDir tmp;
    std::vector<std::string> console;
    auto options = quiet_options("warn,tandemdesk_app::core=debug");
    // Refers to a vector of the test, which is declared first and so outlives the guard that may
    // still call this.
    options.console = [&](std::string_view l) { console.emplace_back(l); };
    std::vector<std::string> ring;
    {
        auto guard = app::install_logging(tmp.path(), 2, std::move(options));
        rt::log::info("tandemdesk_net", "quiet info");
        rt::log::debug("tandemdesk_app::core::dial", "loud debug");
        rt::log::warn("tandemdesk_net", "a warning");
        // Copied while the guard lives, because the ring is gone after its release.
        ring = guard.recent_lines();
    }
    std::vector<std::string> file;
    // The real clock names the file here, so the test reads whatever files it finds instead of
    // expecting a certain date.
    for (const auto& n : names_in(tmp.path())) {
        for (auto& l : lines_of(read_file(tmp / n))) file.push_back(std::move(l));
    }
    for (const auto* out : {&console, &ring, &file}) {
        ASSERT_EQ(out->size(), 2u) << "the info sweep line is filtered too";
        EXPECT_TRUE((*out)[0].ends_with("DEBUG tandemdesk_app::core::dial: loud debug"));
        EXPECT_TRUE((*out)[1].ends_with(" WARN tandemdesk_net: a warning"));
    }
}

TEST(LogPipeline, TheRingHoldsACutCopyAndTheFileTheWholeLine) {
    TempDir tmp;
    // 480 one-byte letters leave room for 20 more bytes, or ten of the 2-byte characters. More
    // than ten follow, so the ring must cut among them.
    const std::string message = std::string(480, 'm') + "ééééééééééééééééééééé";
    {
        auto guard = app::install_logging(tmp.path(), 0, quiet_options());
        rt::log::warn("tandemdesk", message);
        const auto ring = guard.recent_lines();
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_TRUE(ring[0].ends_with("…"));
        const auto text = ring[0].substr(ring[0].find("tandemdesk: ") + std::string_view("tandemdesk: ").size());
        EXPECT_LE(text.size(), 500u + std::string_view("…").size());
        // Without its ellipsis the ring's text must be an unchanged beginning of the message.
        EXPECT_TRUE(message.starts_with(text.substr(0, text.size() - std::string_view("…").size())));
        EXPECT_EQ(ring[0], app::recent_log_lines().at(0));
    }
    const auto names = names_in(tmp.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(read_file(tmp / *names.begin()).ends_with(message + "\n"));
}

// Points standard error at a file for the scope's life.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& path) {
        // Text still buffered belongs to the old target, so it goes out before descriptor 2 is
        // switched.
        std::fflush(stderr);
        // A duplicate keeps the original standard error open while descriptor 2 points at the
        // file; the destructor copies it back.
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        // Flushed while descriptor 2 still points at the file, or the last buffered text would end
        // up in the real standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(LogPipeline, TheConsoleExistsOnlyWhenTheVariableIsPresent) {
    struct Case {
        const char* what;
        std::optional<std::string> variable;
        std::optional<std::string> no_color;
        bool console;
    };
    // Presence alone decides, not content: an empty or unparsable variable still opens the
    // console, at the default info level. NO_COLOR neither opens nor closes it.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt, false},
        {"absent, NO_COLOR set", std::nullopt, "1", false},
        {"empty", "", std::nullopt, true},
        {"a level", "info", std::nullopt, true},
        {"unparsable", "tandemdesk=loud", std::nullopt, true},
        {"NO_COLOR set", "info", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directories(tmp / "logs");
        {
            // Declared before the guard and so destroyed after it: the pipeline ends while
            // standard error still points at the file.
            StderrToFile redirect(tmp / "stderr");
            app::LoggingOptions options;
            options.env = app::LogEnvironment{c.variable, c.no_color};
            auto guard = app::install_logging(tmp / "logs", 0, std::move(options));
            EXPECT_EQ(guard.has_console(), c.console);
            rt::log::info("tandemdesk", "to the console?", {rt::log::field("n", 1)});
        }
        const auto err = read_file(tmp / "stderr");
        if (c.console) {
            EXPECT_TRUE(std::regex_search(
                err,
                std::regex(
                    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d  INFO tandemdesk: to the console\? n=1\n$)")))
                << err;
        } else {
            // The file must be completely empty, so logging may not print a notice of its own when
            // there is no console.
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << "never colour";
    }
}

TEST(LogPipeline, WithoutAFileLoggingGoesOnToTheOtherOutputs) {
    TempDir tmp;
    // An empty filter text parses to info, which lets both the sweep line and the test's own line
    // through.
    auto options = quiet_options("");
    std::vector<std::string> console;
    options.console = [&](std::string_view l) { console.emplace_back(l); };
    options.build_file_writer =
        [](const fs::path&,
           std::optional<std::size_t>) -> std::expected<std::unique_ptr<app::LineWriter>, std::string> {
        return std::unexpected(std::string("no disk"));
    };
    std::optional<std::string> err;
    {
        // Catches the report of the failed file writer. It goes to standard error directly, as the
        // console here is the test's own function.
        StderrToFile redirect(tmp / "stderr");
        auto guard = app::install_logging(tmp.path(), 1, std::move(options));
        EXPECT_FALSE(guard.has_file());
        rt::log::info("tandemdesk", "still here");
        // The ring works without a file writer and is read while the guard still lives.
        EXPECT_TRUE(any_holds(guard.recent_lines(), "still here"));
    }
    EXPECT_TRUE(any_holds(console, "tandemdesk: still here"));
    EXPECT_TRUE(any_holds(console, "swept old log files to stay inside the log budget files=1 budget_mb=256"));
    EXPECT_NE(read_file(tmp / "stderr").find("no disk"), std::string::npos);
}

TEST(LogPipeline, LogsDirIsInsideTheConfigurationFolder) {
    // Puts the variables back at the end of the test, so later tests see the environment they
    // started with.
    EnvGuard env;
    env.set("TANDEMDESK_CONFIG_DIR", "/tmp/somewhere");
    EXPECT_EQ(app::logs_dir(), fs::path("/tmp/somewhere/logs"));
}

TEST(LogPipeline, TheEnvironmentIsReadAsItStands) {
    EnvGuard env;
    env.unset("TANDEMDESK_LOG");
    env.unset("NO_COLOR");
    auto e = app::LogEnvironment::from_environment();
    EXPECT_FALSE(e.filter);
    EXPECT_FALSE(e.no_color);
    // Set but empty differs from unset: it must come back as an empty string, because presence is
    // what switches the console on.
    env.set("TANDEMDESK_LOG", "");
    env.set("NO_COLOR", "1");
    e = app::LogEnvironment::from_environment();
    EXPECT_EQ(e.filter, std::optional<std::string>(""));
    EXPECT_EQ(e.no_color, std::optional<std::string>("1"));
}

}  // namespace
