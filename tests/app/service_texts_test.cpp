// The service clients' pure parts: URL-safe Base64, curl's answer, build tags and the
// update summary, home-path redaction and cutting, the signed manifest layout, the
// recent-log ring and the report's size cap, stale staging folders.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "app/service/diagnostics.hpp"
#include "app/service/base64url.hpp"
#include "app/service/crash_record.hpp"
#include "app/service/curl.hpp"
#include "app/service/recent_log.hpp"
#include "app/service/self_update.hpp"
#include "app/service/update_check.hpp"

namespace tandemdesk::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each case gives a text and the exact bytes it must decode to; nullopt means the text is refused.
// The empty text counts as valid and yields no bytes, which is not the same as a refusal. Traced:
// in "-w", '-' is 62 (111110) and 'w' is 48 (110000), so the first eight bits are 11111011, 0xfb,
// and the four bits left over are zero. In "AR", 'R' is 17 (010001), which leaves 0001 behind, so
// it is refused even though "AQ" gives the same byte.
TEST(Base64Url, DecodesTheUrlAlphabetWithOrWithoutPadding) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"AQID", Bytes{1, 2, 3}},
        {"AQI", Bytes{1, 2}},
        {"AQI=", Bytes{1, 2}},
        {"AQ", Bytes{1}},
        {"AQ==", Bytes{1}},
        {"-w", Bytes{0xfb}},
        {"_w", Bytes{0xff}},
        {"+w", std::nullopt},   // standard alphabet
        {"/w", std::nullopt},   // standard alphabet
        {"A", std::nullopt},    // no whole byte
        {"AQ=", std::nullopt},  // padding on a short text
        {"A=Q=", std::nullopt},  // padding inside
        {"AR", std::nullopt},    // stray bits: two texts would decode to one value
        {"AQ ID", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
    }
}

// Builds a finished process by hand, so the answer parser can be tested without starting curl or
// using the network.
rt::ProcessResult exited(std::string out, int code = 0, std::string err = {}) {
    rt::ProcessResult r;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

// The status is the text after the last line break and the body is what stands before it, so a
// body may hold line breaks of its own: "a\nb\n+201" gives body "a\nb" and status 201. Spaces
// around the number and a single plus sign are accepted. 65536 is refused because it is one more
// than a 16-bit status can hold.
TEST(CurlAnswer, SplitsAtTheLastLineBreakAndReadsTheStatus) {
    // An empty status marks a case that must fail, and text then holds the expected failure
    // message instead of a body. For a failed run that message comes from the error output, with
    // the "curl: " prefix and outer white space removed and a byte that is not UTF-8 replaced by
    // U+FFFD.
    const struct {
        rt::ProcessResult ran;
        std::optional<std::uint16_t> status;
        std::string text;  // the body, or the failure
    } cases[] = {
        {exited("a\nb\n\n 200 \n"), std::nullopt, "no HTTP status"},  // the last line is empty
        {exited("a\nb\n+201"), 201, "a\nb"},
        {exited("body\n 204 "), 204, "body"},
        {exited("body"), std::nullopt, "empty response"},
        {exited("x\n++2"), std::nullopt, "no HTTP status"},
        {exited("x\n65536"), std::nullopt, "no HTTP status"},
        {exited("x\n-1"), std::nullopt, "no HTTP status"},
        {exited("", 7, " curl: (7) Failed to connect \n"), std::nullopt, "(7) Failed to connect"},
        {exited("", 7, "plain \xff text"), std::nullopt, "plain \xEF\xBF\xBD text"},
    };
    for (const auto& c : cases) {
        const auto got = read_curl_answer(c.ran);
        if (c.status) {
            ASSERT_TRUE(got) << c.ran.out;
            EXPECT_EQ(got->status, *c.status);
            EXPECT_EQ(got->body, c.text);
        } else {
            ASSERT_FALSE(got) << c.ran.out;
            EXPECT_EQ(got.error().text, c.text);
            // The exit code alone decides the kind: a nonzero code means the service was not
            // reached, while a zero code with unreadable output means it answered badly.
            EXPECT_EQ(got.error().kind,
                      c.ran.exit_code ? ServiceFailureKind::Unreachable : ServiceFailureKind::BadAnswer);
        }
    }
}

TEST(CurlPolicy, LoopbackHttpOnlyWithoutAUserPart) {
    // Both options are needed: the first limits the request itself, the second limits the
    // redirects that curl may follow.
    const std::vector<std::string> https_only{"--proto", "=https", "--proto-redir", "=https"};
    const struct {
        const char* url;
        bool restricted;
    } cases[] = {
        {"http://127.0.0.1:8080/v1/event", false}, {"http://localhost/x", false}, {"http://[::1]", false},
        {"http://127.0.0.1", false},               {"http://127.0.0.11/", true},  {"http://localhost.evil/", true},
        {"http://127.0.0.1:1@evil/", true},        {"http://127.0.0.1@evil", true}, {"https://127.0.0.1/", true},
        {"http://LOCALHOST/", true},               {"ftp://127.0.0.1/", true},
    };
    for (const auto& c : cases) {
        // An unrestricted address adds no arguments at all, so the expected list is empty, not a
        // looser protocol list.
        EXPECT_EQ(curl_url_policy(c.url), c.restricted ? https_only : std::vector<std::string>{}) << c.url;
    }
}

// A build number is the run of digits after the b and must reach the end of the tag, so "b12x" and
// a lone "b" give none. The version decides first and the build only breaks a tie: 0.0.9 with b999
// is still older than 0.1.0 with b152.
TEST(UpdateSummary, ComparesVersionThenBuild) {
    EXPECT_EQ(parse_build("v0.2.0-b153"), 153u);
    EXPECT_EQ(parse_build("b152"), 152u);
    EXPECT_EQ(parse_build("nightly"), std::nullopt);
    EXPECT_EQ(parse_build("b"), std::nullopt);
    EXPECT_EQ(parse_build("b12x"), std::nullopt);
    // The expected texts contain the program's own version, 0.1.0, which is not passed in, so
    // these rows have to change together with it. A public tag without a number can still announce
    // a newer version, as "stable" does, but never a newer build of the same version. Our own tag
    // "dev" has no number either, and then no update is offered.
    const struct {
        const char* version;
        const char* tag;
        const char* ours;
        const char* text;
        bool available;
    } cases[] = {
        {"0.1.0", "b153", "b152", "New build available: v0.1.0 (b153).", true},
        {"0.1.0", "b152", "b152", "You're up to date — v0.1.0 (b152).", false},
        {"0.1.0", "b100", "b152", "You're up to date — v0.1.0 (b152).", false},
        {"0.0.9", "b999", "b152", "You're ahead of the public channel (v0.1.0).", false},
        {"0.2.0", "b153", "b152", "New version available: v0.2.0 (b153).", true},
        {"0.2.0", "stable", "b152", "New version available: v0.2.0 (stable).", true},
        {"0.1.0", "b153", "dev", "You're on a dev build (v0.1.0); latest public build is v0.1.0 (b153).", false},
        {"0.1.0", "nightly", "b152", "You're up to date — v0.1.0 (b152).", false},
    };
    for (const auto& c : cases) {
        UpdateManifest m;
        m.version = c.version;
        m.tag = c.tag;
        const auto s = summarize_update(m, c.ours);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.update_available, c.available) << c.text;
    }
}

// The name and the folder before it are replaced together, and the rest of the path stays
// readable. Where the name ends depends on the form: after a drive letter with backslashes a space
// belongs to the name, so "Bob Smith" goes as a whole, while in "/Users/eve (copy)/a" the space
// ends it. Colon, comma and semicolon end a name too. The drive form ignores case and takes either
// slash, and "/homework" shows that the folder must match in full.
TEST(CrashText, RedactsHomeFolderUserNames) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"open /home/alice/notes.txt failed", "open <home>/notes.txt failed"},
        {"/home/alice:12", "<home>:12"},
        {"/homework/x", "/homework/x"},
        {"C:\\Users\\Bob Smith\\app", "<home>\\app"},
        {"c:/USERS/bob/x", "<home>/x"},
        {"/Users/eve (copy)/a", "<home> (copy)/a"},
        {"a /home/x,b /home/y;c", "a <home>,b <home>;c"},
        {"end /home/zed", "end <home>"},
        {"C:\\Users\\", "<home>"},
        {"x C:\\Users", "x C:\\Users"},  // the prefix is nine bytes: a shorter rest holds none
    };
    for (const auto& c : cases) EXPECT_EQ(redact_home_paths(c.in), c.out) << c.in;
}

// The limit counts bytes, and the cut moves back to the start of a character it would split. Here
// € fills bytes 2 to 4, so limits 3 and 4 both fall back to 2, and only 5 keeps it.
TEST(CrashText, CutsOnCharacterBoundaries) {
    EXPECT_EQ(truncate_at_char_boundary("ab€cd", 3), "ab");  // € is three bytes from index 2
    EXPECT_EQ(truncate_at_char_boundary("ab€cd", 4), "ab");
    EXPECT_EQ(truncate_at_char_boundary("ab€cd", 5), "ab€");
    EXPECT_EQ(truncate_at_char_boundary("abc", 3), "abc");
    EXPECT_EQ(truncate_at_char_boundary("abc", 0), "");
}

// The signature covers these exact bytes, so a change in the order, the width or the leading text
// changes what has to be signed. A length before each item keeps neighbours apart: version "1"
// with tag "23" cannot produce the same bytes as "12" with "3".
TEST(SignedManifest, EachItemCarriesItsLittleEndianLength) {
    UpdateManifest m;
    m.version = "0.2.0";
    m.tag = "b1";
    m.url = "https://x/y";
    m.name = "y";
    m.size = 0x0102;
    m.sha256 = "ab";
    const auto data = signed_manifest_data(m, 7);
    // Reads from the highest byte down, which turns little-endian storage back into a number:
    // 0x0102 is stored as 02 01 followed by six zeros. Using at() makes a layout that is too short
    // throw instead of reading past the end.
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | data.at(at + static_cast<std::size_t>(i));
        return v;
    };
    // Eight items with an 8-byte length each make 64, and the items themselves add 66: leading
    // text 29, version 5, tag 2, address 11, name 1, size 8, hash 2 and time 8. The total is 130.
    ASSERT_EQ(data.size(), 8 * 8 + 29 + 5 + 2 + 11 + 1 + 8 + 2 + 8);
    EXPECT_EQ(u64(0), 29u);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 37), "tandemdesk update manifest v2");
    EXPECT_EQ(u64(37), 5u);
    // Steps over the leading text, version, tag, address and name, each with its length, and lands
    // on the length of the size item at byte 88. The size value itself follows at 96.
    const std::size_t size_at = 37 + 8 + 5 + 8 + 2 + 8 + 11 + 8 + 1;
    EXPECT_EQ(u64(size_at), 8u);
    EXPECT_EQ(u64(size_at + 8), 0x0102u);
    EXPECT_EQ(u64(data.size() - 8), 7u);
    // Without a signature, or with one that is not 64 bytes, nothing verifies.
    m.published_at = 7;
    EXPECT_FALSE(manifest_signature_verifies(m, {UpdateKey{}}));
    // This is well-formed Base64, but for three bytes only, so the signature is present and
    // readable and still has the wrong length.
    m.sig2 = "AQID";
    EXPECT_FALSE(manifest_signature_verifies(m, {UpdateKey{}}));
}

// Two folders go: the one of the reaped child and the one carrying this process's own id, which is
// why the list of survivors leaves it out. The running child's folder stays, and so do names that
// do not end in a number or do not begin with "update-".
TEST(Staging, OnlyFoldersOfEndedProcessesAreRemoved) {
    const auto cache = fs::temp_directory_path() / ("staging-test-" + std::to_string(::getpid()));
    fs::remove_all(cache);
    // A child that has ended and been reaped: its id is free.
    const pid_t dead = ::fork();
    // The children leave through _exit, so they do not run the test program's exit handlers or
    // flush output buffers copied by the fork.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // This child sleeps until it is killed at the end, so its id belongs to a running process
    // during the cleanup.
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    for (const auto& name : {"update-" + std::to_string(dead), "update-" + std::to_string(live),
                             "update-" + std::to_string(::getpid()), std::string("update-abc"), std::string("other")}) {
        // The nested folder makes each staging folder non-empty, so removing one has to be
        // recursive.
        fs::create_directories(cache / "Tandemdesk" / name / "extract");
    }
    EXPECT_EQ(remove_stale_staging_dirs(cache), 2u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cache / "Tandemdesk")) left.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order, so both lists are sorted before they
    // are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"other", "update-" + std::to_string(live), "update-abc"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    fs::remove_all(cache);
}

TEST(Staging, CacheFolderIgnoresARelativeXdgCacheHome) {
    const char* old_xdg = std::getenv("XDG_CACHE_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied because setenv may invalidate the pointers from getenv. Later those
    // pointers only tell whether a variable was set, so that one which was missing is removed
    // again and not left as an empty text.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", "/tmp/somebody", 1);
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    EXPECT_EQ(user_cache_dir(), fs::path("/tmp/somebody/.cache"));
    ::setenv("XDG_CACHE_HOME", "/var/cache/me", 1);
    EXPECT_EQ(user_cache_dir(), fs::path("/var/cache/me"));
    EXPECT_EQ(staging_dir_for("/c", 42), fs::path("/c/Tandemdesk/update-42"));
    old_xdg ? ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

rt::log::Record record(std::string message, std::vector<rt::log::Field> fields = {}) {
    return rt::log::Record{rt::log::Level::Info, "tandemdesk_app::core::lifecycle", std::move(message), std::move(fields)};
}

TEST(RecentLog, TextIsMessageThenFieldsCutAt500Bytes) {
    EXPECT_EQ(recent_log_text(record("session closed", {{"uuid", "0000-1"}, {"reconnect", "true"}})),
              "session closed uuid=0000-1 reconnect=true");
    // The limit applies to the text before the ellipsis, which is added on top, so the result is
    // 503 bytes long.
    EXPECT_EQ(recent_log_text(record(std::string(700, 'a'))), std::string(500, 'a') + "…");
    // Byte 500 falls inside "€" (bytes 499-501): the cut comes before it.
    EXPECT_EQ(recent_log_text(record(std::string(499, 'a') + "€" + "tail")), std::string(499, 'a') + "…");
}

// The ring is shared by the whole process, so it is cleared before and after. Events 0 to 300 are
// 301 records, one more than fits, so only event 0 drops out; the newest 200 are then 101 to 300.
TEST(RecentLog, RingKeepsTheNewest300AndTheReportShows200) {
    clear_recent_log_for_tests();
    // 3600 * 25 + 61 seconds is one day plus 01:01:01, and only the time of day is printed. The
    // 7,000,000 nanoseconds become .007.
    for (int i = 0; i <= 300; ++i) record_recent_log(record("event " + std::to_string(i)), 3600 * 25 + 61, 7'000'000);
    EXPECT_EQ(recent_log_size(), 300u);
    const auto all = format_recent_log(1000);
    EXPECT_EQ(all.find("event 0\n"), std::string::npos);
    EXPECT_TRUE(all.starts_with("01:01:01.007 INFO  tandemdesk_app::core::lifecycle: event 1\n")) << all.substr(0, 80);
    const auto shown = format_recent_log(200);
    EXPECT_TRUE(shown.starts_with("01:01:01.007 INFO  tandemdesk_app::core::lifecycle: event 101\n"));
    EXPECT_TRUE(shown.ends_with("event 300\n"));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 200);
    clear_recent_log_for_tests();
    // A time before the epoch prints as midnight; it does not wrap round to 23:59:55.
    RecentLogEntry before_epoch{rt::log::Level::Warn, "t", "x", -5, 0};
    EXPECT_EQ(format_recent_log_entry(before_epoch), "00:00:00.000 WARN  t: x\n");
}

TEST(RecentLog, ReportCapKeepsWholeLinesFromTheEnd) {
    const std::string head(1000, 'h');
    std::string log;
    // A line takes 110 to 112 bytes, depending on the digits in its number, and the two-byte é
    // before the line break would show a cut made in the middle of a character.
    for (int i = 0; i < 400; ++i) log += "line " + std::to_string(i) + " " + std::string(100, 'x') + "é\n";
    const auto capped = cap_diagnostics_report(head, log);
    EXPECT_LE(capped.size(), k_diag_report_cap);
    EXPECT_TRUE(capped.starts_with(head));
    // What follows the head must be an unbroken end of the log that starts at a line start: the
    // oldest lines are given up and the newest are kept.
    const auto tail = capped.substr(head.size());
    EXPECT_TRUE(tail.starts_with("line ")) << tail.substr(0, 20);
    EXPECT_TRUE(log.ends_with(tail));
    EXPECT_GT(capped.size(), k_diag_report_cap - 120);  // at most one line given up
    EXPECT_EQ(cap_diagnostics_report("short\n", "a\nb\n"), "short\na\nb\n");
    // A head at the cap keeps no log at all.
    EXPECT_EQ(cap_diagnostics_report(std::string(k_diag_report_cap, 'h'), log), std::string(k_diag_report_cap, 'h'));
}

}  // namespace
}  // namespace tandemdesk::app
