#pragma once

// What the tasks outside the core report back to it, one event at a time, through the
// core event channel (bounded at 64). Session tasks send with a waiting send, so a
// busy core slows the socket readers down instead of losing packets.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_core_event_queue = 64;

// A control session whose intro exchange succeeded, dialled or accepted.
struct SessionEstablished {
    net::PeerIntro intro;
    net::SessionHandle session;
    bool initiated_by_us = false;
    std::optional<asio::ip::address> peer_ip;
};

struct DialFailed {
    core::DeviceId uuid;
    std::string error;
};

struct SessionClosed {
    core::DeviceId uuid;
    std::uint64_t gen = 0;
    bool by_peer = false;  // the peer said Goodbye
};

struct RoundTrip {
    core::DeviceId uuid;
    double rtt_ms = 0;
};

// This computer's wall-clock time at a peer's Ping minus the time the peer wrote in it.
struct PingAge {
    core::DeviceId uuid;
    std::int64_t age_ms = 0;
};

// Every packet of a peer that the session runner does not handle itself.
struct Inbound {
    core::DeviceId uuid;
    core::Packet packet;
};

struct VideoSessionUp {
    core::DeviceId uuid;
    net::SessionHandle session;
    bool initiated_by_us = false;
};

struct VideoDialFailed {
    core::DeviceId uuid;
    std::string error;
};

struct VideoSessionEnded {
    core::DeviceId uuid;
};

struct DisplayStatus {
    core::DeviceId uuid;
    std::uint8_t bytes[3] = {0, 0, 0};  // the display window's own; passed on unread
};

struct StreamStats {
    core::DeviceId uuid;
    double fps = 0;
    double mbps = 0;
    std::uint64_t dropped = 0;
};

struct FrameReady {
    core::DeviceId uuid;
};

struct ExtendFailed {
    core::DeviceId uuid;
    std::string error;
};

struct VirtualDisplayVerified {
    core::DeviceId uuid;
    std::uint32_t serial = 0;
};

struct CursorMoved {
    core::DeviceId uuid;
    float x = 0;
    float y = 0;
};

struct CursorShape {
    core::DeviceId uuid;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::vector<std::uint8_t> rgba;
};

// How an outgoing transfer ended.
struct TransferOutcome {
    enum class Kind { Done, Rejected, Cancelled, Failed };
    Kind kind = Kind::Done;
    std::string text;  // the receiver's reason, or the error
};

struct OutgoingTransferFinished {
    core::DeviceId uuid;
    std::uint64_t id = 0;
    TransferOutcome outcome;
};

struct TransferProgress {
    core::DeviceId uuid;
    std::uint64_t id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// A received top-level file or folder: its name and where it lies in the staging tree.
struct ReceivedEntry {
    std::string name;
    std::filesystem::path path;
    friend bool operator==(const ReceivedEntry&, const ReceivedEntry&) = default;
};

struct IncomingTransferFinished {
    core::DeviceId from;
    std::uint64_t id = 0;
    core::TransferKind kind;
    std::expected<std::vector<ReceivedEntry>, std::string> result;  // the entries, or the reason
    std::filesystem::path folder;                                   // the transfer's staging folder
    std::uint64_t hash = 0;                                         // the offer's hash
};

// An in-memory transfer (a long text, an image) that its receive task gathered and
// checked away from the core: the text or the image's bytes, or the row's failure text.
struct IncomingBytesFinished {
    // What the core knew of the transfer when its last byte came.
    core::DeviceId from;
    std::uint64_t id = 0;
    core::TransferKind kind;
    std::uint64_t hash = 0;  // the offer's hash
    std::uint64_t total_bytes = 0;
    rt::Clock::time_point offered_at{};
    // A Text transfer's text, or an ImagePng transfer's bytes.
    std::expected<std::variant<std::string, core::Bytes>, std::string> result = std::unexpected(std::string());
};

// What an update check found: the update section's summary text.
struct UpdateCheckOutcome {
    std::string text;
    bool update_available = false;
};

struct UpdateCheckResult {
    std::expected<UpdateCheckOutcome, std::string> result;
};

struct CrashReportResult {
    std::expected<std::string, std::string> result;  // the server's fingerprint, or the error
};

struct StartupUpdateCheck {
    std::expected<UpdateCheckOutcome, std::string> result;
};

struct FeedNotice {
    std::uint64_t id = 0;
    std::string title;
    std::string body;
    std::string action_label;
    std::string action_url;
    std::string audience;
};

struct NoticesFetched {
    std::expected<std::vector<FeedNotice>, std::string> result;
};

struct SelfUpdateStatus {
    std::string text;
};

struct SelfUpdateResult {
    std::optional<std::string> error;  // none on success
};

// What became of a setup action's copy: the watcher's answer, or why none came.
struct SetupCopyResult {
    std::string key;
    std::expected<void, std::string> result;
};

// Append new events at the end.
using CoreEvent =
    std::variant<SessionEstablished, DialFailed, SessionClosed, RoundTrip, PingAge, Inbound, VideoSessionUp,
                 VideoDialFailed, VideoSessionEnded, DisplayStatus, StreamStats, FrameReady, ExtendFailed,
                 VirtualDisplayVerified, CursorMoved, CursorShape, OutgoingTransferFinished, TransferProgress,
                 IncomingTransferFinished, IncomingBytesFinished, UpdateCheckResult, CrashReportResult,
                 StartupUpdateCheck, NoticesFetched, SelfUpdateStatus, SelfUpdateResult, SetupCopyResult>;

using CoreEventSender = rt::Sender<CoreEvent>;
using CoreEventReceiver = rt::Receiver<CoreEvent>;

}  // namespace tandemdesk::app
