// The paste promise as the platform's paste threads use it: one pull for fetches that
// meet, a failed pull remembered for two seconds, a revocation that wins over a late
// answer, and a stall bound counted from the pull's last progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using Fetched = std::expected<std::vector<PromisedEntry>, platform::PlatformError>;

// The name and path in the core's answer are the same as in what a fetch should return; only the
// entry type differs, so comparing a result with k_entries also checks the conversion.
const std::vector<ReceivedEntry> k_landed{{"a.txt", "/drop/.partial/1b4e28ba-7/a.txt"}};
const std::vector<PromisedEntry> k_entries{{"a.txt", "/drop/.partial/1b4e28ba-7/a.txt"}};

// A promise and the core's end of its pull channel.
struct Core {
    explicit Core(std::chrono::steady_clock::duration stall_limit = k_pull_stall_limit) {
        // The receiver is kept in pulls, so the promise's sender has a live other end for as long
        // as the Core exists. The 7 below is the sequence number that the pull request is checked
        // for.
        auto ch = rt::make_unbounded_channel<PullRequest>();
        pulls = std::move(ch.receiver);
        promise = std::make_shared<PastePromise>(std::move(ch.sender), core::DeviceId{}, 7, stall_limit);
    }
    // The next pull request, waiting for it a while.
    std::optional<PullRequest> request(std::chrono::milliseconds wait = 5s) {
        auto got = pulls.blocking_recv_for(wait);
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    // Looks without waiting, and so sees just what is queued already. A caller that expects
    // silence must first join the fetch or give a stray request time to arrive.
    bool no_more_requests() { return !pulls.try_recv().has_value(); }

    rt::Receiver<PullRequest> pulls;
    std::shared_ptr<PastePromise> promise;
};

// An unexpected success turns into a text that matches no failure; calling error() on a result
// that holds entries would be undefined.
std::string failure_of(const Fetched& f) { return f ? std::string("(entries)") : platform::fetch_failure_text(f.error()); }

void wait_until_pulling(const PastePromise& promise) {
    // Gives up after 5,000 rounds of 1 ms, about five seconds, and returns the same way as on
    // success.
    for (int i = 0; i < 5'000 && !promise.pull_started(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(PastePromiseFetch, FetchesThatMeetMakeOnePullAndGetTheSameEntries) {
    Core core;
    std::optional<Fetched> first;
    std::optional<Fetched> second;
    std::jthread a([&] { first = core.promise->fetch(); });
    std::jthread b([&] { second = core.promise->fetch(); });
    auto request = core.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->clip_seq, 7u);
    // Both are waiting by now; the second never asked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(core.no_more_requests());
    (void)request->reply.try_send(k_landed);
    // The threads write first and second without a lock, so the test joins both before reading
    // them.
    a.join();
    b.join();
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**first, k_entries);
    EXPECT_EQ(**second, k_entries);
    EXPECT_TRUE(core.no_more_requests());
    // Ready: later fetches answer from memory.
    EXPECT_EQ(core.promise->fetch().value(), k_entries);
    EXPECT_TRUE(core.no_more_requests());
}

TEST(PastePromiseFetch, AFailedPullIsAnsweredFromMemoryForTwoSecondsThenPulledAgain) {
    Core core;
    std::optional<Fetched> first;
    std::jthread a([&] { first = core.promise->fetch(); });
    auto request = core.request();
    ASSERT_TRUE(request);
    (void)request->reply.try_send(std::unexpected(std::string("the copying machine disconnected")));
    a.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(failure_of(*first), "the copying machine disconnected");
    // A failed pull is not a revocation: the promise reports neither a pull under way nor a final
    // failure, which leaves room for the retry below.
    EXPECT_FALSE(core.promise->pull_started());
    EXPECT_FALSE(core.promise->failed());

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(failure_of(core.promise->fetch()), "the copying machine disconnected");
    EXPECT_TRUE(core.no_more_requests());

    // Together with the 1 s above this is 3 s after the failure, clearly past the two seconds; the
    // check at 1 s was clearly inside them.
    std::this_thread::sleep_for(2s);
    std::optional<Fetched> again;
    std::jthread b([&] { again = core.promise->fetch(); });
    auto retry = core.request();
    ASSERT_TRUE(retry);
    (void)retry->reply.try_send(k_landed);
    b.join();
    EXPECT_EQ(again->value(), k_entries);
}

TEST(PastePromiseFetch, ARevocationDuringThePullWinsOverItsAnswer) {
    Core core;
    std::optional<Fetched> fetched;
    std::jthread a([&] { fetched = core.promise->fetch(); });
    auto request = core.request();
    ASSERT_TRUE(request);
    // The order matters: the request is out but unanswered when the promise is revoked, so the
    // entries sent next arrive late and must not replace the reason.
    fail_promise(*core.promise, "clipboard changed");
    (void)request->reply.try_send(k_landed);
    a.join();
    EXPECT_EQ(failure_of(*fetched), "clipboard changed");
    EXPECT_TRUE(core.promise->failed());
    EXPECT_FALSE(core.promise->pull_started());
    EXPECT_EQ(failure_of(core.promise->fetch()), "clipboard changed");
    EXPECT_TRUE(core.no_more_requests());
}

TEST(PastePromiseFetch, ARevocationEndsThePullingFetchWithoutAnAnswer) {
    Core core;
    std::optional<Fetched> fetched;
    std::jthread a([&] { fetched = core.promise->fetch(); });
    // Holding the request keeps its reply end open, so the fetch has to end by the revocation and
    // not by a closed channel.
    auto request = core.request();
    ASSERT_TRUE(request);
    fail_promise(*core.promise, "superseded by a newer copy");
    a.join();  // the reply channel stays open and silent
    EXPECT_EQ(failure_of(*fetched), "superseded by a newer copy");
}

TEST(PastePromiseFetch, PullStartedOnlyWhilePullingOrReady) {
    enum class Make { armed, pulling, ready, pull_failed, revoked };
    const struct {
        const char* name;
        Make make;
        bool started;
    } cases[] = {
        {"armed", Make::armed, false},          {"pulling", Make::pulling, true},
        {"ready", Make::ready, true},           {"pull failed", Make::pull_failed, false},
        {"revoked", Make::revoked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        std::optional<PullRequest> held;
        // Declared after core and held, so it is joined before either goes away.
        std::jthread fetching;
        switch (c.make) {
            case Make::armed: break;
            case Make::pulling:
                fetching = std::jthread([p = core.promise] { (void)p->fetch(); });
                held = core.request();
                ASSERT_TRUE(held);
                break;
            case Make::ready: settle_promise(*core.promise, k_entries); break;
            case Make::pull_failed: settle_promise(*core.promise, std::unexpected(std::string("no"))); break;
            case Make::revoked: fail_promise(*core.promise, "clipboard changed"); break;
        }
        EXPECT_EQ(core.promise->pull_started(), c.started);
        EXPECT_EQ(core.promise->failed(), c.make == Make::revoked);
        // Answers the fetch that still waits in the pulling case; without it the thread's join
        // would last until the stall bound.
        if (held) (void)held->reply.try_send(std::unexpected(std::string("done")));
    }
}

TEST(PastePromiseFetch, APullThatKeepsMovingIsNotCutOffAtTheStallBound) {
    Core core(300ms);
    std::optional<Fetched> pulling;
    std::optional<Fetched> waiting;
    std::jthread a([&] { pulling = core.promise->fetch(); });
    auto request = core.request();
    ASSERT_TRUE(request);
    std::jthread b([&] { waiting = core.promise->fetch(); });
    // Four times the bound, with data arriving every 50 ms.
    const auto end = std::chrono::steady_clock::now() + 1200ms;
    // About 24 notes, 50 ms apart, each well inside the 300 ms bound. Counted from the start of
    // the pull instead, the bound would have cut it off after a quarter of this loop.
    while (std::chrono::steady_clock::now() < end) {
        core.promise->note_progress();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(pulling);
    EXPECT_FALSE(waiting);
    (void)request->reply.try_send(k_landed);
    a.join();
    b.join();
    EXPECT_EQ(pulling->value(), k_entries);
    EXPECT_EQ(waiting->value(), k_entries);
}

TEST(PastePromiseFetch, APullThatStandsStillIsGivenUpAtTheStallBound) {
    rt::log::ScopedCapture logs;
    Core core(200ms);
    std::optional<Fetched> pulling;
    std::jthread a([&] { pulling = core.promise->fetch(); });
    auto request = core.request();
    ASSERT_TRUE(request);
    // The second fetch must find a pull under way, so that it waits for that one instead of
    // starting its own.
    wait_until_pulling(*core.promise);
    std::optional<Fetched> waiting;
    std::jthread b([&] { waiting = core.promise->fetch(); });
    a.join();
    b.join();
    EXPECT_EQ(failure_of(*pulling), "the transfer never resolved (internal timeout)");
    EXPECT_TRUE(std::holds_alternative<PastePromise::PullFailed>(core.promise->state()));
    // The waiter gave up at the same bound, or took the pulling fetch's failure.
    const auto waited = failure_of(*waiting);
    EXPECT_TRUE(waited == "timed out waiting for the transfer" || waited == "the transfer never resolved (internal timeout)")
        << waited;
    std::vector<std::string> reasons;
    // The waiter may log the same message with its own reason, so the reasons are collected and
    // the pulling fetch's must be among them.
    for (const auto& r : logs->records()) {
        if (r.message == "paste stopped waiting: the pull made no progress") reasons.emplace_back(r.get("reason"));
    }
    EXPECT_NE(std::ranges::find(reasons, "the transfer never resolved (internal timeout)"), reasons.end());
}

TEST(PastePromiseFetch, AClosedCoreChannelFailsThePullAsShuttingDown) {
    auto ch = rt::make_unbounded_channel<PullRequest>();
    // Dropping the receiver closes the channel before the promise exists, so the fetch fails on
    // the calling thread with no core to answer it.
    ch.receiver = {};
    PastePromise promise(std::move(ch.sender), core::DeviceId{}, 1);
    EXPECT_EQ(failure_of(promise.fetch()), "Tandemdesk is shutting down");
    EXPECT_EQ(std::get<PastePromise::PullFailed>(promise.state()).reason, "Tandemdesk is shutting down");
}

}  // namespace
}  // namespace tandemdesk::app
