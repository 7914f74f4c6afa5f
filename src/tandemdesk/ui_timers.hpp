#pragma once

// Single-shot timers on the UI thread, each tied to a context object: a timer whose context
// was destroyed never fires. Every UI timer goes through ui_timers(), so tests can swap in
// ManualUiTimers and step time themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>

namespace tandemdesk::ui {

class UiTimers {
public:
    virtual ~UiTimers() = default;
    virtual void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// The process's timers: Qt's own unless a test installed others.
UiTimers& ui_timers();
// Installs `timers` (not owned) in place of Qt's; nullptr goes back to Qt's.
void set_ui_timers(UiTimers* timers);

// Timers that fire only when advance() moves the manual clock past their deadline, in
// deadline order (equal deadlines in the order they were started).
class ManualUiTimers final : public UiTimers {
public:
    void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> action) override;
    // Moves the clock forward, running each timer that falls due (and timers those start,
    // when they fall due within the same step).
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return now_; }
    // Timers still waiting whose context is alive.
    std::size_t pending() const;

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::uint64_t order;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    std::chrono::milliseconds now_{0};
    std::uint64_t next_order_ = 0;
    std::vector<Entry> entries_;
};

// Installs ManualUiTimers for a scope.
class ScopedManualUiTimers {
public:
    ScopedManualUiTimers() { set_ui_timers(&timers); }
    ~ScopedManualUiTimers() { set_ui_timers(nullptr); }
    ScopedManualUiTimers(const ScopedManualUiTimers&) = delete;
    ScopedManualUiTimers& operator=(const ScopedManualUiTimers&) = delete;
    ManualUiTimers timers;
};

}  // namespace tandemdesk::ui
