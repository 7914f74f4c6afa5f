// The core's UI events applied to the windows, the tray and the cells, and the main window's
// callbacks answered with commands, on real windows under the offscreen platform.
#include "ui_wiring.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtGui/QAccessible>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include "app/messages/ui_event.hpp"
#include "app/shell/ui_run.hpp"
#include "app/extend/frame_slot.hpp"
#include "app/ui/qr_image.hpp"
#include "app/ui/ui_event_box.hpp"
#include "accessibility.hpp"
#include "display_state.hpp"
#include "list_models.hpp"
#include "main_window_state.hpp"
#include "net/identity.hpp"
#include "private_bus.hpp"
#include "runtime/runtime.hpp"
#include "shell_fixture.hpp"
#include "toast_state.hpp"
#include "tray.hpp"

namespace tandemdesk::ui {
namespace {

using namespace std::chrono_literals;
namespace aui = app::ui;

// A distinct id for each number, carried in the last byte. The two fixed bytes set the version 4
// and variant bits of a UUID.
core::DeviceId id(std::uint8_t n) {
    core::DeviceId u;
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    u.bytes[15] = n;
    return u;
}

QString qid(std::uint8_t n) { return QString::fromStdString(id(n).to_string()); }

// The gain of 2.0 and the acceleration of 4.0 are fixed here so that the device panel's values can
// be recognised when a row is copied into it.
app::DeviceListItem computer(std::uint8_t n, app::DeviceState state, bool trusted = true) {
    app::DeviceListItem item;
    item.entry.uuid = id(n);
    item.entry.name = "PC " + std::to_string(n);
    item.entry.state = state;
    item.entry.trusted = trusted;
    item.settings.pointer_gain = 2.0;
    item.settings.pointer_accel = 4.0;
    return item;
}

// The list begins with an offline computer, number 90, that must not be counted; the connected
// ones are numbered from 10. devices_with(3) thus holds 90, 10, 11 and 12, with 11 untrusted, and
// the tray has to say 3.
app::UiEvent devices_with(int connected) {
    aui::Devices d;
    d.items.push_back(computer(90, app::DeviceState::Offline));
    // An untrusted computer counts for the tray as well.
    for (int i = 0; i < connected; ++i)
        d.items.push_back(computer(static_cast<std::uint8_t>(10 + i), app::DeviceState::Connected, i != 1));
    return d;
}

app::UiEvent control(const char* name) {
    aui::ControlStatus c;
    // An empty name leaves the target unset, which is how the event says that control has ended.
    if (*name != '\0') c.target = aui::ControlTarget{id(20), name};
    return c;
}

// The sender is fixed at id(12) and the number defaults to 5, so repeated calls report on one and
// the same transfer. Pass another number to get a second one beside it.
app::UiEvent transfer(aui::TransferStatus status, std::uint64_t done, std::uint64_t total, std::uint64_t number = 5) {
    aui::Transfer t;
    t.label = "report.pdf";
    t.status = std::move(status);
    t.uuid = id(12);
    t.transfer_id = number;
    t.bytes_done = done;
    t.bytes_total = total;
    return t;
}

// Commands are compared by their debug text, so an expected string also settles the order of the
// fields and how numbers are written, as in 1920.0.
std::vector<std::string> texts(const std::vector<app::CoreCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(app::debug_text(c));
    return out;
}

// Offers `count` lock events, waiting for room whenever the channel is full; returns how many
// went in within ten seconds. More than the channel holds means the receiver kept draining.
int send_until_drained(const rt::Sender<app::UiEvent>& tx, int count) {
    QElapsedTimer waited;
    waited.start();
    int sent = 0;
    while (sent < count && waited.elapsed() < 10'000) {
        // try_send fails while the channel is full. The payload is `false`, so a test that left
        // the tray locked can tell whether one of these events got through to it.
        if (tx.try_send(aui::InputLock{false}).has_value()) {
            ++sent;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Fewer than `count` means that ten seconds went by. Callers compare the two, so a receiver
    // that stops draining fails the test instead of hanging it.
    return sent;
}

// A runtime and a UI event channel whose receiving end waits in `inputs` for the forwarder.
struct EventChannel {
    // Splits the channel: the sender stays with the test, while the receiver moves into `inputs`,
    // where forward_core_events() finds it.
    EventChannel() {
        auto [sender, receiver] = rt::make_channel<app::UiEvent>(app::k_ui_event_queue);
        tx = std::move(sender);
        inputs.ui_events = std::move(receiver);
        // Points into this same object, so an EventChannel has to stay where it was built.
        inputs.runtime = &runtime;
    }
    // Declared first and therefore destroyed last, after both ends of the channel.
    rt::Runtime runtime;
    rt::Sender<app::UiEvent> tx;
    app::UiRunInputs inputs;
};

class UiWiringTest : public testing_support::ShellFixture {
protected:
    // Some of what the events leave behind is kept outside the window, such as the setup guide
    // having opened once. It is cleared here and again in the destructor, so no test starts from
    // another's leftovers.
    UiWiringTest() {
        reset_core_event_memory();
        // Filled before `targets` takes it, so the events and the window's start configuration
        // work with the same key.
        key.fill(7);
        targets = {.tray = &tray, .commands = commands.outlet(), .public_key = key};
        // Puts the real start configuration and the real callbacks on the fixture's own build. The
        // lambdas read `config` when a window is built, so a test can still change it before its
        // first window().
        set_main_window_builder([this] {
            ++main_builds;
            auto build = main_build();
            build.wiring.apply_start_config = [this](MainWindow& w) { apply_config_to_window(w.state(), config, key); };
            build.wiring.install_handlers = [this](MainWindow& w) {
                install_main_window_handlers(w.state(), commands.outlet(), start_cloud);
            };
            return build_main_window(build);
        });
        set_toast_builder([this] { return build_transfer_toast(engine, commands.outlet()); });
    }
    ~UiWiringTest() override {
        reset_core_event_memory();
        reset_display_window();
    }

    // Applies the event right here on the calling thread, with no channel or forwarder between, so
    // its effects can be checked on the next line.
    void send(app::UiEvent event) { apply_core_event(aui::UiEventBox{std::move(event)}, targets); }

    // Builds the window when needed; drops the build's resync so tests see only their own commands.
    MainWindowState& window() {
        ensure_main_window();
        // The state is carried out of the function that was lent the window. It lasts only as long
        // as that window, so a test that releases it must call window() again.
        MainWindowState* found = nullptr;
        with_main_window([&](MainWindow& w) { found = &w.state(); });
        EXPECT_NE(found, nullptr);
        (void)commands.taken();
        return *found;
    }

    // Hides the window first, as the release is meant for a hidden one. The ASSERT leaves only
    // this helper: after a failure the calling test goes on.
    void release_window() {
        with_main_window([](MainWindow& w) { w.hide(); });
        release_main_window_if_hidden();
        ASSERT_FALSE(main_window_built());
    }

    // False both for a toast that is hidden and for one that was never built; toast_built() tells
    // the two apart.
    bool toast_visible() {
        bool shown = false;
        with_toast([&](TransferToastWindow& t) { shown = t.visible(); });
        return shown;
    }

    app::Config config;
    // The cloud choice handed to the callbacks when they are installed. It is kept apart from
    // config.cloud so that a saved configuration shows which of the two it carries.
    bool start_cloud = true;
    net::PublicKey key{};
    TrayIcon tray;
    CoreEventTargets targets;
};

TEST_F(UiWiringTest, TrayCountsTheLastSnapshotUnlessControlling) {
    struct Step {
        const char* what;
        app::UiEvent event;
        const char* tray_status;
    };
    // The steps build on each other. The snapshot sent while controlling is not shown but is
    // remembered: when control ends the tray says 1, from that snapshot, and not 3 from the one
    // before.
    const Step steps[] = {
        {"none connected", devices_with(0), "Ready"},
        {"one", devices_with(1), "1 computer connected"},
        {"three", devices_with(3), "3 computers connected"},
        {"controlling", control("Laptop"), "Controlling Laptop"},
        {"a snapshot while controlling", devices_with(1), "Controlling Laptop"},
        {"control ends with one still connected", control(""), "1 computer connected"},
        {"then none", devices_with(0), "Ready"},
    };
    for (const auto& s : steps) {
        send(s.event);
        EXPECT_EQ(tray.tray_status().toStdString(), s.tray_status) << s.what;
    }
    // Only the tray and the cells learnt of it: no window was built for these events.
    EXPECT_FALSE(main_window_built());
    // Empty again after the last control event, which named no computer.
    EXPECT_EQ(read_controlling_name(), "");
}

TEST_F(UiWiringTest, AHintClearsAfterSixSecondsUnlessSomethingNewerReplacedIt) {
    auto& s = window();
    send(aui::NeverPairedHint{"Desk", id(3)});
    EXPECT_EQ(s.notices().hint_text().toStdString(),
              "Desk is next to this computer, but they have never been paired. Pair them to move the cursor across.");
    // Counted from the hint: the error replaces it at 3 s, the hint's own timer falls due at 6 s
    // and must leave the error alone, and the error clears at 3 + 6 = 9 s. The steps below stop at
    // 8.999 s and then at 9 s.
    timers.timers.advance(3s);
    send(aui::Error{"failed to save settings: disk full"});
    timers.timers.advance(3s);  // the hint's timer: the error stays
    EXPECT_EQ(s.notices().hint_text(), QStringLiteral("failed to save settings: disk full"));
    timers.timers.advance(2999ms);
    EXPECT_FALSE(s.notices().hint_text().isEmpty());
    timers.timers.advance(1ms);
    EXPECT_TRUE(s.notices().hint_text().isEmpty());

    // A timer whose window was released does nothing.
    send(aui::Error{"again"});
    release_window();
    // The timer of the last error falls due with no window left. It must neither touch the dead
    // state nor build a window just to clear a text.
    timers.timers.advance(10s);
    EXPECT_FALSE(main_window_built());
}

TEST_F(UiWiringTest, SetupGuideOpensByItselfOncePerRunAcrossRebuilds) {
    aui::Setup setup;
    // The last field says whether the row needs action: true becomes the state "needs-action" and
    // false becomes "ready".
    setup.rows.push_back({"input", "Input access", "Join the input group.", "Copy commands", true});
    setup.rows.push_back({"tray", "Tray", "A tray host is running.", "", false});

    send(setup);  // no window: nothing shown, and the one opening is not used up
    auto& first = window();
    EXPECT_FALSE(first.setup_guide_open());
    send(setup);
    EXPECT_TRUE(first.setup_guide_open());
    EXPECT_TRUE(first.settings().setup_needs_action());
    ASSERT_EQ(first.settings().setup_items_model().rows().size(), 2u);
    EXPECT_EQ(first.settings().setup_items_model().rows()[0].state, "needs-action");
    EXPECT_EQ(first.settings().setup_items_model().rows()[1].state, "ready");

    release_window();
    auto& second = window();
    // Makes sure that `second` belongs to a fresh window. Its guide staying closed then shows that
    // the one opening is remembered outside the window.
    ASSERT_EQ(main_builds, 2);
    send(setup);
    EXPECT_FALSE(second.setup_guide_open());
    EXPECT_TRUE(second.settings().setup_needs_action());
    EXPECT_EQ(second.settings().setup_items_model().rows().size(), 2u);
}

// The mark is a single key, that of the row clicked last. A result takes it back only when it is a
// failure for that same key, while a failure for any row shows its reason as a hint.
TEST_F(UiWiringTest, ACopyThatFailedTakesItsRowsMarkBackAndSaysWhy) {
    auto& s = window();
    s.settings().set_setup_copied_key(QStringLiteral("input"));  // as the row's button does
    // An empty second text means that the copy succeeded.
    send(aui::SetupCopied{"input", ""});
    EXPECT_EQ(s.settings().setup_copied_key(), QStringLiteral("input"));
    EXPECT_TRUE(s.notices().hint_text().isEmpty());

    // Another row's failure says so, and leaves the mark where the user put it last.
    send(aui::SetupCopied{"wifi-powersave", "the clipboard did not answer"});
    EXPECT_EQ(s.settings().setup_copied_key(), QStringLiteral("input"));
    EXPECT_EQ(s.notices().hint_text(), QStringLiteral("the clipboard did not answer"));
    // A late success for an earlier row does not move the mark back to it.
    send(aui::SetupCopied{"wifi-powersave", ""});
    EXPECT_EQ(s.settings().setup_copied_key(), QStringLiteral("input"));

    send(aui::SetupCopied{"input", "no clipboard is available"});
    EXPECT_TRUE(s.settings().setup_copied_key().isEmpty());
    EXPECT_EQ(s.notices().hint_text(), QStringLiteral("no clipboard is available"));
    timers.timers.advance(6s);  // a hint like any other
    EXPECT_TRUE(s.notices().hint_text().isEmpty());
}

TEST_F(UiWiringTest, ASmallTransferThatEndsQuicklyNeverShowsTheToast) {
    constexpr std::uint64_t mib = 1024 * 1024;
    auto& s = window();
    // 1 MiB is too small to show the toast at once: the first report builds it, keeps it hidden
    // and puts the showing off by 800 ms.
    send(transfer(aui::TransferInProgress{}, 0, mib));
    EXPECT_TRUE(toast_built());
    EXPECT_FALSE(toast_visible());
    // Counted from the first report, the transfer ends at 500 ms and the delayed show falls due at
    // 800 ms. The row is still listed at 2800 ms and gone by 4800 ms, which is past the 4 s that a
    // finished one stays.
    timers.timers.advance(500ms);
    send(transfer(aui::TransferDone{}, mib, mib));
    timers.timers.advance(300ms);  // the delayed show falls due with nothing live
    EXPECT_FALSE(toast_visible());
    timers.timers.advance(2s);
    EXPECT_FALSE(toast_visible());

    ASSERT_EQ(s.notices().transfers_model().rows().size(), 1u);
    EXPECT_EQ(s.notices().transfers_model().rows()[0].state, "done");
    timers.timers.advance(2s);  // 4 s after the final report
    EXPECT_TRUE(s.notices().transfers_model().rows().empty());
}

TEST_F(UiWiringTest, ASmallTransferThatLastsShowsTheToast800MsAfterItsFirstReport) {
    constexpr std::uint64_t mib = 1024 * 1024;
    (void)window();
    send(transfer(aui::TransferInProgress{}, 0, mib));
    timers.timers.advance(400ms);
    send(transfer(aui::TransferInProgress{}, mib / 2, mib));
    // The second report must not restart the delay. 400 + 399 = 799 ms is still too early and 800
    // ms is due; had the delay started over at 400 ms, the toast would not come before 1200 ms.
    timers.timers.advance(399ms);
    EXPECT_FALSE(toast_visible());
    timers.timers.advance(1ms);
    EXPECT_TRUE(toast_visible());
}

TEST_F(UiWiringTest, ATenMebibyteTransferShowsTheToastWithItsFirstReport) {
    constexpr std::uint64_t mib = 1024 * 1024;
    // No window was built before this, and not a byte has been moved yet: the total alone decides,
    // and the toast does not need the main window.
    send(transfer(aui::TransferInProgress{}, 0, 10 * mib));
    EXPECT_TRUE(toast_visible()) << "with or without the main window";
}

TEST_F(UiWiringTest, ALargeTransferShowsTheToastAtOnceAndHidesItAfterTheEnd) {
    constexpr std::uint64_t mib = 1024 * 1024;
    auto& s = window();
    // 2 of 8 MiB is a quarter, which both the toast's "25%" and the row's 0.25 are worked out
    // from. 8 MiB is large enough to skip the delay.
    send(transfer(aui::TransferInProgress{}, 2 * mib, 8 * mib));
    EXPECT_TRUE(toast_visible());
    with_toast([](TransferToastWindow& t) {
        EXPECT_EQ(t.state().label(), QStringLiteral("report.pdf"));
        EXPECT_EQ(t.state().status(), QStringLiteral("25%"));
        EXPECT_EQ(t.state().state(), QStringLiteral("active"));
        EXPECT_DOUBLE_EQ(t.state().progress(), 0.25);
        EXPECT_EQ(t.state().transfer_id(), QStringLiteral("5"));
        EXPECT_EQ(t.state().device_id(), QString::fromStdString(id(12).to_string()));
    });
    ASSERT_EQ(s.notices().transfers_model().rows().size(), 1u);
    EXPECT_FLOAT_EQ(s.notices().transfers_model().rows()[0].progress, 0.25f);

    send(transfer(aui::TransferInProgress{}, 4 * mib, 8 * mib));
    EXPECT_EQ(s.notices().transfers_model().rows().size(), 1u);  // the same row, updated
    EXPECT_FLOAT_EQ(s.notices().transfers_model().rows()[0].progress, 0.5f);

    // The reason for the failure goes to two places: into the row's error field and into the
    // toast's status, where the percentage was.
    send(transfer(aui::TransferFailed{"peer went away"}, 4 * mib, 8 * mib));
    EXPECT_EQ(s.notices().transfers_model().rows()[0].state, "failed");
    EXPECT_EQ(s.notices().transfers_model().rows()[0].error, "peer went away");
    with_toast([](TransferToastWindow& t) {
        EXPECT_EQ(t.state().state(), QStringLiteral("failed"));
        EXPECT_EQ(t.state().status(), QStringLiteral("peer went away"));
    });
    // The toast is gone by 1600 ms after the failure. The row outlasts it and goes at 1600 + 2400
    // = 4000 ms.
    timers.timers.advance(1600ms);
    EXPECT_FALSE(toast_built());  // hidden and released with nothing live
    EXPECT_EQ(s.notices().transfers_model().rows().size(), 1u);
    timers.timers.advance(2400ms);
    EXPECT_TRUE(s.notices().transfers_model().rows().empty());
}

// 3 and 2^32 + 3 share their low 32 bits: still two rows, each cancelled as itself, and one
// ending leaves the other and the toast alone.
TEST_F(UiWiringTest, TransfersWhoseIdsShareTheirLowBitsStayApart) {
    constexpr std::uint64_t mib = 1024 * 1024;
    constexpr std::uint64_t high = (std::uint64_t{1} << 32) + 3;
    auto& s = window();
    send(transfer(aui::TransferInProgress{}, 0, 8 * mib, 3));
    send(transfer(aui::TransferInProgress{}, mib, 8 * mib, high));
    // A reference to the model's rows, not a copy, so it should not be used once a later event has
    // changed them; the checks further down ask the model again.
    const auto& rows = s.notices().transfers_model().rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].transfer_id, 3u);
    EXPECT_EQ(rows[1].transfer_id, high);
    // The toast follows the latest report, and 2^32 + 3 is 4294967299. An id cut to 32 bits would
    // read 3 here.
    with_toast([](TransferToastWindow& t) { EXPECT_EQ(t.state().transfer_id(), QStringLiteral("4294967299")); });

    auto* model = s.notices().transfers();
    for (int row = 0; row < 2; ++row) {
        // Takes the ids as text from the model's fields and hands them back to the click. A loss
        // of the upper bits anywhere on that way would show in the commands below.
        const QVariantMap fields = s.notices().transfers_model().get(row);
        s.notices().cancel_transfer_clicked(fields.value(QStringLiteral("device_id")).toString(),
                                            fields.value(QStringLiteral("transfer_id")).toString());
    }
    const std::string peer = id(12).to_string();
    EXPECT_EQ(texts(commands.taken()),
              (std::vector<std::string>{"CancelTransfer(" + peer + ", 3)", "CancelTransfer(" + peer + ", 4294967299)"}));

    send(transfer(aui::TransferFailed{"cancelled"}, 0, 8 * mib, 3));
    // After the same 1600 ms a toast with nothing live would be gone. 2400 ms later only the row
    // that ended is removed.
    timers.timers.advance(1600ms);
    EXPECT_TRUE(toast_visible()) << "the other transfer still runs";
    timers.timers.advance(2400ms);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(s.notices().transfers_model().rows()[0].transfer_id, high);
    EXPECT_EQ(s.notices().transfers_model().rows()[0].state, "active");
}

// Goes through the window's callbacks one at a time and compares what each puts on the command
// channel, refused input included.
TEST_F(UiWiringTest, EachCallbackSendsItsCommand) {
    const std::string pc = id(4).to_string();
    struct Case {
        const char* what;
        std::function<void(MainWindowState&)> act;
        std::vector<std::string> sent;
    };
    // An empty list means that the call must send nothing: a transfer number of "3.5", the id "PC
    // 4" and an infinite position are refused, and select_device() only changes the window.
    const Case cases[] = {
        {"cancel_transfer_clicked", [](auto& s) { s.notices().cancel_transfer_clicked(qid(4), QStringLiteral("3")); },
         {"CancelTransfer(" + pc + ", 3)"}},
        {"cancel_transfer_clicked, past 32 bits",
         [](auto& s) { s.notices().cancel_transfer_clicked(qid(4), QStringLiteral("4294967299")); },
         {"CancelTransfer(" + pc + ", 4294967299)"}},
        {"cancel_transfer_clicked, bad number",
         [](auto& s) { s.notices().cancel_transfer_clicked(qid(4), QStringLiteral("3.5")); }, {}},
        {"check_updates", [](auto& s) { s.update().check_updates(); }, {"CheckUpdates"}},
        {"connect_device", [](auto& s) { s.devices().connect_device(qid(4)); }, {"Connect(" + pc + ")"}},
        {"connect_device, bad id", [](auto& s) { s.devices().connect_device(QStringLiteral("PC 4")); }, {}},
        {"dismiss_crash_report", [](auto& s) { s.notices().dismiss_crash_report(); }, {"DismissCrashNotice"}},
        {"send_crash_report", [](auto& s) { s.notices().send_crash_report(); }, {"SendCrashReport"}},
        {"disconnect_device", [](auto& s) { s.devices().disconnect_device(qid(4)); }, {"Disconnect(" + pc + ")"}},
        {"forget_device", [](auto& s) { s.devices().forget_device(qid(4)); }, {"ForgetDevice(" + pc + ")"}},
        {"place_device", [](auto& s) { s.arrangement().place_device(qid(4), 1920, 0.5); },
         {"PlaceDevice(" + pc + ", 1920.0, 0.5)"}},
        {"place_device, infinite", [](auto& s) { s.arrangement().place_device(qid(4), qInf(), 0); }, {}},
        {"auto_arrange", [](auto& s) { s.arrangement().auto_arrange(); }, {"TidyLayout"}},
        {"unplace_device", [](auto& s) { s.arrangement().unplace_device(qid(4)); }, {"UnplaceDevice(" + pc + ")"}},
        {"open_url", [](auto& s) { s.update().open_url(QStringLiteral("https://dl.test/x")); },
         {"OpenUrl(\"https://dl.test/x\")"}},
        {"update_now", [](auto& s) { s.update().update_now(); }, {"SelfUpdate"}},
        {"setup_action", [](auto& s) { s.settings().setup_action(QStringLiteral("input")); },
         {"SetupAction(\"input\")"}},
        {"toggle_extend, start", [](auto& s) { s.devices().toggle_extend(qid(4), false); },
         {"ExtendStart(" + pc + ")"}},
        {"toggle_extend, stop", [](auto& s) { s.devices().toggle_extend(qid(4), true); }, {"ExtendStop(" + pc + ")"}},
        {"request_input_lock", [](auto& s) { s.notices().request_input_lock(true); }, {"SetInputLock(true)"}},
        {"request_web_bridge", [](auto& s) { s.bridge().request_web_bridge(false); }, {"SetWebBridge(false)"}},
        {"report_issue",
         [](auto& s) {
             // The version goes into the issue's address percent-encoded: "0.1.0 (b152)" becomes
             // v0.1.0%20%28b152%29. The expected text also names Linux on x86_64, so this case is
             // bound to that platform.
             s.settings().set_version_text(QStringLiteral("0.1.0 (b152)"));
             s.settings().report_issue();
         },
         {"OpenUrl(\"https://github.com/tandemdesk/tandemdesk/issues/new?template=bug_report.yml&machine-a="
          "Linux%20%28x86_64%29%20%E2%80%94%20Tandemdesk%20v0.1.0%20%28b152%29\")"}},
        {"open_website", [](auto& s) { s.settings().open_website(); },
         {"OpenUrl(\"https://github.com/tandemdesk/tandemdesk\")"}},
        {"save_device_settings",
         [](auto& s) { s.devices().save_device_settings(qid(4), 1.5, 3, 1, false, true); },
         {"SetDeviceSettings(" + pc +
          ", DeviceSettings { edge: auto, align: 0.0, pointer_gain: 1.5, pointer_accel: 3.0, scroll_speed: 1.0, "
          "scroll_natural: true, translate_modifiers: false })"}},
        {"answer_pairing",
         [](auto& s) {
             // answer_pairing() is given only the yes or no. Which computer it concerns is read
             // from the window's state, so the id has to be set first.
             s.devices().set_pairing_device_id(qid(4));
             s.devices().set_pairing_visible(true);
             s.devices().answer_pairing(true);
         },
         {"TrustDevice(" + pc + ", true)"}},
        {"open_notification",
         [](auto& s) {
             // Address and id both come from the state as well. Two commands are expected in this
             // order: open the address, then dismiss the notice.
             s.notices().set_notice_url(QStringLiteral("https://news.test/1"));
             s.notices().set_notice_id(QStringLiteral("42"));
             s.notices().open_notification();
         },
         {"OpenUrl(\"https://news.test/1\")", "DismissNotice(42)"}},
        {"dismiss_notification",
         [](auto& s) {
             s.notices().set_notice_id(QStringLiteral("43"));
             s.notices().dismiss_notification();
         },
         {"DismissNotice(43)"}},
        {"select_device sends nothing", [](auto& s) { s.devices().select_device(qid(4)); }, {}},
    };
    auto& s = window();
    for (const auto& c : cases) {
        // All cases act on one window, and what a case sets stays for those after it, so each sets
        // up what it relies on. Taking the commands after every call keeps one case's output out
        // of the next.
        c.act(s);
        EXPECT_EQ(texts(commands.taken()), c.sent) << c.what;
    }
}

TEST_F(UiWiringTest, CallbacksChangeTheWindowEvenWhenNothingCanBeSent) {
    auto& s = window();
    s.devices().set_pairing_visible(true);
    s.devices().answer_pairing(true);  // no id: the dialog still closes
    EXPECT_FALSE(s.devices().pairing_visible());

    s.notices().set_notice_visible(true);
    s.notices().set_notice_id(QStringLiteral("9"));
    // The notice has an id but no address was set, so the open part is skipped while the dismissal
    // still goes out.
    s.notices().open_notification();  // no address: only the dismissal
    EXPECT_FALSE(s.notices().notice_visible());
    EXPECT_THAT(texts(commands.taken()), ::testing::ElementsAre("DismissNotice(9)"));

    s.notices().set_crash_notice_visible(true);
    // From here on no command can be delivered. The banner has to close all the same, as the
    // window does not wait for the send to succeed.
    commands.close();
    s.notices().send_crash_report();
    EXPECT_FALSE(s.notices().crash_notice_visible());
    EXPECT_TRUE(commands.taken().empty());
}

TEST_F(UiWiringTest, SelectDeviceCopiesTheFirstMatchingRowIntoThePanel) {
    auto& s = window();
    send(devices_with(2));
    // Opened beforehand so that both outcomes can be seen: an unknown id leaves the arrangement
    // open, while a match closes it and opens the device panel.
    s.set_arrangement_open(true);
    s.devices().select_device(QStringLiteral("no such id"));
    EXPECT_TRUE(s.arrangement_open());
    EXPECT_FALSE(s.device_panel_open());

    // devices_with(2) holds the computers 90, 10 and 11; this picks the last of them, and its gain
    // of 2.0 and acceleration of 4.0 turn up as speed and boost.
    s.devices().select_device(qid(11));
    EXPECT_EQ(s.devices().panel_device_id(), qid(11));
    EXPECT_EQ(s.devices().panel_device_name(), QStringLiteral("PC 11"));
    EXPECT_DOUBLE_EQ(s.devices().panel_pointer_speed(), 2.0);
    EXPECT_DOUBLE_EQ(s.devices().panel_fast_move_boost(), 4.0);
    EXPECT_FALSE(s.devices().panel_trusted());  // the second connected computer of devices_with is untrusted
    EXPECT_FALSE(s.arrangement_open());
    EXPECT_TRUE(s.device_panel_open());
}

TEST_F(UiWiringTest, StartConfigFillsTheSettingsAndCellsAndSavesBackWithTheStartCloud) {
    config.device_name = "Studio";
    config.theme = app::Theme::Light;
    config.keep_awake = false;
    config.share_keyboard = true;
    config.drop_folder = "/tmp/in";
    // Set against start_cloud, which is true, so the saved configuration can show which of the two
    // it was given.
    config.cloud = false;
    config.layout.places[id(4)] = core::Place{1920, 0, 1920, 1080};
    // Builds the window, which is when the configuration is applied. Everything above has to be
    // set before this line.
    auto& s = window();

    EXPECT_EQ(s.settings().device_name(), QStringLiteral("Studio"));
    // The settings keep the theme as a number, and Light is 1.
    EXPECT_EQ(s.settings().theme(), 1);
    EXPECT_FALSE(s.settings().keep_awake());
    EXPECT_TRUE(s.settings().share_keyboard());
    EXPECT_EQ(s.settings().drop_folder(), QStringLiteral("/tmp/in"));
    EXPECT_EQ(s.settings().version_text(), QStringLiteral("0.1.0 (b152)"));
    EXPECT_EQ(s.settings().fingerprint_text().toStdString(), net::key_fingerprint(key));
    // This computer's own id is derived from its public key, so the same key gives the same id.
    EXPECT_EQ(own_device_id(), net::device_uuid_from_key(key));
    EXPECT_EQ(*layout_copy(), config.layout);

    s.settings().set_device_name(QStringLiteral("Renamed"));
    s.settings().save_settings();
    auto sent = commands.taken();
    ASSERT_EQ(sent.size(), 1u);
    // std::get throws if the command is of another kind, which fails the test. `saved` refers into
    // `sent`, so the vector has to stay.
    const auto& saved = std::get<app::cmd::UpdateConfig>(sent[0]).config;
    EXPECT_EQ(saved.device_name, "Renamed");
    EXPECT_EQ(saved.theme, app::Theme::Light);
    EXPECT_TRUE(saved.cloud);  // as captured at start, not as the window's config had it
    // The save carries no places, although the start configuration had put id(4) somewhere.
    EXPECT_TRUE(saved.layout.places.empty());

    // The configuration event empties the transfer rows.
    send(transfer(aui::TransferInProgress{}, 0, 10));
    // The row has to be there first, or finding no rows after the configuration event would prove
    // nothing.
    ASSERT_EQ(s.notices().transfers_model().rows().size(), 1u);
    send(aui::Config{config});
    EXPECT_TRUE(s.notices().transfers_model().rows().empty());
}

TEST_F(UiWiringTest, ArrangementFollowsTheSnapshotAndTheLayoutAndSnapsFromTheCopy) {
    auto& s = window();
    // The place stored under this id is the one whose tile must be marked as this computer.
    const auto own = own_device_id();
    core::Layout layout;
    // Two screens side by side, from 0 to 1920 and from 1920 to 3840, which gives the bounds'
    // width of 3840 below.
    layout.places[own] = core::Place{0, 0, 1920, 1080};
    layout.places[id(10)] = core::Place{1920, 0, 1920, 1080};
    send(devices_with(1));
    // Computer 90 is offline and gets no chip, so the single entry is number 10. Once the layout
    // places it, the chip is gone.
    EXPECT_EQ(s.arrangement().arrange_unplaced_model().rows().size(), 1u);  // no layout yet: a chip
    send(aui::Layout{layout});
    ASSERT_EQ(s.arrangement().arrange_tiles_model().rows().size(), 2u);
    EXPECT_TRUE(s.arrangement().arrange_tiles_model().rows()[0].this_computer);
    EXPECT_TRUE(s.arrangement().arrange_unplaced_model().rows().empty());
    EXPECT_DOUBLE_EQ(s.arrangement().arrange_bounds_w(), 3840);
    EXPECT_EQ(s.arrangement().arrange_connected_count(), 1);

    // Dropped 180 to the right of and 30 below a clean fit, the tile is pulled to x = 1920 and y =
    // 0, against the right edge of this computer's screen.
    const SnapResultGadget r = s.arrangement().snap_tile(qid(10), 2100, 30);
    EXPECT_DOUBLE_EQ(r.x, 1920);
    EXPECT_DOUBLE_EQ(r.y, 0);
    EXPECT_EQ(r.edge, QStringLiteral("right"));
    EXPECT_TRUE(r.fits);
    // Snapping only works out a position. Nothing is sent until place_device() is called.
    EXPECT_TRUE(commands.taken().empty());
}

// The picture is the code of `address` drawn as the encoder draws it, pixel for pixel.
bool shows_code_of(const QImage& picture, const std::string& address) {
    // The expected picture comes from the same encoder the shell uses, so this checks which
    // address is shown and that it is drawn unchanged, not that the code can be scanned.
    const aui::QrImage code = aui::qr_image(address);
    // An empty code is refused first, so that it never counts as a match for an empty picture.
    if (code.empty() || picture.width() != code.size || picture.height() != code.size) return false;
    // Brings the picture to four bytes a pixel in the order of the encoder's buffer, whatever
    // format the window keeps it in.
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    const auto row = static_cast<std::size_t>(code.size) * 4;
    // Goes line by line because a QImage has its own line length in memory, while the encoder's
    // rows follow each other at exactly `size` * 4 bytes.
    for (int y = 0; y < code.size; ++y) {
        if (std::memcmp(rgba.constScanLine(y), code.rgba.data() + static_cast<std::size_t>(y) * row, row) != 0)
            return false;
    }
    return true;
}

TEST_F(UiWiringTest, WebBridgeRedrawsTheCodeOnlyWhenTheAddressChanges) {
    auto& b = window().bridge();
    int drawn = 0;
    QObject::connect(&b, &MainBridge::bridge_qr_changed, &b, [&drawn] { ++drawn; });
    const std::string home = "http://192.168.1.9:41418/";
    const std::string away = "http://10.0.0.5:41418/";
    const std::string waiting = "Waiting for a network connection";

    // On but without an address: the switch on, the line saying why, nothing to scan.
    send(aui::WebBridge{"", "", true, waiting});
    EXPECT_TRUE(b.web_bridge_switch());
    EXPECT_EQ(b.bridge_status(), QString::fromStdString(waiting));
    EXPECT_TRUE(b.bridge_url().isEmpty());
    EXPECT_TRUE(b.bridge_qr().isNull());
    // Going from no picture to no picture is not a change, so nothing is announced.
    EXPECT_EQ(drawn, 0);

    send(aui::WebBridge{home, "123456", true, ""});
    EXPECT_TRUE(shows_code_of(b.bridge_qr(), home));
    EXPECT_EQ(b.bridge_url(), QString::fromStdString(home));
    EXPECT_EQ(b.bridge_pin(), QStringLiteral("123456"));
    EXPECT_TRUE(b.bridge_status().isEmpty());
    // An image that is drawn again gets another cache key even when its pixels are the same. An
    // equal key later therefore proves that the picture was kept, where comparing pixels could
    // not.
    const qint64 first = b.bridge_qr().cacheKey();

    // The running bridge's repeats, and a new PIN on the same address, keep the picture.
    for (const char* pin : {"123456", "123456", "654321"}) send(aui::WebBridge{home, pin, true, ""});
    EXPECT_EQ(b.bridge_qr().cacheKey(), first);
    EXPECT_EQ(b.bridge_pin(), QStringLiteral("654321"));
    // The switch follows the core even where the texts stay.
    b.set_web_bridge_switch(false);
    send(aui::WebBridge{home, "654321", true, ""});
    EXPECT_TRUE(b.web_bridge_switch());
    // Five events with this address have come in by now: the first, three in the loop and the one
    // after the switch was turned. Only the first drew.
    EXPECT_EQ(drawn, 1);

    send(aui::WebBridge{away, "777777", true, ""});
    EXPECT_EQ(drawn, 2);
    EXPECT_TRUE(shows_code_of(b.bridge_qr(), away));

    // The address lost: the dead code and PIN go, the switch stays on.
    send(aui::WebBridge{"", "", true, waiting});
    EXPECT_TRUE(b.bridge_qr().isNull());
    EXPECT_TRUE(b.bridge_url().isEmpty());
    EXPECT_TRUE(b.bridge_pin().isEmpty());
    EXPECT_TRUE(b.web_bridge_switch());
    EXPECT_EQ(b.bridge_status(), QString::fromStdString(waiting));

    send(aui::WebBridge{"", "", false, ""});
    EXPECT_FALSE(b.web_bridge_switch());
    EXPECT_TRUE(b.bridge_status().isEmpty());
    // The third change is the picture being taken away when the address was lost. Switching off
    // afterwards has nothing left to remove.
    EXPECT_EQ(drawn, 3);

    // An address no code can hold: no picture, the texts still there.
    const std::string huge = "http://" + std::string(2400, 'a') + "/";
    // A code that cannot be made must not hold back the rest of the event: the address is still
    // shown as text.
    send(aui::WebBridge{huge, "1", true, ""});
    EXPECT_TRUE(b.bridge_qr().isNull());
    EXPECT_EQ(b.bridge_url(), QString::fromStdString(huge));
}

// What a screen reader meets on the open card, through the shell's accessibility interfaces:
// the switch's Toggle action asks the core each way as a click would, the code is an image and
// every text is read by its own words.
TEST_F(UiWiringTest, WebBridgeCardAsAScreenReaderMeetsIt) {
    // Puts the shell's own interfaces in place before the first one is asked for below.
    install_accessibility();
    auto& s = window();
    // The card is part of the settings page, so the page has to be open for its items to exist.
    s.set_settings_open(true);
    send(aui::WebBridge{"http://192.168.1.9:41418/", "482913", true, ""});
    QQuickWindow* shown = main_qwindow();
    ASSERT_NE(shown, nullptr);
    // The cards are made after the page's first frame, and made whole a little later.
    const auto cards_ready = [&] {
        auto* page = shown->findChild<QQuickItem*>(QStringLiteral("SettingsPage"));
        return page != nullptr && page->property("cards_ready").toBool();
    };
    // Runs the event loop until the page reports its cards ready. Going on sooner could find no
    // items, and the ASSERT ends the test if they never come.
    ASSERT_TRUE(testing::process_events_until(cards_ready));
    // As a screen reader coming on tells them: the controls then give their role and checked
    // state (the offscreen platform has no accessibility of its own to say so at their start).
    struct Active {
        Active() { QAccessible::setActive(true); }
        // Done in a destructor because a failed ASSERT returns early, and the setting holds for
        // the whole process: left on, it would reach the tests that run after this one.
        ~Active() { QAccessible::setActive(false); }
    } active;
    // Looks an item up by its object name. The result is null when there is no such item or it has
    // no interface, so callers assert before using it.
    const auto interface_of = [&](const char* name) -> QAccessibleInterface* {
        auto* item = shown->findChild<QQuickItem*>(QString::fromLatin1(name));
        return item != nullptr ? QAccessible::queryAccessibleInterface(item) : nullptr;
    };

    QAccessibleInterface* control = interface_of("web_bridge_switch");
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->actionInterface(), nullptr);
    EXPECT_EQ(control->text(QAccessible::Name), QStringLiteral("Web Bridge"));
    EXPECT_TRUE(control->state().checkable);
    EXPECT_TRUE(control->state().checked);
    EXPECT_TRUE(control->state().focusable);
    // The event above turned the switch on, so the first toggle asks for false and the second for
    // true. The switch itself moves at once, before any answer from the core.
    control->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(s.bridge().web_bridge_switch());
    EXPECT_FALSE(control->state().checked);
    control->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(s.bridge().web_bridge_switch());
    // window() emptied the commands at the start and events send none here, so these two are all
    // there should be.
    EXPECT_THAT(texts(commands.taken()), ::testing::ElementsAre("SetWebBridge(false)", "SetWebBridge(true)"));

    QAccessibleInterface* code = interface_of("bridge_qr");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->role(), QAccessible::Graphic);
    // Each pair is an item's object name and the words a screen reader should hear for it, which
    // are the same words that are on the card.
    const std::pair<const char*, const char*> texts_read[] = {
        {"bridge_title", "Web Bridge"},
        {"bridge_subtitle", "Files and text from any browser on your network"},
        {"bridge_url", "http://192.168.1.9:41418/"},
        {"bridge_pin_label", "PIN"},
        {"bridge_pin", "482913"},
    };
    for (const auto& [name, text] : texts_read) {
        QAccessibleInterface* read = interface_of(name);
        ASSERT_NE(read, nullptr) << name;
        EXPECT_EQ(read->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(read->text(QAccessible::Name), QString::fromUtf8(text)) << name;
    }

    // The status line has a text only while something is amiss, here because the address is gone,
    // so it is asked for only after this event.
    send(aui::WebBridge{"", "", true, "Waiting for a network connection"});
    QAccessibleInterface* status = interface_of("bridge_status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StaticText);
    EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Waiting for a network connection"));
}

TEST_F(UiWiringTest, PairingRequestBuildsAReleasedWindowButLeavesAHiddenOneHidden) {
    aui::PairRequest request;
    request.device.name = "Laptop";
    request.device.uuid = id(8);
    request.code = "482 913";
    send(request);
    // The event before this has already built and filled the window, and this only fetches it. A
    // window built here instead would have no pairing dialog open.
    auto& s = window();
    EXPECT_TRUE(s.devices().pairing_visible());
    EXPECT_EQ(s.devices().pairing_peer_name(), QStringLiteral("Laptop"));
    EXPECT_EQ(s.devices().pairing_code(), QStringLiteral("482 913"));
    EXPECT_EQ(s.devices().pairing_device_id(), qid(8));
    EXPECT_TRUE(main_qwindow()->isVisible());

    s.devices().set_pairing_visible(false);
    // Hidden, but not released: the request still reaches the dialog inside, yet the window is
    // neither brought up nor built again.
    main_qwindow()->hide();
    send(request);
    EXPECT_TRUE(s.devices().pairing_visible());
    EXPECT_FALSE(main_qwindow()->isVisible());
    EXPECT_EQ(main_builds, 1);
}

// The largest id survives the trip through the window's text and back into the command; the
// crash notice's record lands in crash_summary.
TEST_F(UiWiringTest, NoticeAndCrashTextsReachTheBannersWhole) {
    auto& s = window();
    // UINT64_MAX is 18446744073709551615, which neither a signed 64-bit number nor a double can
    // hold exactly. The id therefore travels as text, and any detour through a number would change
    // its digits.
    send(aui::Notice{"New version", "", "", "", UINT64_MAX});
    EXPECT_EQ(s.notices().notice_id(), QStringLiteral("18446744073709551615"));
    EXPECT_TRUE(s.notices().notice_visible());
    s.notices().dismiss_notification();
    EXPECT_FALSE(s.notices().notice_visible());
    EXPECT_EQ(texts(commands.taken()), (std::vector<std::string>{"DismissNotice(18446744073709551615)"}));

    // The tags have to arrive as plain characters of the summary, exactly as they were written.
    send(aui::CrashNotice{"panic: <b>boom</b>", "/home/a/logs/crashes.log"});
    EXPECT_EQ(s.notices().crash_summary(), QStringLiteral("panic: <b>boom</b>"));
    EXPECT_EQ(s.notices().crash_report_path(), QStringLiteral("/home/a/logs/crashes.log"));
    EXPECT_TRUE(s.notices().crash_notice_visible());
}

TEST_F(UiWiringTest, EventsForAReleasedWindowOnlyUpdateTheCells) {
    core::Layout layout;
    // Four different numbers, so that two swapped fields would show in the comparison.
    layout.places[id(3)] = core::Place{5, 6, 7, 8};
    send(aui::Layout{layout});
    send(aui::InputLock{true});
    send(aui::Notice{"t", "b", "l", "https://u.test", 7});
    // The notice has no window to appear in and must not cause one to be built, while the layout
    // copy and the tray below are up to date.
    EXPECT_FALSE(main_window_built());
    EXPECT_EQ(*layout_copy(), layout);
    EXPECT_TRUE(tray.ui_input_locked());
}

TEST_F(UiWiringTest, DisplayDropsPicturesAndSpritesWhoseSizeDoesNotMatchTheirBytes) {
    send(aui::ExtendSession{"Tablet", "", id(6), true, true});
    if (!display_window_open()) GTEST_SKIP() << "no display window on this platform";
    DisplayState* display = nullptr;
    // The pointer is carried out of the function that was lent the window, and is good until
    // stop_display() closes that window near the end.
    with_display_window([&](DisplayWindow& d) { display = &d.state(); });
    ASSERT_NE(display, nullptr);

    // 65536 × 65536 × 4 wraps to 0 in 32 bits; checked in 64 it asks for 16 GiB of 16 bytes.
    aui::publish_frame(std::vector<std::uint8_t>(16, 0xFF), 65536, 65536);
    // The event carries no picture. It only says that one is waiting, and the pixels come from
    // what publish_frame() left.
    send(aui::FrameReady{});
    EXPECT_TRUE(display->display_frame().isNull());

    // 2 × 1 pixels of 4 bytes are the 8 bytes given, so this one is accepted. The bytes are red,
    // green, blue and alpha, which makes the second pixel (4, 5, 6).
    aui::publish_frame({1, 2, 3, 255, 4, 5, 6, 255}, 2, 1);
    send(aui::FrameReady{});
    ASSERT_EQ(display->display_frame().size(), QSize(2, 1));
    EXPECT_EQ(display->display_frame().pixelColor(1, 0), QColor(4, 5, 6));
    const auto key_before = display->display_frame().cacheKey();
    send(aui::FrameReady{});  // nothing new arrived
    // The same cache key shows that the picture was left alone rather than set a second time from
    // the same bytes.
    EXPECT_EQ(display->display_frame().cacheKey(), key_before);

    // 65535 × 65535 × 4 is about 17 billion bytes, and 16 are given. The same 16 bytes match the 2
    // × 2 sprite after it, as 2 × 2 × 4 = 16.
    send(aui::CursorSprite{std::vector<std::uint8_t>(16, 0xFF), 0xFFFF, 0xFFFF, 0, 0});
    EXPECT_TRUE(display->marker_image().isNull());
    send(aui::CursorSprite{std::vector<std::uint8_t>(16, 0xFF), 2, 2, 1, 1});
    EXPECT_EQ(display->marker_image().size(), QSize(2, 2));

    send(aui::CursorPos{1, 0});
    EXPECT_TRUE(display->marker_visible());
    // A negative coordinate takes the marker off the display.
    send(aui::CursorPos{-1, 0});
    EXPECT_FALSE(display->marker_visible());

    // Another computer takes the open window over: stopping ends its session, not the first one's.
    send(aui::ExtendSession{"Phone", "", id(7), true, true});
    EXPECT_EQ(display_peer_name(), "Phone");
    // Closes the display window, so `display` must not be used after this line.
    display->stop_display();
    EXPECT_FALSE(display_window_open());
    EXPECT_THAT(texts(commands.taken()), ::testing::ElementsAre("ExtendStop(" + id(7).to_string() + ")"));
}

TEST_F(UiWiringTest, ForwarderPostsEachEventToTheUiThreadInOrder) {
    EventChannel channel;
    auto& tx = channel.tx;
    QObject context;
    // The returned handle has to be kept: the events reach the UI only while it lives.
    auto forwarding = forward_core_events(channel.inputs, &context, targets);
    ASSERT_TRUE(tx.try_send(devices_with(3)).has_value());
    ASSERT_TRUE(tx.try_send(control("Laptop")).has_value());
    ASSERT_TRUE(tx.try_send(aui::InputLock{true}).has_value());

    // The lock was sent last and order is kept, so once it shows, the list and the control event
    // before it have been applied too.
    QElapsedTimer waited;
    waited.start();
    while (!tray.ui_input_locked() && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(tray.ui_input_locked());
    EXPECT_EQ(tray.tray_status(), QStringLiteral("Controlling Laptop"));

    // Once dropped, the task still drains the channel (the core never waits on it), but
    // nothing reaches the UI any more.
    forwarding.reset();
    EXPECT_EQ(send_until_drained(tx, 200), 200);
    QCoreApplication::processEvents();
    // The 200 events all carry `false`, so a tray that is still locked shows that none of them was
    // applied.
    EXPECT_TRUE(tray.ui_input_locked());
}

// Counts the calls queued to an object for its thread.
class QueuedCallCounter : public QObject {
public:
    int calls = 0;

protected:
    bool event(QEvent* e) override {
        // Calls queued to an object from another thread arrive as MetaCall events. They are
        // counted before the base class runs them.
        if (e->type() == QEvent::MetaCall) ++calls;
        // Without handing the event on, the queued call would never run and the tray would never
        // change.
        return QObject::event(e);
    }
};

TEST_F(UiWiringTest, AFloodOfDeviceListsReachesTheUiThreadAsTheNewestOne) {
    EventChannel channel;
    auto& tx = channel.tx;
    // Used as the context, so each call that the forwarder queues for the UI thread passes through
    // its counter.
    QueuedCallCounter context;
    auto forwarding = forward_core_events(channel.inputs, &context, targets);
    QElapsedTimer waited;
    waited.start();
    int sent = 0;
    // 300 lists while the UI thread is busy elsewhere (no events processed meanwhile).
    while (sent < 300 && waited.elapsed() < 10'000) {
        // Alternates between one and three connected computers. The last list is number 299
        // counted from 0, which is odd, so the tray must end at three.
        if (tx.try_send(devices_with(sent % 2 == 0 ? 1 : 3)).has_value()) ++sent;
    }
    ASSERT_EQ(sent, 300);
    // Tries until there is room for the lock, which marks the end of the lists. The ten seconds
    // are shared with the loops around it, and running out of them fails the ASSERT below.
    while (!tx.try_send(aui::InputLock{true}).has_value() && waited.elapsed() < 10'000) {
    }
    while (!tray.ui_input_locked() && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(tray.ui_input_locked());
    // Lists still in the channel when the UI thread takes the waiting one can each be queued
    // once more (at most a full channel of them, plus the waiting list and the lock); one
    // queued call per list would be over 300.
    EXPECT_LE(context.calls, static_cast<int>(app::k_ui_event_queue) + 2) << "each list was queued on its own";
    EXPECT_EQ(tray.tray_status(), QStringLiteral("3 computers connected"));  // the last list sent
}

TEST_F(UiWiringTest, ForwarderStopsPostingWhenItsContextIsDestroyed) {
    EventChannel channel;
    auto& tx = channel.tx;
    // Held by pointer so that it can be destroyed while the forwarding handle is still alive.
    auto context = std::make_unique<QObject>();
    auto forwarding = forward_core_events(channel.inputs, context.get(), targets);
    // Gone before the first event is sent, so all 200 that follow meet a context that no longer
    // exists, and the channel must still be drained.
    context.reset();
    // Posting to the destroyed object would crash here (and under the sanitizers).
    EXPECT_EQ(send_until_drained(tx, 200), 200);
    QCoreApplication::processEvents();
    EXPECT_FALSE(tray.ui_input_locked());
}

}  // namespace
}  // namespace tandemdesk::ui
