// ThreadlessCapture: the X11 or portal backend without its thread, failing every request.
#include "platform/no_capture.hpp"

namespace tandemdesk::platform {

ThreadlessCapture ThreadlessCapture::x11() {
    return ThreadlessCapture("X11 capture thread is gone",
                             "controlling other computers needs an X11 connection ($DISPLAY). If this notice stays, "
                             "the X server refused the connection",
                             false);
}

ThreadlessCapture ThreadlessCapture::portal() {
    return ThreadlessCapture("portal thread is gone",
                             "controlling other computers needs the desktop's InputCapture portal; it is not running",
                             true);
}

PlatformResult ThreadlessCapture::start(CaptureSink) {
    // The edge-triggered backend starts capture from its barriers, never on request.
    if (edge_triggered_) {
        // Unsupported, unlike the Api error of gone(), tells the caller that asking again changes
        // nothing.
        return std::unexpected(PlatformError::unsupported("start() on the edge-triggered portal backend"));
    }
    return gone();
}

PlatformResult ThreadlessCapture::arm_edges(std::vector<core::Edge>, CaptureSink) {
    // Without edge triggering there is nothing to arm, so the X11 flavour reports success; the
    // portal flavour would need its thread for this and fails.
    if (!edge_triggered_) return {};
    return gone();
}

// Succeeds for both flavours and drops the sink, so no chord is reported from here.
PlatformResult ThreadlessCapture::arm_switch_chords(std::optional<CaptureSink>) { return {}; }

PlatformResult ThreadlessCapture::set_keyboard_forward(std::optional<CaptureSink>) {
    // The reverse of arm_edges: the portal flavour, whose can_forward_keyboard() is false, has
    // nothing to set, while X11 fails.
    if (edge_triggered_) return {};
    return gone();
}

}  // namespace tandemdesk::platform
