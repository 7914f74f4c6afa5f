#pragma once

// The "extend-portal" thread: one ScreenCast portal session for one virtual monitor, kept
// open while the host's pipeline runs, and the restore token that spares the dialog on
// later starts. No D-Bus headers here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/video/handoff.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::platform::video {

struct PortalStream {
    std::uint32_t node_id = 0;
    rt::UniqueFd remote;  // the PipeWire remote; whoever holds the stream owns it
};

// The stream, or the error text that `start` returns unchanged.
using PortalReply = std::variant<PortalStream, std::string>;

struct PortalOptions {
    // None: the session bus of DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> bus_address;
    std::chrono::milliseconds call_timeout{10'000};
    // The user's answer to the dialog.
    std::chrono::milliseconds start_timeout{120'000};
};

struct PortalThreadInput {
    HandoffSender<PortalReply> reply;
    // A value, or the sender released: close the session and end.
    HandoffReceiver<bool> stop;
    std::uint32_t cursor_mode = 4;  // 2 embedded, 4 metadata
    PortalOptions options;
};

void run_portal_thread(PortalThreadInput input);

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then Tandemdesk/extend-portal-token.
std::optional<std::filesystem::path> portal_token_path();
// The stored token, trimmed; none for a missing, unreadable, oversized, non-regular,
// blank or non-UTF-8 file. Never blocks on a FIFO.
std::optional<std::string> read_portal_token(const std::filesystem::path& path);
// Written 0600 through a temporary file and a rename; errors are ignored.
void write_portal_token(const std::filesystem::path& path, const std::string& token);

}  // namespace tandemdesk::platform::video
