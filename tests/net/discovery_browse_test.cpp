/*
 * Checks how resolved mDNS services turn into discovery events, how the local device describes
 * itself as a service, and how an event is written as JSON. The conversion is tested first as a
 * plain function that takes a service and the own uuid and gives an event or nothing. The browse
 * task then runs on a separate io_context thread: the tests push daemon events into one channel
 * and read discovery events from another, standing in for the daemon on one side and the core on
 * the other. The services are built in memory, so these tests need no network.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "net/discovery.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net {
namespace {

using namespace std::chrono_literals;

const core::Uuid k_self = *core::Uuid::parse("0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
const core::Uuid k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

asio::ip::address ip(const char* a) { return asio::ip::make_address(a); }

// A case varies the TXT entries, the addresses and the port. The instance name is a bare x and no
// uuid, so a device's identity can only come from TXT.
mdns::ResolvedService service(mdns::TxtProperties txt, std::vector<asio::ip::address> addrs, std::uint16_t port = 6000) {
    mdns::ResolvedService s;
    s.type = "_tandemdesk._tcp.local.";
    s.instance = "x";
    s.fullname = "x._tandemdesk._tcp.local.";
    s.host = "x.local.";
    s.port = port;
    s.txt = std::move(txt);
    s.addresses = std::move(addrs);
    return s;
}

// The uuid is passed as text so that other spellings and invalid values can be given too.
mdns::TxtProperties full_txt(std::string uuid = k_peer.to_string()) {
    return {{"uuid", std::move(uuid)}, {"name", "Studio"}, {"os", "macos"}, {"ver", "0.1.0"}};
}

TEST(BrowsedService, WhatBecomesAnEvent) {
    struct Case {
        const char* what;
        mdns::ResolvedService svc;
        std::optional<const char*> addr;  // none: ignored
    };
    // An IPv4 address wins wherever it stands in the list; without one, an IPv6 address is taken
    // unless it is link-local, loopback or unspecified. The range fe80::/10 fixes the first ten
    // bits and so ends with febf, which makes febf::1 link-local and fec0::1 usable. Uuids are
    // compared as parsed values: the own one is recognised in upper case and without hyphens.
    const std::vector<Case> cases = {
        {"v4 only", service(full_txt(), {ip("10.214.0.2")}), "10.214.0.2"},
        {"v4 wins over an earlier v6", service(full_txt(), {ip("2001:db8::5"), ip("10.214.0.2")}), "10.214.0.2"},
        {"first v4 of several", service(full_txt(), {ip("192.0.2.9"), ip("10.214.0.2")}), "192.0.2.9"},
        {"link-local and loopback only", service(full_txt(), {ip("fe80::1"), ip("::1")}), std::nullopt},
        {"unspecified only", service(full_txt(), {ip("::")}), std::nullopt},
        {"routable v6 after link-local", service(full_txt(), {ip("fe80::1"), ip("2001:db8::5")}), "2001:db8::5"},
        {"fe80::/10 edge", service(full_txt(), {ip("febf::1"), ip("fec0::1")}), "fec0::1"},
        {"no addresses", service(full_txt(), {}), std::nullopt},
        {"own service", service(full_txt(k_self.to_string()), {ip("10.214.0.2")}), std::nullopt},
        {"own service, other spelling", service(full_txt("0C6F9A3E1B2D4E5F8A9B0C1D2E3F4A5B"), {ip("10.214.0.2")}),
         std::nullopt},
        {"uuid not a uuid", service(full_txt("peer-1"), {ip("10.214.0.2")}), std::nullopt},
        {"uuid upper case, no hyphens", service(full_txt("7D2A41C05E6F4A1B9C2D3E4F5A6B7C8D"), {ip("10.214.0.2")}),
         "10.214.0.2"},
        {"no uuid", service({{"name", "Studio"}}, {ip("10.214.0.2")}), std::nullopt},
    };
    for (const auto& c : cases) {
        auto ev = event_from_service(c.svc, k_self);
        // This has to be fatal: the lines below dereference both optionals and rely on their
        // agreeing.
        ASSERT_EQ(ev.has_value(), c.addr.has_value()) << c.what;
        if (!ev) continue;
        EXPECT_EQ(ev->addr, ip(*c.addr)) << c.what;
        EXPECT_EQ(ev->announcement.uuid, k_peer) << c.what;
    }
}

TEST(BrowsedService, FieldsAndDefaults) {
    auto ev = event_from_service(service(full_txt(), {ip("10.214.0.2")}, 7123), k_self);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->announcement, (Announcement{k_peer, "Studio", "macos", "0.1.0", 7123}));

    // The port comes from SRV only.
    auto txt = full_txt();
    // Such keys must be ignored; a port taken from TXT would give 9999 here.
    txt.emplace_back("port", "9999");
    txt.emplace_back("session_port", "9999");
    EXPECT_EQ(event_from_service(service(txt, {ip("10.214.0.2")}, 7123), k_self)->announcement.session_port, 7123);

    // Only the uuid is required. A missing name gets a placeholder, while a missing system or
    // version stays empty.
    auto bare = event_from_service(service({{"uuid", k_peer.to_string()}}, {ip("10.214.0.2")}), k_self);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->announcement.device_name, "Unknown");
    EXPECT_EQ(bare->announcement.os, "");
    EXPECT_EQ(bare->announcement.app_version, "");

    // The direction override and the escape character each become a blank, the two tabs and the
    // blank after them shrink to one, and the ends are trimmed. The printable rest of the terminal
    // sequence, [2J, stays in the name.
    auto hostile = event_from_service(
        service({{"uuid", k_peer.to_string()}, {"name", "  a\u202Eb\x1b[2J\t\tc "}}, {ip("10.214.0.2")}), k_self);
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->announcement.device_name, "a b [2J c");
}

TEST(OwnService, DescriptionAsRegistered) {
    auto info = service_for(Announcement{k_self, "Desk", "linux", "0.1.0", 41000});
    EXPECT_EQ(info.type, "_tandemdesk._tcp.local.");
    // Instance and host both derive from the uuid, so two devices with the same display name do
    // not collide. The host label drops the hyphens and is 32 characters long instead of 36.
    EXPECT_EQ(info.instance, "0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(info.fullname(), "0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b._tandemdesk._tcp.local.");
    EXPECT_EQ(info.host, "0c6f9a3e1b2d4e5f8a9b0c1d2e3f4a5b.local.");
    EXPECT_EQ(info.port, 41000);
    EXPECT_EQ(info.priority, 0);
    EXPECT_EQ(info.weight, 0);
    // The times to live are in seconds: two minutes for the host records and 75 minutes for the
    // others, as is usual for mDNS.
    EXPECT_EQ(info.host_ttl, 120u);
    EXPECT_EQ(info.other_ttl, 4500u);
    // The comparison covers the order of the entries as well as their values.
    EXPECT_EQ(info.txt, (mdns::TxtProperties{{"uuid", "0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b"},
                                             {"name", "Desk"},
                                             {"os", "linux"},
                                             {"ver", "0.1.0"}}));
}

// The thread is declared last because it starts running io at once, and it is joined in the
// destructor before io goes away. A test's local channels are destroyed even earlier, so each test
// waits for its task to finish before it returns.
class BrowseTask : public ::testing::Test {
protected:
    BrowseTask() : guard(io.get_executor()), thread([this] { io.run(); }) {}
    ~BrowseTask() override {
        guard.reset();
        io.stop();
        thread.join();
    }
    template <typename F>
    static bool eventually(F f) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end && !f()) std::this_thread::sleep_for(2ms);
        // The condition runs again here even if it has just held in the loop. It must therefore
        // give the same answer twice: the tests pass size() and is_finished(), while a try_recv()
        // would lose an event.
        return f();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

TEST_F(BrowseTask, ReportsResolvedServicesOfOthersEveryTime) {
    auto events = rt::make_unbounded_channel<mdns::ServiceEvent>();
    auto out = rt::make_channel<DiscoveryEvent>(64);
    auto task = rt::spawn(io.get_executor(), mdns_browse_task(std::move(events.receiver), out.sender, k_self));

    const std::string full = "7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d._tandemdesk._tcp.local.";
    auto peer = service(full_txt(), {ip("10.214.0.2")});
    auto mine = service(full_txt(k_self.to_string()), {ip("10.214.0.1")});
    // The peer is resolved twice with a removal in between and must be reported both times, so the
    // task may not filter repeats. The search start, the found and removed notices and the own
    // service add nothing, which leaves two events.
    for (mdns::ServiceEvent e : std::vector<mdns::ServiceEvent>{
             mdns::SearchStarted{"_tandemdesk._tcp.local."},
             mdns::ServiceFound{"_tandemdesk._tcp.local.", full},
             mdns::ServiceResolved{mine},
             mdns::ServiceResolved{peer},
             mdns::ServiceRemoved{"_tandemdesk._tcp.local.", full},
             mdns::ServiceResolved{peer},
         }) {
        ASSERT_TRUE(events.sender.try_send(std::move(e)));
    }
    ASSERT_TRUE(eventually([&] { return out.receiver.size() == 2; }));
    // A count of two could be a stage on the way to three, so the task gets a moment to send more
    // before the count is read again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(out.receiver.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto ev = out.receiver.try_recv();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->announcement.uuid, k_peer);
    }

    events.sender.try_send(mdns::SearchStopped{"_tandemdesk._tcp.local."});
    // Dropping the sender closes the channel, which is how the task learns that no more events
    // will come.
    events.sender = {};  // the daemon is gone
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(task.outcome(), rt::TaskOutcome::completed);
}

TEST_F(BrowseTask, EndsWhenTheCoreIsGone) {
    auto events = rt::make_unbounded_channel<mdns::ServiceEvent>();
    auto out = rt::make_channel<DiscoveryEvent>(64);
    auto task = rt::spawn(io.get_executor(), mdns_browse_task(std::move(events.receiver), out.sender, k_self));
    // Replaces both ends of the output channel; the service sent next gives the task an event that
    // nobody can receive.
    out = {};
    events.sender.try_send(mdns::ServiceResolved{service(full_txt(), {ip("10.214.0.2")})});
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(task.outcome(), rt::TaskOutcome::completed);
}

TEST(DiscoveryEventJson, OneLineWithEveryField) {
    DiscoveryEvent ev{{k_peer, "Say \"hi\"\nnow", "linux", "0.1.0", 5000}, ip("2001:db8::5")};
    const auto line = discovery_event_json(ev);
    // The line break in the name must come out escaped, or a reader that takes one event per line
    // would get two broken halves.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["event"], "discovered");
    EXPECT_EQ(j["uuid"], "7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");
    EXPECT_EQ(j["name"], "Say \"hi\"\nnow");
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["version"], "0.1.0");
    // The addresses form an array although an event carries just one.
    EXPECT_EQ(j["addresses"], nlohmann::json::array({"2001:db8::5"}));
    EXPECT_EQ(j["port"], 5000);
}

}  // namespace
}  // namespace tandemdesk::net
