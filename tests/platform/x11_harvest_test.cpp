// The drag-harvest slot as the X11 backend takes it at a crossing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/x11/x11_capture.hpp"
#include "platform/x11/xdnd_harvest.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

// Drives the one slot behind lock_xdnd_harvest(), which both tests share: paths are stored with
// the moment they were harvested, and take_drag_harvest() hands them out only while they are under
// 2 s old. Each outcome is checked twice, in the returned paths and in the Info record the take
// logs, so a log capture must be alive before the take. Both tests end with the slot empty, which
// the "nothing harvested" case relies on.
bool logged(const rt::log::ScopedCapture& logs, std::string_view exact) {
    for (const auto& r : logs->records()) {
        if (r.level == rt::log::Level::Info && r.message == exact) return true;
    }
    return false;
}

TEST(XdndHarvest, OnlyAFreshHarvestWithFilesIsTaken) {
    // One instant both dates the harvests and is passed to the take, so ages are exact on a slow
    // machine too: 1900 ms is still fresh, 2 s on the dot is not.
    const auto now = std::chrono::steady_clock::now();
    const struct {
        const char* what;
        std::optional<XdndHarvest> stored;
        std::optional<Paths> want;
    } cases[] = {
        {"nothing harvested", std::nullopt, std::nullopt},
        {"just now", XdndHarvest{now, {"/tmp/a.txt", "/tmp/b.png"}}, Paths{"/tmp/a.txt", "/tmp/b.png"}},
        {"1.9 s old", XdndHarvest{now - 1900ms, {"/tmp/a.txt"}}, Paths{"/tmp/a.txt"}},
        {"2 s old", XdndHarvest{now - 2s, {"/tmp/a.txt"}}, std::nullopt},
        {"3 s old", XdndHarvest{now - 3s, {"/tmp/a.txt"}}, std::nullopt},
        {"no paths", XdndHarvest{now, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a message from an earlier one cannot satisfy logged().
        rt::log::ScopedCapture logs;
        if (c.stored) lock_xdnd_harvest().store(*c.stored);
        EXPECT_EQ(take_drag_harvest(now), c.want) << c.what;
        if (c.want) {
            EXPECT_TRUE(logged(logs, "drag detection at edge crossing")) << c.what;
            EXPECT_EQ(logs->records().back().get("files"), std::to_string(c.want->size())) << c.what;
        } else {
            EXPECT_TRUE(logged(logs, "no drag at edge crossing (no XDND harvest)")) << c.what;
        }
        // Taking always empties the slot.
        EXPECT_FALSE(lock_xdnd_harvest().take().has_value()) << c.what;
    }
}

TEST(XdndHarvest, ANewHarvestReplacesTheOldAndTheBackendTakesIt) {
    rt::log::ScopedCapture logs;
    lock_xdnd_harvest().store(XdndHarvest{std::chrono::steady_clock::now(), {"/tmp/old"}});
    lock_xdnd_harvest().store(XdndHarvest{std::chrono::steady_clock::now(), {"/tmp/new1", "/tmp/new2"}});
    // The slot does not depend on a display: no server is started here, and the callback drops the
    // function it is given and returns an empty thread.
    X11Capture capture(X11CaptureOptions{":4711", [](std::string, std::function<void()>) { return std::jthread(); }});
    EXPECT_EQ(capture.drag_files_at_crossing(), (Paths{"/tmp/new1", "/tmp/new2"}));
    EXPECT_TRUE(logged(logs, "drag detection at edge crossing"));
    EXPECT_EQ(capture.drag_files_at_crossing(), std::nullopt);
    EXPECT_TRUE(logged(logs, "no drag at edge crossing (no XDND harvest)"));
}

}  // namespace
}  // namespace tandemdesk::platform
