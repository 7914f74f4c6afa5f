#include "net/session_pumps.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/strand.hpp>

#include "net/transport.hpp"
#include "runtime/clock.hpp"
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

// Owned jointly by the two pumps; the stream closes when both have let go. Every
// field is touched only from the session's strand.
struct PumpShared {
    PumpShared(asio::ip::tcp::socket s, TransportState t) : socket(std::move(s)), transport(std::move(t)) {}

    void pump_ended() {
        if (!first_end) first_end = std::chrono::steady_clock::now();
    }

    asio::ip::tcp::socket socket;
    TransportState transport;
    std::optional<std::chrono::steady_clock::time_point> write_since;
    std::optional<std::chrono::steady_clock::time_point> first_end;
};

// Reused for every packet, so a session allocates nothing per packet once they have grown.
struct WriteBuffers {
    std::vector<std::uint8_t> encoded;
    std::vector<std::uint8_t> cipher;
    std::vector<std::uint8_t> frame;

    WriteBuffers() {
        encoded.reserve(k_initial_buffer);
        cipher.reserve(k_initial_buffer);
        frame.reserve(k_initial_buffer);
    }
};

// Encodes, seals and frames one packet. False when the pump must end; a packet too
// large for one Noise message is dropped with a warning and the pump goes on.
asio::awaitable<bool> write_packet(PumpShared& shared, WriteBuffers& buf, const core::Packet& packet) {
    if (!core::encode_packet(packet, buf.encoded)) co_return false;
    auto sealed = noise_encrypt(shared.transport, buf.encoded, buf.cipher);
    if (!sealed) {
        if (sealed.error().kind() == NetError::Kind::FrameTooLarge) {
            rt::log::warn(k_target, "dropping packet bigger than the Noise message cap",
                          {rt::log::field("len", buf.encoded.size())});
            co_return true;
        }
        co_return false;
    }
    shared.write_since = std::chrono::steady_clock::now();
    auto sent = co_await send_frame(shared.socket, std::span(buf.cipher.data(), *sealed), buf.frame);
    shared.write_since.reset();
    co_return sent.has_value();
}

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
    std::optional<core::Packet> priority_slot;
    std::optional<core::Packet> second_slot;
    bool priority_open = true;
    bool second_open = true;

    rt::Select both;
    both.on(priority, SlotHandler{&priority_slot, &priority_open});
    both.on(second, SlotHandler{&second_slot, &second_open});

    for (;;) {
        if (!priority_slot && priority_open) {
            auto r = priority.try_recv();
            if (r) {
                priority_slot = std::move(*r);
            } else if (r.error() == rt::RecvError::closed) {
                priority_open = false;
            }
        }
        // A packet taken from the second queue while the first was empty still waits
        // behind anything that reaches the first queue meanwhile.
        std::optional<core::Packet> next;
        if (priority_slot) {
            next = std::exchange(priority_slot, std::nullopt);
        } else if (!priority_open) {
            break;
        } else {
            if (!second_slot && second_open) {
                auto r = second.try_recv();
                if (r) {
                    second_slot = std::move(*r);
                } else if (r.error() == rt::RecvError::closed) {
                    second_open = false;
                }
            }
            if (second_slot) next = std::exchange(second_slot, std::nullopt);
        }

        if (!next) {
            if (second_open) {
                co_await both.run_once();
            } else {
                auto p = co_await priority.recv();
                if (p) {
                    priority_slot = std::move(p);
                } else {
                    priority_open = false;
                }
            }
            continue;
        }
        if (!co_await write_packet(shared, buf, *next)) co_return;
    }

    // Every priority sender is gone: say Goodbye; the peer learns nothing more if it fails.
    const core::Packet goodbye = core::Goodbye{};
    co_await write_packet(shared, buf, goodbye);
}

asio::awaitable<void> write_pump(std::shared_ptr<PumpShared> shared, rt::Receiver<core::Packet> priority,
                                 rt::Receiver<core::Packet> second) {
    co_await write_loop(*shared, std::move(priority), std::move(second));
    rt::log::debug(k_target, "session write pump ended");
    shared->pump_ended();
}

// Holds no share of the stream, so it never keeps a finished session open.
asio::awaitable<void> watch_pumps(std::weak_ptr<PumpShared> weak, SessionOptions options) {
    for (;;) {
        co_await rt::sleep_for(options.check_period);
        auto shared = weak.lock();
        if (!shared) co_return;
        const auto now = std::chrono::steady_clock::now();
        const bool stalled = shared->write_since && now - *shared->write_since > options.write_stall;
        const bool lingered = shared->first_end && now - *shared->first_end > options.linger;
        if (stalled || lingered) {
            std::error_code ignored;
            shared->socket.close(ignored);
        }
    }
}

asio::awaitable<void> read_pump(std::shared_ptr<PumpShared> shared, rt::Sender<core::Packet> inbound) {
    {
        FrameReader reader(shared->socket);
        std::vector<std::uint8_t> body;
        std::vector<std::uint8_t> plain;
        body.reserve(k_initial_buffer);
        plain.reserve(k_initial_buffer);
        for (;;) {
            // End of stream and frame errors end the session without a line of their own.
            if (!co_await reader.read(body, k_max_session_frame)) break;
            auto opened = noise_decrypt(shared->transport, body, plain);
            if (!opened) {
                rt::log::warn(k_target, fmt::format("decryption failed, killing session: {}", opened.error().text()));
                break;
            }
            auto packet = core::decode_packet(std::span(plain.data(), *opened));
            if (!packet) {
                rt::log::warn(k_target, fmt::format("packet decode failed, killing session: {}", packet.error().text()));
                break;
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

    asio::any_io_executor strand = asio::make_strand(socket.get_executor());
    using namespace pump_detail;
    auto shared = std::make_shared<PumpShared>(std::move(socket), std::move(noise.transport));

    rt::spawn(strand, read_pump(shared, std::move(inbound.sender)), "session read pump");
    rt::spawn(strand, write_pump(shared, std::move(priority.receiver), std::move(second.receiver)),
              "session write pump");
    rt::spawn(strand, watch_pumps(shared, options), "session watcher");

    SessionHandle handle;
    handle.priority = std::move(priority.sender);
    handle.second = std::move(second.sender);
    handle.inbound = std::move(inbound.receiver);
    handle.peer_static = noise.remote_static;
    handle.handshake_hash = noise.handshake_hash;
    return handle;
}

}  // namespace tandemdesk::net
