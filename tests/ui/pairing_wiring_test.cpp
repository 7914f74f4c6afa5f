// Pairing requests as the shell puts them in front of the user: one at a time, oldest first,
// each answer for the computer on screen, the next only after a pause.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "app/messages/ui_event.hpp"
#include "app/ui/pairing_queue.hpp"
#include "app/ui/ui_event_box.hpp"
#include "main_window_state.hpp"
#include "net/identity.hpp"
#include "shell_fixture.hpp"
#include "ui_wiring.hpp"

namespace tandemdesk::ui {
namespace {

namespace aui = app::ui;
using ::testing::ElementsAre;

core::DeviceId id(std::uint8_t n) {
    core::DeviceId u;
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    u.bytes[15] = n;
    return u;
}

aui::PairRequest request(std::uint8_t n, const char* name, const char* code) {
    aui::PairRequest r;
    r.device.uuid = id(n);
    r.device.name = name;
    r.code = code;
    return r;
}

class PairingWiringTest : public testing_support::ShellFixture {
protected:
    PairingWiringTest() {
        reset_core_event_memory();
        set_main_window_builder([this] {
            ++main_builds;
            auto build = main_build();
            build.wiring.apply_start_config = [this](MainWindow& w) { apply_config_to_window(w.state(), config, key); };
            build.wiring.install_handlers = [this](MainWindow& w) {
                install_main_window_handlers(w.state(), commands.outlet(), true);
            };
            return build_main_window(build);
        });
    }
    ~PairingWiringTest() override { reset_core_event_memory(); }

    void send(app::UiEvent event) { apply_core_event(aui::UiEventBox{std::move(event)}, {}); }

    // The window's computers, where the pairing dialog's state is.
    MainDevices& devices() {
        MainDevices* found = nullptr;
        with_main_window([&](MainWindow& w) { found = &w.state().devices(); });
        EXPECT_NE(found, nullptr);
        return *found;
    }

    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const auto& c : commands.taken()) {
            if (std::holds_alternative<app::cmd::TrustDevice>(c)) out.push_back(app::debug_text(c));
        }
        return out;
    }

    std::string hint() {
        std::string text;
        with_main_window([&](MainWindow& w) { text = w.state().notices().hint_text().toStdString(); });
        return text;
    }

    // What the dialog shows: name, code, id, and whether it is up.
    std::vector<std::string> on_screen() {
        auto& s = devices();
        return {s.pairing_peer_name().toStdString(), s.pairing_code().toStdString(),
                s.pairing_device_id().toStdString(), s.pairing_visible() ? "shown" : "hidden"};
    }

    app::Config config;
    net::PublicKey key{};
};

TEST_F(PairingWiringTest, ASecondRequestWaitsAndEachAnswerGoesToTheComputerOnScreen) {
    send(request(1, "Laptop", "AAAA"));
    send(request(2, "Desk", "BBBB"));
    EXPECT_THAT(on_screen(), ElementsAre("Laptop", "AAAA", id(1).to_string(), "shown"));

    devices().answer_pairing(true);
    EXPECT_THAT(answers(), ElementsAre("TrustDevice(" + id(1).to_string() + ", true)"));
    // The next one comes up only after the pause, so a double click cannot answer it unseen.
    EXPECT_FALSE(devices().pairing_visible());
    devices().answer_pairing(true);  // a stray second press: the dialog is gone, it answers no one new
    timers.timers.advance(aui::k_next_pairing_delay);
    EXPECT_THAT(on_screen(), ElementsAre("Desk", "BBBB", id(2).to_string(), "shown"));

    devices().answer_pairing(false);
    timers.timers.advance(aui::k_next_pairing_delay);
    EXPECT_THAT(answers(), ElementsAre("TrustDevice(" + id(2).to_string() + ", false)"));
    EXPECT_FALSE(devices().pairing_visible());
    EXPECT_EQ(aui::pairing_queue().size(), 0U);
}

TEST_F(PairingWiringTest, ARepeatUpdatesItsOwnEntryAndNeverTheOneOnScreen) {
    send(request(1, "Laptop", "AAAA"));
    send(request(2, "Desk", "BBBB"));
    send(request(2, "Desk", "CCCC"));  // waits: the screen keeps Laptop
    EXPECT_THAT(on_screen(), ElementsAre("Laptop", "AAAA", id(1).to_string(), "shown"));
    send(request(1, "Laptop", "DDDD"));  // the one on screen asking again: its new code
    EXPECT_THAT(on_screen(), ElementsAre("Laptop", "DDDD", id(1).to_string(), "shown"));

    devices().answer_pairing(true);
    timers.timers.advance(aui::k_next_pairing_delay);
    EXPECT_THAT(on_screen(), ElementsAre("Desk", "CCCC", id(2).to_string(), "shown"));
    EXPECT_EQ(aui::pairing_queue().size(), 1U);
}

TEST_F(PairingWiringTest, AReleasedWindowIsBuiltAgainWithTheOldestRequest) {
    send(request(1, "Laptop", "AAAA"));
    send(request(2, "Desk", "BBBB"));
    devices().answer_pairing(false);
    // Released during the pause: the pause's timer dies with the window.
    with_main_window([](MainWindow& w) { w.hide(); });
    release_main_window_if_hidden();
    ASSERT_FALSE(main_window_built());
    timers.timers.advance(aui::k_next_pairing_delay);

    send(request(3, "Pi", "CCCC"));  // builds the window, which shows the oldest waiting one
    EXPECT_EQ(main_builds, 2);
    EXPECT_THAT(on_screen(), ElementsAre("Desk", "BBBB", id(2).to_string(), "shown"));
}

TEST_F(PairingWiringTest, AWithdrawnRequestLeavesTheQueueAndTheDialogShowingIt) {
    send(request(1, "Laptop", "AAAA"));
    send(request(2, "Desk", "BBBB"));
    send(request(3, "Pi", "CCCC"));
    send(aui::PairingWithdrawn{id(2)});  // a waiting one: the screen keeps Laptop
    EXPECT_THAT(on_screen(), ElementsAre("Laptop", "AAAA", id(1).to_string(), "shown"));
    EXPECT_EQ(aui::pairing_queue().size(), 2U);
    // The user never saw Desk's request: nothing to tell.
    EXPECT_EQ(hint(), "");

    send(aui::PairingWithdrawn{id(1)});  // the one on screen: its dialog closes
    EXPECT_FALSE(devices().pairing_visible());
    EXPECT_EQ(hint(), "Laptop stopped waiting — connect again to pair");
    devices().answer_pairing(true);  // a press meant for it answers no one
    EXPECT_TRUE(answers().empty());
    // The next one comes up after the pause, as after an answer; Desk stays withdrawn.
    timers.timers.advance(aui::k_next_pairing_delay);
    EXPECT_THAT(on_screen(), ElementsAre("Pi", "CCCC", id(3).to_string(), "shown"));
    EXPECT_EQ(aui::pairing_queue().size(), 1U);
}

TEST_F(PairingWiringTest, AnIdThatDoesNotParseSendsNothingButTheDialogStillCloses) {
    send(request(1, "Laptop", "AAAA"));
    devices().set_pairing_device_id(QStringLiteral("not an id"));
    devices().answer_pairing(true);
    EXPECT_TRUE(answers().empty());
    EXPECT_FALSE(devices().pairing_visible());
}

}  // namespace
}  // namespace tandemdesk::ui
