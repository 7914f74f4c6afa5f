#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "core/packet.hpp"
#include "net/identity.hpp"
#include "net/counting_clock.hpp"
#include "net/session_fixture.hpp"
#include "net/session_pumps.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::next_packet;

core::Packet ping(std::uint64_t seq) { return core::Ping{seq, 1000 + seq}; }

std::uint64_t seq_of(const core::Packet& p) {
    if (const auto* x = std::get_if<core::Ping>(&p)) return x->seq;
    if (const auto* x = std::get_if<core::Pong>(&p)) return x->seq;
    if (const auto* x = std::get_if<core::VideoFrame>(&p)) return x->frame_seq;
    return ~std::uint64_t{0};
}

// A packet whose MessagePack encoding is exactly `encoded` bytes.
core::Packet packet_of_encoded_size(std::size_t encoded, std::uint64_t tag = 7) {
    core::VideoFrame frame{tag, 0, 0, 0, 0, {}};
    std::vector<std::uint8_t> buf;
    (void)core::encode_packet(frame, buf);
    // The bin header grows with the payload, so settle the size in a few steps.
    for (int i = 0; i < 4 && buf.size() != encoded; ++i) {
        frame.data.resize(frame.data.size() + encoded - buf.size());
        (void)core::encode_packet(frame, buf);
    }
    EXPECT_EQ(buf.size(), encoded);
    return frame;
}

// Tops up the priority queue with 60,000-byte packets until the write pump takes no
// more: the peer reads nothing, so the kernel buffers have filled and a write hangs.
bool fill_until_a_write_hangs(SessionHandle& session, std::uint64_t& sent) {
    return eventually(
        [&] {
            while (session.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
            const std::uint64_t before = sent;
            std::this_thread::sleep_for(100ms);
            while (session.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
            return sent == before;
        },
        20s);
}

class SessionPumps : public ::testing::Test {
protected:
    // Before the runtime: the pumps of a test's sessions use them until it has shut down.
    testing::CountingClock clock;
    SessionStats stats;
    rt::Runtime runtime;
    DeviceIdentity alice = DeviceIdentity::generate();
    DeviceIdentity bob = DeviceIdentity::generate();
};

TEST_F(SessionPumps, BothEndsAgreeOnTheHandshakeAndCarryPacketsBothWays) {
    auto pair = testing::session_pair(runtime, alice, bob);
    EXPECT_EQ(pair.dialler.handshake_hash, pair.acceptor.handshake_hash);
    EXPECT_NE(pair.dialler.handshake_hash, HandshakeHash{});
    EXPECT_EQ(pair.dialler.peer_static, bob.public_key());
    EXPECT_EQ(pair.acceptor.peer_static, alice.public_key());

    for (std::uint64_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(pair.dialler.priority.try_send(ping(i)));
        ASSERT_TRUE(pair.acceptor.second.try_send(ping(100 + i)));
    }
    for (std::uint64_t i = 1; i <= 3; ++i) {
        auto at_acceptor = next_packet(pair.acceptor);
        auto at_dialler = next_packet(pair.dialler);
        ASSERT_TRUE(at_acceptor && at_dialler);
        EXPECT_EQ(*at_acceptor, ping(i));
        EXPECT_EQ(*at_dialler, ping(100 + i));
    }
}

TEST_F(SessionPumps, PacketsAtTheNoiseLimitPassAndLargerOnesAreDroppedWhileTheSessionGoesOn) {
    rt::log::ScopedCapture cap;
    auto pair = testing::session_pair(runtime, alice, bob);

    ASSERT_TRUE(pair.dialler.priority.try_send(packet_of_encoded_size(65'519, 1)));
    ASSERT_TRUE(pair.dialler.priority.try_send(packet_of_encoded_size(65'520, 2)));
    ASSERT_TRUE(pair.dialler.priority.try_send(packet_of_encoded_size(70'000, 3)));
    ASSERT_TRUE(pair.dialler.priority.try_send(ping(4)));

    auto first = next_packet(pair.acceptor);
    ASSERT_TRUE(first);
    EXPECT_EQ(seq_of(*first), 1u);
    EXPECT_EQ(std::get<core::VideoFrame>(*first), std::get<core::VideoFrame>(packet_of_encoded_size(65'519, 1)));
    auto next = next_packet(pair.acceptor);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, ping(4));

    std::vector<std::string> lens;
    for (const auto& r : cap->records()) {
        if (r.message == "dropping packet bigger than the Noise message cap") lens.emplace_back(r.get("len"));
    }
    EXPECT_EQ(lens, (std::vector<std::string>{"65520", "70000"}));
    for (const auto& r : cap->records()) {
        if (r.message.starts_with("dropping packet")) {
            EXPECT_EQ(r.target, "tandemdesk_net::session");
        }
    }
}

TEST_F(SessionPumps, AStalledConsumerHoldsBackThePeerWithoutLosingAnythingAndPriorityGoesFirst) {
    auto pair = testing::session_pair(runtime, alice, bob);
    std::uint64_t sent = 0;
    while (pair.dialler.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
    // Keep topping up until the pump has stopped draining: the consumer side then holds
    // exactly one queue's worth of decoded packets.
    ASSERT_TRUE(eventually(
        [&] {
            while (pair.dialler.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
            return pair.acceptor.inbound.size() == k_inbound_queue;
        },
        20s));
    std::this_thread::sleep_for(200ms);
    while (pair.dialler.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
    EXPECT_EQ(pair.acceptor.inbound.size(), k_inbound_queue);

    // Both queues now hold packets: everything on the priority queue must come first.
    for (std::uint64_t i = 0; i < k_second_queue; ++i) ASSERT_TRUE(pair.dialler.second.try_send(ping(1'000'000 + i)));

    std::uint64_t expected = 1;
    for (; expected <= sent; ++expected) {
        auto p = next_packet(pair.acceptor);
        ASSERT_TRUE(p) << "lost at " << expected;
        ASSERT_EQ(seq_of(*p), expected);
    }
    for (std::uint64_t i = 0; i < k_second_queue; ++i) {
        auto p = next_packet(pair.acceptor);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, ping(1'000'000 + i));
    }
}

TEST_F(SessionPumps, ClosingThePriorityQueueSendsGoodbyeLastAndLeavesTheSecondQueueUnsent) {
    // A peer that keeps reading gets all that was queued, however long that takes, as
    // long as no single write hangs for the linger.
    SessionOptions quick{.linger = 2s, .write_stall = 30s};
    auto pair = testing::session_pair(runtime, alice, bob, quick);
    std::uint64_t sent = 0;
    ASSERT_TRUE(eventually(
        [&] {
            while (pair.dialler.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
            return pair.acceptor.inbound.size() == k_inbound_queue;
        },
        20s));
    std::this_thread::sleep_for(200ms);
    while (pair.dialler.priority.try_send(packet_of_encoded_size(60'000, sent + 1))) ++sent;
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(pair.dialler.second.try_send(ping(1'000'000 + i)));

    pair.dialler.priority = {};
    for (std::uint64_t expected = 1; expected <= sent; ++expected) {
        auto p = next_packet(pair.acceptor);
        ASSERT_TRUE(p) << "lost at " << expected;
        ASSERT_EQ(seq_of(*p), expected);
    }
    auto last = next_packet(pair.acceptor);
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*last));
    // The dialler's write pump has ended; its stream closes after the linger.
    EXPECT_TRUE(testing::inbound_closes(pair.acceptor, 5s));
}

TEST_F(SessionPumps, DroppingOnlyTheSecondSenderKeepsTheSessionWorking) {
    auto pair = testing::session_pair(runtime, alice, bob);
    pair.dialler.second = {};
    ASSERT_TRUE(pair.dialler.priority.try_send(ping(1)));
    auto p = next_packet(pair.acceptor);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, ping(1));
    ASSERT_TRUE(pair.acceptor.priority.try_send(ping(2)));
    auto back = next_packet(pair.dialler);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ping(2));
}

struct BadInput {
    const char* name;
    std::function<void(testing::RawPeer&)> send;
    rt::log::Level level;
    const char* line;  // the one line that says why the session ended
};

void PrintTo(const BadInput& input, std::ostream* os) { *os << input.name; }

class SessionReadFailures : public SessionPumps, public ::testing::WithParamInterface<BadInput> {};

TEST_P(SessionReadFailures, EndTheReadSideWithOneLineNamingThePeerAndWhy) {
    rt::log::ScopedCapture cap;
    auto [session, peer] = testing::raw_pair(runtime, alice, bob);
    const std::string peer_address = endpoint_text(peer.socket().local_endpoint());
    peer.send_packet(ping(1));
    auto first = next_packet(session);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ping(1));

    GetParam().send(peer);
    EXPECT_TRUE(testing::inbound_closes(session));

    std::vector<rt::log::Record> lines;
    for (const auto& r : cap->records()) {
        if (r.level <= rt::log::Level::Info) lines.push_back(r);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GetParam().level);
    EXPECT_EQ(lines[0].message, GetParam().line);
    EXPECT_EQ(lines[0].target, "tandemdesk_net::session");
    EXPECT_EQ(lines[0].get("peer"), peer_address);
    EXPECT_EQ(lines[0].get("uuid"), bob.device_id().to_string());
    EXPECT_TRUE(cap->contains(rt::log::Level::Debug, "session read pump ended"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReadFailures,
    ::testing::Values(
        BadInput{"FlippedCiphertextBit",
                 [](testing::RawPeer& p) {
                     // Sealed with the right key and nonce, then damaged in transit.
                     auto body = p.seal(ping(2));
                     body[3] ^= 0x01;
                     p.send_frame_body(body);
                 },
                 rt::log::Level::Warn, "decryption failed, killing session: noise error: decrypt error"},
        BadInput{"UndecodablePlaintext",
                 [](testing::RawPeer& p) {
                     const std::vector<std::uint8_t> garbage{0xc1};
                     p.send_plaintext(garbage);
                 },
                 rt::log::Level::Warn,
                 "packet decode failed, killing session: decode error: wrong msgpack marker Reserved"},
        BadInput{"WrongVersionByte",
                 [](testing::RawPeer& p) {
                     const std::vector<std::uint8_t> bytes{0x14, 0, 0, 0, 0};
                     p.send_bytes(bytes);
                 },
                 rt::log::Level::Warn,
                 "reading from the peer failed, killing session: protocol version mismatch (peer speaks v20) — "
                 "update Tandemdesk on both machines"},
        BadInput{"OversizedFrameLength",
                 [](testing::RawPeer& p) {
                     const std::vector<std::uint8_t> bytes{0x15, 0x00, 0x00, 0x01, 0x00};  // 65,536
                     p.send_bytes(bytes);
                 },
                 rt::log::Level::Warn,
                 "reading from the peer failed, killing session: frame too large: 65536 bytes (max 65535)"},
        BadInput{"PeerClosesTheConnection", [](testing::RawPeer& p) { p.close(); }, rt::log::Level::Info,
                 "the peer closed the session connection"},
        BadInput{"StreamEndsInsideAFrame",
                 [](testing::RawPeer& p) {
                     const std::vector<std::uint8_t> bytes{0x15, 0x10, 0x00};
                     p.send_bytes(bytes);
                     p.close();
                 },
                 rt::log::Level::Info, "the peer closed the session connection"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SessionPumps, APeerThatHoldsTheConnectionOpenIsCutOffAfterOurGoodbye) {
    SessionOptions quick{.linger = 150ms, .write_stall = 30s};
    auto [session, peer] = testing::raw_pair(runtime, alice, bob, quick);
    session = {};  // every sender gone
    auto goodbye = peer.read_packet();
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*goodbye));
    // The peer neither answers nor closes: we close once the linger is over.
    EXPECT_TRUE(peer.sees_end(3s));
}

TEST_F(SessionPumps, APeerThatStopsReadingIsCutOffWhenAWriteStalls) {
    SessionOptions quick{.linger = 5s, .write_stall = 200ms};
    auto [session, peer] = testing::raw_pair(runtime, alice, bob, quick);
    // The raw peer reads nothing; the kernel buffers fill and a write stays pending.
    ASSERT_TRUE(eventually(
        [&] {
            (void)session.priority.try_send(packet_of_encoded_size(60'000));
            return session.inbound.is_closed();
        },
        20s));
}

TEST_F(SessionPumps, QueuedPacketsLeaveInBatchesInQueueOrderWithThePriorityQueueFirst) {
    auto [session, peer] = testing::raw_pair(runtime, alice, bob, SessionOptions{.stats = &stats});
    std::uint64_t sent = 0;
    ASSERT_TRUE(fill_until_a_write_hangs(session, sent));
    for (std::uint64_t i = 0; i < k_second_queue; ++i) ASSERT_TRUE(session.second.try_send(ping(1'000'000 + i)));
    const std::uint64_t frames_before = stats.frames_written.load();
    const std::uint64_t batches_before = stats.batches_written.load();

    for (std::uint64_t expected = 1; expected <= sent; ++expected) {
        auto p = peer.read_packet();
        ASSERT_TRUE(p) << "lost at " << expected;
        ASSERT_EQ(seq_of(*p), expected);
    }
    for (std::uint64_t i = 0; i < k_second_queue; ++i) {
        auto p = peer.read_packet();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, ping(1'000'000 + i));
    }
    // At least both full queues were written after the snapshot, and most writes carried
    // several frames (60,000-byte packets, two or three to a batch; the pings together).
    const std::uint64_t queued = k_priority_queue + k_second_queue;
    ASSERT_TRUE(eventually([&] { return stats.frames_written.load() - frames_before >= queued; }));
    const std::uint64_t frames = stats.frames_written.load() - frames_before;
    const std::uint64_t batches = stats.batches_written.load() - batches_before;
    EXPECT_LE(2 * batches, frames) << batches << " writes for " << frames << " frames";
}

// Writes the socket takes at once cannot hang, so flowing packets arm no deadline, and
// an idle session has none to wake it.
TEST_F(SessionPumps, WritesTakenAtOnceArmNoDeadline) {
    auto pair = testing::session_pair(runtime, alice, bob, SessionOptions{.clock = &clock});
    for (std::uint64_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(pair.dialler.priority.try_send(ping(i)));
        ASSERT_TRUE(pair.acceptor.second.try_send(ping(1'000 + i)));
        auto at_acceptor = next_packet(pair.acceptor);
        auto at_dialler = next_packet(pair.dialler);
        ASSERT_TRUE(at_acceptor && at_dialler);
        EXPECT_EQ(*at_acceptor, ping(i));
        EXPECT_EQ(*at_dialler, ping(1'000 + i));
    }
    EXPECT_EQ(clock.timers_armed(), 0u);
    EXPECT_EQ(clock.manual.pending_timers(), 0u);
    clock.manual.advance(30s);
    ASSERT_TRUE(pair.dialler.priority.try_send(ping(7)));
    auto p = next_packet(pair.acceptor);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, ping(7));
    EXPECT_EQ(clock.timers_armed(), 0u);
}

TEST_F(SessionPumps, AWriteStallCountsFromTheStartOfTheWriteThatHangs) {
    auto [session, peer] =
        testing::raw_pair(runtime, alice, bob, SessionOptions{.linger = 5s, .write_stall = 30s, .clock = &clock});
    // A write at 0 s that completes at once arms nothing.
    ASSERT_TRUE(session.priority.try_send(ping(1)));
    auto first = peer.read_packet();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ping(1));

    clock.manual.advance(20s);
    std::uint64_t sent = 1;
    ASSERT_TRUE(fill_until_a_write_hangs(session, sent));  // hanging since 20 s
    clock.manual.advance(10s);  // 30 s: the write is 10 s old, the deadline moves to 50 s
    EXPECT_FALSE(testing::inbound_closes(session, 200ms));
    clock.manual.advance(19s);
    EXPECT_FALSE(testing::inbound_closes(session, 200ms));
    clock.manual.advance(1s);
    EXPECT_TRUE(testing::inbound_closes(session));
}

// Ending a session whose write hangs (the peer stopped reading) must not wait for the
// write stall: the Goodbye can only follow that write, so the linger is all it gets.
TEST_F(SessionPumps, EndingASessionWhoseWriteHangsClosesWithinTheLinger) {
    rt::log::ScopedCapture cap;
    auto [session, peer] = testing::raw_pair(runtime, alice, bob, SessionOptions{.clock = &clock});
    std::uint64_t sent = 0;
    ASSERT_TRUE(fill_until_a_write_hangs(session, sent));
    clock.manual.advance(5s);
    EXPECT_FALSE(testing::inbound_closes(session, 200ms));
    session.priority = {};
    session.second = {};
    // 2 s after the end, and a little more for the strand to see each step (the write
    // stall alone would take another 25 s).
    for (int i = 0; i < 25; ++i) {
        clock.manual.advance(100ms);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(testing::inbound_closes(session));
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn, "the peer stopped reading — closing the session connection"));
}

TEST_F(SessionPumps, TheLingerCountsFromTheEndOfTheFirstPump) {
    auto [session, peer] =
        testing::raw_pair(runtime, alice, bob, SessionOptions{.linger = 5s, .write_stall = 30s, .clock = &clock});
    const auto start = clock.now();
    session = {};
    auto goodbye = peer.read_packet();
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*goodbye));
    // The write pump has ended: the linger deadline replaces the later write-stall one.
    ASSERT_TRUE(eventually([&] { return clock.manual.next_deadline() == start + 5s; }));
    clock.manual.advance(5s - 1ms);
    EXPECT_FALSE(peer.sees_end(200ms));
    clock.manual.advance(1ms);
    EXPECT_TRUE(peer.sees_end(3s));
}

// A peer that neither answers our Goodbye nor closes: with the default options our side
// lets go of the descriptor 2 s after the Goodbye, and says why.
TEST_F(SessionPumps, APeerThatIgnoresOurGoodbyeLosesTheConnectionTwoSecondsLater) {
    rt::log::ScopedCapture cap;
    auto [session, peer] = testing::raw_pair(runtime, alice, bob, SessionOptions{.clock = &clock});
    const std::size_t open = testing::open_sockets();
    const auto start = clock.now();
    session.priority = {};
    session.second = {};
    auto goodbye = peer.read_packet();
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*goodbye));
    ASSERT_TRUE(eventually([&] { return clock.manual.next_deadline() == start + 2s; }));
    clock.manual.advance(2s - 1ms);
    EXPECT_FALSE(peer.sees_end(200ms));
    EXPECT_EQ(testing::open_sockets(), open);
    clock.manual.advance(1ms);
    EXPECT_TRUE(peer.sees_end(3s));
    // Both pumps have ended: the read side's queue is closed and our descriptor is gone.
    EXPECT_TRUE(testing::inbound_closes(session));
    EXPECT_TRUE(eventually([&] { return testing::open_sockets() == open - 1; }));
    EXPECT_TRUE(cap->contains(rt::log::Level::Info,
                              "the peer kept the connection open after our Goodbye — closing it"));
}

// The usual end: our Goodbye, the peer's Goodbye in answer. Nothing is left to wait for,
// so both ends close without the linger (the test clock never moves).
TEST_F(SessionPumps, AGoodbyeAnsweredWithGoodbyeClosesBothEndsAtOnce) {
    rt::log::ScopedCapture cap;
    auto pair = testing::session_pair(runtime, alice, bob, SessionOptions{.clock = &clock});
    const std::size_t open = testing::open_sockets();
    pair.dialler.priority = {};
    auto goodbye = next_packet(pair.acceptor);
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*goodbye));
    pair.acceptor.priority = {};
    EXPECT_TRUE(testing::inbound_closes(pair.acceptor));
    auto answer = next_packet(pair.dialler);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*answer));
    EXPECT_TRUE(testing::inbound_closes(pair.dialler));
    EXPECT_TRUE(eventually([&] { return testing::open_sockets() == open - 2; }))
        << testing::open_sockets() << " open, " << open << " before";
    for (const auto& r : cap->records()) EXPECT_GT(r.level, rt::log::Level::Info) << r.message;
}

TEST(SessionOptionsDefaults, AreTheProtocolValues) {
    const SessionOptions o;
    EXPECT_EQ(o.linger, 2s);
    EXPECT_EQ(o.write_stall, 30s);
    EXPECT_EQ(o.clock, &rt::system_clock());
    EXPECT_EQ(o.stats, nullptr);
    EXPECT_EQ(k_priority_queue, 256u);
    EXPECT_EQ(k_second_queue, 64u);
    EXPECT_EQ(k_inbound_queue, 256u);
}

}  // namespace
}  // namespace tandemdesk::net
