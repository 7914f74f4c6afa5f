// A small peer for the Noise interoperability test: it runs our framed handshake over
// TCP on 127.0.0.1, then sends one greeting and echoes every transport message back.
// Progress goes to stdout as JSON lines:
//   {"event":"listening","port":N}          (responder, before accepting)
//   {"event":"handshake","handshake_hash":…,"remote_static":…,"local_static":…}
//   {"event":"closed"}                       (peer closed the connection; exit 0)
//   {"event":"error","error":"…"}            (exit 2 for the handshake, 3 afterwards)
//
// Usage: noise_peer initiator --port N [--key HEX64]
//        noise_peer responder [--key HEX64]

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/noise.hpp"
#include "net/transport.hpp"

namespace {

using namespace tandemdesk::net;

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a" and the leading
// zero is kept.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// Accepts exactly 64 hex digits in either case and returns nothing for other input, so a key is
// never partly filled in.
std::optional<std::array<std::uint8_t, 32>> from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = value(text[2 * i]);
        const int lo = value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// std::endl flushes each line, so a test waiting on a pipe sees the port or the handshake while
// this program is still running.
void emit(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

void emit_error(const NetError& error) { emit({{"event", "error"}, {"error", error.text()}}); }

// Runs one connection from handshake to close; the returned number becomes the exit status. Socket
// and key are taken by value so that the coroutine frame owns them across every suspension.
asio::awaitable<int> serve(asio::ip::tcp::socket socket, bool initiator, std::array<std::uint8_t, 32> key) {
    // Frames here are small and each side waits for the other, so Nagle's algorithm is turned off
    // to send them without delay.
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::expected<NoiseSession, NetError> session;
    if (initiator) {
        session = co_await handshake_initiator(socket, key);
    } else {
        session = co_await handshake_responder(socket, key);
    }
    if (!session) {
        emit_error(session.error());
        co_return 2;
    }
    // This second state never runs a handshake. It is built from the same private key only to read
    // the matching public key, so the fixed Initiator role serves a responder as well. If creation
    // fails, the field is printed empty and the run goes on.
    auto local = HandshakeState::create(NoiseRole::Initiator, key);
    emit({{"event", "handshake"},
          {"handshake_hash", to_hex(session->handshake_hash)},
          {"remote_static", to_hex(session->remote_static)},
          {"local_static", local ? to_hex(local->local_static_public()) : std::string()}});

    // These buffers live outside the loop so that each round reuses them.
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> plain;
    const std::string_view greeting = "hello from tandemdesk";
    std::vector<std::uint8_t> greeting_bytes(greeting.begin(), greeting.end());
    // The greeting goes out before anything is read, so it is the first transport message in this
    // direction for either role. Messages must be sent in the order they were encrypted, because a
    // Noise cipher state counts them.
    if (auto n = noise_encrypt(session->transport, greeting_bytes, sealed); !n) {
        emit_error(n.error());
        co_return 3;
    }
    if (auto sent = co_await send_frame(socket, sealed, frame); !sent) {
        emit_error(sent.error());
        co_return 3;
    }

    FrameReader reader(socket);
    for (;;) {
        auto got = co_await reader.read(body, k_max_session_frame);
        if (!got) {
            // Only an end of file from the peer counts as a normal close with status 0. Other read
            // errors are reported and give 3.
            if (got.error().kind() == NetError::Kind::Io &&
                got.error().io_kind() == NetError::IoKind::UnexpectedEof) {
                emit({{"event", "closed"}});
                co_return 0;
            }
            emit_error(got.error());
            co_return 3;
        }
        if (auto opened = noise_decrypt(session->transport, body, plain); !opened) {
            emit_error(opened.error());
            co_return 3;
        }
        // The echo is encrypted afresh from the plaintext, since each direction of a Noise session
        // has its own key; the received bytes could not be sent back as they are.
        if (auto n = noise_encrypt(session->transport, plain, sealed); !n) {
            emit_error(n.error());
            co_return 3;
        }
        if (auto sent = co_await send_frame(socket, sealed, frame); !sent) {
            emit_error(sent.error());
            co_return 3;
        }
    }
}

// Opens the single connection, by dialling or by accepting, and hands it to serve. Connection
// failures give 2, the same status as a failed handshake.
asio::awaitable<int> run(bool initiator, std::uint16_t port, std::array<std::uint8_t, 32> key) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    if (initiator) {
        const asio::ip::tcp::endpoint target{asio::ip::address_v4::loopback(), port};
        // redirect_error stores a failure in ec instead of throwing, so both branches share the
        // check below.
        co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        // Port 0 lets the system pick a free port, so the responder does not use --port. The
        // listening line has to come after the bind, when the real port is known, and before the
        // accept, which waits for the test to connect.
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
        emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        emit_error(NetError::io(ec));
        co_return 2;
    }
    co_return co_await serve(std::move(socket), initiator, key);
}

int usage() {
    std::cerr << "usage: noise_peer initiator --port N [--key HEX64]\n"
                 "       noise_peer responder [--key HEX64]\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view role = argv[1];
    if (role != "initiator" && role != "responder") return usage();
    const bool initiator = role == "initiator";

    std::optional<std::uint16_t> port;
    std::array<std::uint8_t, 32> key{};
    // A fresh random key is the default, and --key overwrites it. RAND_bytes returns 1 on success,
    // and the program stops rather than go on with a zeroed key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--port") {
            try {
                port = static_cast<std::uint16_t>(std::stoul(value));
            } catch (const std::exception&) {
                return usage();
            }
        } else if (option == "--key") {
            auto parsed = from_hex(value);
            if (!parsed) return usage();
            key = *parsed;
        } else {
            return usage();
        }
    }
    // The optional tells a missing --port from a given one; only the initiator needs it.
    if (initiator && !port) return usage();

    asio::io_context io;
    int status = 1;
    // An exception that escapes the coroutine gives 1; otherwise its own result is used. The
    // handler may refer to status because io.run() returns only after the coroutine has finished.
    asio::co_spawn(io, run(initiator, port.value_or(0), key), [&status](std::exception_ptr error, int code) {
        status = error ? 1 : code;
    });
    io.run();
    return status;
}
