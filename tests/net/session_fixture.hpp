#pragma once

// Loopback sessions for tests: two live sessions, or one live session facing a "raw"
// peer that the test drives frame by frame (to send what a correct peer never would).

#include <poll.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/packet.hpp"
#include "net/identity.hpp"
#include "net/noise.hpp"
#include "net/session.hpp"
#include "net/session_pumps.hpp"
#include "net/transport.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Two connected sockets on 127.0.0.1, both on the runtime's executor.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connected_sockets(rt::Runtime& runtime) {
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket near(runtime.executor());
    asio::ip::tcp::socket far(runtime.executor());
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    near.set_option(asio::ip::tcp::no_delay(true));
    far.set_option(asio::ip::tcp::no_delay(true));
    return {std::move(near), std::move(far)};
}

// Runs the handshake: `initiator` dials, `responder` accepts.
inline std::pair<NoiseSession, NoiseSession> handshake(rt::Runtime& runtime, asio::ip::tcp::socket& initiator,
                                                       const DeviceIdentity& initiator_id,
                                                       asio::ip::tcp::socket& responder,
                                                       const DeviceIdentity& responder_id) {
    std::optional<std::expected<NoiseSession, NetError>> resp;
    auto task = runtime.spawn(
        [](asio::ip::tcp::socket& s, const DeviceIdentity& id,
           std::optional<std::expected<NoiseSession, NetError>>& out) -> asio::awaitable<void> {
            auto r = co_await handshake_responder(s, id.private_key().bytes());
            out.emplace(std::move(r));
        }(responder, responder_id, resp),
        "test responder");
    auto init = runtime.block_on(handshake_initiator(initiator, initiator_id.private_key().bytes()));
    task.blocking_join();
    if (!init || !resp || !*resp) throw std::runtime_error("test handshake failed");
    return {std::move(*init), std::move(**resp)};
}

struct SessionPair {
    SessionHandle dialler;
    SessionHandle acceptor;
};

inline SessionPair session_pair(rt::Runtime& runtime, const DeviceIdentity& dialler_id,
                                const DeviceIdentity& acceptor_id, SessionOptions options = {}) {
    auto [near, far] = connected_sockets(runtime);
    auto [a, b] = handshake(runtime, near, dialler_id, far, acceptor_id);
    return {start_session(std::move(near), std::move(a), options), start_session(std::move(far), std::move(b), options)};
}

// The far end of a session, driven directly by the test thread with blocking calls.
class RawPeer {
public:
    RawPeer(asio::ip::tcp::socket socket, TransportState transport)
        : socket_(std::move(socket)), transport_(std::move(transport)) {}

    void send_packet(const core::Packet& packet) {
        std::vector<std::uint8_t> plain;
        ASSERT_TRUE(core::encode_packet(packet, plain).has_value());
        send_plaintext(plain);
    }
    void send_plaintext(std::span<const std::uint8_t> plain) {
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(noise_encrypt(transport_, plain, cipher).has_value());
        send_frame_body(cipher);
    }
    // The transport message for `packet`, not sent.
    std::vector<std::uint8_t> seal(const core::Packet& packet) {
        std::vector<std::uint8_t> plain;
        std::vector<std::uint8_t> cipher;
        (void)core::encode_packet(packet, plain);
        EXPECT_TRUE(noise_encrypt(transport_, plain, cipher).has_value());
        return cipher;
    }
    void send_frame_body(std::span<const std::uint8_t> body) {
        std::vector<std::uint8_t> frame{k_frame_tag};
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
        frame.insert(frame.end(), body.begin(), body.end());
        send_bytes(frame);
    }
    void send_bytes(std::span<const std::uint8_t> bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

    // True when data (or the end of the stream) is there within `limit`.
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // The next packet; nullopt when the stream ended or nothing came within `limit`.
    std::optional<core::Packet> read_packet(std::chrono::milliseconds limit = 5s) {
        if (!readable(limit)) return std::nullopt;
        std::array<std::uint8_t, 5> header{};
        std::error_code ec;
        asio::read(socket_, asio::buffer(header), ec);
        if (ec) return std::nullopt;
        const std::uint32_t n = header[1] | header[2] << 8 | header[3] << 16 | static_cast<std::uint32_t>(header[4]) << 24;
        std::vector<std::uint8_t> body(n);
        asio::read(socket_, asio::buffer(body), ec);
        if (ec) return std::nullopt;
        std::vector<std::uint8_t> plain;
        auto opened = noise_decrypt(transport_, body, plain);
        if (!opened) return std::nullopt;
        auto packet = core::decode_packet(std::span(plain.data(), *opened));
        if (!packet) return std::nullopt;
        return std::move(*packet);
    }

    // True when the other side closed the stream within `limit` (anything still
    // arriving before the end is read and dropped).
    bool sees_end(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::array<std::uint8_t, 4096> sink{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left)) return false;
            std::error_code ec;
            const auto got = socket_.read_some(asio::buffer(sink), ec);
            if (ec || got == 0) return true;
        }
    }

    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    TransportState transport_;
};

// A live session (this side) facing a RawPeer that dialled it.
struct RawPair {
    SessionHandle session;
    RawPeer peer;
};

inline RawPair raw_pair(rt::Runtime& runtime, const DeviceIdentity& session_id, const DeviceIdentity& raw_id,
                        SessionOptions options = {}) {
    auto [near, far] = connected_sockets(runtime);
    auto [raw, ours] = handshake(runtime, near, raw_id, far, session_id);
    auto session = start_session(std::move(far), std::move(ours), options);
    return {std::move(session), RawPeer(std::move(near), std::move(raw.transport))};
}

// Waits for the next inbound packet from the test thread.
inline std::optional<core::Packet> next_packet(SessionHandle& s, std::chrono::milliseconds limit = 5s) {
    auto r = s.inbound.blocking_recv_for(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// True once the inbound queue has closed (anything still queued is dropped).
inline bool inbound_closes(SessionHandle& s, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = s.inbound.blocking_recv_for(10ms);
        if (!r && r.error() == rt::RecvError::closed) return true;
    }
    return false;
}

// Descriptors open in this process.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Open sockets of this process: a session holds one, and counting only those keeps the
// runtime's own short-lived descriptors (timers, wake-ups, pipes) out of the figure.
inline std::size_t open_sockets() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).native().starts_with("socket:")) ++n;
    }
    return n;
}

}  // namespace tandemdesk::net::testing
