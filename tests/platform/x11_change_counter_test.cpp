// The clipboard change counter against a private Xvfb, with xclip taking the selection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include "platform/x11/x11_change_counter.hpp"
#include "platform/x11/x11_connection.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::wait_until;
using testing::Xvfb;

bool logged(const rt::log::ScopedCapture& logs, rt::log::Level level, std::string_view prefix) {
    for (const auto& r : logs->records()) {
        if (r.level == level && r.message.starts_with(prefix)) return true;
    }
    return false;
}

// xclip owning CLIPBOARD with `text` until it loses the selection or is dropped.
ChildProcess copy_with_xclip(const Xvfb& x, const std::string& text) {
    // -quiet keeps it in the foreground (and chatty on stderr).
    auto child = x.spawn({"sh", "-c", "exec xclip -quiet -selection clipboard -t UTF8_STRING -i 2>/dev/null"});
    EXPECT_TRUE(child.has_value());
    child->write_line(text);
    child->close_stdin();
    return std::move(*child);
}

// The voluntary and involuntary context switches of this process's thread named `name`.
std::optional<std::uint64_t> thread_switches(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) continue;
        std::ifstream status(task.path() / "status");
        std::uint64_t total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
        return total;
    }
    return std::nullopt;
}

TEST(ClipChangeCounter, CountsOncePerCopyAndSleepsWhileNothingChanges) {
    Xvfb x;
    rt::log::ScopedCapture logs;
    auto counter = ClipChangeCounter::start(x.display());
    ASSERT_NE(counter, nullptr);
    EXPECT_TRUE(logged(logs, rt::log::Level::Info, "clipboard change counter armed (XFixes selection events)"));
    EXPECT_EQ(counter->count(), 0u);

    auto first = copy_with_xclip(x, "first");
    EXPECT_TRUE(wait_until([&] { return counter->count() == 1u; }));
    // The second copy takes the selection from the first (which then ends): one event.
    auto second = copy_with_xclip(x, "second");
    EXPECT_TRUE(wait_until([&] { return counter->count() == 2u; }));

    // Idle: no more counts, and the thread does not wake.
    const auto before = thread_switches("tdx-clip-count");
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(counter->count(), 2u);
    EXPECT_LE(*thread_switches("tdx-clip-count") - *before, 1u);

    // The owner going away is a change too (SelectionClientClose).
    second.stop();
    EXPECT_TRUE(wait_until([&] { return counter->count() == 3u; }));
}

TEST(ClipChangeCounter, WaitReturnsOnAChangeOrAfterItsTimeout) {
    Xvfb x;
    auto counter = ClipChangeCounter::start(x.display());
    ASSERT_NE(counter, nullptr);

    // Nothing to wait for without a count.
    auto start = std::chrono::steady_clock::now();
    counter->wait_for_change(std::nullopt, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // No change: the whole timeout.
    start = std::chrono::steady_clock::now();
    counter->wait_for_change(counter->count(), 150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(counter->count(), 0u);

    // A copy during the wait ends it long before the timeout.
    std::optional<ChildProcess> owner;
    std::jthread copier([&] {
        std::this_thread::sleep_for(100ms);
        owner.emplace(copy_with_xclip(x, "during the wait"));
    });
    start = std::chrono::steady_clock::now();
    counter->wait_for_change(0u, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(counter->count(), 1u);
}

TEST(ClipChangeCounter, CountNowHasEveryOwnerChangeTheServerMadeBeforeIt) {
    Xvfb x;
    auto counter = ClipChangeCounter::start(x.display());
    ASSERT_NE(counter, nullptr);
    // The thread is held in its hook after the first change, so that it reads no more
    // events: count_now must read them itself.
    const auto test_thread = std::this_thread::get_id();
    std::atomic<bool> held{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    counter->set_on_change([&held, released, test_thread] {
        if (std::this_thread::get_id() == test_thread) return;
        held = true;
        released.wait();
    });
    // Lets the thread go before the counter joins it, however the test ends.
    const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> let_go(
        &release, [](std::promise<void>* p) { p->set_value(); });

    auto other = open_x11_display(x.display());
    ASSERT_TRUE(other.has_value());
    xcb_connection_t* c = other->conn.get();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, other->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    constexpr std::string_view name = "CLIPBOARD";
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    ASSERT_NE(atom, nullptr);
    // Another client takes CLIPBOARD; once its round trip returns, the server has made
    // the change.
    const auto take = [&] {
        xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
        XcbPtr<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return synced != nullptr;
    };
    ASSERT_TRUE(take());
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    EXPECT_EQ(counter->count(), 1u);
    for (std::uint64_t i = 2; i <= 20; ++i) {
        ASSERT_TRUE(take());
        ASSERT_EQ(counter->count_now(), i);
    }
    EXPECT_EQ(counter->count(), 20u);
}

TEST(ClipChangeCounter, ALostConnectionTurnsItOffForGood) {
    Xvfb x;
    rt::log::ScopedCapture logs;
    auto counter = ClipChangeCounter::start(x.display());
    ASSERT_NE(counter, nullptr);
    x.kill();
    EXPECT_TRUE(wait_until([&] { return !counter->count().has_value(); }));
    EXPECT_TRUE(logged(logs, rt::log::Level::Warn, "clipboard counter watcher lost its connection: "));
    // A wait with a count from before returns at once.
    const auto start = std::chrono::steady_clock::now();
    counter->wait_for_change(0u, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(counter->count_now(), std::nullopt);
    ASSERT_TRUE(x.restart());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter->count(), std::nullopt);
    EXPECT_EQ(counter->count_now(), std::nullopt);
}

TEST(ClipChangeCounter, StaysOffWithoutDisplayOrXFixes) {
    {
        rt::log::ScopedCapture logs;
        EXPECT_EQ(ClipChangeCounter::start(":4711"), nullptr);
        EXPECT_TRUE(logs->records().empty());
    }
    Xvfb x(1280, 1024, {"-extension", "XFIXES"});
    rt::log::ScopedCapture logs;
    EXPECT_EQ(ClipChangeCounter::start(x.display()), nullptr);
    EXPECT_TRUE(logged(logs, rt::log::Level::Info, "XFixes unavailable — clipboard change counter disabled"));
}

// The process-wide counter starts on $DISPLAY at the first call and stays: checked in a
// fresh process of its own, with a display of its own.
int process_counter_checks() {
    Xvfb x;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const auto before = change_count();
    if (!before) return 1;
    ::unsetenv("DISPLAY");
    auto owner = copy_with_xclip(x, "copied");
    wait_for_count_change(before);
    if (!wait_until([&] { return change_count() == *before + 1; })) return 2;
    return 0;
}

TEST(ClipChangeCounter, TheProcessWideCounterUsesTheDefaultDisplay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(process_counter_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tandemdesk::platform
