/*
 * Runs the shell's window-free parts on real threads, channels and signals: the UI event drain,
 * the timed task wait, the stop signals, the clipboard watcher and the wiring of core services.
 * The drain and the watcher run until their channel closes, so a test gives up its sender before
 * it joins them. Signal mask, environment and display lookup belong to the thread or process, so
 * tests that touch them restore the old state or use a fresh process. Clipboard tests pass in a
 * recording or an empty backend, so no desktop clipboard is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "app/messages/core_sources.hpp"
#include "app/shell/clipboard_watcher.hpp"
#include "app/shell/core_wiring.hpp"
#include "app/shell/headless.hpp"
#include "platform/null_clipboard.hpp"
#include "platform/session_backends.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "store_fixture.hpp"
#include "support/core_harness.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using namespace std::chrono_literals;
using rt::log::Level;

// The test thread sends through a bounded channel while the drain runs on the runtime's only
// worker. Both errors must come out as records in sending order, and the Devices events between
// them must leave no record under that target.
TEST(ShellHeadless, LogsUiErrorsAndDropsEveryOtherEventUntilTheChannelCloses) {
    rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = rt::make_channel<app::UiEvent>(app::k_ui_event_queue);
    // Capturing starts before the drain is spawned, so no record of it can be missed.
    rt::log::ScopedCapture cap;
    auto drain = runtime.spawn(app::drain_ui_events(std::move(rx)), "drain");
    // More than the channel holds: the drain must keep taking them, or this would wait forever.
    for (int i = 0; i < 3 * static_cast<int>(app::k_ui_event_queue); ++i) {
        app::UiEvent event = app::ui::Devices{};
        if (i == 10) event = app::ui::Error{"failed to save settings: disk full"};
        // Event 100 is reached only while three times the queue size is above 100, so with a queue
        // smaller than 34 the second error would not be sent.
        if (i == 100) event = app::ui::Error{"second failure"};
        ASSERT_TRUE(tx.blocking_send(std::move(event)));
    }
    // Assigning an empty sender drops the one held here and so closes the channel. Without it the
    // drain would go on waiting for events and the join below would not return.
    tx = app::UiEventSender();
    EXPECT_EQ(drain.blocking_join(), rt::TaskOutcome::completed);
    std::vector<rt::log::Record> errors;
    for (const auto& r : cap->records()) {
        // The capture may hold records from other parts of the runtime, so only the target the
        // drain writes to is counted.
        if (r.target == "tandemdesk::events") errors.push_back(r);
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].level, Level::Error);
    EXPECT_EQ(errors[0].message, "failed to save settings: disk full");
    EXPECT_TRUE(errors[0].fields.empty());
    EXPECT_EQ(errors[1].level, Level::Error);
    EXPECT_EQ(errors[1].message, "second failure");
}

TEST(ShellHeadless, WaitForTaskReportsWhetherTheTaskEndedInTime) {
    rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = rt::make_channel<int>(1);
    // The receiver is a parameter and not a capture, so it is stored in the coroutine's own frame
    // and lives as long as the task does.
    auto waits = [](rt::Receiver<int> r) -> asio::awaitable<void> { (void)co_await r.recv(); };
    auto task = runtime.spawn(waits(std::move(rx)), "waits");

    const auto before = std::chrono::steady_clock::now();
    // Nothing has been sent yet, so the wait has to use up its full limit. Running out of time
    // does not cancel the task, which is still unfinished afterwards and can be waited for again.
    EXPECT_FALSE(app::wait_for_task(task, 60ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 60ms);
    EXPECT_FALSE(task.is_finished());

    // Ends while waited for: the wait returns true well before its limit.
    std::jthread later([&tx] {
        // The pause lets the wait below begin before the message arrives. The thread borrows tx by
        // reference; since it is declared later, it is joined before tx is destroyed.
        std::this_thread::sleep_for(20ms);
        (void)tx.try_send(1);
    });
    // The 30 seconds are only an upper limit for a slow machine; a normal run returns soon after
    // the message is sent.
    EXPECT_TRUE(app::wait_for_task(task, 30s));
    EXPECT_TRUE(task.is_finished());
    // Already ended, and a handle that refers to no task: true at once.
    EXPECT_TRUE(app::wait_for_task(task, 0ms));
    EXPECT_TRUE(app::wait_for_task(rt::TaskHandle(), 0ms));
}

// Keeps the calling thread's signal mask and puts it back on every way out, a failed ASSERT
// included. Otherwise SIGINT and SIGTERM would stay blocked for the tests that run later on this
// thread, and for the threads they start.
class MaskGuard {
public:
    // With no new set given, the call changes nothing and only reads the current mask.
    MaskGuard() { ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    ~MaskGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

TEST(ShellHeadless, StopSignalsAreBlockedAndReadInTheOrderTheyCame) {
    // Declared before the signals object, so it is destroyed after it and the old mask comes back
    // last.
    MaskGuard restore;
    auto signals = app::StopSignals::block();
    ASSERT_TRUE(signals) << signals.error();
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGINT));
    EXPECT_TRUE(sigismember(&now, SIGTERM));
    EXPECT_FALSE(sigismember(&now, SIGHUP));

    // Threads started afterwards inherit the mask.
    bool child_blocks = false;
    // The thread is joined within the same statement, so child_blocks can be read below without a
    // lock.
    std::thread([&] {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        child_blocks = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM);
    }).join();
    EXPECT_TRUE(child_blocks);

    // Each signal is read before the next is sent, because the system does not promise an order
    // between two different standard signals that are pending together. SIGTERM goes first
    // although its number is the higher one.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The signal is aimed at this thread, so only this thread can take it. It stays pending
        // because it is blocked; unblocked, its default action would end the whole test program.
        ASSERT_EQ(::pthread_kill(::pthread_self(), sig), 0);
        auto got = signals->wait();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, sig);
    }
}

// Records what the watcher asks of the clipboard, and on which thread.
class RecordingClipboard final : public platform::ClipboardBackend {
public:
    // The watcher takes ownership of the backend, so the test keeps its own share of this journal
    // to read the results. The mutex guards both lists, which grow together: entry i of threads
    // names the thread that wrote entry i of texts.
    struct Journal {
        std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<std::string> threads;
    };
    explicit RecordingClipboard(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    // Reading fails with an error instead of reporting an empty clipboard, so this backend never
    // claims to know what the clipboard holds.
    std::expected<std::optional<std::string>, platform::PlatformError> get_text() override {
        return refuse<std::optional<std::string>>();
    }
    platform::PlatformResult set_text(const std::string& text) override {
        std::lock_guard lock(journal_->mutex);
        journal_->texts.push_back(text);
        journal_->threads.push_back(rt::current_thread_name());
        return {};
    }
    std::expected<std::optional<platform::ClipboardImage>, platform::PlatformError> get_image() override {
        return refuse<std::optional<platform::ClipboardImage>>();
    }
    platform::PlatformResult set_image(const platform::ClipboardImage&) override { return refuse<void>(); }
    std::expected<std::optional<std::vector<std::filesystem::path>>, platform::PlatformError> get_files() override {
        return refuse<std::optional<std::vector<std::filesystem::path>>>();
    }
    platform::PlatformResult set_files(const std::vector<std::filesystem::path>&) override { return refuse<void>(); }
    platform::PlatformResult set_promised_files(const std::vector<platform::PromisedFile>&,
                                                const std::vector<std::string>&,
                                                std::shared_ptr<platform::FilePromise>) override {
        return refuse<void>();
    }
    // Says that there is no change counter at all, unlike NullClipboard, which has one that stays
    // still.
    std::optional<std::uint64_t> change_count() override { return std::nullopt; }

private:
    // One helper serves each return type, void included, because std::unexpected converts to an
    // expected of any value type with the same error type.
    template <typename T>
    static std::expected<T, platform::PlatformError> refuse() {
        return std::unexpected(platform::PlatformError::api("not recorded"));
    }
    std::shared_ptr<Journal> journal_;
};

// Sends four commands, of which only the two SetText ones may reach set_text, in the order they
// were sent. The recorded thread names show that the backend is called on the watcher's thread and
// not on the one that sends.
TEST(ShellClipboardWatcher, AppliesCommandsOnItsNamedThreadUntilTheCoreLetsGo) {
    auto journal = std::make_shared<RecordingClipboard::Journal>();
    auto commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
    auto events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    auto thread = app::start_clipboard_watcher(std::move(commands.receiver), "/drop",
                                               std::make_unique<RecordingClipboard>(journal),
                                               std::move(events.sender));
    ASSERT_TRUE(thread) << thread.error();

    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetText{"first", 1}));
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::Reannounce{}));
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetDropFolder{"/elsewhere"}));
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetText{"second", 2}));

    // While it runs the core's clipboard channel stays open (empty, not closed).
    EXPECT_EQ(events.receiver.blocking_recv_for(20ms).error(), rt::RecvError::empty);

    // Giving up the only sender closes the command channel, which is what makes the watcher's
    // thread end; a join before this would wait forever.
    commands.sender = rt::Sender<app::ClipboardWatcherCommand>();
    thread->join();
    {
        std::lock_guard lock(journal->mutex);
        EXPECT_EQ(journal->texts, (std::vector<std::string>{"first", "second"}));
        for (const auto& name : journal->threads) EXPECT_EQ(name, "tandemdesk-clipboard");
    }
    // Once it ended, the core's clipboard channel reads as closed.
    EXPECT_EQ(events.receiver.try_recv().error(), rt::RecvError::closed);
}

// SetText can carry the sending end of a reply channel. The watcher must send one result through
// it, success or the backend's error text, and then drop it, so the second receive reports closed
// and not a timeout.
TEST(ShellClipboardWatcher, AnswersASetTextThatAsksWithWhatTheClipboardDid) {
    const struct {
        const char* what;
        // A function instead of a ready object: the watcher needs to own its backend, and a
        // unique_ptr cannot be moved out of a const table.
        std::function<std::unique_ptr<platform::ClipboardBackend>()> backend;
        app::ClipboardAnswer answer;
    } cases[] = {
        {"taken",
         [] { return std::make_unique<RecordingClipboard>(std::make_shared<RecordingClipboard::Journal>()); },
         {}},
        {"no clipboard", [] { return std::make_unique<platform::NullClipboard>(); },
         std::unexpected(std::string("unsupported platform: clipboard text on this platform"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
        auto events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
        auto thread = app::start_clipboard_watcher(std::move(commands.receiver), "/drop", c.backend(),
                                                   std::move(events.sender));
        ASSERT_TRUE(thread) << thread.error();
        auto answer = rt::make_channel<app::ClipboardAnswer>(1);
        ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetText{"sudo modprobe uinput", 1, std::move(answer.sender)}));
        auto got = answer.receiver.blocking_recv_for(10s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.answer);
        // Answered once: the watcher let its end go.
        EXPECT_EQ(answer.receiver.blocking_recv_for(10s).error(), rt::RecvError::closed);
        commands.sender = rt::Sender<app::ClipboardWatcherCommand>();
        thread->join();
    }
}

// Follows one action through both threads: the command reaches the core, the core asks the watcher
// to copy the text, the empty clipboard refuses, and the refusal comes back to the window as
// SetupCopied with the error text. The action must not end in silence or look like a success.
TEST(ShellClipboardWatcher, ASetupActionWithoutAClipboardTellsTheWindowItFailed) {
    // Declared first, so the core and its channels are gone before the watcher is joined.
    std::optional<std::jthread> watcher;
    platform::SetupItem needs;
    needs.key = "uinput";
    needs.needs_action = true;
    needs.action = platform::SetupItemAction{"Copy commands", "sudo modprobe uinput"};
    tandemdesk::testing::CoreHarness::Options options;
    options.setup = {needs};
    tandemdesk::testing::CoreHarness h(options);
    // The watcher's own events end up in this channel and are not read here, so the result can
    // reach the core only through the reply carried by the command.
    auto events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    // The receiver comes from the harness, so the watcher serves the very channel the core writes
    // to.
    auto started = app::start_clipboard_watcher(h.take_clipboard_commands(), "/drop",
                                                std::make_unique<platform::NullClipboard>(), std::move(events.sender));
    ASSERT_TRUE(started) << started.error();
    watcher.emplace(std::move(*started));
    h.start();
    h.take_ui();
    h.command(app::cmd::SetupAction{"uinput"});
    const auto copied = [&] {
        return std::ranges::any_of(h.ui_log, [](const app::UiEvent& e) { return std::holds_alternative<app::ui::SetupCopied>(e); });
    };
    ASSERT_TRUE(h.run_until(copied));
    EXPECT_EQ(h.take_ui_of<app::ui::SetupCopied>(),
              (std::vector<app::ui::SetupCopied>{{"uinput", "unsupported platform: clipboard text on this platform"}}));
}

// A promise that is never fetched.
struct IdlePromise final : platform::FilePromise {
    std::expected<std::vector<platform::PromisedEntry>, platform::PlatformError> fetch() override {
        return std::unexpected(platform::PlatformError::api("not fetched here"));
    }
    bool pull_started() const override { return false; }
    bool failed() const override { return false; }
};

// Reading and writing differ on purpose: a read succeeds and finds nothing, while a write is an
// error that names what is unsupported. Comparing with nullopt checks both halves of a read, since
// an expected that holds an error does not equal any value.
TEST(ShellClipboardWatcher, NullClipboardIsEmptyAndHoldsNothing) {
    platform::NullClipboard clipboard;
    using platform::PlatformError;
    EXPECT_EQ(clipboard.get_text(), std::nullopt);
    EXPECT_EQ(clipboard.get_image(), std::nullopt);
    EXPECT_EQ(clipboard.get_files(), std::nullopt);
    EXPECT_NE(clipboard.change_count(), std::nullopt) << "a counter (that never moves): nothing need poll it";
    EXPECT_EQ(clipboard.set_text("x").error(), PlatformError::unsupported("clipboard text on this platform"));
    EXPECT_EQ(clipboard.set_image({}).error(), PlatformError::unsupported("clipboard images on this platform"));
    EXPECT_EQ(clipboard.set_files({"/a"}).error(), PlatformError::unsupported("clipboard files on this platform"));
    auto promise = std::make_shared<IdlePromise>();
    // A weak pointer does not keep the promise alive. The only share is moved into the call below,
    // so an expired pointer afterwards proves that the clipboard kept none.
    std::weak_ptr<platform::FilePromise> watched = promise;
    auto refused = clipboard.set_promised_files({{"a", 1}}, {}, std::move(promise));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported platform: promised clipboard files on this platform");
    EXPECT_TRUE(watched.expired()) << "its share of the promise is let go at once";
}

// Without a display the program's clipboard is the empty one, said once: checked in a
// fresh process, as whether a display can be reached is asked once per process.
int desktop_clipboard_without_display() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    rt::log::ScopedCapture logs;
    auto clipboard = platform::open_desktop_clipboard();
    // The result becomes the exit code of a child process, so each failure has its own number: 1
    // for a clipboard of another type, 2 when the warning was not logged exactly once.
    if (!dynamic_cast<platform::NullClipboard*>(clipboard.get())) return 1;
    std::size_t warned = 0;
    for (const auto& r : logs->records()) {
        // Each comparison adds 0 or 1. The reason inside the brackets may vary, so only the text
        // around it is compared.
        warned += r.level == Level::Warn && r.target == "tandemdesk_platform::clipboard" &&
                  r.message.starts_with("clipboard unavailable (") && r.message.ends_with(") — sync disabled");
    }
    return warned == 1 ? 0 : 2;
}

TEST(ShellClipboardWatcher, WithoutADisplayTheClipboardIsTheEmptyOne) {
    // In this style the child starts the test program anew instead of going on from a fork, so it
    // does not inherit a display lookup already made here. The variables are removed in the child
    // only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(desktop_clipboard_without_display()), ::testing::ExitedWithCode(0), "");
}

// The wiring has to hand over the identity it was given. The pointers are compared, not the
// contents, and the loader is called twice, so an equal copy or a second load would be noticed.
TEST(ShellCoreWiring, HandsTheCoreTheEntrysIdentityWithoutLoadingAnother) {
    TempDir dir;
    EnvGuard env;
    // Points the configuration folder at an empty temporary one, so a stray load would leave its
    // key file there and not in the user's real settings.
    env.set("TANDEMDESK_CONFIG_DIR", dir.path().string());
    auto identity = std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    // The environment lookup is passed in, so the two settings below depend on this function
    // alone: one name gets "7", any other counts as unset.
    auto services = app::entry_core_services(identity, dir / "logs", [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "TANDEMDESK_MOVE_INTERVAL_MS") return "7";
        return std::nullopt;
    });
    ASSERT_TRUE(services.load_identity);
    EXPECT_EQ(services.load_identity().get(), identity.get());
    EXPECT_EQ(services.load_identity().get(), identity.get());
    // Nothing was read or written: a load would have created identity.key.
    EXPECT_FALSE(fs::exists(dir / "identity.key"));
    EXPECT_EQ(services.logs_dir, dir / "logs");
    EXPECT_EQ(services.move_interval_env, std::optional<std::string>("7"));
    EXPECT_EQ(services.input_stats_env, std::nullopt);
    // These four are only checked to hold a function and are not called, so the test does not
    // change autostart or show a notification.
    EXPECT_TRUE(services.set_autostart);
    EXPECT_TRUE(services.set_keep_awake);
    EXPECT_TRUE(services.notify_desktop);
    EXPECT_TRUE(services.lan_address);
    EXPECT_EQ(services.listen_host, std::optional<std::string>("0.0.0.0"));
}

}  // namespace
