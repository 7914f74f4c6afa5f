#pragma once

// The run without windows: something must still take the core's UI events (the core
// waits for room on their channel), and the process ends on SIGINT or SIGTERM instead
// of on the tray's Quit.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app/messages/ui_event.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

inline constexpr std::string_view k_events_target = "tandemdesk::events";

// Takes every UI event until the channel closes; a UiEvent::Error is logged at ERROR
// (target "tandemdesk::events") with its text as the message, the rest is dropped.
asio::awaitable<void> drain_ui_events(rt::Receiver<UiEvent> events);

// SIGINT and SIGTERM, blocked in the thread that makes this (and so in every thread it
// starts afterwards) and read from a signalfd. Make it before the first thread starts,
// or a signal can land on a thread that does not expect it and end the process.
class StopSignals {
public:
    static std::expected<StopSignals, std::string> block();
    StopSignals(StopSignals&& other) noexcept;
    StopSignals& operator=(StopSignals&&) = delete;
    StopSignals(const StopSignals&) = delete;
    ~StopSignals();

    // Blocks until one of the two arrives; returns its number, or the error text.
    std::expected<int, std::string> wait();

private:
    explicit StopSignals(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Waits from a plain thread until the task ends or `limit` has passed; true when it ended.
bool wait_for_task(const rt::TaskHandle& task, std::chrono::milliseconds limit);

}  // namespace tandemdesk::app
