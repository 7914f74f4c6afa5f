// The hub's own small helpers.
#include "app/state/core_state.hpp"

#include "platform/x11/xdnd_strips.hpp"

namespace tandemdesk::app {

platform::PlatformSet default_platform() {
    auto set = platform::choose_session_backends(platform::SessionEnv::from_environment());
    // Only the X11 backend sees local drags; its harvest comes from the edge strips.
    if (set.drag_drop) platform::spawn_xdnd_strips();
    return set;
}

std::string device_display_name(const CoreState& state, const core::DeviceId& id) {
    if (const auto* e = find_device(state.net.devices, id)) return e->name;
    return id.to_string();
}

namespace {

// Pointer motion is summed up to the next move deadline: while the core has that deadline's
// timer armed it looks at the channel then anyway, so motion waits quietly instead of
// waking the core once per event. Anything else wakes it at once, and finds the motion
// queued ahead of it.
struct CaptureSender {
    rt::Sender<platform::CaptureEvent> tx;

    rt::SendResult<platform::CaptureEvent> try_send(platform::CaptureEvent e) const {
        const auto* in = std::get_if<platform::capture::Input>(&e);
        if (in && std::holds_alternative<platform::input::Motion>(in->input)) return tx.try_send_lazy(std::move(e));
        return tx.try_send(std::move(e));
    }
};

}  // namespace

platform::CaptureSink make_capture_sink(CoreState& state) { return platform::CaptureSink(CaptureSender{state.capture_tx}); }

}  // namespace tandemdesk::app
