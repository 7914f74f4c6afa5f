#pragma once

// The thread "tandemdesk-clipboard": the only user of the clipboard backend. It reports
// every new local copy (text, image or files) to the core as a ClipboardWatcherEvent and
// carries out the core's commands: placing what peers copied, offering promised files,
// landing dropped files in the drop folder.
//
// It sleeps until a command comes or the backend's change counter moves; only a backend
// without a counter is looked at every 500 ms. Each pass looks at the clipboard before
// it runs any command, so a fresh local copy is reported before a peer's can replace it.
// What this thread placed, when it comes back (read back, or re-offered by a clipboard
// manager), is no copy, and neither is a path inside this program's own clip folder.
// Content that was on the clipboard at start and has not changed is never announced.
//
// Commands wait on a second, tiny thread ("tandemdesk-clipcmds") that moves them from the
// core's channel into the watcher's inbox, where the counter's wake-ups land as well.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/messages/core_sources.hpp"
#include "app/transfer/land.hpp"
#include "platform/clipboard_backend.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::string_view k_clipboard_thread = "tandemdesk-clipboard";
// How often a backend without a change counter is looked at.
inline constexpr std::chrono::milliseconds k_clipboard_poll{500};
// What a copy of files may hold to be announced.
inline constexpr std::uint64_t k_copy_walk_items = 50'000;
inline constexpr std::uint64_t k_copy_walk_name_bytes = 4'194'304;

struct ClipboardWatcherOptions {
    // Empty: notify_desktop.
    NotifyDesktop notify;
    std::chrono::milliseconds poll = k_clipboard_poll;
    // Copied paths all inside it are this program's own promised files coming back.
    // Empty: the clip folder's mount point.
    std::filesystem::path clip_folder;
};

// A digest of the copied paths, equal for equal lists in any order; doubled separators
// and "." components do not count. Compared only on this computer.
std::uint64_t path_list_fingerprint(const std::vector<std::filesystem::path>& paths);

// The thread's body; returns once the command channel is closed and drained, or the
// core's event receiver is gone.
void run_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands, std::filesystem::path drop_dir,
                           std::unique_ptr<platform::ClipboardBackend> backend,
                           rt::Sender<ClipboardWatcherEvent> events, ClipboardWatcherOptions options = {});

// Starts the body on its named thread; the error text when the thread cannot start.
std::expected<std::jthread, std::string> start_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands,
                                                                 std::filesystem::path drop_dir,
                                                                 std::unique_ptr<platform::ClipboardBackend> backend,
                                                                 rt::Sender<ClipboardWatcherEvent> events,
                                                                 ClipboardWatcherOptions options = {});

}  // namespace tandemdesk::app
