// Tasks: start, abort and join, the serial executor they run on, and the crash hook.
#include "runtime/task.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/context_state.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::rt {

namespace {

constexpr std::string_view k_target = "tandemdesk_runtime::task";

std::mutex g_hook_mutex;
TaskCrashHook g_hook;  // guarded by g_hook_mutex

}  // namespace

namespace detail {

struct TaskState {
    TaskState(std::string n, asio::any_io_executor ex, std::shared_ptr<LifetimeGate> g)
        : name(std::move(n)), executor(std::move(ex)), gate(std::move(g)) {}

    const std::string name;
    asio::any_io_executor executor;            // guarded by mutex; released once the task has ended
    const std::shared_ptr<LifetimeGate> gate;  // of the executor's context
    asio::cancellation_signal signal;          // touched only on the executor

    mutable std::mutex mutex;
    std::condition_variable finished_cv;
    TaskOutcome outcome = TaskOutcome::running;    // guarded by mutex
    bool abort_requested = false;                  // guarded by mutex
    bool started = false;                          // guarded by mutex
    bool abort_emitted = false;                    // guarded by mutex
    std::vector<std::shared_ptr<Notify>> joiners;  // guarded by mutex
};

}  // namespace detail

namespace {

void end(const std::shared_ptr<detail::TaskState>& st, TaskOutcome outcome);

void finish(const std::shared_ptr<detail::TaskState>& st, std::exception_ptr ep) {
    bool abort_requested = false;
    bool abort_emitted = false;
    {
        std::lock_guard lock(st->mutex);
        abort_requested = st->abort_requested;
        abort_emitted = st->abort_emitted;
    }
    // A task that was cancelled and then returned normally (an operation under
    // it caught operation_aborted as an error value) was still aborted.
    TaskOutcome outcome = abort_emitted ? TaskOutcome::aborted : TaskOutcome::completed;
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
    asio::any_io_executor executor;
    {
        std::lock_guard lock(st->mutex);
        st->outcome = outcome;
        joiners.swap(st->joiners);
        // A handle may outlive the runtime; an executor must not.
        executor = std::move(st->executor);
        st->executor = asio::any_io_executor();
    }
    st->finished_cv.notify_all();
    for (auto& j : joiners) j->notify();
}

// The task's completion handler. When the runtime is destroyed with the task
// still suspended (or not yet started), the handler is destroyed uncalled:
// the frame is gone, so the task counts as aborted.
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

// On the task's executor: cancels the task if it is still running. Before the
// task has started, start() does it instead.
void emit_abort(detail::TaskState& st) {
    {
        std::lock_guard lock(st.mutex);
        if (st.outcome != TaskOutcome::running || !st.started || st.abort_emitted) return;
        st.abort_emitted = true;
    }
    st.signal.emit(asio::cancellation_type::terminal);
}

// On the task's executor: starts the coroutine (it runs to its first
// suspension right here), then delivers an abort that came in before.
void start(const std::shared_ptr<detail::TaskState>& st, asio::awaitable<void> task, TaskDone done) {
    asio::any_io_executor ex;
    {
        std::lock_guard lock(st->mutex);
        ex = st->executor;
    }
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
    bool requested = false;
    {
        std::lock_guard lock(st->mutex);
        st->started = true;
        requested = st->abort_requested;
    }
    if (requested) emit_abort(*st);
}

}  // namespace

// A strand given as it is (layering a second strand over it would only add a queue
// to every resumption), a one-thread shard as it is (it runs one handler at a time
// anyway), anything else on a new strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
    // target_type() first: in this asio, target<T>() is an unchecked cast.
    const std::type_info& type = ex.target_type();
    if (type == typeid(asio::strand<asio::io_context::executor_type>) ||
        type == typeid(asio::strand<asio::any_io_executor>) ||
        type == typeid(asio::strand<asio::thread_pool::executor_type>))
        return ex;
    if (detail::is_one_thread(asio::query(ex, asio::execution::context))) return ex;
    return asio::make_strand(ex);
}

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
    auto run_on = serial_executor(ex);
    auto gate = detail::context_gate(asio::query(run_on, asio::execution::context));
    auto st = std::make_shared<detail::TaskState>(std::move(name), run_on, std::move(gate));
    // Posted, so a task never starts inside its spawner, even when spawned
    // from its own executor. Into a context that is going away, not at all
    // (the task then ends aborted at once).
    auto starter = [st, task = std::move(task), done = TaskDone(st)]() mutable {
        start(st, std::move(task), std::move(done));
    };
    {
        std::shared_lock hold(st->gate->mutex);
        if (st->gate->open) asio::post(run_on, std::move(starter));
    }
    return TaskHandle(st);
}

void TaskHandle::abort() const {
    if (!state_) return;
    // Held across the post: the runtime may be going away on another thread.
    std::shared_lock gate(state_->gate->mutex);
    if (!state_->gate->open) return;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome != TaskOutcome::running || state_->abort_requested) return;
        state_->abort_requested = true;
        ex = state_->executor;
    }
    // The signal belongs to the task's executor.
    asio::post(ex, [st = state_] { emit_abort(*st); });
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
