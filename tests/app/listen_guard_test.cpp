#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "app/sessions/listen_guard.hpp"
#include "net/session_fixture.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app::sessions {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The n-th address of 10.0.0.0/8 (n < 2^24).
asio::ip::address nth_address(std::uint32_t n) { return asio::ip::address_v4((10u << 24) | n); }

TEST(LocalNetwork, CoversThePrivateLinkLocalAndSharedRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true}, {"10.1.2.3", true},     {"172.31.0.1", true},       {"169.254.9.9", true},
        {"100.64.0.1", true},   {"127.0.0.1", true},    {"172.32.0.1", false},      {"100.128.0.1", false},
        {"203.0.113.7", false}, {"8.8.8.8", false},     {"::1", true},              {"fe80::1", true},
        {"fd12::1", true},      {"fc00::1", true},      {"2001:db8::1", false},     {"fec0::1", false},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(is_local_network(ip(address)), local) << address;
}

TEST(HandshakeRates, CountTenPerAddressPerWindowAndSweepOldWindows) {
    using Clock = HandshakeRateTable::Clock;
    HandshakeRateTable table(60s, 10);
    const auto t0 = Clock::time_point{} + 1000h;
    const auto a = asio::ip::make_address("192.168.1.5");
    const auto b = asio::ip::make_address("192.168.1.6");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.admit(a, t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(table.admit(a, t0 + 30s));
    EXPECT_FALSE(table.admit(a, t0 + 60s));  // exactly 60 s is still the same window
    EXPECT_FALSE(table.admit(asio::ip::make_address("::ffff:192.168.1.5"), t0 + 59s));
    EXPECT_TRUE(table.admit(b, t0 + 59s));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.admit(a, t0 + 60s + 1ns));  // a new window; the refused ones were not counted
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(table.admit(a, t0 + 61s));
    EXPECT_FALSE(table.admit(a, t0 + 61s));
    // b's window ran out at 119 s; the next counted connection sweeps it away.
    EXPECT_TRUE(table.admit(asio::ip::make_address("10.0.0.1"), t0 + 120s));
    EXPECT_EQ(table.size(), 2u);
}

TEST(HandshakeRates, AskingCountsNothingAndExpiredWindowsLeaveOnAnyCall) {
    using Clock = HandshakeRateTable::Clock;
    HandshakeRateTable table(60s, 2);
    const auto t0 = Clock::time_point{} + 1000h;
    const auto a = ip("192.168.1.5");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.allows(a, t0));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.counted(a), 0u);

    table.count(a, t0);
    table.count(ip("::ffff:192.168.1.5"), t0 + 1s);
    EXPECT_EQ(table.counted(a), 2u);
    EXPECT_FALSE(table.allows(a, t0 + 2s));
    table.count(ip("192.168.1.6"), t0 + 30s);
    EXPECT_EQ(table.size(), 2u);

    // Asking is enough to let expired windows go, in the order they started.
    EXPECT_TRUE(table.allows(ip("192.168.1.7"), t0 + 61s));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.counted(a), 0u);
    EXPECT_TRUE(table.allows(a, t0 + 61s));
    EXPECT_TRUE(table.allows(a, t0 + 91s));
    EXPECT_EQ(table.size(), 0u);
}

TEST(HandshakeRates, WhenFullTheFewestCountedGiveWayAndALockoutGoesLast) {
    using Clock = HandshakeRateTable::Clock;
    HandshakeRateTable table(60s, 3, 3);
    const auto t0 = Clock::time_point{} + 1000h;
    const auto locked = ip("10.0.0.1");
    const auto twice = ip("10.0.0.2");
    const auto once = ip("10.0.0.3");
    for (int i = 0; i < 3; ++i) table.count(locked, t0);
    table.count(twice, t0 + 1s);
    table.count(twice, t0 + 1s);
    table.count(once, t0 + 2s);
    ASSERT_FALSE(table.allows(locked, t0 + 3s));

    table.count(ip("10.0.0.4"), t0 + 3s);  // `once` goes: the fewest counted
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.counted(once), 0u);
    EXPECT_EQ(table.counted(twice), 2u);
    table.count(ip("10.0.0.5"), t0 + 4s);  // then 10.0.0.4, counted once as well
    EXPECT_EQ(table.counted(ip("10.0.0.4")), 0u);
    EXPECT_EQ(table.counted(twice), 2u);
    EXPECT_FALSE(table.allows(locked, t0 + 4s));

    // With every entry at the limit, the oldest window goes.
    table.count(twice, t0 + 5s);
    for (int i = 0; i < 2; ++i) table.count(ip("10.0.0.5"), t0 + 5s);
    ASSERT_FALSE(table.allows(twice, t0 + 5s));
    ASSERT_FALSE(table.allows(ip("10.0.0.5"), t0 + 5s));
    table.count(ip("10.0.0.6"), t0 + 6s);
    EXPECT_TRUE(table.allows(locked, t0 + 6s));
    EXPECT_FALSE(table.allows(twice, t0 + 6s));
}

TEST(HandshakeRates, ALockoutOutlivesAFloodFromManyAddresses) {
    using Clock = HandshakeRateTable::Clock;
    HandshakeRateTable table(60s, 10);
    const auto t0 = Clock::time_point{} + 1000h;
    const auto attacker = ip("192.168.7.7");
    for (int i = 0; i < 10; ++i) table.count(attacker, t0);
    for (std::uint32_t n = 0; n < 100'000; ++n) {
        const auto when = t0 + std::chrono::microseconds(n * 100);  // ten seconds in all
        ASSERT_TRUE(table.admit(nth_address(n), when)) << n;
        if (n % 10'000 == 0) {
            ASSERT_FALSE(table.allows(attacker, when)) << n;
        }
    }
    EXPECT_EQ(table.size(), HandshakeRateTable::k_default_capacity);
    EXPECT_FALSE(table.allows(attacker, t0 + 20s));
    EXPECT_EQ(table.counted(nth_address(99'999)), 1u);
    EXPECT_EQ(table.counted(nth_address(0)), 0u);  // forgotten, which only gave it a fresh window
}

// The slot tests below that are about bytes take every slot at one time, with no
// first-word time, so age plays no part in them.
const auto t0 = HandshakeSlots::Clock::time_point{} + 1000h;

TEST(HandshakeSlots, AllowTwoPerAddressInEitherForm) {
    auto slots = std::make_shared<HandshakeSlots>(16, 2, 0s);
    auto first = slots->take(ip("10.0.0.1"), "10.0.0.1:1000", 0, t0);
    auto second = slots->take(ip("::ffff:10.0.0.1"), "[::ffff:10.0.0.1]:1001", 0, t0);
    ASSERT_TRUE(first && second);
    auto third = slots->take(ip("10.0.0.1"), "10.0.0.1:1002", 37, t0);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), HandshakeSlots::Refusal::AddressBusy);
    EXPECT_TRUE(slots->take(ip("10.0.0.2"), "10.0.0.2:1000", 0, t0));  // dropped at once
    EXPECT_EQ(slots->in_use(), 2u);

    first->permit = HandshakePermit();
    EXPECT_EQ(slots->in_use(), 1u);
    auto again = slots->take(ip("10.0.0.1"), "10.0.0.1:1003", 0, t0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->evicted.empty());
}

// Three slots; each step takes one more for a newcomer (or reports progress first) and
// names who had to give way.
TEST(HandshakeSlots, WhenFullTheSlotWithTheFewestBytesGivesWayTheOldestAmongEquals) {
    auto slots = std::make_shared<HandshakeSlots>(3, 2, 0s);
    std::vector<std::string> closed;
    auto take = [&](const char* address, std::size_t bytes) {
        auto grant = slots->take(ip(address), fmt::format("{}:7", address), bytes, t0);
        if (!grant) return grant;
        grant->permit.on_evict([&closed, address] { closed.push_back(address); });
        return grant;
    };
    auto a = take("10.0.0.1", 1);   // one byte, then nothing
    auto b = take("10.0.0.2", 37);  // a whole first message
    auto c = take("10.0.0.3", 1);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(closed.empty());

    // a and c have sent one byte each: the older one goes, not the silent newcomer.
    auto d = take("10.0.0.4", 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->evicted, "10.0.0.1:7");
    EXPECT_EQ(d->evicted_bytes, 1u);
    EXPECT_TRUE(a->permit.evicted());
    EXPECT_FALSE(a->permit.progress(200));
    EXPECT_FALSE(a->permit.settle());
    EXPECT_EQ(slots->in_use(), 3u);

    // d (0 bytes) is now the one with the least; once it has sent more than c, c goes.
    EXPECT_TRUE(d->permit.progress(106));
    EXPECT_TRUE(d->permit.progress(5));  // a smaller count changes nothing
    auto e = take("10.0.0.5", 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->evicted, "10.0.0.3:7");

    // b has sent 37, d 106, e nothing yet: e gives way to the next newcomer.
    auto f = take("10.0.0.6", 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->evicted, "10.0.0.5:7");
    EXPECT_EQ(closed, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.5"}));

    // Settled slots never give way, however little they sent: with all three settled
    // there is no room.
    for (auto* g : {&*b, &*d, &*f}) EXPECT_TRUE(g->permit.settle());
    auto full = take("10.0.0.7", 500);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), HandshakeSlots::Refusal::Full);
    EXPECT_EQ(closed.size(), 3u);

    // An evicted permit gives back nothing; a live one gives back its slot.
    a->permit = HandshakePermit();
    c->permit = HandshakePermit();
    EXPECT_EQ(slots->in_use(), 3u);
    b->permit = HandshakePermit();
    EXPECT_EQ(slots->in_use(), 2u);
    auto g = take("10.0.0.7", 0);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->evicted.empty());
}

// A dialler let in before its first message was read has still spoken: the bytes that
// wait in its socket count, so a staller's reconnection does not push it out.
TEST(HandshakeSlots, BytesWaitingUnreadCountAsProgress) {
    auto slots = std::make_shared<HandshakeSlots>(2, 1, 0s);
    std::size_t dial_waiting = 0;
    auto staller = slots->take(ip("10.0.0.1"), "staller", 1, t0);
    auto dial = slots->take(ip("10.0.0.2"), "dial", 0, t0, [&] { return dial_waiting; });
    ASSERT_TRUE(staller && dial);
    dial_waiting = 37;  // its first message arrived after the accept, unread so far
    auto again = slots->take(ip("10.0.0.3"), "staller again", 1, t0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->evicted, "staller");
    EXPECT_FALSE(dial->permit.evicted());
    // The count kept is the larger one: read bytes reported later are not undone by an
    // empty socket.
    dial_waiting = 0;
    auto more = slots->take(ip("10.0.0.4"), "staller more", 1, t0);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->evicted, "staller again");
}

// A slot let in less than the first-word time ago is not yet judged by its bytes: a
// dialler that makes its key after the connect is silent for a moment, and a staller
// reconnecting in that moment must push out another staller instead.
TEST(HandshakeSlots, ASlotJustLetInGivesWayOnlyWhenEverySlotIsAsYoung) {
    auto slots = std::make_shared<HandshakeSlots>(3, 1, 500ms);
    auto s1 = slots->take(ip("10.0.0.1"), "staller 1", 1, t0);
    auto s2 = slots->take(ip("10.0.0.2"), "staller 2", 1, t0 + 10ms);
    ASSERT_TRUE(s1 && s2);
    // The dial evicts no one yet (a free slot); at t0 + 2 s both stallers are old.
    auto dial = slots->take(ip("10.0.0.3"), "dial", 0, t0 + 2s);
    ASSERT_TRUE(dial);
    auto again = slots->take(ip("10.0.0.4"), "staller again", 0, t0 + 2s + 5ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->evicted, "staller 1") << "the silent dial was pushed out before it could speak";
    auto more = slots->take(ip("10.0.0.5"), "staller more", 0, t0 + 2s + 10ms);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->evicted, "staller 2");
    EXPECT_FALSE(dial->permit.evicted());

    // Every slot young now: the oldest of them goes, whatever its bytes.
    EXPECT_TRUE(dial->permit.progress(32));
    auto next = slots->take(ip("10.0.0.6"), "next", 0, t0 + 2s + 20ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->evicted, "dial");

    // Once old, a slot is judged by its bytes again: "more" has sent 40, "again" 0.
    EXPECT_TRUE(more->permit.progress(40));
    auto late = slots->take(ip("10.0.0.7"), "late", 0, t0 + 3s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->evicted, "staller again");
}

TEST(HandshakeSlots, ACloseSetAfterTheEvictionRunsAtOnceAndASettledSlotIsNeverClosed) {
    auto slots = std::make_shared<HandshakeSlots>(1, 1, 0s);
    auto old = slots->take(ip("10.0.0.1"), "old", 1, t0);
    ASSERT_TRUE(old);
    auto newcomer = slots->take(ip("10.0.0.2"), "new", 0, t0);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->evicted, "old");
    int ran = 0;
    old->permit.on_evict([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    newcomer->permit.on_evict([&] { ran += 10; });
    EXPECT_TRUE(newcomer->permit.settle());
    EXPECT_FALSE(slots->take(ip("10.0.0.3"), "third", 0, t0));
    EXPECT_EQ(ran, 1);  // a settled slot is not closed

    const HandshakePermit none;
    EXPECT_TRUE(none.progress(1));
    EXPECT_TRUE(none.settle());
    EXPECT_FALSE(none.evicted());
}

TEST(DropLog, SummaryTextsCountAndNameThePeriod) {
    const struct {
        std::uint64_t count;
        rt::Clock::duration period;
        DropReason reason;
        const char* text;
    } cases[] = {
        {1, 10s, DropReason::RateLimit, "dropped 1 more connection in the last 10 s (handshake rate limit)"},
        {17, 10s, DropReason::Capacity, "dropped 17 more connections in the last 10 s (handshake capacity reached)"},
        {2, 500ms, DropReason::Evicted,
         "dropped 2 more connections in the last 0.5 s (least progress, closed for a newcomer)"},
        {3, 60s, DropReason::NotLocal, "dropped 3 more connections in the last 60 s (restrict_incoming_to_lan)"},
        {4, 10s, DropReason::AddressBusy,
         "dropped 4 more connections in the last 10 s (too many handshakes from one address)"},
        {5, 10s, DropReason::Failed, "dropped 5 more connections in the last 10 s (handshake or intro failed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(DropLog::summary_text(c.count, c.period, c.reason), c.text);
}

constexpr std::string_view k_startup = "tandemdesk_app::core::startup";
constexpr std::string_view k_sessions = "tandemdesk_app::sessions";

std::vector<std::string> messages(const rt::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) out.push_back(r.message);
    return out;
}

TEST(DropLog, LogsTheFirstFewOfEachReasonAndCountsTheRestUntilThePeriodEnds) {
    rt::log::ScopedCapture cap;
    rt::ManualClock clock;
    auto drops = std::make_shared<DropLog>(clock, 10s, 2);
    for (int i = 0; i < 5; ++i) drops->drop(DropReason::RateLimit, k_startup, fmt::format("rate {}", i));
    drops->drop(DropReason::Capacity, k_startup, "capacity 0");
    clock.advance(9s);
    for (int i = 0; i < 3; ++i) drops->drop(DropReason::Failed, k_sessions, fmt::format("failed {}", i));
    EXPECT_EQ(messages(cap.sink()),
              (std::vector<std::string>{"rate 0", "rate 1", "capacity 0", "failed 0", "failed 1"}));

    // The first drop after the end writes the period's counts before its own line.
    clock.advance(1s);
    drops->drop(DropReason::RateLimit, k_startup, "rate 5");
    const auto records = cap->records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[5].message, "dropped 3 more connections in the last 10 s (handshake rate limit)");
    EXPECT_EQ(records[5].target, k_startup);
    EXPECT_EQ(records[6].message, "dropped 1 more connection in the last 10 s (handshake or intro failed)");
    EXPECT_EQ(records[6].target, k_sessions);
    EXPECT_EQ(records[7].message, "rate 5");
    for (const auto& r : records) EXPECT_EQ(r.level, rt::log::Level::Warn);

    // What is held back when the log goes is not lost either.
    drops->drop(DropReason::RateLimit, k_startup, "rate 6");
    drops->drop(DropReason::RateLimit, k_startup, "rate 7");
    drops.reset();
    const auto last = cap->records();
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last[8].message, "rate 6");
    EXPECT_EQ(last[9].message, "dropped 1 more connection in the last 10 s (handshake rate limit)");
}

TEST(DropLog, SummariseWritesTheCountsWhenAFloodStops) {
    rt::log::ScopedCapture cap;
    rt::ManualClock clock;  // outlives the runtime and the timer armed on it
    rt::Runtime runtime;
    auto drops = std::make_shared<DropLog>(clock, 10s, 1);
    rt::ScopedTask summaries(runtime.spawn(drops->summarise(), "drop log"));

    drops->drop(DropReason::Evicted, k_startup, "evicted 0");
    EXPECT_EQ(clock.pending_timers(), 0u);  // nothing held back, nothing to wait for
    for (int i = 1; i < 4; ++i) drops->drop(DropReason::Evicted, k_startup, fmt::format("evicted {}", i));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(9s);
    EXPECT_EQ(cap->records().size(), 1u);
    clock.advance(1s);
    const std::string summary = "dropped 3 more connections in the last 10 s (least progress, closed for a newcomer)";
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, summary); }));
    EXPECT_EQ(cap->records().size(), 2u);

    // A new flood gets its own first line and its own count.
    for (int i = 0; i < 3; ++i) drops->drop(DropReason::Evicted, k_startup, fmt::format("again {}", i));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(10s);
    const std::string second = "dropped 2 more connections in the last 10 s (least progress, closed for a newcomer)";
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, second); }));
    EXPECT_EQ(messages(cap.sink()), (std::vector<std::string>{"evicted 0", summary, "again 0", second}));
}

}  // namespace
}  // namespace tandemdesk::app::sessions
