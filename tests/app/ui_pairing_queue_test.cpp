#include "app/ui/pairing_queue.hpp"

#include <gtest/gtest.h>

namespace tandemdesk::app::ui {
namespace {

TEST(PairingQueue, ShowsTheOldestAndTheNextOnlyAfterAnAnswer) {
    PairingQueue q;
    EXPECT_EQ(q.shown(), nullptr);
    EXPECT_TRUE(q.offer({"a", "Laptop", "111"}));
    EXPECT_FALSE(q.offer({"b", "Desk", "222"}));  // waits behind "a"
    EXPECT_EQ(*q.shown(), (PairingPrompt{"a", "Laptop", "111"}));

    EXPECT_TRUE(q.answered("a"));
    EXPECT_EQ(*q.shown(), (PairingPrompt{"b", "Desk", "222"}));
    EXPECT_TRUE(q.answered("b"));
    EXPECT_EQ(q.shown(), nullptr);
    EXPECT_FALSE(q.answered("b"));  // a second answer for the same computer drops nothing
}

TEST(PairingQueue, ARepeatUpdatesItsEntryInPlace) {
    PairingQueue q;
    (void)q.offer({"a", "Laptop", "111"});
    (void)q.offer({"b", "Desk", "222"});
    (void)q.offer({"c", "Pi", "333"});
    // The one on screen asking again: it is still the one to show, with its new code.
    EXPECT_TRUE(q.offer({"a", "Laptop 2", "444"}));
    // One further back keeps its place and does not take the screen.
    EXPECT_FALSE(q.offer({"c", "Pi", "555"}));
    EXPECT_EQ(q.size(), 3U);
    EXPECT_EQ(*q.shown(), (PairingPrompt{"a", "Laptop 2", "444"}));

    // An answer for one that waits (its computer on screen elsewhere, say) leaves the order.
    EXPECT_TRUE(q.answered("b"));
    EXPECT_TRUE(q.answered("a"));
    EXPECT_EQ(*q.shown(), (PairingPrompt{"c", "Pi", "555"}));
    q.clear();
    EXPECT_EQ(q.shown(), nullptr);
}

}  // namespace
}  // namespace tandemdesk::app::ui
