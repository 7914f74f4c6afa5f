#include "runtime/task.hpp"

#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/thread.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

namespace tandemdesk::rt {

namespace {

constexpr std::string_view k_target = "tandemdesk_runtime::task";

std::mutex g_hook_mutex;
TaskCrashHook g_hook;  // guarded by g_hook_mutex

}  // namespace

namespace detail {

struct TaskState {
    TaskState(std::string n, asio::any_io_executor s) : name(std::move(n)), strand(std::move(s)) {}

    const std::string name;
    asio::any_io_executor strand;      // guarded by mutex; released once the task has ended
    asio::cancellation_signal signal;  // touched only on the strand

    mutable std::mutex mutex;
    std::condition_variable finished_cv;
    TaskOutcome outcome = TaskOutcome::running;     // guarded by mutex
    bool abort_requested = false;                   // guarded by mutex
    std::vector<std::shared_ptr<Notify>> joiners;  // guarded by mutex
};

}  // namespace detail

namespace {

void end(const std::shared_ptr<detail::TaskState>& st, TaskOutcome outcome);

void finish(const std::shared_ptr<detail::TaskState>& st, std::exception_ptr ep) {
    bool abort_requested = false;
    {
        std::lock_guard lock(st->mutex);
        abort_requested = st->abort_requested;
    }
    TaskOutcome outcome = TaskOutcome::completed;
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::system_error& e) {
            if (abort_requested && e.code() == asio::error::operation_aborted) {
                outcome = TaskOutcome::aborted;
            } else {
                outcome = TaskOutcome::crashed;
                report_crash(st->name, e.what());
            }
        } catch (const std::exception& e) {
            outcome = TaskOutcome::crashed;
            report_crash(st->name, e.what());
        } catch (...) {
            outcome = TaskOutcome::crashed;
            report_crash(st->name, "unknown exception");
        }
    }
    end(st, outcome);
}

void end(const std::shared_ptr<detail::TaskState>& st, TaskOutcome outcome) {
    std::vector<std::shared_ptr<Notify>> joiners;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(st->mutex);
        st->outcome = outcome;
        joiners.swap(st->joiners);
        // A handle may outlive the runtime; a strand must not.
        strand = std::move(st->strand);
        st->strand = asio::any_io_executor();
    }
    st->finished_cv.notify_all();
    for (auto& j : joiners) j->notify();
}

// The task's completion handler. When the runtime is destroyed with the task
// still suspended, the handler is destroyed uncalled: the frame is gone, so
// the task counts as aborted.
class TaskDone {
public:
    explicit TaskDone(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
    TaskDone(TaskDone&& other) noexcept : st_(std::move(other.st_)) {}
    TaskDone(const TaskDone&) = delete;
    TaskDone& operator=(const TaskDone&) = delete;
    TaskDone& operator=(TaskDone&&) = delete;
    ~TaskDone() {
        if (st_) end(st_, TaskOutcome::aborted);
    }

    void operator()(std::exception_ptr ep) {
        auto st = std::move(st_);
        finish(st, std::move(ep));
    }

private:
    std::shared_ptr<detail::TaskState> st_;
};

}  // namespace

void report_crash(std::string task, std::string what, std::string_view message) {
    TaskCrash crash{std::move(task), std::move(what), current_thread_name()};
    log::error(k_target, std::string(message),
               {log::field("task", crash.task), log::field("error", crash.what), log::field("thread", crash.thread)});
    TaskCrashHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (!hook) return;
    try {
        hook(crash);
    } catch (const std::exception& e) {
        log::error(k_target, "crash hook failed", {log::field("error", e.what())});
    } catch (...) {
        log::error(k_target, "crash hook failed");
    }
}

TaskCrashHook set_task_crash_hook(TaskCrashHook hook) {
    std::lock_guard lock(g_hook_mutex);
    return std::exchange(g_hook, std::move(hook));
}

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
    auto st = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(ex));
    auto strand = st->strand;
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), TaskDone(st)));
    return TaskHandle(st);
}

void TaskHandle::abort() const {
    if (!state_) return;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome != TaskOutcome::running) return;
        state_->abort_requested = true;
        strand = state_->strand;
    }
    // The signal belongs to the task's strand.
    asio::post(strand, [st = state_] {
        bool running = false;
        {
            std::lock_guard lock(st->mutex);
            running = st->outcome == TaskOutcome::running;
        }
        if (running) st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const { return outcome() != TaskOutcome::running; }

TaskOutcome TaskHandle::outcome() const {
    if (!state_) return TaskOutcome::completed;
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

const std::string& TaskHandle::name() const {
    static const std::string none;
    return state_ ? state_->name : none;
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
    auto st = state_;
    if (!st) co_return TaskOutcome::completed;
    auto wake = std::make_shared<Notify>();
    TaskOutcome early = TaskOutcome::running;
    {
        std::lock_guard lock(st->mutex);
        early = st->outcome;
        if (early == TaskOutcome::running) st->joiners.push_back(wake);
    }
    if (early != TaskOutcome::running) co_return early;
    struct Guard {
        detail::TaskState& s;
        const Notify* n;
        ~Guard() {
            std::lock_guard lock(s.mutex);
            std::erase_if(s.joiners, [this](const std::shared_ptr<Notify>& j) { return j.get() == n; });
        }
    } guard{*st, wake.get()};
    co_await wake->wait();
    TaskOutcome outcome;
    {
        std::lock_guard lock(st->mutex);
        outcome = st->outcome;
    }
    co_return outcome;
}

TaskOutcome TaskHandle::blocking_join() const {
    if (!state_) return TaskOutcome::completed;
    std::unique_lock lock(state_->mutex);
    state_->finished_cv.wait(lock, [&] { return state_->outcome != TaskOutcome::running; });
    return state_->outcome;
}

}  // namespace tandemdesk::rt
