// Single-shot UI timers tied to a context object: Qt's own, or the manual ones of tests.
#include "ui_timers.hpp"

#include <algorithm>

#include <QtCore/QTimer>

namespace tandemdesk::ui {
namespace {

// Callers get their timers from ui_timers(), which returns the installed replacement or else the
// Qt-backed default. The manual kind queues entries and runs them inside advance(), on the
// caller's stack. Both ignore a null context.
class QtUiTimers final : public UiTimers {
public:
    void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> action) override {
        if (context == nullptr) {
            return;
        }
        QTimer::singleShot(delay, context, std::move(action));
    }
};

QtUiTimers qt_timers;
UiTimers* installed = nullptr;

}  // namespace

UiTimers& ui_timers() { return installed != nullptr ? *installed : qt_timers; }

void set_ui_timers(UiTimers* timers) { installed = timers; }

void ManualUiTimers::single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> action) {
    if (context == nullptr) {
        return;
    }
    // A negative delay counts as zero, so no deadline lies before the current clock.
    entries_.push_back(Entry{now_ + std::max(delay, std::chrono::milliseconds{0}), next_order_++, context,
                             std::move(action)});
}

void ManualUiTimers::advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == entries_.end() || next->due > until) {
            break;
        }
        // Taken out before it runs, because the action may start timers and reallocate entries_,
        // leaving `next` dangling.
        Entry entry = std::move(*next);
        entries_.erase(next);
        // Actions see their own deadline as now: in advance(200ms) from 0, a timer due at 100 that
        // starts a 50 ms one gets it run at 150.
        now_ = entry.due;
        if (entry.context) {
            entry.action();
        }
    }
    now_ = until;
}

std::size_t ManualUiTimers::pending() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.context.isNull(); }));
}

}  // namespace tandemdesk::ui
