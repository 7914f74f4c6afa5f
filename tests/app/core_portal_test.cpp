// Two real cores where A captures with the real portal backend on the mock portal: the live
// neighbour puts a barrier on A's right edge, the compositor's activation takes control of B,
// EIS motion reaches B as MouseMove, and coming home releases capture at the entry point.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/packet.hpp"
#include "platform/portal/portal_capture.hpp"
#include "support/core_mesh.hpp"
#include "support/mock_portal.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::Mesh;
using testing::of;

// Runs the mesh in real time until `done` holds: the portal thread posts into A's capture
// channel from its own thread, and motion needs A's flush timer.
bool run_until(Mesh& m, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        m.advance(5ms);
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

TEST(CorePortal, TheRealPortalBackendTakesAndReturnsControl) {
    testing::MockPortal mock;
    if (!mock.up()) GTEST_SKIP() << "no dbus-daemon here";
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<Mesh::Node> nodes(2);
    nodes[0].options.make_capture = [&] {
        return std::make_unique<platform::PortalCapture>(mock.options([ended] { ended->store(true); }));
    };
    {
        Mesh m(nodes);
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 0, 1920, 1080});
        m.link(0, 1);

        // The live neighbour on the right becomes a barrier on A's right edge.
        std::optional<Json> barriers;
        ASSERT_TRUE(run_until(m, [&] {
            barriers = mock.wait_for([](const Json& j) {
                return j.contains("call") && j["call"] == "SetPointerBarriers" && !j["args"]["barriers"].empty();
            }, 5ms);
            return barriers.has_value();
        }));
        EXPECT_EQ((*barriers)["args"]["barriers"], Json::parse(R"([{"barrier_id": 1, "position": [1920, 0, 1920, 1079]}])"));
        ASSERT_TRUE(mock.wait_call("Enable"));
        mock.eis(Json::parse(R"([["seat"], ["device"]])"));
        ASSERT_TRUE(mock.wait_eis("bind"));

        // The compositor activates capture at that barrier: A controls B.
        mock.control(R"({"op": "activated", "barrier_id": 1, "activation_id": 21, "cursor": [1919, 540]})");
        ASSERT_TRUE(run_until(m, [&] { return m.controls(0) == 1; }));
        EXPECT_EQ(m.controlled_by(1), 0);
        (void)m.wire(0, 1);

        // EIS motion goes to B.
        mock.eis(Json::parse(R"([["motion", 25, 0]])"));
        std::vector<core::MouseMove> moves;
        ASSERT_TRUE(run_until(m, [&] {
            for (auto& mv : of<core::MouseMove>(m.wire(0, 1))) moves.push_back(mv);
            return !moves.empty();
        }));

        // B's pointer leaves across its left side: A comes home and the portal is asked to put
        // the pointer at the entry point.
        m.core(1).geometry->pointer = {12, 540};
        mock.eis(Json::parse(R"([["motion", -40, 0]])"));
        ASSERT_TRUE(run_until(m, [&] { return m.controls(0) == -1; }));
        auto release = mock.wait_call("Release");
        ASSERT_TRUE(release);
        EXPECT_EQ((*release)["args"]["options"], Json::parse(R"({"activation_id": 21, "cursor_position": [1908.0, 540.0]})"));
    }
    // The core dropped its backend: the portal thread ends.
    EXPECT_TRUE(testing::wait_until([&] { return ended->load(); }, 15s));
}

}  // namespace
}  // namespace tandemdesk::app
