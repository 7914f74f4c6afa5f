#pragma once

// The outgoing side of a transfer: one task per transfer offers the content, waits for
// the answer, streams numbered chunks with at most 16 unacknowledged, closes with the
// SHA-256 of the whole stream and reports how it ended. The core starts it and talks to
// it only through its control queue. Log target "tandemdesk_app::transfer::send".

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/messages/core_event.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::rt {
class Clock;
class Runtime;
}  // namespace tandemdesk::rt

namespace tandemdesk::app {

inline constexpr std::size_t k_transfer_chunk = 49'152;
inline constexpr std::uint32_t k_send_window = 16;  // chunks sent and not yet acknowledged
inline constexpr std::chrono::seconds k_offer_answer_wait{10};
inline constexpr std::chrono::seconds k_ack_wait{30};
inline constexpr std::chrono::milliseconds k_send_progress_every{200};

// What the core tells a send task, from the peer's answers or its own decisions.
struct TransferControl {
    struct Accepted {
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        std::string reason;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Acked {
        std::uint32_t seq = 0;
        friend bool operator==(const Acked&, const Acked&) = default;
    };
    // The peer cancelled, a newer transfer to the peer supersedes this one, or the user.
    struct Cancel {
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    using Value = std::variant<Accepted, Rejected, Acked, Cancel>;

    Value value;

    TransferControl() = default;
    template <typename T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TransferControl>)
    TransferControl(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

    friend bool operator==(const TransferControl&, const TransferControl&) = default;
};

// How a send task ended: Done, Rejected{the peer's reason}, Cancelled, Failed{the error}.
using SendOutcome = TransferOutcome;

// "{} bytes", "{} KB" or "{:.1} MB".
std::string format_size(std::uint64_t bytes);
// The transfer as the log and the core's record name it.
std::string transfer_label(const TransferSource& source);

// The task of one outgoing transfer `id` to `peer`. Offers, chunks and the digest wait for
// room on `bulk` (the session's second queue); the final TransferCancel and the progress
// events never wait. A drag's selection is walked, and files are read, on `runtime`'s
// blocking pool; the answer and acknowledgement waits are measured on `clock`. Ends after
// sending OutgoingTransferFinished to `events`. `runtime` and `clock` outlive the task.
asio::awaitable<void> send_transfer_task(rt::Runtime& runtime, rt::Clock& clock, std::uint64_t id,
                                         core::DeviceId peer, TransferSource source, rt::Sender<core::Packet> bulk,
                                         rt::Receiver<TransferControl> control, CoreEventSender events);

}  // namespace tandemdesk::app
