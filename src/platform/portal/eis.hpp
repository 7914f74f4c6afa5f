#pragma once

// A receiver client of the EIS wire protocol, as the InputCapture portal hands it out.
//
//   eis::Protocol p("tandemdesk");          // no I/O: bytes and descriptors in, events and bytes out
//   p.feed(bytes); p.push_fd(fd);           // what the socket gave
//   auto events = p.drain();                // complete messages only; an error ends the stream
//   send(p.outgoing())                      // handshake, pongs and seat binds wait here
//
//   eis::Connection c(fd);                  // the same on a non-blocking AF_UNIX socket
//   c.read_events(); c.flush();
//
// Everything the server sends is untrusted: a message under 16 bytes or over 64 KiB, an
// id nobody created, a truncated string, a string without its NUL, an opcode the object
// does not have or a descriptor nobody asked for is an error, and the stream is over
// (the caller drops the connection). Messages on an object that the server destroyed
// are skipped by their length, as the protocol allows for destruction races. Buffers are
// bounded: the input holds at most one message plus one read, the output 64 KiB.
//
// Pings are answered inside; keymap descriptors are closed at once. One thread only.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tandemdesk::platform::eis {

inline constexpr std::size_t k_header_size = 16;
inline constexpr std::size_t k_max_message = 64 * 1024;
inline constexpr std::size_t k_max_outgoing = 64 * 1024;
// Descriptors received ahead of the message that takes them.
inline constexpr std::size_t k_max_pending_fds = 8;
// Live plus destroyed objects the server may create on one connection.
inline constexpr std::size_t k_max_objects = 65536;
inline constexpr std::uint64_t k_first_server_id = 0xff00000000000000ULL;

namespace event {
struct Disconnected {
    std::uint32_t reason = 0;
    std::string explanation;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
// A seat after its initial burst: the mask it announced per interface name.
struct SeatAdded {
    std::uint64_t seat = 0;
    std::map<std::string, std::uint64_t> capabilities;
    friend bool operator==(const SeatAdded&, const SeatAdded&) = default;
};
struct PointerMotion {
    float dx = 0;
    float dy = 0;
    friend bool operator==(const PointerMotion&, const PointerMotion&) = default;
};
struct Button {
    std::uint32_t button = 0;
    std::uint32_t state = 0;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Scroll {
    float x = 0;
    float y = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct ScrollDiscrete {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ScrollDiscrete&, const ScrollDiscrete&) = default;
};
struct Key {
    std::uint32_t key = 0;
    std::uint32_t state = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
// Everything a receiver parses but does not act on (absolute motion, frames, device set-up,
// scroll stops, modifiers, touches), by name, so the caller can see it arrive.
struct Ignored {
    std::string what;
    friend bool operator==(const Ignored&, const Ignored&) = default;
};
}  // namespace event

using Event = std::variant<event::Disconnected, event::SeatAdded, event::PointerMotion, event::Button, event::Scroll,
                           event::ScrollDiscrete, event::Key, event::Ignored>;

enum class Interface : std::uint8_t {
    Handshake,
    Connection,
    Callback,
    Pingpong,
    Seat,
    Device,
    Pointer,
    PointerAbsolute,
    Scroll,
    Button,
    Keyboard,
    Touchscreen,
};

// The interfaces this client announces in its handshake, at version 1 each.
std::span<const std::string_view> announced_interfaces();

// Closes the descriptor it holds.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class Protocol {
public:
    explicit Protocol(std::string client_name);

    // Appends what the socket read. drain() refuses a header over the limit before more
    // is read, so the input never holds more than one message and one read.
    void feed(std::span<const std::uint8_t> bytes);
    // A descriptor that came with the bytes; owned from here on.
    void push_fd(int fd);

    // Parses every complete message; the events they carry, in order. Pings and the
    // handshake are answered into outgoing(). After an error every call returns it again.
    std::expected<std::vector<Event>, std::string> drain();

    // Asks for the seat's interfaces (the OR of the masks); the seat must be one the server
    // created. Queued in outgoing().
    std::expected<void, std::string> bind(std::uint64_t seat, std::uint64_t capabilities);

    // True once the server's `connection` has arrived.
    bool connected() const { return connection_id_ != 0; }
    std::vector<std::uint8_t>& outgoing() { return out_; }
    const std::vector<std::uint8_t>& outgoing() const { return out_; }
    std::size_t buffered() const { return in_.size() - in_pos_; }

private:
    struct Seat {
        std::map<std::string, std::uint64_t> capabilities;
        bool done = false;
    };
    class Args;

    std::expected<std::optional<Event>, std::string> dispatch(std::uint64_t id, std::uint32_t opcode, Args& a);
    std::expected<std::optional<Event>, std::string> on_handshake(std::uint32_t opcode, Args& a);
    std::expected<std::optional<Event>, std::string> on_connection(std::uint32_t opcode, Args& a);
    std::expected<std::optional<Event>, std::string> on_seat(std::uint64_t id, std::uint32_t opcode, Args& a);
    std::expected<std::optional<Event>, std::string> on_device(std::uint32_t opcode, Args& a);
    std::expected<std::optional<Event>, std::string> on_sub_object(Interface kind, std::uint32_t opcode, Args& a);
    std::expected<void, std::string> adopt(std::uint64_t id, Interface kind, std::uint32_t version);
    void destroy(std::uint64_t id);
    std::expected<OwnedFd, std::string> take_fd();
    void fail(std::string why);

    void put_header(std::uint64_t id, std::uint32_t opcode, std::size_t arg_bytes);
    void put_u32(std::uint32_t v);
    void put_u64(std::uint64_t v);
    void put_string(std::string_view s);
    void send_handshake(std::uint32_t server_version);

    std::string client_name_;
    std::vector<std::uint8_t> in_;
    std::size_t in_pos_ = 0;
    std::deque<OwnedFd> fds_;
    std::vector<std::uint8_t> out_;
    std::unordered_map<std::uint64_t, Interface> objects_;
    std::unordered_set<std::uint64_t> destroyed_;
    std::unordered_map<std::uint64_t, Seat> seats_;
    std::map<std::string, std::uint32_t> server_versions_;
    std::uint64_t connection_id_ = 0;
    bool handshake_sent_ = false;
    std::optional<std::string> error_;
};

// The protocol on a connected, non-blocking AF_UNIX stream socket (owned).
class Connection {
public:
    explicit Connection(OwnedFd socket, std::string client_name = "tandemdesk");

    int fd() const { return socket_.get(); }
    // Reads what is there (never blocks) and parses it. The end of the stream is the error
    // "stream ended" (see ended()); a read error or a protocol error is its text.
    std::expected<std::vector<Event>, std::string> read_events();
    bool ended() const { return ended_; }
    // Writes the queued requests as far as the socket takes them; the rest waits.
    std::expected<void, std::string> flush();
    bool wants_write() const { return !protocol_.outgoing().empty(); }
    Protocol& protocol() { return protocol_; }

private:
    OwnedFd socket_;
    Protocol protocol_;
    bool ended_ = false;
};

// Makes `fd` non-blocking and checks that it is a connected AF_UNIX stream socket; the
// system's error text otherwise.
std::expected<void, std::string> prepare_socket(int fd);

}  // namespace tandemdesk::platform::eis
