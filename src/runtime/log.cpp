#include "runtime/log.hpp"

#include <atomic>
#include <cstdio>

namespace tandemdesk::rt::log {

namespace {

class StderrSink final : public Sink {
public:
    void write(const Record& record) override {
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
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

std::shared_ptr<Sink> current_sink() {
    static auto fallback = std::make_shared<StderrSink>();
    std::lock_guard lock(g_sink_mutex);
    return g_sink ? g_sink : fallback;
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
    return "INFO";
}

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

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mutex);
    auto previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    if (!enabled(level)) return;
    Record record{level, std::string(target), std::move(message), std::move(fields)};
    current_sink()->write(record);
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

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)), previous_level_(max_level()) {
    set_max_level(Level::Debug);
}

ScopedCapture::~ScopedCapture() {
    set_sink(std::move(previous_));
    set_max_level(previous_level_);
}

}  // namespace tandemdesk::rt::log
