#pragma once

// Tasks: coroutines with a handle to abort or join them.
//
//   auto h = rt::spawn(runtime.executor(), session_loop(...), "session");
//   h.abort();                  // cancels at the next suspension, RAII runs
//   co_await h.join();
//
// A task runs one step at a time: on a runtime shard (one thread) or a strand
// it is given, as they are; on any other executor, on a strand of its own.
// Tasks spawned on one shard or one strand never overlap and hand over to
// each other without crossing threads. A task never starts inside spawn().
// Dropping a handle does not abort the task. An exception escaping a task is
// a crash record: it is logged at ERROR with the task's name and the crash
// hook is called; it never ends the process and never vanishes silently.
// Code inside a task should not swallow asio's operation_aborted, which is
// how an abort unwinds; a task that does and returns still ends `aborted`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tandemdesk::rt {

enum class TaskOutcome {
    running,
    completed,  // returned normally
    aborted,    // ended by abort(), or destroyed with its runtime while suspended
    crashed,    // an exception escaped (a crash record was made)
};

namespace detail {
struct TaskState;
}

// A shareable reference to a task. Copies refer to the same task. All
// members are thread-safe.
class TaskHandle {
public:
    TaskHandle() = default;  // refers to no task: finished, completed

    // Requests cancellation; the task unwinds at its next suspension point
    // (or when its current wait ends, for waits that cannot be cancelled,
    // such as blocking work). Idempotent; harmless once finished.
    void abort() const;

    bool is_finished() const;
    TaskOutcome outcome() const;
    const std::string& name() const;

    // Waits until the task has ended, from any executor. Cancellable.
    asio::awaitable<TaskOutcome> join() const;

    // For threads outside the runtime (tests, shutdown paths).
    TaskOutcome blocking_join() const;

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend TaskHandle spawn(const asio::any_io_executor&, asio::awaitable<void>, std::string);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Where work that must not overlap runs: `ex` itself when it already runs one handler
// at a time (a runtime shard, a strand), else a new strand over it.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

// Starts `task` on `ex` (see the top of this file). `name` labels crash records.
TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name = "task");

// Aborts its task when dropped; for tasks that must not outlive their owner.
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(TaskHandle h) : handle_(std::move(h)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::move(other.handle_);
            other.handle_ = TaskHandle();
        }
        return *this;
    }
    ~ScopedTask() { handle_.abort(); }

    const TaskHandle& handle() const { return handle_; }
    // Gives the task up without aborting it.
    TaskHandle release() { return std::exchange(handle_, TaskHandle()); }

private:
    TaskHandle handle_;
};

// What a crash hook learns. `thread` is the full name of the thread it ran on.
struct TaskCrash {
    std::string task;
    std::string what;
    std::string thread;
};

using TaskCrashHook = std::function<void(const TaskCrash&)>;

// Installs the process-wide hook (called on the crashing thread after the
// ERROR line) and returns the previous one. Thread-safe.
TaskCrashHook set_task_crash_hook(TaskCrashHook hook);

// Makes a crash record for work that is not a task (named threads use it):
// logs `message` at ERROR with the name and what(), then calls the hook.
void report_crash(std::string task, std::string what, std::string_view message = "task crashed");

}  // namespace tandemdesk::rt
