#include "net/session_pumps.hpp"

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "net/transport.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

// g++ 12 misreads asio's coroutine-frame allocator as a new/delete mismatch once the
// frame functions are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::net {
// Not an anonymous namespace: Select handlers must be types with linkage (g++ warns
// about coroutine frames that refer to types without one).
namespace pump_detail {

constexpr std::string_view k_target = "tandemdesk_net::session";
constexpr std::size_t k_initial_buffer = 2'048;

using TimePoint = rt::Clock::time_point;

// Owned jointly by the two pumps; the stream closes when both have let go. Every
// field is touched only from the session's strand.
class PumpShared : public std::enable_shared_from_this<PumpShared> {
public:
    PumpShared(asio::ip::tcp::socket s, TransportState t, asio::any_io_executor strand, const SessionOptions& options)
        : socket(std::move(s)), transport(std::move(t)), strand_(std::move(strand)), options_(options) {}

    // The deadline is armed only when no earlier one is: a write that completes leaves it
    // as it is, and the deadline looks again when it comes.
    void write_started() {
        write_since_ = options_.clock->now();
        if (!armed_) arm(*write_since_ + options_.write_stall);
    }
    void write_finished() { write_since_.reset(); }

    void pump_ended() {
        if (linger_at_) return;
        linger_at_ = options_.clock->now() + options_.linger;
        if (!armed_ || *armed_ > *linger_at_) arm(*linger_at_);
    }

    SessionStats* stats() const { return options_.stats; }

    asio::ip::tcp::socket socket;
    TransportState transport;

private:
    void arm(TimePoint at) {
        armed_ = at;
        const std::uint64_t generation = ++generation_;
        std::weak_ptr<PumpShared> weak = weak_from_this();
        // Posted, never run inline: a clock may fire a deadline that is already due from
        // inside call_at.
        deadline_ = options_.clock->call_at(at, strand_, [weak, generation, strand = strand_] {
            asio::post(strand, [weak, generation] {
                if (auto self = weak.lock()) self->deadline_reached(generation);
            });
        });
    }

    void deadline_reached(std::uint64_t generation) {
        if (generation != generation_ || closed_) return;
        armed_.reset();
        const auto now = options_.clock->now();
        const bool lingered = linger_at_ && now >= *linger_at_;
        const bool stalled = write_since_ && now - *write_since_ >= options_.write_stall;
        if (lingered || stalled) {
            closed_ = true;
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        std::optional<TimePoint> next = linger_at_;
        if (write_since_) {
            const TimePoint stall_at = *write_since_ + options_.write_stall;
            if (!next || stall_at < *next) next = stall_at;
        }
        if (next) arm(*next);
    }

    asio::any_io_executor strand_;
    SessionOptions options_;
    std::optional<TimePoint> write_since_;
    std::optional<TimePoint> linger_at_;
    std::optional<TimePoint> armed_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    rt::TimerToken deadline_;
};

// Reused for every batch, so a session allocates nothing per packet once they have grown.
struct WriteBuffers {
    std::vector<std::uint8_t> encoded;
    FrameBatch batch{k_initial_buffer};

    WriteBuffers() { encoded.reserve(k_initial_buffer); }
};

enum class Added { Yes, Dropped, Failed };

// Encodes one packet and seals it into the batch as one frame. A packet too large for
// one Noise message is dropped with a warning; Failed ends the pump.
Added add_packet(PumpShared& shared, WriteBuffers& buf, const core::Packet& packet) {
    if (!core::encode_packet(packet, buf.encoded)) return Added::Failed;
    std::span<std::uint8_t> room;
    // Too large for a Noise message: no room is made, noise_encrypt_into refuses it.
    if (buf.encoded.size() < k_noise_plaintext_limit) {
        auto prepared = buf.batch.prepare(buf.encoded.size() + k_noise_tag_len);
        if (!prepared) return Added::Failed;
        room = *prepared;
    }
    auto sealed = noise_encrypt_into(shared.transport, buf.encoded, room);
    if (!sealed) {
        if (sealed.error().kind() == NetError::Kind::FrameTooLarge) {
            rt::log::warn(k_target, "dropping packet bigger than the Noise message cap",
                          {rt::log::field("len", buf.encoded.size())});
            return Added::Dropped;
        }
        return Added::Failed;
    }
    buf.batch.commit(*sealed);
    return Added::Yes;
}

// Writes the batch and empties it; false when the pump must end.
asio::awaitable<bool> write_out(PumpShared& shared, WriteBuffers& buf) {
    shared.write_started();
    auto sent = co_await write_batch(shared.socket, buf.batch);
    shared.write_finished();
    if (auto* stats = shared.stats()) {
        stats->frames_written.fetch_add(buf.batch.frames(), std::memory_order_relaxed);
        stats->batches_written.fetch_add(1, std::memory_order_relaxed);
    }
    buf.batch.clear();
    co_return sent.has_value();
}

// The two outgoing queues in the write pump's fixed order. A packet taken from the
// second queue while the first was empty still waits behind anything that reaches the
// first queue meanwhile.
struct Outgoing {
    rt::Receiver<core::Packet>& priority;
    rt::Receiver<core::Packet>& second;
    std::optional<core::Packet> priority_slot;
    std::optional<core::Packet> second_slot;
    bool priority_open = true;
    bool second_open = true;

    // The next packet that is ready, without waiting.
    std::optional<core::Packet> take_ready() {
        if (!priority_slot && priority_open) {
            auto r = priority.try_recv();
            if (r) {
                priority_slot = std::move(*r);
            } else if (r.error() == rt::RecvError::closed) {
                priority_open = false;
            }
        }
        if (priority_slot) return std::exchange(priority_slot, std::nullopt);
        if (!priority_open) return std::nullopt;
        if (!second_slot && second_open) {
            auto r = second.try_recv();
            if (r) {
                second_slot = std::move(*r);
            } else if (r.error() == rt::RecvError::closed) {
                second_open = false;
            }
        }
        if (second_slot) return std::exchange(second_slot, std::nullopt);
        return std::nullopt;
    }
};

// Select handler: one packet taken from a queue, or the queue's close.
struct SlotHandler {
    std::optional<core::Packet>* slot;
    bool* open;
    void operator()(std::optional<core::Packet> p) const {
        if (p) {
            *slot = std::move(p);
        } else {
            *open = false;
        }
    }
};

// The packet loop; returns when the pump must stop. Dropping the receivers on return
// tells every sender that the session can take no more.
asio::awaitable<void> write_loop(PumpShared& shared, rt::Receiver<core::Packet> priority,
                                 rt::Receiver<core::Packet> second) {
    WriteBuffers buf;
    Outgoing queues{priority, second};

    rt::Select both;
    both.on(priority, SlotHandler{&queues.priority_slot, &queues.priority_open});
    both.on(second, SlotHandler{&queues.second_slot, &queues.second_open});

    for (;;) {
        // Everything already queued, up to the budget, goes out in one write.
        bool drained = false;
        bool failed = false;
        while (buf.batch.size() < k_write_batch_bytes) {
            auto next = queues.take_ready();
            if (!next) {
                drained = true;
                break;
            }
            if (add_packet(shared, buf, *next) == Added::Failed) {
                failed = true;
                break;
            }
        }
        // Every priority sender is gone and its queue is drained: say Goodbye last; the
        // peer learns nothing more if that fails.
        const bool goodbye = drained && !queues.priority_open;
        if (goodbye) {
            const core::Packet bye = core::Goodbye{};
            (void)add_packet(shared, buf, bye);
        }
        if (!buf.batch.empty()) {
            if (!co_await write_out(shared, buf)) co_return;
        }
        if (failed || goodbye) co_return;
        if (!drained) continue;

        if (queues.second_open) {
            co_await both.run_once();
        } else {
            auto p = co_await priority.recv();
            if (p) {
                queues.priority_slot = std::move(p);
            } else {
                queues.priority_open = false;
            }
        }
    }
}

asio::awaitable<void> write_pump(std::shared_ptr<PumpShared> shared, rt::Receiver<core::Packet> priority,
                                 rt::Receiver<core::Packet> second) {
    co_await write_loop(*shared, std::move(priority), std::move(second));
    rt::log::debug(k_target, "session write pump ended");
    shared->pump_ended();
}

asio::awaitable<void> read_pump(std::shared_ptr<PumpShared> shared, rt::Sender<core::Packet> inbound) {
    {
        FrameReader reader(shared->socket);
        std::uint64_t moved_counted = 0;
        for (;;) {
            // End of stream and frame errors end the session without a line of their own.
            auto frame = co_await reader.next(k_max_session_frame);
            if (!frame) break;
            auto opened = noise_decrypt_in_place(shared->transport, *frame);
            if (!opened) {
                rt::log::warn(k_target, fmt::format("decryption failed, killing session: {}", opened.error().text()));
                break;
            }
            // The packet takes its own copy of the bytes; the frame's room is reused.
            auto packet = core::decode_packet(frame->first(*opened));
            if (!packet) {
                rt::log::warn(k_target, fmt::format("packet decode failed, killing session: {}", packet.error().text()));
                break;
            }
            if (auto* stats = shared->stats()) {
                stats->frames_read.fetch_add(1, std::memory_order_relaxed);
                stats->read_bytes_moved.fetch_add(reader.moved_bytes() - moved_counted, std::memory_order_relaxed);
                moved_counted = reader.moved_bytes();
            }
            // Waiting here is the back-pressure: nothing more is read until there is room.
            // The send is made before the wait so no temporary spans it (g++ 12 mishandles those).
            auto sending = inbound.send(std::move(*packet));
            if (!co_await std::move(sending)) break;
        }
    }
    rt::log::debug(k_target, "session read pump ended");
    shared->pump_ended();
}

}  // namespace pump_detail

SessionHandle start_session(asio::ip::tcp::socket socket, NoiseSession noise, SessionOptions options) {
    auto priority = rt::make_channel<core::Packet>(k_priority_queue);
    auto second = rt::make_channel<core::Packet>(k_second_queue);
    auto inbound = rt::make_channel<core::Packet>(k_inbound_queue);

    // The pumps stay on the socket's executor (its thread, when that is a one-thread
    // shard); one strand over it serialises them.
    asio::any_io_executor home = socket.get_executor();
    asio::any_io_executor strand = asio::make_strand(home);
    using namespace pump_detail;
    auto shared = std::make_shared<PumpShared>(std::move(socket), std::move(noise.transport), strand, options);

    rt::spawn(strand, read_pump(shared, std::move(inbound.sender)), "session read pump");
    rt::spawn(strand, write_pump(shared, std::move(priority.receiver), std::move(second.receiver)),
              "session write pump");

    SessionHandle handle;
    handle.priority = std::move(priority.sender);
    handle.second = std::move(second.sender);
    handle.inbound = std::move(inbound.receiver);
    handle.peer_static = noise.remote_static;
    handle.handshake_hash = noise.handshake_hash;
    handle.executor = std::move(home);
    return handle;
}

}  // namespace tandemdesk::net
