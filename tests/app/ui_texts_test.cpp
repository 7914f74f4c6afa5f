/*
 * Checks the functions that turn app state into what the UI shows: tray and hint texts, transfer
 * rows, toast decisions and setup rows. Most tests walk a table of cases and print the case when
 * one fails. For transfers, report() builds a Transfer, transfer_row() flattens it into a row, and
 * that row then feeds both transfer_status_text() and toast_step(). The setup tests do the same
 * with setup_rows() and its result. Only the guide-once object carries state between calls, so the
 * order of calls matters there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/messages/ui_event.hpp"
#include "app/ui/setup_rows.hpp"
#include "app/ui/transfer_rows.hpp"
#include "app/ui/ui_texts.hpp"

namespace tandemdesk::app::ui {
namespace {

// A non-empty controlling name wins over the count, so 3 connected with "Laptop" still reads
// "Controlling Laptop". Only a count of exactly 1 takes the singular.
TEST(TrayText, CountsConnectedUnlessControlling) {
    struct Case {
        int connected;
        const char* controlling;
        const char* text;
    };
    const Case cases[] = {
        {0, "", "Ready"},
        {1, "", "1 computer connected"},
        {3, "", "3 computers connected"},
        {12, "", "12 computers connected"},
        {0, "Laptop", "Controlling Laptop"},
        {3, "Laptop", "Controlling Laptop"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_status_text(c.connected, c.controlling), c.text) << c.connected;
}

TEST(UiTexts, HintAndVersion) {
    EXPECT_EQ(never_paired_hint("Desk"),
              "Desk is next to this computer, but they have never been paired. Pair them to move the cursor across.");
    EXPECT_EQ(version_text(), "0.1.0 (b152)");
    // The timer clears only on an exact match of the two texts. A late timer must not wipe a
    // message that replaced its own, nor act when the hint is already gone.
    EXPECT_TRUE(hint_timer_clears("gone soon", "gone soon"));
    EXPECT_FALSE(hint_timer_clears("a newer error", "gone soon"));
    EXPECT_FALSE(hint_timer_clears("", "gone soon"));
}

// The fixed label, id and device byte are what the row checks expect back. Byte 15 is the last one
// of the UUID, so setting it to 3 makes the printed device id end in 3.
Transfer report(TransferStatus status, std::uint64_t done, std::uint64_t total) {
    Transfer t;
    t.label = "photo.jpg";
    t.status = std::move(status);
    t.uuid.bytes[15] = 3;
    t.transfer_id = 41;
    t.bytes_done = done;
    t.bytes_total = total;
    return t;
}

TEST(TransferRows, StateErrorStatusAndProgress) {
    struct Case {
        const char* what;
        Transfer t;
        const char* state;
        const char* error;
        const char* status;
        float progress;
    };
    // A total of 0 gives progress 0 instead of a division by zero, and 9 of 4 bytes is capped at 1
    // instead of 2.25. The percentage is rounded, not cut: 2 of 3 is 66.7, shown as 67%. A failed
    // transfer keeps the progress it had reached, but its status text is the error.
    const Case cases[] = {
        {"starting", report(TransferInProgress{}, 0, 100), "active", "", "0%", 0},
        {"a third", report(TransferInProgress{}, 1, 3), "active", "", "33%", 1.0f / 3},
        {"two thirds rounds", report(TransferInProgress{}, 2, 3), "active", "", "67%", 2.0f / 3},
        {"unknown total", report(TransferInProgress{}, 500, 0), "active", "", "0%", 0},
        {"more done than total", report(TransferInProgress{}, 9, 4), "active", "", "100%", 1},
        {"done", report(TransferDone{}, 100, 100), "done", "", "Done", 1},
        {"failed", report(TransferFailed{"disk full"}, 10, 100), "failed", "disk full", "disk full", 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = transfer_row(c.t);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.error, c.error);
        EXPECT_EQ(transfer_status_text(row), c.status);
        EXPECT_FLOAT_EQ(row.progress, c.progress);
        EXPECT_EQ(row.label, "photo.jpg");
        EXPECT_EQ(row.device_id, "00000000-0000-0000-0000-000000000003");
        EXPECT_EQ(row.transfer_id, 41u);
    }
}

TEST(TransferRows, IdsKeepAllSixtyFourBitsAsText) {
    Transfer t = report(TransferInProgress{}, 0, 1);
    // This is 2^32 + 3. An id squeezed through 32 bits anywhere on the way would come out as 3.
    t.transfer_id = (std::uint64_t{1} << 32) + 3;
    EXPECT_EQ(transfer_row(t).transfer_id, 4294967299u);
    EXPECT_EQ(transfer_id_text(4294967299u), "4294967299");
    EXPECT_EQ(transfer_id_text(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(parse_transfer_id("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_transfer_id("0"), 0u);
    // Only plain decimal digits filling the whole string are accepted. 18446744073709551616 is
    // UINT64_MAX + 1 and must be refused, not wrapped round to 0.
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x10", "1e3"}) {
        EXPECT_EQ(parse_transfer_id(bad), std::nullopt) << bad;
    }
}

TEST(TransferRows, SmallTransfersWaitBeforeTheToastLargeOnesShowAtOnce) {
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        const char* what;
        Transfer t;
        bool visible;
        ToastStep step;
    };
    // The limit of 4 MiB, 4194304 bytes, is inclusive: one byte less waits. A transfer that ends
    // without ever having been shown needs no step, while one on screen stays for a delay so its
    // outcome can be read.
    const Case cases[] = {
        {"1 MiB running", report(TransferInProgress{}, 0, 1 * mib), false, ToastStep::ShowAfterDelay},
        {"just under 4 MiB", report(TransferInProgress{}, 0, 4 * mib - 1), false, ToastStep::ShowAfterDelay},
        {"exactly 4 MiB", report(TransferInProgress{}, 0, 4 * mib), false, ToastStep::ShowNow},
        {"8 MiB running", report(TransferInProgress{}, 0, 8 * mib), false, ToastStep::ShowNow},
        {"10 MiB, its first report", report(TransferInProgress{}, 0, 10 * mib), false, ToastStep::ShowNow},
        {"running, already shown", report(TransferInProgress{}, 0, 8 * mib), true, ToastStep::None},
        {"done while shown", report(TransferDone{}, 8 * mib, 8 * mib), true, ToastStep::HideAfterDelay},
        {"failed while shown", report(TransferFailed{"x"}, 0, 8 * mib), true, ToastStep::HideAfterDelay},
        {"done, never shown", report(TransferDone{}, mib, mib), false, ToastStep::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(toast_step(transfer_row(c.t), c.t.bytes_total, c.visible), c.step);
    }
}

TEST(SetupRowsTest, StatesAndActionLabels) {
    ui::Setup setup;
    // Both structs are filled by position and in different orders: the id comes first here, the
    // action label first in SetupRowData. Swapped text fields would still compile, so only these
    // comparisons catch them.
    setup.rows.push_back({"input", "Input group", "Join it.", "Copy commands", true, "sudo usermod -aG input me"});
    setup.rows.push_back({"tray", "Tray", "Fine.", "", false, ""});
    const auto rows = setup_rows(setup);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SetupRowData{"Copy commands", "sudo usermod -aG input me", "Join it.", "input", "needs-action",
                                     "Input group"}));
    EXPECT_EQ(rows[1], (SetupRowData{"", "", "Fine.", "tray", "ready", "Tray"}));
    EXPECT_TRUE(setup_needs_action(rows));
    EXPECT_FALSE(setup_needs_action(std::vector<SetupRowData>{rows[1]}));
}

TEST(SetupRowsTest, GuideOpensByItselfOncePerRun) {
    const std::vector<SetupRowData> ready = {{"", "", "", "tray", "ready", "Tray"}};
    const std::vector<SetupRowData> needs = {{"", "", "", "input", "needs-action", "Input"}};
    // One object is used throughout, because each answer depends on the calls before it.
    SetupGuideOnce once;
    EXPECT_FALSE(once.should_open(ready));  // nothing to do yet: keeps its one chance
    EXPECT_FALSE(once.opened());
    EXPECT_TRUE(once.should_open(needs));
    EXPECT_FALSE(once.should_open(needs));  // e.g. the next window build's report
    EXPECT_FALSE(once.should_open(needs));
    EXPECT_TRUE(once.opened());
    // Both calls must return the same object. A fresh one for each caller would let the guide open
    // again.
    EXPECT_EQ(&setup_guide_once(), &setup_guide_once());
}

}  // namespace
}  // namespace tandemdesk::app::ui
