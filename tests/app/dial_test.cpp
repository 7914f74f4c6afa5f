/*
 * Checks when a dial to another computer starts, what it carries, and how an existing session is
 * closed before being redialled. Harness wires a NetworkState to a fake session side, a UI channel
 * and a start_dial hook that records orders instead of connecting. A test prepares the peer, runs
 * one coroutine to its end, then inspects the orders, UI events, device state and journal. Fake
 * and hook write to the same journal, so it shows the order of steps across both.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/dial.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {
namespace {

const core::Uuid k_self = *core::Uuid::parse("0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
const core::Uuid k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

// The session side as the core would keep it, recording what dialling asks of it.
struct FakeSessions final : SessionSide {
    // Maps each peer to the generation number of its session, which remove_session hands back and
    // the close notice must repeat.
    std::map<core::DeviceId, std::uint64_t> sessions;
    std::set<core::DeviceId> pairings;
    // Both pointers are null until Harness sets them, and the methods below use them unchecked, so
    // this fake works only inside a Harness.
    std::vector<std::string>* journal = nullptr;
    NetworkState* state = nullptr;
    // The state a closed session leaves behind. Tests change it to see that redialling works from
    // whatever the close handling decided.
    DeviceState state_after_close = DeviceState::Reconnecting;

    bool has_session(const core::DeviceId& p) const override { return sessions.contains(p); }
    bool has_pending_pairing(const core::DeviceId& p) const override { return pairings.contains(p); }
    // Copies the generation before erasing, because erasing invalidates the iterator. Only a real
    // removal is journalled, so an empty journal shows that no session was there.
    std::optional<std::uint64_t> remove_session(const core::DeviceId& p) override {
        auto it = sessions.find(p);
        if (it == sessions.end()) return std::nullopt;
        const auto gen = it->second;
        sessions.erase(it);
        journal->push_back("remove");
        return gen;
    }
    // Takes the notice by value, so it lives in the coroutine frame however long the caller's
    // object lasts. Writing the new state into the shared table lets the dial that follows see it.
    asio::awaitable<void> handle_session_closed(SessionClosed c) override {
        journal->push_back("closed gen=" + std::to_string(c.gen) + " by_peer=" + (c.by_peer ? "1" : "0"));
        set_device_state(state->devices, c.uuid, state_after_close);
        co_return;
    }
};

struct Harness {
    // The fake and the hook keep pointers into this object, so a Harness must stay where it was
    // built and not be copied or moved.
    Harness() {
        ui = rt::make_channel<UiEvent>(64);
        fake.journal = &journal;
        fake.state = &state;
        state.config.device_name = "Desk";
        state.device_id = k_self;
        state.ui_tx = ui.sender;
        state.sessions = &fake;
        // Stands in for the real dial. It notes how many UI events were waiting at that moment,
        // which lets a test tell whether the device list went out before or after the dial
        // started.
        state.start_dial = [this](DialOrder o) {
            journal.push_back("dial");
            ui_events_at_dial = ui.receiver.size();
            orders.push_back(std::move(o));
        };
    }

    void add_peer(DeviceState s, std::optional<net::SessionAddress> addr) {
        DeviceEntry e;
        e.uuid = k_peer;
        e.name = "Studio";
        e.state = s;
        e.addr = addr;
        state.devices.emplace(k_peer, e);
    }

    // Uses a fresh io_context for each call, and run() returns once no work is left. Tests can
    // therefore look at the results straight after it, without threads or waiting.
    void run(asio::awaitable<void> a) {
        asio::io_context io;
        asio::co_spawn(io, std::move(a), asio::detached);
        io.run();
    }

    // Takes what is queued without blocking and empties the channel, so a second call returns only
    // events sent since.
    std::vector<UiEvent> drain_ui() {
        std::vector<UiEvent> out;
        while (auto e = ui.receiver.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    rt::Channel<UiEvent> ui;
    NetworkState state;
    FakeSessions fake;
    std::vector<std::string> journal;
    std::vector<DialOrder> orders;
    std::size_t ui_events_at_dial = 0;
};

const net::SessionAddress k_addr{asio::ip::make_address("10.214.0.2"), 41000};

// A live session, a pending pairing, or a state of Connecting or Authenticating stops the dial
// silently. An unknown peer, a missing address or port 0 stops it with one error for the UI. Each
// row names only what differs from the defaults: a Discovered peer with an address, no dial and no
// error. Connected by itself does not block: with an address but no session it dials, without an
// address it reports the error.
TEST(DialDevice, Guards) {
    struct Case {
        const char* what;
        bool session = false;
        bool pairing = false;
        std::optional<DeviceState> known = DeviceState::Discovered;  // none: not in the table
        std::optional<net::SessionAddress> addr = k_addr;
        bool dials = false;
        std::optional<std::string> error;
        DeviceState after = DeviceState::Discovered;
    };
    const std::string no_addr = "'Studio' has not announced a session address yet";
    const Case cases[] = {
        {.what = "live session", .session = true},
        {.what = "pairing pending", .pairing = true},
        {.what = "unknown computer", .known = std::nullopt, .error = "unknown device"},
        {.what = "dial under way", .known = DeviceState::Connecting, .after = DeviceState::Connecting},
        {.what = "pairing under way", .known = DeviceState::Authenticating, .after = DeviceState::Authenticating},
        {.what = "connected demonstration device", .known = DeviceState::Connected, .addr = std::nullopt,
         .error = no_addr, .after = DeviceState::Connected},
        {.what = "announced port 0", .addr = net::SessionAddress{k_addr.ip, 0}, .error = no_addr},
        {.what = "known from a session only", .addr = std::nullopt, .error = no_addr},
        {.what = "discovered", .dials = true, .after = DeviceState::Connecting},
        {.what = "offline", .known = DeviceState::Offline, .dials = true, .after = DeviceState::Connecting},
        {.what = "reconnecting", .known = DeviceState::Reconnecting, .dials = true, .after = DeviceState::Connecting},
        {.what = "connected without a session", .known = DeviceState::Connected, .dials = true,
         .after = DeviceState::Connecting},
    };
    for (const auto& c : cases) {
        // Set up before the harness, so it also catches anything logged while that is being built.
        rt::log::ScopedCapture cap;
        Harness h;
        if (c.known) h.add_peer(*c.known, c.addr);
        if (c.session) h.fake.sessions[k_peer] = 1;
        if (c.pairing) h.fake.pairings.insert(k_peer);

        h.run(dial_device(h.state, k_peer, core::DialIntent::Auto));
        auto events = h.drain_ui();

        EXPECT_EQ(h.orders.size(), c.dials ? 1u : 0u) << c.what;
        // An unknown peer was not added to the table, and at() would throw for it.
        if (c.known) {
            EXPECT_EQ(h.state.devices.at(k_peer).state, c.after) << c.what;
        }
        // The entry must become Connecting before the list is built, since the list has to show
        // that state. One event already waiting when the hook ran proves that the list went out
        // first.
        if (c.dials) {
            ASSERT_EQ(events.size(), 1u) << c.what;
            const auto* list = std::get_if<ui::Devices>(&events[0]);
            ASSERT_TRUE(list) << c.what;
            ASSERT_EQ(list->items.size(), 1u);
            EXPECT_EQ(list->items[0].entry.state, DeviceState::Connecting) << c.what;
            EXPECT_EQ(h.ui_events_at_dial, 1u) << c.what << ": the list goes out before the dial starts";
        } else if (c.error) {
            ASSERT_EQ(events.size(), 1u) << c.what;
            EXPECT_EQ(events[0], UiEvent(ui::Error{*c.error})) << c.what;
        } else {
            EXPECT_TRUE(events.empty()) << c.what << ": silent";
        }
        EXPECT_TRUE(cap->records().empty()) << c.what << ": nothing logged";
    }
}

// The order must hold all the dial needs: endpoint, peer, intent, identity, event sender and the
// introduction of this computer.
TEST(DialDevice, OrderCarriesWhatTheDialNeeds) {
    Harness h;
    h.add_peer(DeviceState::Discovered, net::SessionAddress{asio::ip::make_address("2001:db8::5"), 6000});
    h.state.identity = std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    auto core_events = rt::make_channel<CoreEvent>(64);
    h.state.core_tx = core_events.sender;
    h.state.config.extend_stats_overlay = false;

    h.run(dial_device(h.state, k_peer, core::DialIntent::Manual));
    ASSERT_EQ(h.orders.size(), 1u);
    const auto& o = h.orders[0];
    EXPECT_EQ(o.address, asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::5"), 6000));
    EXPECT_EQ(o.peer, k_peer);
    EXPECT_EQ(o.intent, core::DialIntent::Manual);
    // Shared pointers compare by address, so this demands the very same identity object; an equal
    // copy would fail.
    EXPECT_EQ(o.identity, h.state.identity);
    EXPECT_TRUE(o.events);
    EXPECT_EQ(o.intro.device_name, "Desk");
    EXPECT_EQ(o.intro.uuid, k_self);
    EXPECT_EQ(o.intro.features, std::vector<std::string>{"pref:hide-stats-overlay"});

    // The feature is sent only while the overlay is turned off; with the setting on, the list is
    // empty.
    h.state.config.extend_stats_overlay = true;
    EXPECT_TRUE(local_intro_info(h.state).features.empty());
}

// The first call leaves the peer in Connecting, so the second meets the guard for a dial under way
// and ends silently. That is why there is one order and also just one UI event.
TEST(DialDevice, TwiceInARowStartsOneDial) {
    Harness h;
    h.add_peer(DeviceState::Discovered, k_addr);
    // The state comes in as a parameter because a coroutine keeps its parameters in its own frame,
    // whereas captures stay in the lambda object, which would have to outlive it.
    h.run([](NetworkState& s) -> asio::awaitable<void> {
        co_await dial_device(s, k_peer, core::DialIntent::Manual);
        co_await dial_device(s, k_peer, core::DialIntent::Manual);
    }(h.state));
    EXPECT_EQ(h.orders.size(), 1u);
    EXPECT_EQ(h.drain_ui().size(), 1u);
}

TEST(DialDevice, GoneUiNeitherBlocksNorFails) {
    Harness h;
    h.add_peer(DeviceState::Discovered, k_addr);
    // Drops the receiving end, as when the UI has closed. The order count then proves that the
    // coroutine got past sending the device list.
    h.ui.receiver = {};
    h.run(dial_device(h.state, k_peer, core::DialIntent::Manual));
    EXPECT_EQ(h.orders.size(), 1u);
    h.run(dial_device(h.state, core::Uuid{}, core::DialIntent::Manual));  // an error for nobody
    EXPECT_EQ(h.orders.size(), 1u);
}

// The address is known, so a dial would be possible, but without a session to replace nothing may
// happen. The hook writes to the journal too, so its being empty rules out both a close and a
// dial.
TEST(RedialSession, WithoutSessionDoesNothing) {
    rt::log::ScopedCapture cap;
    Harness h;
    h.add_peer(DeviceState::Discovered, k_addr);
    h.run(redial_session(h.state, k_peer, "rotating aged session to fresh keys"));
    EXPECT_TRUE(h.journal.empty());
    EXPECT_TRUE(h.drain_ui().empty());
    EXPECT_TRUE(cap->records().empty());
}

// The session has to be removed first, since a live one would make the dial stop silently. The
// close notice carries the removed generation, 7, and by_peer=0 because this side ended it. The
// fake then leaves the peer Reconnecting, a state from which dialling is allowed, and the dial
// moves it on to Connecting.
TEST(RedialSession, ClosesThenDialsWithRecover) {
    rt::log::ScopedCapture cap;
    Harness h;
    h.add_peer(DeviceState::Connected, k_addr);
    h.fake.sessions[k_peer] = 7;
    h.run(redial_session(h.state, k_peer, "rotating aged session to fresh keys"));

    EXPECT_EQ(h.journal, (std::vector<std::string>{"remove", "closed gen=7 by_peer=0", "dial"}));
    ASSERT_EQ(h.orders.size(), 1u);
    EXPECT_EQ(h.orders[0].intent, core::DialIntent::Recover);
    EXPECT_EQ(h.state.devices.at(k_peer).state, DeviceState::Connecting);

    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Info);
    EXPECT_EQ(records[0].target, "tandemdesk_app::core::lifecycle");
    EXPECT_EQ(records[0].message, "redialing the session");
    EXPECT_EQ(records[0].get("uuid"), k_peer.to_string());
    EXPECT_EQ(records[0].get("why"), "rotating aged session to fresh keys");
}

// Closing does not depend on whether a new dial is possible. The session is gone by the time the
// address guard reports its error, and the peer keeps the state that the close handling gave it.
TEST(RedialSession, PeerWithoutAddressIsClosedButNotDialled) {
    Harness h;
    h.add_peer(DeviceState::Connected, std::nullopt);
    h.fake.sessions[k_peer] = 3;
    h.fake.state_after_close = DeviceState::Discovered;
    h.run(redial_session(h.state, k_peer, "why"));

    EXPECT_EQ(h.journal, (std::vector<std::string>{"remove", "closed gen=3 by_peer=0"}));
    EXPECT_TRUE(h.orders.empty());
    EXPECT_EQ(h.state.devices.at(k_peer).state, DeviceState::Discovered);
    auto events = h.drain_ui();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], UiEvent(ui::Error{"'Studio' has not announced a session address yet"}));
}

}  // namespace
}  // namespace tandemdesk::app
