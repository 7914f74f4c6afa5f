// The ring of the 300 most recent log events for diagnostics reports.
#include "app/service/recent_log.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>


namespace tandemdesk::app {

namespace {


// Keeps the newest log events in memory for later reading. Writers turn a record into an entry and
// push it at the back, dropping the oldest when the ring is full; readers copy or format entries
// from the back. The shared state sits behind one mutex that is not recursive, so nothing called
// while it is held may itself record a log event. The running count outlives the entries, which
// lets a caller take a mark, do some work and then ask for what was logged since.
struct Ring {
    std::mutex mutex;
    std::deque<RecentLogEntry> entries;  // guarded by mutex
    std::uint64_t appended = 0;          // guarded by mutex
};

Ring& ring() {
    static Ring* r = new Ring;  // leaked on purpose: threads may log during exit
    return *r;
}

}  // namespace

std::string recent_log_text(const rt::log::Record& record) {
    std::string text = record.message;
    for (const auto& f : record.fields) {
        text.push_back(' ');
        text.append(f.name);
        text.push_back('=');
        text.append(f.value);
    }
    return cut_log_line(std::move(text));
}

void record_recent_log(const rt::log::Record& record) {
    // The clock is read once and split, so the seconds and nanoseconds belong to the same instant.
    // Rounding down keeps the nanosecond part between 0 and 999,999,999 even for a time before the
    // epoch.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    record_recent_log(record, secs.count(), static_cast<std::uint32_t>(nanos));
}

void record_recent_log(const rt::log::Record& record, std::int64_t seconds, std::uint32_t nanos) {
    // The text is built before the lock is taken, so other logging threads wait only for the push.
    RecentLogEntry entry{record.level, record.target, recent_log_text(record), seconds, nanos};
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    if (r.entries.size() >= k_recent_log_entries) r.entries.pop_front();
    r.entries.push_back(std::move(entry));
    ++r.appended;
}

std::uint64_t recent_log_appended() {
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    return r.appended;
}

std::vector<RecentLogEntry> recent_log_since(std::uint64_t mark) {
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    // A mark ahead of the count gives 0 instead of wrapping around.
    const auto newer = r.appended > mark ? r.appended - mark : 0;
    // Entries already pushed out cannot be returned. With 1,000 appended and a mark of 100, 900
    // are newer but at most the 300 still held come back; with a mark of 995, the last 5 do.
    const auto take = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(newer, r.entries.size()));
    return {r.entries.end() - take, r.entries.end()};
}

std::string format_recent_log_entry(const RecentLogEntry& e) {
    std::int64_t h = 0, m = 0, s = 0, ms = 0;
    // Times before the epoch print as 00:00:00.000, which avoids negative remainders. For 90,061
    // seconds, the remainder of the day is 3,661, which prints as 01:01:01.
    if (e.seconds >= 0) {
        const auto of_day = e.seconds % 86'400;
        h = of_day / 3600;
        m = of_day / 60 % 60;
        s = of_day % 60;
        ms = e.nanos / 1'000'000;
    }
    return fmt::format("{:02}:{:02}:{:02}.{:03} {:5} {}: {}\n", h, m, s, ms, rt::log::level_name(e.level), e.target,
                       e.text);
}

std::string format_recent_log(std::size_t count) {
    auto& r = ring();
    std::string out;
    std::lock_guard lock(r.mutex);
    // Asking for more entries than are held skips none and formats the whole ring.
    const auto skip = r.entries.size() > count ? r.entries.size() - count : 0;
    for (auto it = r.entries.begin() + static_cast<std::ptrdiff_t>(skip); it != r.entries.end(); ++it) {
        out += format_recent_log_entry(*it);
    }
    return out;
}

std::size_t recent_log_size() {
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

void clear_recent_log_for_tests() {
    auto& r = ring();
    std::lock_guard lock(r.mutex);
    // The appended count is left alone, so marks taken before the clearing still work with
    // recent_log_since.
    r.entries.clear();
}

namespace {
constexpr std::string_view k_cut_mark = "…";
}  // namespace

std::string cut_log_line(std::string line) {
    if (line.size() <= k_recent_log_text_bytes) return line;
    // Reading line[cut] is in range because the line is longer than the limit here. If a
    // three-byte character fills bytes 498 to 500, cut moves from 500 back to 498 and the whole
    // character goes. The mark is added after the cut, so a result can be slightly longer than 500
    // bytes.
    std::size_t cut = k_recent_log_text_bytes;
    // Back up over continuation bytes so the byte at `cut` starts a character.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line.append(k_cut_mark);
    return line;
}

}  // namespace tandemdesk::app
