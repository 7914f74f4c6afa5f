// Two cores that each edited the arrangement to the same revision meet: the lower editor's
// arrangement wins on both, and the exchange ends after one adoption instead of bouncing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <variant>

#include "core/packet.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using testing::Mesh;

std::size_t layout_syncs(const std::vector<core::Packet>& packets) {
    return static_cast<std::size_t>(std::ranges::count_if(
        packets, [](const core::Packet& p) { return std::holds_alternative<core::LayoutSync>(p); }));
}

TEST(CoreLayoutMesh, OnATieTheLowerEditorWinsOnceOnBothComputers) {
    // The ids are random, so either computer may be the lower editor: run it a few times.
    for (int run = 0; run < 4; ++run) {
        Mesh m{2};
        // Each computer's own edit at revision 5: B right of A on one, B below A on the other.
        for (int i = 0; i < 2; ++i) {
            auto& layout = m.core(i).state().config().layout;
            layout.revision = 5;
            layout.edited_by = m.id(i);
            layout.places.clear();
            layout.places[m.id(0)] = core::Place{0, 0, 1920, 1080};
            layout.places[m.id(1)] = i == 0 ? core::Place{1920, 0, 1920, 1080} : core::Place{0, 1080, 1920, 1080};
        }
        const int winner = std::min(m.id(0), m.id(1)) == m.id(0) ? 0 : 1;
        const auto winning = m.core(winner).state().config().layout;

        m.link(0, 1);
        m.settle();
        m.advance(std::chrono::seconds(10));  // housekeeping ticks: nothing may start again

        for (int i = 0; i < 2; ++i) {
            const auto& layout = m.core(i).state().config().layout;
            EXPECT_EQ(layout.edited_by, winning.edited_by) << i;
            EXPECT_EQ(layout.places, winning.places) << i;
        }
        EXPECT_EQ(m.records("adopted the peer's arrangement").size(), 1u);
        // Each side says its own once; the winner may answer the loser's once more. No more.
        EXPECT_LE(layout_syncs(m.wire(0, 1)) + layout_syncs(m.wire(1, 0)), 3u);
    }
}

}  // namespace
}  // namespace tandemdesk::app
