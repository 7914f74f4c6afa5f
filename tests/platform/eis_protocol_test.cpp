// The EIS client's wire side without a socket (bytes in, events and requests out), then the
// same on a real socket pair with descriptors passed alongside.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/portal/eis.hpp"

namespace tandemdesk::platform::eis {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t k_conn = k_first_server_id + 1;
constexpr std::uint64_t k_seat = k_first_server_id + 2;
constexpr std::uint64_t k_device = k_first_server_id + 3;
constexpr std::uint64_t k_pointer = k_first_server_id + 4;
constexpr std::uint64_t k_keyboard = k_first_server_id + 5;

// An independent encoder of server messages, built up field by field.
struct Msg {
    Bytes args;
    Msg& u32(std::uint32_t v) { return raw(&v, 4); }
    Msg& u64(std::uint64_t v) { return raw(&v, 8); }
    Msg& f32(float v) { return raw(&v, 4); }
    Msg& str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size() + 1));
        args.insert(args.end(), s.begin(), s.end());
        args.push_back(0);
        while (args.size() % 4 != 0) args.push_back(0);
        return *this;
    }
    Msg& raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        args.insert(args.end(), b, b + n);
        return *this;
    }
    Bytes on(std::uint64_t id, std::uint32_t opcode, std::optional<std::uint32_t> length = std::nullopt) const {
        Bytes out(16);
        const std::uint32_t len = length.value_or(static_cast<std::uint32_t>(16 + args.size()));
        std::memcpy(out.data(), &id, 8);
        std::memcpy(out.data() + 8, &len, 4);
        std::memcpy(out.data() + 12, &opcode, 4);
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes handshake_and_connection() {
    return cat({Msg{}.u32(1).on(0, 0), Msg{}.u32(1).u64(k_conn).u32(1).on(0, 2)});
}

Bytes seat_burst(std::uint64_t abs_mask = 0) {
    Bytes b = cat({Msg{}.u64(k_seat).u32(1).on(k_conn, 1), Msg{}.str("seat0").on(k_seat, 1),
                   Msg{}.u64(2).str("ei_pointer").on(k_seat, 2), Msg{}.u64(16).str("ei_keyboard").on(k_seat, 2)});
    if (abs_mask != 0) b = cat({b, Msg{}.u64(abs_mask).str("ei_pointer_absolute").on(k_seat, 2)});
    return cat({b, Msg{}.on(k_seat, 3)});
}

Bytes device_with(std::uint64_t sub, const std::string& iface) {
    return cat({Msg{}.u64(k_device).u32(1).on(k_seat, 4), Msg{}.u64(sub).str(iface).u32(1).on(k_device, 5),
                Msg{}.on(k_device, 6)});
}

// Parsed requests the client wrote: (object, opcode) pairs.
std::vector<std::pair<std::uint64_t, std::uint32_t>> requests(const Bytes& out) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> r;
    for (std::size_t at = 0; at + 16 <= out.size();) {
        std::uint64_t id = 0;
        std::uint32_t len = 0, op = 0;
        std::memcpy(&id, out.data() + at, 8);
        std::memcpy(&len, out.data() + at + 8, 4);
        std::memcpy(&op, out.data() + at + 12, 4);
        r.emplace_back(id, op);
        if (len < 16) break;
        at += len;
    }
    return r;
}

std::vector<Event> feed_all(Protocol& p, const Bytes& bytes) {
    p.feed(bytes);
    auto events = p.drain();
    EXPECT_TRUE(events) << events.error();
    return events ? *events : std::vector<Event>{};
}

TEST(EisProtocol, AnswersTheServerHandshakeAsANamedReceiver) {
    Protocol p("tandemdesk");
    feed_all(p, Msg{}.u32(3).on(0, 0));
    const Bytes& out = p.outgoing();
    // handshake_version(1) first, whatever the server offers; finish last.
    const auto r = requests(out);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r.front(), (std::pair<std::uint64_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(r[1], (std::pair<std::uint64_t, std::uint32_t>{0, 2}));
    EXPECT_EQ(r[2], (std::pair<std::uint64_t, std::uint32_t>{0, 3}));
    EXPECT_EQ(r.back(), (std::pair<std::uint64_t, std::uint32_t>{0, 1}));
    EXPECT_EQ(r.size(), 3 + announced_interfaces().size() + 1);
    std::uint32_t version = 0, context = 0;
    std::memcpy(&version, out.data() + 16, 4);
    std::memcpy(&context, out.data() + 20 + 16, 4);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(context, 1u);  // receiver
    // The name message: header, N = 11, "tandemdesk\0" padded to 12.
    const Bytes name(out.begin() + 40, out.begin() + 40 + 32);
    EXPECT_EQ(name, Msg{}.str("tandemdesk").on(0, 3));
    // Byte for byte as the protocol's own examples give them.
    const Bytes finish{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(finish.begin(), finish.end(), out.end() - 16));
    const auto pointer = Msg{}.str("ei_pointer").u32(1).on(0, 4);
    EXPECT_EQ(pointer.size(), 36u);
    EXPECT_NE(std::search(out.begin(), out.end(), pointer.begin(), pointer.end()), out.end());
    EXPECT_FALSE(p.connected());
    feed_all(p, Msg{}.u32(1).u64(k_conn).u32(1).on(0, 2));
    EXPECT_TRUE(p.connected());
}

TEST(EisProtocol, SeatsPingsAndInputInWhateverChunksTheyArrive) {
    const Bytes stream = cat({handshake_and_connection(), Msg{}.u64(k_first_server_id + 9).u32(1).on(k_conn, 3),
                              seat_burst(), device_with(k_pointer, "ei_pointer"),
                              Msg{}.f32(3.5f).f32(-2.0f).on(k_pointer, 1), Msg{}.u32(7).u64(99).on(k_device, 11)});
    for (const std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
        SCOPED_TRACE(chunk);
        Protocol p("tandemdesk");
        std::vector<Event> events;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto end = std::min(stream.size(), at + chunk);
            p.feed(std::span<const std::uint8_t>(stream.data() + at, end - at));
            auto got = p.drain();
            ASSERT_TRUE(got) << got.error();
            for (auto& e : *got) {
                if (!std::holds_alternative<event::Ignored>(e)) events.push_back(e);
            }
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], Event(event::SeatAdded{k_seat, {{"ei_keyboard", 16}, {"ei_pointer", 2}}}));
        EXPECT_EQ(events[1], Event(event::PointerMotion{3.5f, -2.0f}));
        EXPECT_EQ(p.buffered(), 0u);
        // The pong: ei_pingpong.done(0) on the ping's id, after the handshake.
        const auto r = requests(p.outgoing());
        EXPECT_EQ(r.back(), (std::pair<std::uint64_t, std::uint32_t>{k_first_server_id + 9, 0}));
        ASSERT_TRUE(p.bind(k_seat, 18));
        const Bytes bind(p.outgoing().end() - 24, p.outgoing().end());
        EXPECT_EQ(bind, Msg{}.u64(18).on(k_seat, 1));
        EXPECT_FALSE(p.bind(k_pointer, 1));  // not a seat
    }
}

TEST(EisProtocol, HostileStreamsEndWithAReasonAndStayEnded) {
    const auto connected = handshake_and_connection();
    const auto seated = cat({connected, seat_burst()});
    Bytes long_name = Msg{}.u32(200).on(k_seat, 1);  // the string claims more than the message holds
    Bytes no_nul = Msg{}.u32(4).raw("abcd", 4).on(k_seat, 1);
    Bytes inner_nul = Msg{}.u32(4).raw("a\0c\0", 4).on(k_seat, 1);
    const struct {
        const char* what;
        Bytes prefix;
        Bytes bad;
        std::string reason;
    } cases[] = {
        {"length under the header", connected, Msg{}.on(k_conn, 1, 8), "message length 8 below 16"},
        {"length over 64 KiB", connected, Msg{}.on(k_conn, 1, 70000), "message length 70000 over 65536"},
        {"length not a multiple of 4", connected, Msg{}.u32(0).on(k_conn, 1, 18), "not a multiple of 4"},
        {"unknown object", connected, Msg{}.f32(1).f32(1).on(k_first_server_id + 77, 1), "unknown object id"},
        {"string past its message", seated, long_name, "string runs past its message"},
        {"string without its NUL", seated, no_nul, "string without its NUL"},
        {"string with a NUL inside", seated, inner_nul, "string with a NUL inside"},
        {"unknown opcode", connected, Msg{}.on(k_conn, 42), "opcode 42 unknown"},
        {"server id in the client's range", connected, Msg{}.u64(5).u32(1).on(k_conn, 1), "in the client's range"},
        {"id created twice", seated, Msg{}.u64(k_seat).u32(1).on(k_conn, 1), "reused"},
        {"object version 2", connected, Msg{}.u64(k_seat).u32(2).on(k_conn, 1), "version 2"},
        {"keymap without a descriptor", cat({seated, device_with(k_keyboard, "ei_keyboard")}),
         Msg{}.u32(1).u32(16).on(k_keyboard, 1), "keymap without its descriptor"},
        {"interface never announced", seated,
         cat({Msg{}.u64(k_device).u32(1).on(k_seat, 4), Msg{}.u64(k_pointer).str("ei_text").u32(1).on(k_device, 5)}),
         "ei_text was not announced"},
        {"truncated arguments", connected, Msg{}.u32(1).on(k_conn, 1), "message truncated"},
        {"connection before the handshake", {}, Msg{}.u32(1).u64(k_conn).u32(1).on(0, 2), "connection before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Protocol p("tandemdesk");
        feed_all(p, c.prefix);
        p.feed(c.bad);
        auto r = p.drain();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        // Nothing more is read once the stream is broken.
        p.feed(Msg{}.u64(k_first_server_id + 50).u32(1).on(k_conn, 3));
        auto again = p.drain();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), r.error());
    }
}

TEST(EisProtocol, AnOversizedHeaderIsRefusedBeforeItsBodyIsBuffered) {
    Protocol p("tandemdesk");
    feed_all(p, handshake_and_connection());
    // Only the header of a 1 MiB message: refused at once, not waited for.
    p.feed(Msg{}.on(k_conn, 1, 1u << 20));
    EXPECT_FALSE(p.drain());
    EXPECT_EQ(p.buffered(), 0u);
}

TEST(EisProtocol, MessagesOnDestroyedObjectsAreSkipped) {
    Protocol p("tandemdesk");
    feed_all(p, cat({handshake_and_connection(), seat_burst(), device_with(k_pointer, "ei_pointer")}));
    auto events = feed_all(p, cat({Msg{}.u32(3).on(k_pointer, 0), Msg{}.f32(1).f32(1).on(k_pointer, 1),
                                   Msg{}.u32(4).on(k_device, 0), Msg{}.on(k_device, 6)}));
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<event::PointerMotion>(e));
}

TEST(EisProtocol, AStrayDescriptorEndsTheStreamAndIsClosed) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    Protocol p("tandemdesk");
    feed_all(p, handshake_and_connection());
    p.push_fd(pipe_fds[0]);
    p.feed(Msg{}.u32(1).u64(1).on(k_conn, 2));  // invalid_object: takes no descriptor
    auto r = p.drain();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "descriptor without a message that takes it");
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

struct SocketPair {
    int server = -1;
    std::optional<Connection> client;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        server = fds[0];
        if (prepare_socket(fds[1])) client.emplace(OwnedFd(fds[1]));
    }
    ~SocketPair() {
        if (server >= 0) ::close(server);
    }
    void send(const Bytes& b, int fd = -1) const {
        iovec iov{const_cast<std::uint8_t*>(b.data()), b.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ASSERT_EQ(::sendmsg(server, &msg, 0), static_cast<ssize_t>(b.size()));
    }
};

TEST(EisConnection, TakesKeymapDescriptorsClosesThemAndSeesTheEnd) {
    ::signal(SIGPIPE, SIG_IGN);
    SocketPair s;
    ASSERT_TRUE(s.client);
    EXPECT_TRUE(s.client->read_events().value().empty());  // nothing there: no wait
    s.send(cat({handshake_and_connection(), seat_burst(), device_with(k_keyboard, "ei_keyboard")}));
    ASSERT_TRUE(s.client->read_events());
    ASSERT_TRUE(s.client->flush());
    // The handshake reached the server.
    Bytes got(4096);
    const auto n = ::recv(s.server, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(requests(got).back(), (std::pair<std::uint64_t, std::uint32_t>{0, 1}));

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    s.send(cat({Msg{}.u32(1).u32(16).on(k_keyboard, 1), Msg{}.u32(30).u32(1).on(k_keyboard, 2)}), pipe_fds[0]);
    ::close(pipe_fds[0]);
    auto events = s.client->read_events();
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->back(), Event(event::Key{30, 1}));
    // Our copy of the keymap is closed: the pipe has no reader left.
    EXPECT_EQ(::write(pipe_fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pipe_fds[1]);

    ::shutdown(s.server, SHUT_WR);
    auto end = s.client->read_events();
    ASSERT_FALSE(end);
    EXPECT_TRUE(s.client->ended());
    EXPECT_EQ(end.error(), "stream ended");
}

TEST(EisConnection, PrepareRefusesWhatIsNotAUnixStreamSocket) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_FALSE(prepare_socket(pipe_fds[0]));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    int dgram[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
    EXPECT_FALSE(prepare_socket(dgram[0]));
    ::close(dgram[0]);
    ::close(dgram[1]);
}

}  // namespace
}  // namespace tandemdesk::platform::eis
