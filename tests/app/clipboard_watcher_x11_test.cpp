// The clipboard watcher on the real X11 clipboard of a private Xvfb: a clipboard manager
// (python3-xlib) that takes over what we placed is no copy; a program copying is one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/messages/core_sources.hpp"
#include "app/shell/clipboard_watcher.hpp"
#include "core/packet_helpers.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "runtime/process.hpp"
#include "store_fixture.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tandemdesk;
using namespace std::chrono_literals;
using tandemdesk::testing::wait_until;
using tandemdesk::testing::Xvfb;

// Reads CLIPBOARD as UTF8_STRING, takes the selection over and serves the same bytes,
// as clipboard managers do; prints "owned" once it owns it.
constexpr const char* k_manager = R"PY(
from Xlib import X, Xatom, display
from Xlib.protocol import event
d = display.Display()
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
CLIP, UTF8, TARGETS, PROP = (d.intern_atom(n) for n in ("CLIPBOARD", "UTF8_STRING", "TARGETS", "MANAGER_COPY"))
w.convert_selection(CLIP, UTF8, PROP, X.CurrentTime)
d.flush()
while True:
    e = d.next_event()
    if e.type == X.SelectionNotify:
        break
if e.property == X.NONE:
    raise SystemExit("nothing to take over")
text = w.get_full_property(PROP, X.AnyPropertyType).value
w.change_property(PROP, UTF8, 8, b"")
while True:
    e = d.next_event()
    if e.type == X.PropertyNotify:
        stamp = e.time
        break
w.set_selection_owner(CLIP, stamp)
d.flush()
if d.get_selection_owner(CLIP) != w:
    raise SystemExit("could not take the selection")
print("owned", flush=True)
while True:
    e = d.next_event()
    if e.type == X.SelectionClear:
        break
    if e.type != X.SelectionRequest:
        continue
    prop = e.property or e.target
    if e.target == TARGETS:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS, UTF8])
    elif e.target == UTF8:
        e.requestor.change_property(prop, UTF8, 8, text)
    else:
        prop = X.NONE
    e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                 target=e.target, property=prop))
    d.flush()
)PY";

// Sets DISPLAY through env for the child alone, so this process's own environment stays as it is.
// Gives nothing if the client could not run, took over 30 seconds or exited with an error, so a
// failed read cannot pass for an empty clipboard.
std::optional<std::string> client_output(const Xvfb& x, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + x.display()});
    auto result = rt::run_process(argv, "", 30s, 1u << 20);
    if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
    return result->out;
}

class WatcherOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Notices are swallowed, since these tests look only at events and at what other clients
        // read from the clipboard.
        auto started = app::start_clipboard_watcher(
            std::move(commands.receiver), dir / "drop",
            std::make_unique<platform::X11Clipboard>(platform::X11ClipboardOptions{x.display(), {}}),
            std::move(events.sender), app::ClipboardWatcherOptions{[](std::string_view, std::string_view) {}, 500ms, {}});
        ASSERT_TRUE(started) << started.error();
        thread.emplace(std::move(*started));
    }
    void TearDown() override {
        // Closes the command channel before the join, which would otherwise wait for a watcher
        // still expecting commands.
        commands.sender = rt::Sender<app::ClipboardWatcherCommand>();
        if (thread) thread->join();
    }

    // Every event the watcher sent up to a whole pass after now.
    std::vector<app::ClipboardWatcherEvent> settle() {
        // The answer to this empty request comes after the commands queued before it, so the
        // events they caused are already in the channel when it is drained.
        auto landed = rt::make_channel<app::LandedFiles>(1);
        EXPECT_TRUE(commands.sender.try_send(app::clipcmd::LandFiles{{}, std::move(landed.sender)}));
        EXPECT_TRUE(landed.receiver.blocking_recv_for(20s));
        std::vector<app::ClipboardWatcherEvent> got;
        while (auto e = events.receiver.try_recv()) got.push_back(std::move(*e));
        return got;
    }

    // Declared first and so destroyed last: the X server outlives the channels and the thread that
    // depend on it.
    Xvfb x;
    store_test::TempDir dir;
    rt::Channel<app::ClipboardWatcherCommand> commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
    rt::Channel<app::ClipboardWatcherEvent> events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    std::optional<std::jthread> thread;
};

TEST_F(WatcherOnX11, AClipboardManagerTakingOverOurTextSendsNothingAndTheNextCopyIsSent) {
    // Lets the look at start-up pass, so that what comes later counts as new.
    settle();
    auto answer = rt::make_channel<app::ClipboardAnswer>(1);
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetText{"from a peer", 0, std::move(answer.sender)}));
    auto placed = answer.receiver.blocking_recv_for(20s);
    // Checks two things: that an answer came in time, and that it was yes. Only then is the text
    // there for another client to read.
    ASSERT_TRUE(placed && *placed);
    // xsel is a separate X client, so this read shows that the watcher's clipboard really serves
    // the text to other programs.
    EXPECT_EQ(client_output(x, {"xsel", "--clipboard", "--output"}), "from a peer");

    // Must start after the text is placed: the script first reads the selection and gives up if
    // there is nothing to take over.
    auto manager = x.spawn({"/usr/bin/python3", "-c", k_manager});
    ASSERT_TRUE(manager);
    // The script prints this only after asking the server who owns the selection, so the change of
    // owner has happened by then.
    ASSERT_EQ(manager->read_line(20s), std::optional<std::string>("owned"));
    // Give the owner change time to reach the watcher before looking.
    ASSERT_TRUE(wait_until([&] {
        // The manager answers now, with the bytes it read from us. The text is the same as before
        // the takeover and only the owner differs.
        return client_output(x, {"xsel", "--clipboard", "--output"}) == std::optional<std::string>("from a peer");
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(settle().empty()) << "the manager's copy of our text is no copy";

    // A program that copies is a copy.
    EXPECT_EQ(x.run({"sh", "-c", "printf 'copied here' | xclip -selection clipboard -i"}), 0);
    std::optional<app::ClipboardWatcherEvent> copied;
    // Waits without sending a command, so the watcher has to find this copy by itself. The loop
    // stops at the first event, which must therefore be this one.
    ASSERT_TRUE(wait_until([&] {
        if (auto e = events.receiver.try_recv()) copied = std::move(*e);
        return copied.has_value();
    }, 20s));
    const auto* text = std::get_if<app::clip::Text>(&copied->content);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "copied here");
    EXPECT_EQ(copied->hash, core::content_hash("copied here"));
    // No single peer is named, as this is a new copy and not a repeat for one that just connected.
    EXPECT_EQ(copied->only_to, std::nullopt);
}

}  // namespace
