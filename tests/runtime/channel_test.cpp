/*
 * Drives bounded and unbounded channels from coroutine tasks, plain threads and the test's own
 * thread, and checks what sender and receiver see when the queue is full, empty or closed, or a
 * waiter is aborted. Coroutine cases spawn a small helper that stores its answer in a shared
 * atomic, and the test joins the task before trusting that answer. Where a wait matters, the test
 * first polls the waiting_senders or waiting_receivers count, so that the close, abort or send
 * that follows meets a peer that is really suspended. Dropping a handle is done by assigning an
 * empty one or by moving it into a local that dies.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "runtime/test_util.hpp"

namespace tandemdesk::rt {
namespace {

using testing::eventually;
using testing::join_within;
using testing::Tracked;

class ChannelTest : public ::testing::Test {
protected:
    // Four worker threads and two blocking threads, built afresh for each test. The fixture
    // outlives the locals of the test body, so a task that refers to those locals has to be joined
    // before the body returns.
    Runtime runtime{RuntimeOptions{4, 2}};
};

// Stores 1 when the channel took the value and 2 when it refused it. A result still at 0 means the
// send never answered, which is how the abort test tells an aborted send from a refused one. The
// sender and the value are held by the coroutine frame, so destroying the frame releases both.
asio::awaitable<void> send_one(Sender<Tracked> tx, Tracked v, std::shared_ptr<std::atomic<int>> result) {
    auto r = co_await tx.send(std::move(v));
    result->store(r ? 1 : 2);
}

// Takes one item and ends, storing -1 if the channel ended instead. The receiver is held by
// reference, so the caller must keep it in place until the task is joined.
asio::awaitable<void> recv_one(Receiver<int>& rx, std::shared_ptr<std::atomic<int>> got) {
    auto v = co_await rx.recv();
    got->store(v ? *v : -1);
}

// Crosses both channel kinds with both ways of closing: either way the three queued items must
// still come out, in order, before the end is reported.
TEST_F(ChannelTest, BufferedItemsAreDrainedAfterClose) {
    enum class Close { receiver_close, last_sender_dropped };
    struct Case {
        const char* name;
        bool bounded;
        Close how;
    };
    const Case cases[] = {
        {"bounded, receiver closes", true, Close::receiver_close},
        {"bounded, senders dropped", true, Close::last_sender_dropped},
        {"unbounded, receiver closes", false, Close::receiver_close},
        {"unbounded, senders dropped", false, Close::last_sender_dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.bounded ? make_channel<std::string>(3) : make_unbounded_channel<std::string>();
        // A second sender shows that the channel stays open until the last one goes, not the
        // first.
        Sender<std::string> second = tx;
        ASSERT_TRUE(tx.try_send("a"));
        ASSERT_TRUE(second.try_send("b"));
        ASSERT_TRUE(tx.try_send("c"));
        if (c.how == Close::receiver_close) {
            rx.close();
        } else {
            // Assigning an empty sender lets go of this handle's share of the channel.
            tx = Sender<std::string>();
            EXPECT_FALSE(rx.is_closed()) << "one sender is still alive";
            second = Sender<std::string>();
        }
        EXPECT_TRUE(rx.is_closed());
        std::vector<std::string> got;
        // The closure is a temporary, but it lives until the end of this full expression. block_on
        // returns before that, so the captured references stay valid for the whole coroutine.
        bool ended = runtime.block_on([&]() -> asio::awaitable<bool> {
            while (auto v = co_await rx.recv()) got.push_back(*v);
            // Asking once more after the end must give the end again at once; a recv that waited
            // here would hang the test.
            auto again = co_await rx.recv();
            co_return !again.has_value();
        }());
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(ended);
        EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    }
}

// unique_ptr can't be copied, so a refused value survives only if it is moved into the error and
// handed back from there.
TEST_F(ChannelTest, TrySendTellsFullFromClosedAndGivesTheValueBack) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));

    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    ASSERT_TRUE(full.error().value);
    EXPECT_EQ(*full.error().value, 3);

    // Takes 1 out, leaving 2 alone in a queue of two. The refused 3 then fits behind it, so the
    // drain at the end expects 2 and then 3.
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.try_send(std::move(full.error().value))) << "room again after one was taken";

    rx.close();
    auto closed = tx.try_send(std::make_unique<int>(4));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
    // Checked before the dereference below, since a value lost in the refused send would leave a
    // null pointer here.
    ASSERT_TRUE(closed.error().value);
    EXPECT_EQ(*closed.error().value, 4);

    auto r2 = rx.try_recv();
    auto r3 = rx.try_recv();
    ASSERT_TRUE(r2 && r3);
    EXPECT_EQ(**r2, 2);
    EXPECT_EQ(**r3, 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

// An open channel with nothing in it answers empty, while a default-made handle, tied to no
// channel, answers closed straight away and never waits.
TEST_F(ChannelTest, EmptyAndDisconnectedHandles) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);

    Sender<int> none;
    EXPECT_TRUE(none.is_closed());
    EXPECT_TRUE(none.try_send(1).error().is_closed());
    EXPECT_TRUE(runtime.block_on(none.send(1)).error().is_closed());

    Receiver<int> nothing;
    EXPECT_EQ(nothing.try_recv().error(), RecvError::closed);
    EXPECT_FALSE(runtime.block_on(nothing.recv()).has_value());

    // Zero is refused as a bound, which leaves a capacity of 0 free to mean unbounded, as the last
    // check expects.
    EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_EQ(make_unbounded_channel<int>().sender.capacity(), 0u);
}

// Follows one count through a whole life: three sends give 3, a receive 2, close leaves 2, another
// receive 1, and dropping the receiver 0.
TEST_F(ChannelTest, SenderSizeCountsTheItemsWaiting) {
    for (const bool bounded : {true, false}) {
        SCOPED_TRACE(bounded ? "bounded" : "unbounded");
        auto [tx, rx] = bounded ? make_channel<int>(3) : make_unbounded_channel<int>();
        const Sender<int> copy = tx;
        EXPECT_EQ(tx.size(), 0u);
        ASSERT_TRUE(tx.try_send(1));
        ASSERT_TRUE(copy.try_send(2));
        ASSERT_TRUE(tx.try_send(3));
        EXPECT_EQ(tx.size(), 3u);
        EXPECT_EQ(copy.size(), 3u) << "every sender sees the one queue";
        if (bounded) {
            EXPECT_TRUE(tx.try_send(4).error().is_full());
            EXPECT_EQ(tx.size(), 3u) << "a refused send adds nothing";
        }
        ASSERT_TRUE(rx.try_recv());
        EXPECT_EQ(tx.size(), 2u);
        rx.close();
        EXPECT_EQ(tx.size(), 2u) << "closed, but still buffered for the receiver";
        ASSERT_TRUE(rx.try_recv());
        EXPECT_EQ(tx.size(), 1u);
        {
            // The receiver dies at the closing brace, while both senders are still alive to ask
            // for the size.
            auto gone = std::move(rx);
        }
        EXPECT_EQ(tx.size(), 0u) << "a dropped receiver discards what was buffered";
    }
    EXPECT_EQ(Sender<int>().size(), 0u);
}

TEST_F(ChannelTest, DroppingTheReceiverClosesAndReleasesBufferedItems) {
    // The live count is shared by all Tracked values, so the test measures against where it
    // started rather than against zero.
    const long before = Tracked::live;
    auto ch = make_channel<Tracked>(4);
    auto tx = ch.sender;
    ASSERT_TRUE(tx.try_send(Tracked(1)));
    ASSERT_TRUE(tx.try_send(Tracked(2)));
    // The temporaries passed to try_send are gone by now, so the two still counted are the ones in
    // the queue.
    EXPECT_EQ(Tracked::live - before, 2);
    {
        auto gone = std::move(ch.receiver);
    }
    EXPECT_EQ(Tracked::live - before, 0);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(tx.try_send(Tracked(3)).error().is_closed());
}

// With room for one and 1 already queued, sending 2 has to suspend until the receiver makes room.
TEST_F(ChannelTest, SendWaitsForRoomAndKeepsOrder) {
    auto [tx, rx] = make_channel<Tracked>(1);
    ASSERT_TRUE(tx.try_send(Tracked(1)));
    auto result = std::make_shared<std::atomic<int>>(0);
    auto task = runtime.spawn(send_one(tx, Tracked(2), result), "sender");
    // It waits while the channel is full.
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
    EXPECT_EQ(result->load(), 0);
    EXPECT_EQ(rx.try_recv()->value, 1);
    // Joining first makes sure the helper has stored its answer and that 2 is in the queue before
    // either is looked at.
    EXPECT_EQ(join_within(task), TaskOutcome::completed);
    EXPECT_EQ(result->load(), 1);
    EXPECT_EQ(rx.try_recv()->value, 2);
}

// A sender parked on a full channel must be woken and refused when the receiver goes, or its task
// would never finish.
TEST_F(ChannelTest, SendWaitingWhenTheReceiverGoesReturnsClosed) {
    auto ch = make_channel<Tracked>(1);
    ASSERT_TRUE(ch.sender.try_send(Tracked(1)));
    auto result = std::make_shared<std::atomic<int>>(0);
    auto task = runtime.spawn(send_one(ch.sender, Tracked(2), result), "sender");
    ASSERT_TRUE(eventually([&] { return ch.receiver.waiting_senders() == 1; }));
    ch.receiver = Receiver<Tracked>();
    EXPECT_EQ(join_within(task), TaskOutcome::completed);
    EXPECT_EQ(result->load(), 2);
}

// Two sends wait on a full channel and one is aborted. Its 99 must never show up, and its place in
// the line must not swallow the wake-up meant for the other.
TEST_F(ChannelTest, AbortWhileWaitingInSendLosesNothingAndLeavesTheChannelUsable) {
    const long before = Tracked::live;
    auto [tx, rx] = make_channel<Tracked>(1);
    ASSERT_TRUE(tx.try_send(Tracked(1)));

    auto aborted_result = std::make_shared<std::atomic<int>>(0);
    auto doomed = runtime.spawn(send_one(tx, Tracked(99), aborted_result), "doomed");
    auto other_result = std::make_shared<std::atomic<int>>(0);
    auto other = runtime.spawn(send_one(tx, Tracked(2), other_result), "other");
    // Both must be waiting before the abort; otherwise the doomed task might be stopped before it
    // ever joined the line.
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));

    doomed.abort();
    EXPECT_EQ(join_within(doomed), TaskOutcome::aborted);
    EXPECT_EQ(aborted_result->load(), 0);

    // The queue is intact and the other waiting sender gets its turn.
    EXPECT_EQ(rx.try_recv()->value, 1);
    EXPECT_EQ(join_within(other), TaskOutcome::completed);
    EXPECT_EQ(other_result->load(), 1);
    EXPECT_EQ(rx.try_recv()->value, 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    ASSERT_TRUE(tx.try_send(Tracked(3)));
    EXPECT_EQ(rx.try_recv()->value, 3);
    EXPECT_EQ(Tracked::live - before, 0) << "the aborted send's value was released";
}

// A receive that was aborted must leave the line too: if it stayed registered, the 7 sent later
// could be handed to a task that no longer exists.
TEST_F(ChannelTest, AbortWhileWaitingInRecvLosesNothing) {
    auto [tx, rx] = make_channel<int>(4);
    auto got = std::make_shared<std::atomic<int>>(0);
    auto doomed = runtime.spawn(recv_one(rx, got), "doomed");
    ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
    doomed.abort();
    EXPECT_EQ(join_within(doomed), TaskOutcome::aborted);
    EXPECT_EQ(got->load(), 0);

    ASSERT_TRUE(tx.try_send(7));
    auto next = std::make_shared<std::atomic<int>>(0);
    auto waiter = runtime.spawn(recv_one(rx, next), "next");
    EXPECT_EQ(join_within(waiter), TaskOutcome::completed);
    EXPECT_EQ(next->load(), 7);
}

TEST_F(ChannelTest, BlockingSendFromAPlainThreadFeelsBackPressure) {
    constexpr int k_items = 200;
    constexpr std::size_t k_capacity = 3;
    // With room for 3, the producer completes sends 0, 1 and 2 and blocks in the fourth, so the
    // counter stops at 3 although 200 items are due.
    auto [tx, rx] = make_channel<int>(k_capacity);
    std::atomic<int> sent{0};
    auto producer = spawn_thread("test-producer", [&, tx = tx] {
        for (int i = 0; i < k_items; ++i) {
            ASSERT_TRUE(tx.blocking_send(i));
            ++sent;
        }
    });
    // The thread holds its own copy. Without dropping this one the channel would stay open after
    // the producer ends, and the receive loop below would never finish.
    tx = Sender<int>();

    // Nobody receives yet: the producer stops once the channel is full.
    ASSERT_TRUE(eventually([&] { return sent.load() == static_cast<int>(k_capacity); }));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; })) << "the producer blocks";
    EXPECT_EQ(sent.load(), static_cast<int>(k_capacity));

    std::vector<int> got;
    std::size_t most_buffered = 0;
    runtime.block_on([&]() -> asio::awaitable<void> {
        for (;;) {
            // Sampled before each receive, when the queue may have been refilled, to see that
            // blocked sends never push it past its bound.
            most_buffered = std::max(most_buffered, rx.size());
            auto v = co_await rx.recv();
            if (!v) break;
            got.push_back(*v);
        }
    }());
    producer.join();
    EXPECT_LE(most_buffered, k_capacity);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k_items));
    for (int i = 0; i < k_items; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelTest, BlockedSenderAndReceiverThreadsWakeOnClose) {
    auto send_side = make_channel<int>(1);
    ASSERT_TRUE(send_side.sender.try_send(1));
    std::atomic<int> send_answer{0};
    auto sender = spawn_thread("test-sender", [&, tx = send_side.sender] {
        // Tells three endings apart: 1 for accepted, 2 for refused because the channel is closed,
        // 3 for refused while it still claims to be open.
        send_answer = tx.blocking_send(2) ? 1 : (tx.is_closed() ? 2 : 3);
    });
    // Closing before the thread blocks would test an early refusal instead of waking a blocked
    // sender.
    ASSERT_TRUE(eventually([&] { return send_side.receiver.waiting_senders() == 1; }));
    send_side.receiver.close();
    sender.join();
    EXPECT_EQ(send_answer.load(), 2);

    auto recv_side = make_channel<int>(1);
    std::atomic<int> recv_answer{0};
    auto receiver = spawn_thread("test-receiver", [&] {
        auto v = recv_side.receiver.blocking_recv();
        recv_answer = v ? 1 : 2;
    });
    ASSERT_TRUE(eventually([&] { return recv_side.receiver.waiting_receivers() == 1; }));
    // This was the last sender, so dropping it closes the channel and wakes the blocked receiver
    // with nothing.
    recv_side.sender = Sender<int>();
    receiver.join();
    EXPECT_EQ(recv_answer.load(), 2);
}

TEST_F(ChannelTest, BlockingRecvFor) {
    auto [tx, rx] = make_channel<int>(2);
    // The sender is alive, so running out of time reads as empty; closed is kept for a channel
    // that can bring nothing more.
    EXPECT_EQ(rx.blocking_recv_for(std::chrono::milliseconds(5)).error(), RecvError::empty);
    // Sends only once the receiver below is blocked.
    auto later = spawn_thread("test-later", [tx = tx, &rx] {
        if (eventually([&] { return rx.waiting_receivers() == 1; })) (void)tx.try_send(5);
    });
    auto v = rx.blocking_recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 5);
    // The thread's closure holds a sender copy. Once it has ended, dropping the one left here
    // closes the channel, and the last wait answers at once instead of using its ten seconds.
    later.join();
    tx = Sender<int>();
    EXPECT_EQ(rx.blocking_recv_for(std::chrono::seconds(10)).error(), RecvError::closed);
}

// Stops quietly at the first refused send, so the task counts as completed either way. That every
// item was sent is shown by the receiver's total.
asio::awaitable<void> produce(Sender<int> tx, int base, int count) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await tx.send(base + i);
        if (!r) co_return;
    }
}

TEST_F(ChannelTest, ManyProducersOnStrandsAndThreadsLoseAndDuplicateNothing) {
    constexpr int k_per_producer = 2000;
    constexpr int k_tasks = 4;
    constexpr int k_threads = 2;
    auto [tx, rx] = make_channel<int>(8);
    std::vector<TaskHandle> tasks;
    // Each item carries its producer and its index: producer 5's item 1999 is 5001999, which
    // divides back into 5 and 1999. This works while the count per producer stays below a million.
    for (int p = 0; p < k_tasks; ++p) tasks.push_back(runtime.spawn(produce(tx, p * 1'000'000, k_per_producer)));
    std::vector<std::jthread> threads;
    for (int p = k_tasks; p < k_tasks + k_threads; ++p) {
        threads.push_back(spawn_thread("test-producer", [tx = tx, p] {
            for (int i = 0; i < k_per_producer; ++i) ASSERT_TRUE(tx.blocking_send(p * 1'000'000 + i));
        }));
    }
    // Leaves the producers as the last holders, so the receive loop ends when the last of them is
    // done.
    tx = Sender<int>();

    std::vector<int> last(k_tasks + k_threads, -1);
    int total = 0;
    bool in_order = true;
    runtime.block_on([&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
            int p = *v / 1'000'000;
            int i = *v % 1'000'000;
            // Each index must be exactly one above the last from the same producer. A lost,
            // repeated or swapped item breaks that, while items of different producers may mix
            // freely.
            if (i != last[p] + 1) in_order = false;
            last[p] = i;
            ++total;
        }
    }());
    EXPECT_TRUE(in_order) << "each producer's items arrive once and in order";
    EXPECT_EQ(total, (k_tasks + k_threads) * k_per_producer);
    for (auto& t : tasks) EXPECT_EQ(join_within(t), TaskOutcome::completed);
}

// A lazy send wakes nobody while the receiver looks by itself soon; anything else, or the
// receiver taking that back, wakes the waiting task as a plain send does.
TEST_F(ChannelTest, LazySendsWaitWhileTheReceiverLooksSoon) {
    enum class Then { nothing, plain_send, looks_soon_off };
    struct Case {
        const char* name;
        bool looks_soon;
        Then then;
        bool woken_by_lazy;
        int got;
    };
    const Case cases[] = {
        {"not looking soon: a lazy send wakes", false, Then::nothing, true, 1},
        {"looking soon, then a plain send", true, Then::plain_send, false, 1},
        {"looking soon, then taken back", true, Then::looks_soon_off, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_unbounded_channel<int>();
        rx.set_looks_soon(c.looks_soon);
        auto got = std::make_shared<std::atomic<int>>(0);
        auto task = spawn(runtime.executor(), recv_one(rx, got), "receiver");
        ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
        ASSERT_TRUE(tx.try_send_lazy(1));
        if (c.woken_by_lazy) {
            ASSERT_EQ(join_within(task), TaskOutcome::completed);
            EXPECT_EQ(got->load(), c.got);
            continue;
        }
        // A wake-up that must not happen can't be polled for, so the test allows some time for a
        // wrong one to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(got->load(), 0) << "the lazy item woke the receiver";
        EXPECT_EQ(rx.waiting_receivers(), 1u);
        if (c.then == Then::plain_send) {
            ASSERT_TRUE(tx.try_send(2));
        } else {
            rx.set_looks_soon(false);
        }
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        // The lazy item is first in line either way.
        EXPECT_EQ(got->load(), c.got);
    }
}

}  // namespace
}  // namespace tandemdesk::rt
