// A peer's arrangement and desktop size on receipt: the merge rule (adopt, answer with
// ours, or stay silent), what adoption keeps of this computer, the cap on places, the
// revision that could never be saved, and the resize of a peer's rectangle.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/arrangement/layout_sync.hpp"
#include "core/layout.hpp"
#include "core/packet.hpp"
#include "core/packet_helpers.hpp"
#include "app/controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using controlled_test::Link;
using testing::of;

// This computer's true rectangle. Messages that are not about its size repeat it unchanged, so
// adopting them leaves this place as it was.
constexpr core::Place k_own{0, 0, 1920, 1080};
// The tests count log records by these texts, so a change of wording in the program has to be made
// here too.
constexpr std::string_view k_adopted = "adopted the peer's arrangement";
constexpr std::string_view k_stale = "peer's arrangement is stale — sending ours";

// All bytes are equal, so ids compare as their fill byte does: filled(0x11) is lower than
// filled(0x22). The tie-break cases depend on that order.
core::Uuid filled(std::uint8_t byte) {
    core::Uuid id;
    id.bytes.fill(byte);
    return id;
}

// Takes a list and not a map, so the order and any repeated ids reach the message as written. The
// test of the cap on places needs both.
core::LayoutSync sync_of(std::uint64_t revision, const core::Uuid& editor,
                         const std::vector<std::pair<core::Uuid, core::Place>>& places) {
    core::LayoutSync s{revision, editor, {}};
    for (const auto& [id, p] : places) s.places.push_back(core::LayoutPlace{id, p.x, p.y, p.w, p.h});
    return s;
}

// A core whose arrangement is revision 5 by `own_editor`: itself and its peer on its right.
struct Arranged {
    // The layout is written straight into the config, not through an edit, so the revision stays
    // at 5. Saved configs and UI messages from the set-up are dropped, and later counts come just
    // from the message under test.
    explicit Arranged(const core::Uuid& own_editor) {
        auto& layout = link.h.state().config().layout;
        layout.revision = 5;
        layout.edited_by = own_editor;
        layout.places = {{link.h.self(), k_own}, {link.peer(), right}};
        link.h.saved_configs.clear();
        link.h.take_ui();
    }
    const core::Layout& layout() { return link.h.state().config().layout; }

    Link link;
    // Starts at 1920, where this computer's rectangle ends, so the two share a full edge.
    core::Place right{1920, 0, 1920, 1080};
};

// The higher revision wins. On equal revisions the lower editor wins, but only if the places
// differ and the editors are not the same. The side that should keep its arrangement answers with
// it when the other is behind, and a revision too large to save is dropped before any of this
// counts.
TEST(CoreLayoutSync, TheMergeRuleDecidesWhoseArrangementStays) {
    enum class Outcome { Adopted, Answered, Nothing };
    // Lowered by 300, this still shares 780 units of edge with this computer. It therefore counts
    // as attached, and adoption keeps it exactly as sent.
    const core::Place moved{1920, 300, 1920, 1080};
    const struct {
        const char* what;
        std::uint8_t own_editor;
        std::uint64_t revision;
        std::uint8_t editor;
        bool same_places;
        Outcome outcome;
    } cases[] = {
        {"a higher revision wins whoever edited it", 0x11, 6, 0x22, true, Outcome::Adopted},
        {"a tie goes to the lower editor when the places differ", 0x22, 5, 0x11, false, Outcome::Adopted},
        {"a tie with the same places: nobody moves", 0x22, 5, 0x11, true, Outcome::Nothing},
        {"a tie with the same editor: nobody moves", 0x22, 5, 0x22, false, Outcome::Nothing},
        {"a tie lost to our lower editor: ours goes back", 0x11, 5, 0x22, false, Outcome::Answered},
        {"an older revision: ours goes back", 0x22, 4, 0x11, false, Outcome::Answered},
        {"the largest revision that can be saved is taken", 0x11, 9'223'372'036'854'775'807ULL, 0x22, true,
         Outcome::Adopted},
        {"one more could never be saved: refused, ours kept", 0x11, 9'223'372'036'854'775'808ULL, 0x22, false,
         Outcome::Nothing},
        {"the largest revision of all: refused", 0x11, std::numeric_limits<std::uint64_t>::max(), 0x22, false,
         Outcome::Nothing},
    };
    for (const auto& t : cases) {
        Arranged a(filled(t.own_editor));
        // A copy, since layout() returns a reference to the live arrangement, which the message
        // may change.
        const auto before = a.layout();
        const auto theirs = sync_of(t.revision, filled(t.editor),
                                    {{a.link.h.self(), k_own}, {a.link.peer(), t.same_places ? a.right : moved}});
        a.link.send(theirs);
        const auto second = a.link.second_to_peer();
        const auto ui_layouts = a.link.h.take_ui_of<ui::Layout>();
        switch (t.outcome) {
            case Outcome::Adopted:
                EXPECT_EQ(a.layout().revision, t.revision) << t.what;
                EXPECT_EQ(a.layout().edited_by, filled(t.editor)) << t.what;
                EXPECT_EQ(a.layout().places.at(a.link.peer()), t.same_places ? a.right : moved) << t.what;
                EXPECT_EQ(a.link.logged(k_adopted), 1) << t.what;
                EXPECT_EQ(a.link.h.saved_configs.size(), 1u) << t.what;
                EXPECT_EQ(ui_layouts.size(), 1u) << t.what;
                // Adoption is not re-broadcast.
                EXPECT_TRUE(of<core::LayoutSync>(second).empty()) << t.what;
                break;
            case Outcome::Answered:
                EXPECT_EQ(a.layout(), before) << t.what;
                EXPECT_EQ(a.link.logged(k_stale), 1) << t.what;
                // The answer is our whole arrangement with its old revision and editor. Answering
                // is no edit, so nothing is raised or saved.
                EXPECT_EQ(of<core::LayoutSync>(second), (std::vector<core::LayoutSync>{core::layout_sync_from(before)}))
                    << t.what;
                EXPECT_TRUE(a.link.h.saved_configs.empty()) << t.what;
                break;
            case Outcome::Nothing:
                EXPECT_EQ(a.layout(), before) << t.what;
                // Silence covers all packets on this path, not just arrangements. Two computers
                // that already agree would otherwise keep writing to each other.
                EXPECT_TRUE(second.empty()) << t.what;
                EXPECT_TRUE(a.link.h.saved_configs.empty()) << t.what;
                EXPECT_TRUE(ui_layouts.empty()) << t.what;
                EXPECT_EQ(a.link.logged(k_adopted) + a.link.logged(k_stale), 0) << t.what;
                break;
        }
    }
}

TEST(CoreLayoutSync, ARevisionThatCouldNotBeSavedIsRefusedAtDebug) {
    Arranged a(filled(0x22));
    // By revision this message would win easily, and its editor is the lower one too. Only the
    // limit of 9223372036854775807 keeps it out, here exceeded by one.
    a.link.send(sync_of(9'223'372'036'854'775'808ULL, filled(0x11), {{a.link.peer(), {1920, 500, 1920, 1080}}}));
    EXPECT_EQ(a.layout().revision, 5u);
    const auto records = a.link.h.logs->records();
    // Exactly one record also shows that neither an adoption nor a stale arrangement was logged.
    // The assertion comes first because the lines below index the list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Debug);
    EXPECT_EQ(records[0].get("revision"), "9223372036854775808");
    EXPECT_EQ(records[0].get("from"), a.link.peer().to_string());
    // What this computer commits next can still be saved.
    EXPECT_EQ(next_layout_revision(a.layout().revision), 6u);
}

TEST(CoreLayoutSync, AdoptionKeepsThisComputersTrueSizeAndItsSaveFailureOnlyWarns) {
    for (const bool save_fails : {false, true}) {
        Arranged a(filled(0x22));
        a.link.h.save_fails = save_fails;
        // The sender remembers this computer at a stale size.
        a.link.send(sync_of(6, filled(0x33), {{a.link.h.self(), {0, 0, 1280, 720}}, {a.link.peer(), {1280, 0, 1920, 1080}}}));
        EXPECT_EQ(a.layout().revision, 6u) << save_fails;
        EXPECT_EQ(a.layout().edited_by, filled(0x33)) << save_fails;
        // The sender's 1280 by 720 is not taken over for this computer, while its revision and
        // editor are. A computer's own size is known best by itself, and a wrong one would
        // misplace its edges.
        EXPECT_EQ(a.layout().places.at(a.link.h.self()), k_own) << save_fails;
        // A failed save does not undo the adoption: the revision is 6 in memory in both runs, and
        // the failure shows as a log record.
        EXPECT_EQ(a.link.logged("saving the adopted arrangement failed: disk full"), save_fails ? 1 : 0)
            << save_fails;
        // The UI and the device list follow also when the save failed.
        EXPECT_EQ(a.link.h.take_ui_of<ui::Layout>().size(), 1u) << save_fails;
    }
}

TEST(CoreLayoutSync, StrandedPlacesAreReattachedAfterAdoption) {
    Arranged a(filled(0x22));
    // The peer sits far away from this computer in the sender's arrangement.
    a.link.send(sync_of(6, filled(0x33), {{a.link.h.self(), k_own}, {a.link.peer(), {9000, 0, 1920, 1080}}}));
    EXPECT_EQ(a.link.logged("re-attached machines stranded by the adopted arrangement"), 1);
    const auto& peer = a.layout().places.at(a.link.peer());
    // The sender left a gap from 1920 to 9000. The test asks just for some shared edge, not for a
    // position, so the way of re-attaching can change without breaking it.
    EXPECT_GT(core::shared_edge(peer, k_own), 0.0);
    EXPECT_EQ(a.layout().revision, 6u);  // not raised for the re-attachment
}

TEST(CoreLayoutSync, OnlyTheFirst256UsablePlacesAreRead) {
    std::vector<std::pair<core::Uuid, core::Place>> places;
    for (int i = 0; i < 300; ++i) {
        core::Uuid id;
        // The index is spread over the last two bytes because one byte would repeat after 256
        // entries: 299 becomes 1 and 43. Without that, ids past the cap would match earlier ones.
        id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        id.bytes[15] = static_cast<std::uint8_t>(i);
        places.push_back({id, {1920.0 * i, 0, 1920, 1080}});
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    places[10].second.w = 0;        // unusable: no width
    places[11].second.x = nan;      // unusable: nowhere
    places[12].second.h = -5;       // unusable
    // Entry 20 takes the id of entry 5, so the id it had is gone and the shared id ends up at x =
    // 38400.
    places[20].first = places[5].first;  // a repeat: the later entry wins
    const auto layout = layout_from_sync(sync_of(7, filled(1), places));
    EXPECT_EQ(layout.revision, 7u);
    EXPECT_EQ(layout.edited_by, filled(1));
    // Three unusable entries and one repeat are lost from the first 256, which gives 252. They use
    // up their slots: entry 256 is not read to fill a gap.
    EXPECT_EQ(layout.places.size(), 256u - 4u);
    EXPECT_EQ(layout.places.at(places[5].first).x, 1920.0 * 20);
    for (const int dropped : {10, 11, 12, 256, 299}) {
        EXPECT_FALSE(layout.places.contains(places[dropped].first)) << dropped;
    }
    EXPECT_TRUE(layout.places.contains(places[255].first));

    // The same on receipt: none of the places beyond the 256th is adopted.
    Arranged a(filled(0x22));
    // The first two entries become this computer and its peer, so the arrangement received
    // includes both ends of the link.
    places[0].first = a.link.h.self();
    places[1].first = a.link.peer();
    a.link.send(sync_of(6, filled(0x33), places));
    ASSERT_EQ(a.layout().revision, 6u);
    EXPECT_LE(a.layout().places.size(), 256u);
    for (int i = 256; i < 300; ++i) EXPECT_FALSE(a.layout().places.contains(places[i].first)) << i;
}

TEST(CoreLayoutSync, APeersDesktopSizeResizesItsPlace) {
    const struct {
        const char* what;
        core::DesktopSize size;
        bool placed;
        std::optional<core::PlaceSize> becomes;  // none: nothing happens
    } cases[] = {
        {"0 × 0 is the default size", {0, 0}, true, core::PlaceSize{1920, 1080}},
        {"a real size", {2560, 1440}, true, core::PlaceSize{2560, 1440}},
        {"one dimension missing", {2560, 0}, true, core::PlaceSize{2560, 1080}},
        {"the size it has", {1000, 700}, true, std::nullopt},
        {"not placed", {2560, 1440}, false, std::nullopt},
    };
    for (const auto& t : cases) {
        Arranged a(filled(0x22));
        auto& layout = a.link.h.state().config().layout;
        layout.places.erase(a.link.peer());
        // A size of 1000 by 700 differs from the default and from the sizes reported as new, so
        // each expected resize is a visible change. Reporting 1000 by 700 again is the case where
        // nothing happens.
        if (t.placed) layout.places[a.link.peer()] = {1920, 0, 1000, 700};
        const auto before = a.layout();
        a.link.h.logs.sink().clear();
        a.link.send(core::DesktopChanged{t.size});
        const auto second = a.link.second_to_peer();
        if (t.becomes) {
            const auto& p = a.layout().places.at(a.link.peer());
            // A missing dimension falls back to the default, not to the size the place had: 2560
            // by 0 gives a height of 1080 and not 700.
            EXPECT_EQ((core::PlaceSize{p.w, p.h}), *t.becomes) << t.what;
            // Committed as this computer's edit and sent on.
            EXPECT_EQ(a.layout().revision, 6u) << t.what;
            EXPECT_EQ(a.layout().edited_by, a.link.h.self()) << t.what;
            EXPECT_EQ(of<core::LayoutSync>(second).size(), 1u) << t.what;
            EXPECT_EQ(a.link.h.saved_configs.size(), 1u) << t.what;
            // The log gives the width after the default was filled in, so a report of 0 by 0 is
            // logged as 1920.
            EXPECT_EQ(a.link.field_of("peer reported its desktop size", "w"),
                      controlled_test::Lines{fmt::format("{}", t.becomes->w)})
                << t.what;
        } else {
            EXPECT_EQ(a.layout(), before) << t.what;
            EXPECT_TRUE(second.empty()) << t.what;
            EXPECT_TRUE(a.link.h.logs->records().empty()) << t.what;
        }
    }
}

// The peer spans -1920 to 0 on the left. Grown to 3840 where it stands, it would reach 1920 and
// cover this computer completely. This computer has to stay in place, so the peer is the one that
// moves.
TEST(CoreLayoutSync, AGrownPeerPushesOthersOffThisComputer) {
    Arranged a(filled(0x22));
    auto& layout = a.link.h.state().config().layout;
    layout.places[a.link.peer()] = {-1920, 0, 1920, 1080};
    a.link.send(core::DesktopChanged{{3840, 2160}});
    const auto& peer = a.layout().places.at(a.link.peer());
    EXPECT_EQ(a.layout().places.at(a.link.h.self()), k_own);
    EXPECT_EQ(peer.w, 3840);
    EXPECT_FALSE(core::rects_overlap(peer, k_own));
}

}  // namespace
}  // namespace tandemdesk::app
