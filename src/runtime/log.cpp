// The logging front: the global sink and filter, the stderr fallback and the capture sink.
#include "runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tandemdesk::rt::log {

namespace {

// Passes a log record through two checks and hands it to the current sink. write() first compares
// the level with an atomic, then takes g_sink_mutex for the per-target level and a reference to
// the sink, and calls the sink after letting go. set_filter() changes the filter and the atomic
// under that same mutex. ScopedCapture swaps both globals and puts them back.
class StderrSink final : public Sink {
public:
    void write(const Record& record) override {
        // Formatted before locking; one write of text and newline under the mutex keeps lines of
        // different threads apart.
        auto line = format_record(record);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mutex; null means stderr
Filter g_filter;               // guarded by g_sink_mutex
// The filter's most verbose level, so a disabled level costs one load and no lock.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

const std::shared_ptr<Sink>& fallback_sink() {
    static const std::shared_ptr<Sink> fallback = std::make_shared<StderrSink>();
    return fallback;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "INFO";
}

// The view points into this record and must not outlive it. Of duplicate names the first wins, and
// an empty value looks like an absent one.
std::string_view Record::get(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return f.value;
    }
    return {};
}

std::string format_record(const Record& record) {
    std::string line = fmt::format("{} {}: {}", level_name(record.level), record.target, record.message);
    for (const auto& f : record.fields) {
        fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
    }
    return line;
}

bool target_covers(std::string_view entry, std::string_view target) {
    if (!target.starts_with(entry)) return false;
    // "app::net" covers "app::net::tcp" but not "app::network", whose remainder "work" does not
    // start with "::".
    return target.size() == entry.size() || target.substr(entry.size()).starts_with("::");
}

// With app=Warn and app::net=Debug, "app::net::tcp" gets Debug because 8 characters beat 3, while
// "app::ui" gets Warn.
Level Filter::level_for(std::string_view target) const {
    const TargetLevel* best = nullptr;
    for (const auto& t : targets) {
        // ">=": of two equal entries the later one counts.
        if (target_covers(t.target, target) && (best == nullptr || t.target.size() >= best->target.size())) best = &t;
    }
    return best ? best->level : default_level;
}

Level Filter::most_verbose() const {
    auto level = default_level;
    // Larger values are more verbose: default Info (2) with one Trace entry gives 4.
    for (const auto& t : targets) level = std::max(level, t.level);
    return level;
}

// A null result means stderr was in use, and passing it back restores that. A write() that already
// took the old sink may still call it after this returns.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mutex);
    auto previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

void set_filter(Filter filter) {
    std::lock_guard lock(g_sink_mutex);
    // Must come before the move below, which empties `filter`.
    g_max_level.store(static_cast<int>(filter.most_verbose()), std::memory_order_relaxed);
    g_filter = std::move(filter);
}

Filter filter() {
    std::lock_guard lock(g_sink_mutex);
    return g_filter;
}

void set_max_level(Level level) { set_filter(Filter{level, {}}); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
    if (!enabled(level)) return false;
    std::lock_guard lock(g_sink_mutex);
    return level <= g_filter.level_for(target);
}

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    if (!enabled(level)) return;
    std::shared_ptr<Sink> sink;
    {
        // One lock for the per-target check and the sink, as before there were targets.
        std::lock_guard lock(g_sink_mutex);
        // Without targets the most verbose level is the default, which the check above already
        // applied.
        if (!g_filter.targets.empty() && level > g_filter.level_for(target)) return;
        // The copied pointer keeps the sink alive if set_sink() replaces it before the call below.
        sink = g_sink ? g_sink : fallback_sink();
    }
    Record record{level, std::string(target), std::move(message), std::move(fields)};
    sink->write(record);
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool CaptureSink::contains(Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// The filter is saved here, before the body replaces it with plain Debug for all targets; Trace
// stays out.
ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)), previous_filter_(filter()) {
    set_max_level(Level::Debug);
}

// Nested captures must end in reverse order, or an earlier one's sink is put back.
ScopedCapture::~ScopedCapture() {
    set_sink(std::move(previous_));
    set_filter(std::move(previous_filter_));
}

}  // namespace tandemdesk::rt::log
