#pragma once

// What the core tells the UI, one event at a time, through the UI event channel
// (bounded at 64). The core is the only sender, so events arrive in the order the
// core produced them.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/config.hpp"
#include "app/messages/device_list.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_ui_event_queue = 64;

namespace ui {

// The whole device list, in snapshot order.
struct Devices {
    std::vector<DeviceListItem> items;
    friend bool operator==(const Devices&, const Devices&) = default;
};

struct Layout {
    core::Layout layout;
    friend bool operator==(const Layout&, const Layout&) = default;
};

struct Config {
    app::Config config;
    friend bool operator==(const Config&, const Config&) = default;
};

struct PairRequest {
    DeviceEntry device;
    std::string code;  // what both screens show
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

struct RoundTrip {
    core::DeviceId uuid;
    double rtt_ms = 0;
    friend bool operator==(const RoundTrip&, const RoundTrip&) = default;
};

struct NeverPairedHint {
    std::string name;
    core::DeviceId uuid;
    friend bool operator==(const NeverPairedHint&, const NeverPairedHint&) = default;
};

struct ExtendSession {
    std::string name;
    std::string reason;
    core::DeviceId uuid;
    bool active = false;
    bool receiver = false;
    friend bool operator==(const ExtendSession&, const ExtendSession&) = default;
};

struct DisplayStatus {
    std::uint8_t bytes[3] = {0, 0, 0};
    friend bool operator==(const DisplayStatus&, const DisplayStatus&) = default;
};

struct FrameReady {
    friend bool operator==(const FrameReady&, const FrameReady&) = default;
};

struct CursorPos {
    float x = 0;
    float y = 0;
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct CursorSprite {
    std::vector<std::uint8_t> rgba;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    friend bool operator==(const CursorSprite&, const CursorSprite&) = default;
};

struct StreamStats {
    double fps = 0;
    double mbps = 0;
    std::uint64_t dropped = 0;
    friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

struct StatsOverlay {
    bool hidden = false;
    friend bool operator==(const StatsOverlay&, const StatsOverlay&) = default;
};

struct ControlTarget {
    core::DeviceId uuid;
    std::string name;
    friend bool operator==(const ControlTarget&, const ControlTarget&) = default;
};

// The computer this one controls, or none.
struct ControlStatus {
    std::optional<ControlTarget> target;
    friend bool operator==(const ControlStatus&, const ControlStatus&) = default;
};

struct PeerLocalHand {
    std::string name;
    core::DeviceId uuid;
    bool paused = false;
    friend bool operator==(const PeerLocalHand&, const PeerLocalHand&) = default;
};

struct CaptureNotice {
    std::string text;
    bool resolved = false;
    friend bool operator==(const CaptureNotice&, const CaptureNotice&) = default;
};

struct SetupRow {
    std::string key;
    std::string title;
    std::string detail;
    std::string button_label;  // empty without an action
    bool needs_action = false;
    std::string commands;  // what the action copies, shown selectable; empty without an action
    friend bool operator==(const SetupRow&, const SetupRow&) = default;
};

struct Setup {
    std::vector<SetupRow> rows;
    friend bool operator==(const Setup&, const Setup&) = default;
};

// The answer to a setup action: its commands are on the clipboard, or why not.
struct SetupCopied {
    std::string key;
    std::string error;  // empty on success
    friend bool operator==(const SetupCopied&, const SetupCopied&) = default;
};

struct TransferInProgress {
    friend bool operator==(const TransferInProgress&, const TransferInProgress&) = default;
};
struct TransferDone {
    friend bool operator==(const TransferDone&, const TransferDone&) = default;
};
struct TransferFailed {
    std::string reason;
    friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};
using TransferStatus = std::variant<TransferInProgress, TransferDone, TransferFailed>;

struct Transfer {
    std::string label;
    TransferStatus status;
    core::DeviceId uuid;
    std::uint64_t transfer_id = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    bool flag = false;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The web-bridge card. `running` is the switch: on while the bridge runs and while it
// waits for a network; both texts are empty unless it runs. `status` is the card's line
// under the switch: "Waiting for a network connection" while it waits, else empty.
struct WebBridge {
    std::string url;
    std::string pin;
    bool running = false;
    std::string status;
    friend bool operator==(const WebBridge&, const WebBridge&) = default;
};

struct UpdateStatus {
    std::string text;
    std::string download_url;
    bool update_available = false;
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct RestartingForUpdate {
    friend bool operator==(const RestartingForUpdate&, const RestartingForUpdate&) = default;
};

struct InputLock {
    bool locked = false;
    friend bool operator==(const InputLock&, const InputLock&) = default;
};

struct Notice {
    std::string title;
    std::string body;
    std::string action_label;
    std::string action_url;
    std::uint64_t id = 0;
    friend bool operator==(const Notice&, const Notice&) = default;
};

struct CrashNotice {
    std::string summary;
    std::string path;
    friend bool operator==(const CrashNotice&, const CrashNotice&) = default;
};

// The pairing request of this computer went away unanswered: its session was evicted
// or closed. The dialog asking about it has nothing left to answer.
struct PairingWithdrawn {
    core::DeviceId device;
    friend bool operator==(const PairingWithdrawn&, const PairingWithdrawn&) = default;
};

// A failure the user should see.
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ui

// In declaration order; new events go before Error only together with the UI side.
using UiEvent = std::variant<ui::Devices, ui::Layout, ui::Config, ui::PairRequest, ui::RoundTrip, ui::NeverPairedHint,
                             ui::ExtendSession, ui::DisplayStatus, ui::FrameReady, ui::CursorPos, ui::CursorSprite,
                             ui::StreamStats, ui::StatsOverlay, ui::ControlStatus, ui::PeerLocalHand,
                             ui::CaptureNotice, ui::Setup, ui::Transfer, ui::WebBridge, ui::UpdateStatus,
                             ui::RestartingForUpdate, ui::InputLock, ui::Notice, ui::CrashNotice, ui::SetupCopied,
                             ui::PairingWithdrawn, ui::Error>;

using UiEventSender = rt::Sender<UiEvent>;

// Waits while the channel is full; a UI that is gone swallows the event.
inline asio::awaitable<void> send_ui_event(const UiEventSender& tx, UiEvent event) {
    (void)co_await tx.send(std::move(event));
}

// Never waits: a full or closed channel loses the event.
inline void try_send_ui_event(const UiEventSender& tx, UiEvent event) { (void)tx.try_send(std::move(event)); }

}  // namespace tandemdesk::app
