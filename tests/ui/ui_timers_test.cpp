/*
 * Checks the hand-driven timers that let the shell's tests skip real delays: callbacks run only
 * inside advance(), by deadline, and in starting order when deadlines are equal. A timer belongs
 * to a context object and goes when that object is destroyed. During a callback the clock stands
 * at that timer's own deadline, so a timer it starts can fall due within the same advance().
 */
#include "ui_timers.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandemdesk::ui {
namespace {

using std::chrono::milliseconds;

TEST(ManualUiTimers, FireInDeadlineOrderAndNotBeforeTheirTime) {
    ManualUiTimers timers;
    QObject context;
    std::vector<std::string> fired;
    // Started first but due last, so starting order cannot pass for deadline order.
    timers.single_shot(&context, milliseconds{800}, [&] { fired.push_back("800"); });
    timers.single_shot(&context, milliseconds{200}, [&] { fired.push_back("200a"); });
    timers.single_shot(&context, milliseconds{200}, [&] { fired.push_back("200b"); });
    timers.advance(milliseconds{199});
    EXPECT_TRUE(fired.empty());
    timers.advance(milliseconds{1});
    EXPECT_EQ(fired, (std::vector<std::string>{"200a", "200b"}));
    // 199 + 1 + 600 brings the clock to exactly 800.
    timers.advance(milliseconds{600});
    EXPECT_EQ(fired.back(), "800");
    EXPECT_EQ(timers.pending(), 0U);
}

TEST(ManualUiTimers, ATimerWhoseContextIsGoneNeverFires) {
    ManualUiTimers timers;
    auto context = std::make_unique<QObject>();
    bool fired = false;
    timers.single_shot(context.get(), milliseconds{10}, [&] { fired = true; });
    context.reset();
    EXPECT_EQ(timers.pending(), 0U);
    timers.advance(milliseconds{20});
    EXPECT_FALSE(fired);
}

TEST(ManualUiTimers, ATimerStartedByAnotherFiresInTheSameStepWhenDue) {
    ScopedManualUiTimers scoped;
    QObject context;
    std::vector<milliseconds> at;
    ui_timers().single_shot(&context, milliseconds{100}, [&] {
        at.push_back(scoped.timers.now());
        ui_timers().single_shot(&context, milliseconds{50}, [&] { at.push_back(scoped.timers.now()); });
    });
    // One step of 200 ms covers both: the outer timer at 100, the inner at 100 + 50 = 150. A clock
    // that jumped straight to the end would give 200 twice.
    scoped.timers.advance(milliseconds{200});
    EXPECT_EQ(at, (std::vector<milliseconds>{milliseconds{100}, milliseconds{150}}));
}

}  // namespace
}  // namespace tandemdesk::ui
