#pragma once

// The one ExtendHost: a ScreenCast portal session ("extend-portal"), a PipeWire capture
// that converts and encodes ("extend-capture"), the virtual monitor placed at the
// receiver's side. `start` is where the three threads meet; every wait in it is bounded,
// and every thread it started is joined before it returns a failure or `shutdown` returns.
// The parts are replaceable so the tests can run the handshake without a desktop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/extend_host.hpp"
#include "platform/video/capture_stream.hpp"
#include "platform/video/monitor_place.hpp"
#include "platform/video/portal_screencast.hpp"

namespace tandemdesk::platform::video {

struct HostParts {
    std::function<void(PortalThreadInput)> run_portal = run_portal_thread;
    std::function<void(CaptureConfig)> run_capture = run_capture_thread;
    std::function<std::expected<void, std::string>(core::Edge, std::int32_t, std::int32_t)> place =
        [](core::Edge edge, std::int32_t w, std::int32_t h) { return place_virtual_monitor(edge, w, h); };
    PortalOptions portal;
    // How long `start` waits for the capture's set-up once the portal answered.
    std::chrono::milliseconds setup_timeout{15'000};
    // How long `start` waits for a negotiated size before placing.
    std::chrono::milliseconds placement_wait{5'000};
    std::chrono::milliseconds negotiation_timeout{10'000};
};

std::unique_ptr<ExtendHost> make_screencast_host(ExtendHostOptions options, HostParts parts = {});

}  // namespace tandemdesk::platform::video
