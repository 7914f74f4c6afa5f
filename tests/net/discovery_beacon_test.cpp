// The beacon task over loopback: it binds an ephemeral port and aims at a test socket,
// so nothing here touches port 41417 or broadcasts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "net/beacon.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const core::Uuid k_self = *core::Uuid::parse("0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
const core::Uuid k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

// Runs an io_context on a thread of its own. The work guard keeps run() from returning while
// nothing is queued, so tasks can be spawned at any time in the object's life.
class Loop {
public:
    // Members are initialised in declaration order; thread_ is declared last because its lambda
    // uses io_ at once.
    Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Loop() {
        guard_.reset();
        // stop() lets run() return even with handlers pending, and the join makes sure the thread
        // is out of io_ before it is destroyed.
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A plain loopback UDP socket on the test thread.
class TestSocket {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back for port(). With
    // any set, the socket takes the port on all interfaces.
    explicit TestSocket(std::uint16_t port = 0, bool any = false) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TestSocket() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second close do nothing, so the destructor may follow an explicit call.
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

    // One datagram and its source port, or none within the time.
    std::optional<std::pair<Bytes, std::uint16_t>> recv(std::chrono::milliseconds within) {
        // Splits milliseconds into seconds and microseconds: 200 ms becomes 0 and 200000. The wait
        // must not be zero, since a zero SO_RCVTIMEO means no timeout at all.
        timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes buf(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout and a failed receive both come back as none; an empty datagram has n equal to
        // 0 and is still a result.
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::pair{buf, ntohs(from.sin_port)};
    }
    void send_to(std::uint16_t port, const Bytes& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Polls in real time, whatever the manual clock says. The condition gets one more try after the
// deadline, so a test thread held up past the end does not fail over a condition that has since
// come true.
template <typename F>
bool eventually(F f, std::chrono::milliseconds within = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

Announcement self_announcement() { return {k_self, "Desk", "linux", "0.1.0", 41000}; }

// The options hold a pointer to the clock, so the clock must outlive the task that gets them.
BeaconOptions loopback_options(std::uint16_t listener, rt::Clock& clock, std::uint16_t bind_port = 0) {
    BeaconOptions o;
    o.bind_port = bind_port;
    o.send_port = listener;
    o.targets = std::vector{asio::ip::address_v4::loopback()};
    o.clock = &clock;
    return o;
}

class BeaconTask : public ::testing::Test {
protected:
    void TearDown() override {
        // Aborting only asks the task to end. The wait is needed because the task still points at
        // clock, which is destroyed soon after this method returns.
        task.abort();
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    }

    // Declared first and so destroyed last: the loop's thread runs on until the other members are
    // gone.
    Loop loop;
    rt::ManualClock clock;
    TestSocket listener;
    rt::Channel<DiscoveryEvent> channel = rt::make_channel<DiscoveryEvent>(64);
    rt::TaskHandle task;
};

TEST_F(BeaconTask, AnnouncesAtOnceThenEveryPeriod) {
    task = rt::spawn(loop.executor(),
                     udp_beacon_task(self_announcement(), channel.sender, loopback_options(listener.port(), clock)));
    auto first = listener.recv(5000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, encode_beacon_datagram(self_announcement()));
    // The manual clock has not moved, so real time passing here must not bring a second datagram.
    EXPECT_FALSE(listener.recv(200ms)) << "nothing before the period is up";

    // If the clock moved before the task armed its timer, the deadline would be counted from the
    // later time and the advance below would not reach it.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; })) << "asleep until the next tick";
    clock.advance(3s);
    auto second = listener.recv(5000ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, first->first);
    EXPECT_EQ(second->second, first->second) << "sent from the one bound socket";
}

TEST_F(BeaconTask, HandsOnlyForeignAnnouncementsToTheCore) {
    task = rt::spawn(loop.executor(),
                     udp_beacon_task(self_announcement(), channel.sender, loopback_options(listener.port(), clock)));
    auto first = listener.recv(5000ms);
    ASSERT_TRUE(first);
    // The beacon was bound to port 0, so the source port of its first datagram is the way to learn
    // where it listens.
    const std::uint16_t beacon_port = first->second;

    Announcement peer{k_peer, "  Evil\u202Ename\t\t2 ", "windows", "0.1.0", 5000};
    Announcement short_record = peer;
    auto four = encode_beacon_datagram(short_record);
    // Index 4 follows the four-byte mark T, D, X, 2. The header now announces one field fewer than
    // the five that follow.
    four[4] = 0x94;  // array of four, the rest left as is

    TestSocket sender;
    // None of these may produce an event or end the task. The good datagram goes out last from the
    // same socket, so its event shows that the task went on reading after them.
    const std::vector<Bytes> ignored = {
        {},
        {'T', 'D'},
        {'T', 'D', 'X', '1'},
        {'T', 'D', 'X', '2', 0x95},
        encode_beacon_datagram(self_announcement()),  // our own, come back
        four,
        Bytes(3000, 0x41),
    };
    for (const auto& d : ignored) sender.send_to(beacon_port, d);
    sender.send_to(beacon_port, encode_beacon_datagram(peer));

    std::optional<DiscoveryEvent> got;
    ASSERT_TRUE(eventually([&] {
        auto r = channel.receiver.try_recv();
        // try_recv takes the event out of the channel, so it is kept in got for the checks below.
        if (r) got = std::move(*r);
        return got.has_value();
    }));
    EXPECT_EQ(got->announcement.uuid, k_peer);
    // The direction override and the run of tabs each become one blank, and the blanks at both
    // ends go.
    EXPECT_EQ(got->announcement.device_name, "Evil name 2") << "cleaned like an intro name";
    EXPECT_EQ(got->announcement.os, "windows");
    EXPECT_EQ(got->announcement.session_port, 5000);
    EXPECT_EQ(got->addr, asio::ip::make_address("127.0.0.1"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(channel.receiver.size(), 0u) << "the datagrams before it produced nothing";
}

TEST_F(BeaconTask, BindFailureWarnsAndRetriesAfterTheDelay) {
    rt::log::ScopedCapture cap;
    auto holder = std::make_unique<TestSocket>(0, true);  // no address reuse: the beacon cannot bind
    const std::uint16_t taken = holder->port();
    task = rt::spawn(loop.executor(), udp_beacon_task(self_announcement(), channel.sender,
                                                      loopback_options(listener.port(), clock, taken)));
    ASSERT_TRUE(eventually([&] {
        // Only the fixed start of the message is matched, as the system's error text follows it.
        return cap->contains(rt::log::Level::Warn, "udp discovery error, retrying in 5s: io error: ");
    }));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; })) << "asleep before the retry";
    EXPECT_FALSE(listener.recv(100ms));

    // The port must be free before the clock moves, or the retry would fail as well and go back to
    // sleep.
    holder.reset();
    clock.advance(5s);
    auto sent = listener.recv(5000ms);
    ASSERT_TRUE(sent) << "the retry binds and announces";
    EXPECT_EQ(sent->second, taken);
}

TEST_F(BeaconTask, EndsOnceTheCoreIsGone) {
    task = rt::spawn(loop.executor(),
                     udp_beacon_task(self_announcement(), channel.sender, loopback_options(listener.port(), clock)));
    ASSERT_TRUE(listener.recv(5000ms));
    channel.sender = {};
    channel.receiver = {};
    // Advance only once the task sleeps on the clock, or the tick would be missed.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; })) << "asleep until the next tick";
    clock.advance(3s);
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    // Completed means that the task returned by itself; TearDown's abort comes later and meets a
    // finished task.
    EXPECT_EQ(task.outcome(), rt::TaskOutcome::completed);
}

}  // namespace
}  // namespace tandemdesk::net
