// The logging pipeline: filter, line format, console, the daily file's queue and the ring.
#include "app/logging.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/log_sweep.hpp"
#include "app/service/recent_log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

// The ring's limits are declared in two places; changing one alone stops the build here.
static_assert(k_recent_log_entries == k_log_ring_lines && k_recent_log_text_bytes == k_log_ring_line_bytes);

namespace log = rt::log;

namespace {

// Fourteen characters, within the fifteen that Linux allows for a thread name.
constexpr std::string_view k_thread_name = "tandemdesk-log";

// The casts matter: std::isspace is undefined for negative values, which a plain char above 127
// can have.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<log::Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, log::Level> k_levels[] = {
        {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
        {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
    };
    for (const auto& [name, level] : k_levels) {
        // Equal length keeps the index below in range and rules out prefixes such as "inf". The
        // table's names are lower case, so just the text's letters are folded and "INFO" matches.
        if (text.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(text[i])) == name[i];
        }
        if (same) return level;
    }
    return std::nullopt;
}

// Module paths: letters, digits, '_', '-' and the "::" separators.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != ':') return false;
    }
    return true;
}

// Fixed-width decimal digits; fmt's general path costs more than the line's other parts together.
void append_digits(fmt::memory_buffer& out, long value, int width) {
    // Filled from the right: 7 at width 2 gives "07", and 123 at width 2 would lose its first
    // digit and give "23". The value must not be negative and the width at most 12.
    char digits[12];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, digits + width);
}

void append_stamp(fmt::memory_buffer& out, LogClock::time_point stamp) {
    // Floor, not truncation, so the microseconds left over are not negative even for a time before
    // the epoch.
    const auto secs = std::chrono::floor<std::chrono::seconds>(stamp);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(stamp - secs).count();
    const std::time_t t = LogClock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const long off = tm.tm_gmtoff;
    // The sign is written separately, because dividing a negative offset would hand negative
    // digits to append_digits. An offset of 19800 seconds gives 19800 / 3600 = 5 and 19800 / 60 %
    // 60 = 30, so "+05:30"; -12600 gives "-03:30".
    const long abs_off = off < 0 ? -off : off;
    auto put = [&](char c) { out.push_back(c); };
    append_digits(out, tm.tm_year + 1900L, 4);
    put('-');
    append_digits(out, tm.tm_mon + 1, 2);
    put('-');
    append_digits(out, tm.tm_mday, 2);
    put('T');
    append_digits(out, tm.tm_hour, 2);
    put(':');
    append_digits(out, tm.tm_min, 2);
    put(':');
    append_digits(out, tm.tm_sec, 2);
    put('.');
    append_digits(out, static_cast<long>(micros), 6);
    put(off < 0 ? '-' : '+');
    append_digits(out, abs_off / 3600, 2);
    put(':');
    append_digits(out, abs_off / 60 % 60, 2);
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void write_stderr(std::string_view line) {
    static std::mutex mutex;
    // Text and newline go out in one write under the lock, so lines from several threads do not
    // mix. The copy is made before locking to keep the wait short.
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// Where the installed pipeline's lines begin in the recent-log ring; none: no pipeline.
std::mutex g_mark_mutex;
std::optional<std::uint64_t> g_ring_mark;  // guarded by g_mark_mutex

// Hands back the earlier mark so that a LogGuard can restore it when its pipeline ends.
std::optional<std::uint64_t> swap_ring_mark(std::optional<std::uint64_t> mark) {
    std::lock_guard lock(g_mark_mutex);
    return std::exchange(g_ring_mark, mark);
}

std::pair<std::int64_t, std::uint32_t> unix_stamp(LogClock::time_point stamp) {
    const auto since = stamp.time_since_epoch();
    // Rounds down, so the remainder stays within 0 to 999,999,999 and fits the unsigned field:
    // half a second before the epoch becomes -1 s and 500,000,000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    return {secs.count(), static_cast<std::uint32_t>(nanos)};
}

// The ring's entries from `mark` on, written like the file's lines (their text cut).
std::vector<std::string> ring_lines_since(std::uint64_t mark) {
    std::vector<std::string> lines;
    for (auto& e : recent_log_since(mark)) {
        // Joins the two parts made by unix_stamp again, cut to the clock's own tick.
        const auto stamp = LogClock::time_point(std::chrono::duration_cast<LogClock::duration>(
            std::chrono::seconds(e.seconds) + std::chrono::nanoseconds(e.nanos)));
        lines.push_back(format_log_line(stamp, log::Record{e.level, std::move(e.target), std::move(e.text), {}}));
    }
    return lines;
}

}  // namespace

std::filesystem::path logs_dir() { return config_dir() / "logs"; }

// Reads comma-separated directives: "warn, tandemdesk_app::link=debug" sets the default to warn
// and adds one target. Empty directives are skipped, so a trailing comma does no harm, and a later
// bare level replaces an earlier one. One bad directive rejects the whole text rather than
// applying half of it.
std::optional<log::Filter> parse_log_filter(std::string_view text) {
    log::Filter filter;
    while (true) {
        const auto comma = text.find(',');
        // For the last directive comma is npos, and substr then takes all that is left.
        const auto directive = trim_ascii(text.substr(0, comma));
        if (!directive.empty()) {
            const auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(directive);
                if (!level) return std::nullopt;
                filter.default_level = *level;
            } else {
                const auto target = trim_ascii(directive.substr(0, eq));
                const auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                filter.targets.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

// An unset variable and one that does not parse both end at info. A set but empty one does parse,
// and keeps the default level that Filter itself starts with.
log::Filter log_filter_for(const std::optional<std::string>& variable) {
    if (variable) {
        if (auto parsed = parse_log_filter(*variable)) return *parsed;
    }
    return log::Filter{log::Level::Info, {}};
}

LogEnvironment LogEnvironment::from_environment() {
    auto read = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // Copied at once, because a later change to the environment may invalidate the pointer
        // from getenv.
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // getenv needs a terminated string, so k_log_filter_variable has to view a whole literal.
    return LogEnvironment{read(k_log_filter_variable.data()), read("NO_COLOR")};
}

std::string format_log_line(LogClock::time_point stamp, const log::Record& record) {
    fmt::memory_buffer out;
    append_stamp(out, stamp);
    const auto level = log::level_name(record.level);
    // Right-aligns the level in five columns after one space: a four-letter name gets two spaces,
    // a five-letter one gets one. The cap at 5 keeps the subtraction from wrapping for a longer
    // name.
    append(out, std::string_view("      ").substr(0, 6 - std::min<std::size_t>(level.size(), 5)));
    append(out, level);
    out.push_back(' ');
    append(out, record.target);
    append(out, ": ");
    append(out, record.message);
    for (const auto& f : record.fields) {
        out.push_back(' ');
        append(out, f.name);
        out.push_back('=');
        append(out, f.value);
    }
    return fmt::to_string(out);
}


// ---- background writer ----

struct BackgroundWriter::State {
    // The stamp travels with its line, so the LineWriter gets the time of logging and not the
    // later time of writing.
    struct Item {
        LogClock::time_point stamp;
        std::string line;
    };

    explicit State(std::unique_ptr<LineWriter> o, std::size_t cap) : out(std::move(o)), capacity(cap) {}

    void run() {
        std::vector<Item> batch;
        while (true) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;  // stopping, and everything is written
                // The lock is held just for this swap, so slow file writes do not hold up threads
                // that log. The two vectors trade places each round and reuse their memory.
                batch.swap(queue);
            }
            for (const auto& item : batch) out->write(item.stamp, item.line);
            // One flush for the batch, not one for each line.
            out->flush();
            batch.clear();
        }
    }

    std::unique_ptr<LineWriter> out;  // touched by the writer thread only
    // Bounds the queue alone. A batch being written comes on top, so up to twice this many lines
    // can be in memory.
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Item> queue;  // guarded by mutex
    bool stopping = false;    // guarded by mutex
    std::uint64_t dropped = 0;  // guarded by mutex
    // Declared last and so destroyed first, before the members that run() uses.
    std::jthread thread;
};

std::expected<std::unique_ptr<BackgroundWriter>, std::string> BackgroundWriter::start(std::unique_ptr<LineWriter> out,
                                                                                       std::size_t capacity) {
    auto state = std::make_shared<State>(std::move(out), capacity);
    try {
        // The thread gets a plain pointer; a shared one would let the state keep itself alive
        // through its own thread. The state outlives the thread because the destructor goes
        // through stop(), which joins.
        state->thread = rt::spawn_thread(std::string(k_thread_name), [raw = state.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start the log writer thread: {}", e.what()));
    }
    return std::unique_ptr<BackgroundWriter>(new BackgroundWriter(std::move(state)));
}

BackgroundWriter::~BackgroundWriter() { stop(); }

// Does not wait for the file: when the queue is full, the new line is dropped and the older ones
// stay. Lines offered after stop() count as dropped too.
bool BackgroundWriter::offer(LogClock::time_point stamp, std::string_view line) {
    auto& s = *state_;
    bool was_empty = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping || s.queue.size() >= s.capacity) {
            ++s.dropped;
            return false;
        }
        // Read before the push, as the queue is not empty afterwards.
        was_empty = s.queue.empty();
        s.queue.push_back({stamp, std::string(line)});  // copied only when it is kept
    }
    // The writer only sleeps on an empty queue.
    if (was_empty) s.wake.notify_one();
    return true;
}

std::uint64_t BackgroundWriter::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

// Lets the writer drain the queue before it ends, so lines accepted earlier still reach the file.
// It can be called again: after the join the thread is no longer joinable.
void BackgroundWriter::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // A thread cannot join itself, so a call from the writer thread just sets the flag.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

// ---- the pipeline ----

class PipelineSink final : public log::Sink {
public:
    PipelineSink(std::function<void(std::string_view)> console, std::unique_ptr<BackgroundWriter> file,
                 std::function<LogClock::time_point()> clock)
        : console_(std::move(console)), file_(std::move(file)), clock_(std::move(clock)),
          ring_mark_(recent_log_appended()) {}

    // One stamp serves the console, the file and the ring, so the same record shows the same time
    // in each. The result of offer is ignored here because the writer counts its own drops.
    void write(const log::Record& record) override {
        const auto stamp = clock_ ? clock_() : LogClock::now();
        const auto line = format_log_line(stamp, record);
        if (console_) console_(line);
        if (file_) file_->offer(stamp, line);
        const auto [seconds, nanos] = unix_stamp(stamp);
        record_recent_log(record, seconds, nanos);
    }

    void stop() {
        if (file_) file_->stop();
    }

    bool has_console() const { return static_cast<bool>(console_); }
    bool has_file() const { return file_ != nullptr; }
    std::uint64_t dropped() const { return file_ ? file_->dropped() : 0; }
    std::uint64_t ring_mark() const { return ring_mark_; }

private:
    const std::function<void(std::string_view)> console_;
    const std::unique_ptr<BackgroundWriter> file_;
    const std::function<LogClock::time_point()> clock_;
    const std::uint64_t ring_mark_;  // the ring's entries before this pipeline are not its own
};

LogGuard::~LogGuard() { release(); }

LogGuard::LogGuard(LogGuard&& other) noexcept
    : sink_(std::move(other.sink_)), previous_sink_(std::move(other.previous_sink_)),
      previous_filter_(std::move(other.previous_filter_)), previous_mark_(std::move(other.previous_mark_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // The pipeline this guard holds is taken down first; overwriting the members would lose
        // the sink, filter and mark it has to restore.
        release();
        sink_ = std::move(other.sink_);
        previous_sink_ = std::move(other.previous_sink_);
        previous_filter_ = std::move(other.previous_filter_);
        previous_mark_ = std::move(other.previous_mark_);
    }
    return *this;
}

// Puts back what install_logging found. Nested guards must therefore end in reverse order, or an
// older one's settings would replace a newer one's.
void LogGuard::release() {
    if (!sink_) return;
    // The earlier sink takes over before this one stops, so records logged while the queue drains
    // go there instead of being dropped.
    log::set_sink(std::move(previous_sink_));
    log::set_filter(std::move(previous_filter_));
    swap_ring_mark(previous_mark_);
    // Stopped explicitly, because another holder of the shared pointer could delay the destructor
    // and with it the last lines.
    sink_->stop();
    sink_.reset();
}

bool LogGuard::has_console() const { return sink_ && sink_->has_console(); }
bool LogGuard::has_file() const { return sink_ && sink_->has_file(); }
std::uint64_t LogGuard::dropped_lines() const { return sink_ ? sink_->dropped() : 0; }
std::vector<std::string> LogGuard::recent_lines() const {
    // Starts at this guard's own mark, whereas recent_log_lines follows whichever pipeline is
    // installed now.
    return sink_ ? ring_lines_since(sink_->ring_mark()) : std::vector<std::string>{};
}

LogGuard install_logging(const std::filesystem::path& dir, std::size_t swept) {
    return install_logging(dir, swept, LoggingOptions{});
}

LogGuard install_logging(const std::filesystem::path& dir, std::size_t swept, LoggingOptions options) {
    std::unique_ptr<BackgroundWriter> file;
    // A log file that cannot be opened does not stop the program: the reason goes to stderr, as
    // this pipeline is not up yet, and logging goes on with the ring and perhaps the console.
    auto writer = open_log_file_writer(dir, options.build_file_writer);
    if (writer) {
        auto started = BackgroundWriter::start(std::move(*writer));
        if (started) {
            file = std::move(*started);
        } else {
            write_stderr(fmt::format("log files are off: {}", started.error()));
        }
    } else {
        write_stderr(fmt::format("log files are off: {}", writer.error()));
    }

    // Present whatever its value: asking for a filter at all asks for the console.
    std::function<void(std::string_view)> console;
    if (options.env.filter) console = options.console ? std::move(options.console) : write_stderr;

    auto sink = std::make_shared<PipelineSink>(std::move(console), std::move(file), std::move(options.clock));
    LogGuard guard;
    guard.sink_ = sink;
    // The mark, filter and sink found here are saved in the guard as each is replaced, so
    // release() can restore them.
    guard.previous_mark_ = swap_ring_mark(sink->ring_mark());
    guard.previous_filter_ = log::filter();
    // Set before the sink, so the new sink does not start out under the old filter.
    log::set_filter(log_filter_for(options.env.filter));
    guard.previous_sink_ = log::set_sink(sink);

    // Comes after the sink is installed so that the line reaches this pipeline; the sweep itself
    // ran too early to log.
    if (swept > 0) {
        log::info("tandemdesk", "swept old log files to stay inside the log budget",
                  {log::field("files", swept), log::field("budget_mb", k_log_budget_mb)});
    }
    return guard;
}

std::vector<std::string> recent_log_lines() {
    std::optional<std::uint64_t> mark;
    {
        std::lock_guard lock(g_mark_mutex);
        // The mark is copied under the lock and the lines are formatted after it is released, so a
        // long ring does not block swap_ring_mark.
        mark = g_ring_mark;
    }
    return mark ? ring_lines_since(*mark) : std::vector<std::string>{};
}

}  // namespace tandemdesk::app
