// The session's read and write pumps: batched sealed frames out, frames decoded in place.
#include "net/session_pumps.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/strand.hpp>

#include "net/identity.hpp"
#include "net/transport.hpp"
#include "runtime/after_local.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net {
// Not an anonymous namespace: Select handlers must be types with linkage (g++ warns
// about coroutine frames that refer to types without one).
namespace pump_detail {

constexpr std::string_view k_target = "tandemdesk_net::session";
constexpr std::size_t k_initial_buffer = 2'048;

using TimePoint = rt::Clock::time_point;

// Who the session is with, as every line about its end names it.
struct PeerNames {
    std::string peer;
    std::string uuid;
};

PeerNames name_peer(const asio::ip::tcp::socket& socket, const PublicKey& peer_static) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    return {ec ? std::string("unknown") : endpoint_text(remote), device_uuid_from_key(peer_static).to_string()};
}

// A failure that only says the stream was cancelled under the pump (the runtime is
// shutting down): nothing of the peer's doing.
bool cancelled(const NetError& error) {
    return error.kind() == NetError::Kind::Io && error.io_code() == asio::error::operation_aborted;
}

// Owned jointly by the two pumps; the stream closes when both have let go. Every
// field is touched only from the session's strand.
class PumpShared : public std::enable_shared_from_this<PumpShared> {
public:
    PumpShared(asio::ip::tcp::socket s, TransportState t, asio::any_io_executor strand, const SessionOptions& options,
               PeerNames names)
        : socket(std::move(s)),
          transport(std::move(t)),
          strand_(std::move(strand)),
          options_(options),
          names_(std::move(names)) {}

    // A line about the end of the session, naming the peer.
    void log_end(rt::log::Level level, std::string message) const {
        rt::log::write(level, k_target, std::move(message),
                       {rt::log::field("peer", names_.peer), rt::log::field("uuid", names_.uuid)});
    }

    // Why reading or writing stopped, unless we closed the stream ourselves (that close
    // has its own line) or the runtime cancelled it.
    void log_read_failure(const NetError& error) const {
        if (closed_ || cancelled(error)) return;
        if (error.kind() == NetError::Kind::Io && error.io_kind() == NetError::IoKind::UnexpectedEof) {
            log_end(rt::log::Level::Info, "the peer closed the session connection");
            return;
        }
        log_end(rt::log::Level::Warn, fmt::format("reading from the peer failed, killing session: {}", error.text()));
    }
    // Once the read side has ended it has said why; a write failing after that adds nothing.
    void log_write_failure(const NetError& error) const {
        if (closed_ || reading_ended_ || cancelled(error)) return;
        log_end(rt::log::Level::Info, fmt::format("writing to the peer failed, ending session: {}", error.text()));
    }

    // The deadline is armed only when no earlier one is: a write that completes leaves it
    // as it is, and the deadline looks again when it comes. While a write is out it also
    // looks every half linger whether the session has ended meanwhile.
    void write_started() {
        write_since_ = options_.clock->now();
        if (!armed_) arm(*write_since_ + write_check());
    }
    void write_finished() { write_since_.reset(); }

    // The queue whose close ends the session, watched while the write loop runs.
    void watch_end(const rt::Receiver<core::Packet>* priority) { priority_ = priority; }

    // Writing ends when our Goodbye starts on its way, so the linger bounds that write too.
    void writing_ended() {
        writing_ended_ = true;
        start_linger();
    }
    void reading_ended() {
        reading_ended_ = true;
        start_linger();
    }

    SessionStats* stats() const { return options_.stats; }

    asio::ip::tcp::socket socket;
    TransportState transport;

private:
    void start_linger() {
        if (linger_at_) return;
        linger_at_ = options_.clock->now() + options_.linger;
        if (!armed_ || *armed_ > *linger_at_) arm(*linger_at_);
    }

    std::chrono::steady_clock::duration write_check() const {
        return std::min(options_.write_stall, options_.linger / 2);
    }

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
        const bool stalled = write_since_ && now - *write_since_ >= stall_limit();
        if (lingered || stalled) {
            if (lingered && writing_ended_ && !reading_ended_) {
                log_end(rt::log::Level::Info, "the peer kept the connection open after our Goodbye — closing it");
            } else if (lingered) {
                // The read side has logged why; our own side was slow to let go.
                log_end(rt::log::Level::Debug, "session linger over — closing the connection");
            } else {
                log_end(rt::log::Level::Warn, "the peer stopped reading — closing the session connection");
            }
            closed_ = true;
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        std::optional<TimePoint> next = linger_at_;
        if (write_since_) {
            const TimePoint stall_at = *write_since_ + stall_limit();
            if (!next || stall_at < *next) next = stall_at;
            if (now + write_check() < *next) next = now + write_check();
        }
        if (next) arm(*next);
    }

    // Once the session has ended, what is still queued goes out as long as the peer keeps
    // reading, but a write may hang no longer than the linger: the Goodbye waits behind it.
    std::chrono::steady_clock::duration stall_limit() const {
        const bool ended = priority_ && priority_->is_closed();
        return ended ? std::min(options_.write_stall, options_.linger) : options_.write_stall;
    }

    asio::any_io_executor strand_;
    SessionOptions options_;
    PeerNames names_;
    std::optional<TimePoint> write_since_;
    std::optional<TimePoint> linger_at_;
    std::optional<TimePoint> armed_;
    const rt::Receiver<core::Packet>* priority_ = nullptr;
    std::uint64_t generation_ = 0;
    bool writing_ended_ = false;
    bool reading_ended_ = false;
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

// The whole batch, at once when the socket takes it (the common case: one send and no
// trip through the executor's queue), else the rest once it has room. Only a write that
// has to wait is watched for a stall: one taken at once cannot hang, and watching it would
// wake an idle session once after every ping.
asio::awaitable<std::expected<void, NetError>> send_batch(PumpShared& shared, const FrameBatch& batch) {
    auto& socket = shared.socket;
    const auto bytes = batch.bytes();
    std::error_code ec;
    std::size_t sent = 0;
    if (socket.non_blocking()) sent = socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    if (ec == asio::error::would_block) {
        ec.clear();
    } else if (ec) {
        co_return std::unexpected(NetError::io(ec));
    }
    if (sent == bytes.size()) co_return std::expected<void, NetError>{};
    const auto rest = bytes.subspan(sent);
    shared.write_started();
    const std::size_t written = co_await asio::async_write(socket, asio::buffer(rest.data(), rest.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    shared.write_finished();
    if (ec) co_return std::unexpected(NetError::io(ec));
    // async_write stops early only when the socket accepted nothing.
    if (written != rest.size()) co_return std::unexpected(NetError::write_zero());
    co_return std::expected<void, NetError>{};
}

// Writes the batch and empties it; false when the pump must end.
asio::awaitable<bool> write_out(PumpShared& shared, WriteBuffers& buf) {
    auto sent = co_await send_batch(shared, buf.batch);
    if (auto* stats = shared.stats()) {
        stats->frames_written.fetch_add(buf.batch.frames(), std::memory_order_relaxed);
        stats->batches_written.fetch_add(1, std::memory_order_relaxed);
    }
    buf.batch.clear();
    if (!sent) shared.log_write_failure(sent.error());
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
asio::awaitable<void> write_loop(PumpShared& shared, rt::Receiver<core::Packet>& priority,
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
            // From here the peer has `linger` to let go, even if this write never completes.
            shared.writing_ended();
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
    shared->watch_end(&priority);
    co_await write_loop(*shared, priority, std::move(second));
    shared->watch_end(nullptr);
    rt::log::debug(k_target, "session write pump ended");
    shared->writing_ended();
}

asio::awaitable<void> read_pump(std::shared_ptr<PumpShared> shared, rt::Sender<core::Packet> inbound) {
    {
        FrameReader reader(shared->socket);
        std::uint64_t moved_counted = 0;
        for (;;) {
            // End of stream and frame errors end the session without a line of their own.
            auto frame = co_await reader.next(k_max_session_frame);
            if (!frame) {
                shared->log_read_failure(frame.error());
                break;
            }
            auto opened = noise_decrypt_in_place(shared->transport, *frame);
            if (!opened) {
                shared->log_end(rt::log::Level::Warn,
                                fmt::format("decryption failed, killing session: {}", opened.error().text()));
                break;
            }
            // The packet takes its own copy of the bytes; the frame's room is reused.
            auto packet = core::decode_packet(frame->first(*opened));
            if (!packet) {
                shared->log_end(rt::log::Level::Warn,
                                fmt::format("packet decode failed, killing session: {}", packet.error().text()));
                break;
            }
            // The peer writes nothing after its Goodbye: reading ends with it, so that the
            // stream closes as soon as ours has gone out too.
            const bool goodbye = std::holds_alternative<core::Goodbye>(*packet);
            if (auto* stats = shared->stats()) {
                stats->frames_read.fetch_add(1, std::memory_order_relaxed);
                stats->read_bytes_moved.fetch_add(reader.moved_bytes() - moved_counted, std::memory_order_relaxed);
                moved_counted = reader.moved_bytes();
            }
            // Waiting here is the back-pressure: nothing more is read until there is room.
            // The send is made before the wait so no temporary spans it (g++ 12 mishandles those).
            auto sending = inbound.send(std::move(*packet));
            if (!co_await std::move(sending)) break;
            if (goodbye) break;
            // The next read of the socket usually finds it empty: the packet's readers (the
            // runner, the core, an injection) go first.
            if (!reader.holds_next_frame()) co_await rt::after_local_wakeups();
        }
    }
    rt::log::debug(k_target, "session read pump ended");
    shared->reading_ended();
}

}  // namespace pump_detail

SessionHandle start_session(asio::ip::tcp::socket socket, NoiseSession noise, SessionOptions options) {
    auto priority = rt::make_channel<core::Packet>(k_priority_queue);
    auto second = rt::make_channel<core::Packet>(k_second_queue);
    auto inbound = rt::make_channel<core::Packet>(k_inbound_queue);

    // Sends that never block: the write pump tries each batch itself before it waits.
    std::error_code nb_ec;
    socket.non_blocking(true, nb_ec);
    // The pumps stay on the socket's executor, serialised: a one-thread shard is serial as
    // it is (a strand over it would post each completion once more, behind a poll of the
    // sockets), elsewhere a strand serialises them.
    asio::any_io_executor home = socket.get_executor();
    asio::any_io_executor strand = rt::serial_executor(home);
    using namespace pump_detail;
    PeerNames names = name_peer(socket, noise.remote_static);
    auto shared = std::make_shared<PumpShared>(std::move(socket), std::move(noise.transport), strand, options,
                                               std::move(names));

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
