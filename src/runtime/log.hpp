#pragma once

// The logging front: level, target (the module path, such as
// "tandemdesk_app::config_store"), a lower-case message and ordered named fields.
// Sinks are swappable; tests install a CaptureSink to read what was logged.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tandemdesk::rt::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
};

template <typename T>
Field field(std::string name, const T& value) {
    return Field{std::move(name), fmt::format("{}", value)};
}

struct Record {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the named field, or empty when absent.
    std::string_view get(std::string_view name) const;
};

// One line as the default sink writes it: "INFO target: message name=value …".
std::string format_record(const Record& record);

// Which records pass: a level per target, where a target's entry also covers its
// "::" children and the longest matching entry wins; `default_level` for the rest.
struct TargetLevel {
    std::string target;
    Level level = Level::Info;
    friend bool operator==(const TargetLevel&, const TargetLevel&) = default;
};

struct Filter {
    Level default_level = Level::Info;
    std::vector<TargetLevel> targets;

    Level level_for(std::string_view target) const;
    // The most verbose level any entry lets through.
    Level most_verbose() const;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// True when `entry` is `target` itself or one of its "::" ancestors.
bool target_covers(std::string_view entry, std::string_view target);

class Sink {
public:
    virtual ~Sink() = default;
    // Called from any thread; implementations must be thread-safe.
    virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink; returns the previous one. nullptr restores stderr.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Replaces the process-wide filter. set_max_level(l) is the filter with `l` for every target.
void set_filter(Filter filter);
Filter filter();
void set_max_level(Level level);
// The most verbose level the filter lets through for any target.
Level max_level();
// The fast gate: one atomic load. A level that passes it may still be refused for
// its target by write(); enabled(level, target) asks both.
bool enabled(Level level);
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, std::move(message), fields);
}
inline void warn(std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, std::move(message), fields);
}
inline void info(std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, std::move(message), fields);
}
inline void debug(std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Debug)) write(Level::Debug, target, std::move(message), fields);
}

// Keeps every record; for tests.
class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // True when a record with this level holds `text` in its message.
    bool contains(Level level, std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a CaptureSink (and Debug level) for the scope's life, restoring the sink and
// filter that were there.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    const CaptureSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
    Filter previous_filter_;
};

}  // namespace tandemdesk::rt::log
