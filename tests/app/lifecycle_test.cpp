// Discovery start and stop from the core. The beacon is aimed at a loopback test
// socket from an ephemeral port and multicast DNS is left out, so nothing leaves the
// host; the multicast DNS path runs in the namespace tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/state/lifecycle.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;

// Starts and stops discovery through one NetworkState and checks what comes out of it: the
// datagram on a socket, UI events on a channel, log records and the beacon task's outcome. The
// start coroutine runs on the fixture's io thread while the test body waits for it, then reads the
// shared state. A restart takes two steps first: stop_discovery on the moved value, then a reset.
const core::Uuid k_self = *core::Uuid::parse("0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");

class Lifecycle : public ::testing::Test {
protected:
    // The work guard keeps io.run() from returning while nothing is queued, so the thread is still
    // there when a test first calls start().
    Lifecycle() : guard(io.get_executor()), thread([this] { io.run(); }) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays zero, so bind picks a free one; getsockname then writes it back into a,
        // where send_port takes it from.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // After five seconds without a datagram recv fails, so a missing beacon shows up as an
        // empty vector instead of a hang.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        state.config.device_name = "Desk";
        state.device_id = k_self;
        state.listener_port = 41000;
        state.ui_tx = ui.sender;
        state.discovery_tx = found.sender;
        state.executor = io.get_executor();
        // Reads the member on each call, so a test that changed now would be seen by the next
        // caller.
        state.now_ms = [this] { return now; };
        state.discovery_options.use_mdns = false;
        state.discovery_options.beacon.bind_port = 0;
        state.discovery_options.beacon.send_port = ntohs(a.sin_port);
        state.discovery_options.beacon.targets = std::vector{asio::ip::address_v4::loopback()};
        ::unsetenv("TANDEMDESK_MOCK_DEVICES");
    }
    ~Lifecycle() override {
        if (state.discovery) stop_discovery(std::move(*state.discovery));
        ::unsetenv("TANDEMDESK_MOCK_DEVICES");
        ::close(fd);
        // The thread must be joined before the members go: destroying a joinable std::thread ends
        // the process. stop() makes run() return even if handlers are still pending.
        guard.reset();
        io.stop();
        thread.join();
    }

    // Blocks until the coroutine has finished and rethrows what it threw, so the caller can read
    // state straight afterwards. Calling it on the io thread would deadlock.
    void start() { asio::co_spawn(io, discovery_start(state), asio::use_future).get(); }

    std::vector<std::uint8_t> datagram() {
        std::vector<std::uint8_t> buf(4096);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }

    // Never waits: it takes only what is already queued, so call it after start() has returned.
    std::vector<UiEvent> drain_ui() {
        std::vector<UiEvent> out;
        while (auto e = ui.receiver.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // Declaration order matters: io and guard must exist before thread starts running.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    int fd = -1;
    std::uint64_t now = 1'700'000'000'000;
    rt::Channel<UiEvent> ui = rt::make_channel<UiEvent>(64);
    rt::Channel<net::DiscoveryEvent> found = rt::make_channel<net::DiscoveryEvent>(64);
    NetworkState state;
};

TEST_F(Lifecycle, StartsOnceAndAnnouncesThisComputer) {
    rt::log::ScopedCapture cap;
    start();
    ASSERT_TRUE(state.discovery);
    EXPECT_FALSE(state.discovery->mdns);
    EXPECT_FALSE(state.discovery->browse_task);

    const net::Announcement want{k_self, "Desk", "linux", "0.1.0", 41000};
    EXPECT_EQ(own_announcement(state), want);
    EXPECT_EQ(datagram(), net::encode_beacon_datagram(want));

    // A copy of the task handle, so the task can still be watched after state.discovery is gone.
    const auto beacon = state.discovery->beacon_task;
    start();
    EXPECT_FALSE(beacon.is_finished()) << "the running discovery is kept";
    auto started = 0;
    for (const auto& r : cap->records()) {
        if (r.message == "discovery started") {
            ++started;
            EXPECT_EQ(r.level, rt::log::Level::Info);
            EXPECT_EQ(r.target, "tandemdesk_app::core::lifecycle");
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(drain_ui().empty()) << "no list without demonstration devices";

    stop_discovery(std::move(*state.discovery));
    // Moving from the value leaves state.discovery set; without the reset the fixture's destructor
    // would stop it a second time.
    state.discovery.reset();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!beacon.is_finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(beacon.outcome(), rt::TaskOutcome::aborted);
}

TEST_F(Lifecycle, RenameTakesEffectAtTheNextStart) {
    start();
    // Takes the datagram with the old name off the socket, or the read at the end would return it
    // first.
    datagram();
    stop_discovery(std::move(*state.discovery));
    state.discovery.reset();
    state.config.device_name = "Desk Upstairs";
    start();
    EXPECT_EQ(datagram(), net::encode_beacon_datagram({k_self, "Desk Upstairs", "linux", "0.1.0", 41000}));
}

TEST_F(Lifecycle, DemonstrationDevicesOnEveryStart) {
    ::setenv("TANDEMDESK_MOCK_DEVICES", "", 1);
    start();
    ASSERT_EQ(state.devices.size(), 11u);
    auto events = drain_ui();
    ASSERT_EQ(events.size(), 1u);
    const auto* list = std::get_if<ui::Devices>(&events[0]);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 11u);
    EXPECT_EQ(list->items.front().entry.name, "Design MacBook") << "sorted by name";
    for (const auto& item : list->items) {
        EXPECT_EQ(item.entry.last_seen_ms, now);
        EXPECT_FALSE(item.placed);
    }

    start();  // running: nothing added
    EXPECT_EQ(state.devices.size(), 11u);
    EXPECT_TRUE(drain_ui().empty());

    stop_discovery(std::move(*state.discovery));
    state.discovery.reset();
    EXPECT_EQ(state.devices.size(), 11u) << "stopping leaves the table alone";
    start();
    EXPECT_EQ(state.devices.size(), 22u) << "fresh UUIDs; the old entries stay";
    events = drain_ui();
    ASSERT_EQ(events.size(), 1u);
    // The event carries the whole table, 11 old and 11 new entries, not just the additions.
    EXPECT_EQ(std::get<ui::Devices>(events[0]).items.size(), 22u);

    // A little over ten seconds later the idle ones are offline; connected ones stay.
    EXPECT_TRUE(mark_silent_devices_offline(state.devices, now + 10'001));
    // The two counts sum to 12 + 10 = 22, so no entry is left in a third state.
    std::size_t connected = 0, offline = 0;
    for (const auto& [id, e] : state.devices) {
        connected += e.state == DeviceState::Connected;
        offline += e.state == DeviceState::Offline;
    }
    EXPECT_EQ(connected, 12u);
    EXPECT_EQ(offline, 10u);
}

}  // namespace
}  // namespace tandemdesk::app
