#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop/power_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

// The keep-awake state machine against a scripted screen saver. The same behaviour
// against a real session bus is checked by test_keep_awake.py.

namespace {

using namespace tandemdesk;

// What the service is asked and what it answers, shared by every connection it opens.
struct Script {
    std::vector<std::string> journal;  // "open", "open failed", "Inhibit(a, r)", "UnInhibit(7)"
    std::deque<bool> opens;            // per open: true succeeds; empty: succeed
    std::deque<bool> inhibits;         // per Inhibit: true answers a cookie; empty: succeed
    std::deque<bool> uninhibits;       // per UnInhibit: true succeeds; empty: succeed
    std::uint32_t next_cookie = 41;
};

bool next_answer(std::deque<bool>& answers) {
    if (answers.empty()) return true;
    const bool ok = answers.front();
    answers.pop_front();
    return ok;
}

class ScriptedScreenSaver final : public platform::ScreenSaver {
public:
    explicit ScriptedScreenSaver(Script& script) : script_(script) {}
    std::expected<std::uint32_t, std::string> inhibit(const std::string& application,
                                                      const std::string& reason) override {
        script_.journal.push_back(fmt::format("Inhibit({}, {})", application, reason));
        if (!next_answer(script_.inhibits)) return std::unexpected(std::string("no such method"));
        return ++script_.next_cookie;
    }
    std::expected<void, std::string> uninhibit(std::uint32_t cookie) override {
        script_.journal.push_back(fmt::format("UnInhibit({})", cookie));
        if (!next_answer(script_.uninhibits)) return std::unexpected(std::string("unknown cookie"));
        return {};
    }

private:
    Script& script_;
};

platform::ScreenSaverOpener opener(Script& script) {
    return [&script]() -> std::expected<platform::ScreenSaverPtr, std::string> {
        if (!next_answer(script.opens)) {
            script.journal.push_back("open failed");
            return std::unexpected(std::string("no bus"));
        }
        script.journal.push_back("open");
        return std::make_unique<ScriptedScreenSaver>(script);
    };
}

std::vector<std::string> log_lines(const rt::log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& r : sink.records()) {
        lines.push_back(fmt::format("{} {}: {}", rt::log::level_name(r.level), r.target, r.message));
    }
    return lines;
}

const std::string k_inhibit = "Inhibit(Tandemdesk, Linked to another computer)";
const std::string k_acquired = "INFO tandemdesk_platform::power: keep-awake inhibitor acquired";
const std::string k_released = "INFO tandemdesk_platform::power: keep-awake inhibitor released";

struct StepCase {
    std::string name;
    std::vector<bool> steps;  // applied one at a time
    std::deque<bool> opens;
    std::deque<bool> inhibits;
    std::deque<bool> uninhibits;
    std::vector<std::string> journal;
    std::vector<std::string> logs;
    bool current;
    std::optional<std::uint32_t> cookie;
};

TEST(KeepAwakeWorker, ActsOnlyOnChangesOfTheWantedState) {
    const std::string warn_inhibit_bus = "WARN tandemdesk_platform::power::imp: ScreenSaver.Inhibit unavailable: no bus";
    const std::string warn_inhibit_call =
        "WARN tandemdesk_platform::power::imp: ScreenSaver.Inhibit unavailable: no such method";
    const std::vector<StepCase> cases = {
        {"off from idle does nothing", {false, false}, {}, {}, {}, {}, {}, false, std::nullopt},
        {"on opens the bus and takes the inhibition", {true}, {}, {}, {}, {"open", k_inhibit}, {k_acquired}, true, 42},
        {"repeated on while held is silent", {true, true, true}, {}, {}, {}, {"open", k_inhibit}, {k_acquired}, true,
         42},
        {"off returns the cookie that Inhibit gave",
         {true, false},
         {},
         {},
         {},
         {"open", k_inhibit, "UnInhibit(42)"},
         {k_acquired, k_released},
         false,
         std::nullopt},
        {"the connection is kept across changes",
         {true, false, true, false},
         {},
         {},
         {},
         {"open", k_inhibit, "UnInhibit(42)", k_inhibit, "UnInhibit(43)"},
         {k_acquired, k_released, k_acquired, k_released},
         false,
         std::nullopt},
        {"no bus: a warning and nothing acquired; off calls nothing and releases nothing",
         {true, false},
         {false},
         {},
         {},
         {"open failed"},
         {warn_inhibit_bus},
         false,
         std::nullopt},
        {"no bus: the next change to on opens again",
         {true, false, true},
         {false, true},
         {},
         {},
         {"open failed", "open", k_inhibit},
         {warn_inhibit_bus, k_acquired},
         true,
         42},
        {"a failed Inhibit is not retried while on",
         {true, true, true},
         {},
         {false},
         {},
         {"open", k_inhibit},
         {warn_inhibit_call},
         true,
         std::nullopt},
        {"a failed Inhibit keeps the connection; off calls nothing; on tries again",
         {true, false, true},
         {},
         {false},
         {},
         {"open", k_inhibit, k_inhibit},
         {warn_inhibit_call, k_acquired},
         true,
         42},
        {"a rejected UnInhibit warns, is released and forgets the cookie",
         {true, false, true},
         {},
         {},
         {false},
         {"open", k_inhibit, "UnInhibit(42)", k_inhibit},
         {k_acquired, "WARN tandemdesk_platform::power::imp: ScreenSaver.UnInhibit failed: unknown cookie", k_released,
          k_acquired},
         true,
         43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.opens = c.opens;
        script.inhibits = c.inhibits;
        script.uninhibits = c.uninhibits;
        rt::log::ScopedCapture cap;
        platform::KeepAwakeWorker worker(opener(script));
        for (bool step : c.steps) worker.apply(step);
        EXPECT_EQ(script.journal, c.journal);
        EXPECT_EQ(log_lines(cap.sink()), c.logs);
        EXPECT_EQ(worker.current(), c.current);
        EXPECT_EQ(worker.cookie(), c.cookie);
    }
}

TEST(KeepAwakeWorker, NeverOpensTheBusWithoutARequestForOn) {
    Script script;
    {
        platform::KeepAwakeWorker worker(opener(script));
        worker.apply(false);
        EXPECT_FALSE(worker.connected());
    }
    EXPECT_TRUE(script.journal.empty());
}

struct BatchCase {
    std::string name;
    std::vector<std::vector<bool>> batches;  // each queued whole, then the loop runs until drained
    std::vector<std::string> journal;
    std::vector<std::string> logs;
};

TEST(KeepAwakeLoop, TheNewestQueuedRequestWins) {
    const std::vector<BatchCase> cases = {
        {"on, off, on queued together: one Inhibit", {{true, false, true}}, {"open", k_inhibit}, {k_acquired}},
        {"on, off queued together from idle: nothing", {{true, false}}, {}, {}},
        {"off, on, on while held: nothing", {{true}, {false, true, true}}, {"open", k_inhibit}, {k_acquired}},
        {"on, off while held with off last: UnInhibit",
         {{true}, {true, false}},
         {"open", k_inhibit, "UnInhibit(42)"},
         {k_acquired, k_released}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        rt::log::ScopedCapture cap;
        platform::KeepAwakeWorker worker(opener(script));
        for (const auto& batch : c.batches) {
            auto [tx, rx] = rt::make_unbounded_channel<bool>();
            for (bool wanted : batch) ASSERT_TRUE(tx.try_send(wanted));
            tx = {};  // closed: the loop returns once it has drained the batch
            platform::run_keep_awake_loop(rx, worker);
        }
        EXPECT_EQ(script.journal, c.journal);
        EXPECT_EQ(log_lines(cap.sink()), c.logs);
    }
}

}  // namespace
