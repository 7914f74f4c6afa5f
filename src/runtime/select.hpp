#pragma once

// One pass over several receivers and timers:
//
//   rt::Select sel(clock);
//   sel.on(commands, [&](std::optional<Command> c) -> asio::awaitable<void> { ... });
//   sel.on(events, [&](std::optional<Event> e) { ... });
//   sel.on_timer(next_tick, [&] { ... });
//   co_await sel.run_once();
//
// run_once() waits until a source is ready, then serves exactly one: it looks
// at the sources starting from a random one, takes one item from the first
// ready receiver (or fires the first due timer) and runs that handler to
// completion. Waiting watches readiness only and the item is taken by the
// winner alone, so nothing is lost by the sources that did not win, nor when
// run_once() itself is cancelled.
//
// A receiver that is closed and drained is always ready and hands its handler
// std::nullopt: stop selecting on it. Handlers return void or
// asio::awaitable<void>. Receivers must outlive the Select; a Select is used
// by one task at a time.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"

namespace tandemdesk::rt {

namespace detail {
template <typename F>
struct SelectTimerSource;
}  // namespace detail

// A timer that outlives the Selects of a loop: it is armed at one deadline at a time and
// armed anew only when set() moves that deadline, so a loop that builds a new Select when
// its other sources change arms and cancels no timer for it. Once its handler has run it
// rests until set() is called again. Used by one task, like the Selects it serves.
class SelectTimer {
public:
    // nullopt: no deadline (never due); a timer still armed is cancelled.
    void set(std::optional<Clock::time_point> deadline) {
        deadline_ = deadline;
        if (!deadline_ && armed_) {
            token_.cancel();
            armed_.reset();
            bell_.reset();
        }
    }

private:
    template <typename F>
    friend struct detail::SelectTimerSource;

    // What the armed timer rings: the Notify of the pass that waits, if one does.
    struct Bell;

    bool due(Clock& clock) const { return deadline_ && clock.now() >= *deadline_; }
    void watch(const std::shared_ptr<Notify>& n, Clock& clock, const asio::any_io_executor& ex);
    void unwatch();

    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> armed_;
    std::shared_ptr<Bell> bell_;
    TimerToken token_;
};

namespace detail {

struct SelectSource {
    virtual ~SelectSource() = default;
    // Takes the ready item (or the due timer) into the source; true when ready.
    virtual bool poll(Clock& clock) = 0;
    // An item taken by poll() that run() has not yet started on (the pass was
    // cancelled in between); it is served first next time.
    virtual bool has_taken() const { return false; }
    // Runs the handler on what poll() took.
    virtual asio::awaitable<void> run() = 0;
    // Arranges for `n` to be notified once the source may be ready. `n` is
    // the Select's own wake-up, the same on every pass.
    virtual void watch(const std::shared_ptr<Notify>& n, Clock& clock, const asio::any_io_executor& ex) = 0;
    // After a pass has been woken (or cut short).
    virtual void unwatch(const Notify* n) = 0;
};

template <typename F, typename... Args>
constexpr bool k_async_handler = std::is_same_v<std::invoke_result_t<F&, Args...>, asio::awaitable<void>>;

template <typename F, typename... Args>
concept Handler = std::invocable<F&, Args...> &&
                  (std::is_void_v<std::invoke_result_t<F&, Args...>> || k_async_handler<F, Args...>);

template <typename T, typename F>
struct ReceiverSource final : SelectSource {
    ReceiverSource(Receiver<T>& r, F f) : rx(r), handler(std::move(f)) {}
    bool poll(Clock&) override {
        taken = ReceiverAccess::poll(rx, item);
        return taken;
    }
    bool has_taken() const override { return taken; }
    // Lazy: the item leaves `taken` only once this coroutine has started.
    asio::awaitable<void> run() override {
        std::optional<T> v = std::move(item);
        item.reset();
        taken = false;
        if constexpr (k_async_handler<F, std::optional<T>>) {
            co_await handler(std::move(v));
        } else {
            handler(std::move(v));
        }
    }
    void watch(const std::shared_ptr<Notify>& n, Clock&, const asio::any_io_executor&) override {
        ReceiverAccess::watch(rx, n);
    }
    void unwatch(const Notify* n) override { ReceiverAccess::unwatch(rx, n); }

    Receiver<T>& rx;
    F handler;
    bool taken = false;
    std::optional<T> item;
};

template <typename F>
struct TimerSource final : SelectSource {
    TimerSource(Clock::time_point d, F f) : deadline(d), handler(std::move(f)) {}
    bool poll(Clock& clock) override { return !fired && clock.now() >= deadline; }
    asio::awaitable<void> run() override {
        fired = true;
        token.cancel();
        if constexpr (k_async_handler<F>) {
            co_await handler();
        } else {
            handler();
        }
    }
    // The timer stays armed from pass to pass (the deadline never changes),
    // so a loop that serves an item per pass does not arm and cancel a timer
    // per item. It is armed again only once it has rung: a ring that came
    // while no pass was waiting left nothing behind to wake the next one.
    void watch(const std::shared_ptr<Notify>& n, Clock& clock, const asio::any_io_executor& ex) override {
        if (fired || (rang && !rang->load())) return;
        auto bell = std::make_shared<std::atomic<bool>>(false);
        token = clock.call_at(deadline, ex, [n, bell] {
            bell->store(true);
            n->notify();
        });
        rang = std::move(bell);
    }
    void unwatch(const Notify*) override {}

    Clock::time_point deadline;
    F handler;
    bool fired = false;
    std::shared_ptr<std::atomic<bool>> rang;  // set by the armed timer when it fires
    TimerToken token;
};

template <typename F>
struct SelectTimerSource final : SelectSource {
    SelectTimerSource(SelectTimer& t, F f) : timer(t), handler(std::move(f)) {}
    bool poll(Clock& clock) override { return timer.due(clock); }
    asio::awaitable<void> run() override {
        timer.deadline_.reset();
        if constexpr (k_async_handler<F>) {
            co_await handler();
        } else {
            handler();
        }
    }
    void watch(const std::shared_ptr<Notify>& n, Clock& clock, const asio::any_io_executor& ex) override {
        timer.watch(n, clock, ex);
    }
    void unwatch(const Notify*) override { timer.unwatch(); }

    SelectTimer& timer;
    F handler;
};

}  // namespace detail

// A handler that keeps the item it is handed, for a wait that acts on it after run_once();
// a closed receiver leaves `out` empty. A named type: g++ warns about coroutine frames that
// refer to types without linkage, which a local lambda's is.
template <typename T>
struct TakeInto {
    std::optional<T>* out;
    void operator()(std::optional<T> item) const {
        if (item) out->emplace(std::move(*item));
    }
};

class Select {
public:
    // Timers are measured on `clock`, which must outlive the Select.
    explicit Select(Clock& clock = system_clock()) : clock_(&clock) {}
    Select(Select&&) noexcept = default;
    Select& operator=(Select&&) noexcept = default;

    // handler(std::optional<T>): an item, or nullopt once closed and drained.
    template <typename T, typename F>
        requires detail::Handler<F, std::optional<T>>
    Select& on(Receiver<T>& rx, F handler) {
        sources_.push_back(std::make_unique<detail::ReceiverSource<T, F>>(rx, std::move(handler)));
        return *this;
    }

    // handler(): runs when the clock reaches `deadline` (at once if past);
    // once per Select.
    template <typename F>
        requires detail::Handler<F>
    Select& on_timer(Clock::time_point deadline, F handler) {
        sources_.push_back(std::make_unique<detail::TimerSource<F>>(deadline, std::move(handler)));
        return *this;
    }

    // Skipped when `deadline` is empty, so a timer can be armed only sometimes.
    template <typename F>
        requires detail::Handler<F>
    Select& on_timer(std::optional<Clock::time_point> deadline, F handler) {
        if (deadline) on_timer(*deadline, std::move(handler));
        return *this;
    }

    // handler(): runs once the clock reaches the timer's deadline, then the timer rests
    // until its next set(). The timer must outlive the Select.
    template <typename F>
        requires detail::Handler<F>
    Select& on_timer(SelectTimer& timer, F handler) {
        sources_.push_back(std::make_unique<detail::SelectTimerSource<F>>(timer, std::move(handler)));
        return *this;
    }

    std::size_t size() const { return sources_.size(); }

    // Serves exactly one ready source (see the top of this file). Throws
    // std::logic_error when there are no sources. Sources stay registered, so
    // the same Select can run again.
    asio::awaitable<void> run_once();

private:
    Clock* clock_;
    std::vector<std::unique_ptr<detail::SelectSource>> sources_;
    // What the sources notify; kept across passes with the armed timers.
    std::shared_ptr<Notify> wake_;
};

}  // namespace tandemdesk::rt
