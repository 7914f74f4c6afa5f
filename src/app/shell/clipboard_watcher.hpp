#pragma once

// The thread "tandemdesk-clipboard": takes the core's clipboard commands off their
// channel and applies them to the clipboard backend, until the core drops its sender.
// Watching the clipboard for local copies comes with a backend that can be watched;
// with NullClipboard every command is refused by the backend; only a SetText that asks
// for an answer hears of it. Landing received files in the drop folder runs here too.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/messages/core_sources.hpp"
#include "platform/clipboard_backend.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::string_view k_clipboard_thread = "tandemdesk-clipboard";

// The thread's body; returns once the command channel is closed and drained.
void run_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands, std::filesystem::path drop_dir,
                           std::unique_ptr<platform::ClipboardBackend> backend,
                           rt::Sender<ClipboardWatcherEvent> events);

// Starts the body on its named thread; the error text when the thread cannot start.
std::expected<std::jthread, std::string> start_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands,
                                                                 std::filesystem::path drop_dir,
                                                                 std::unique_ptr<platform::ClipboardBackend> backend,
                                                                 rt::Sender<ClipboardWatcherEvent> events);

}  // namespace tandemdesk::app
