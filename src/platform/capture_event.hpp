#pragma once

// What capture backends tell the core: one CaptureEvent per observation, delivered
// through a CaptureSink into the core's unbounded capture channel. Backends run on
// their own threads and only ever call the sink.

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "core/packet.hpp"
#include "core/types.hpp"

namespace tandemdesk::platform {

enum class ModifierKind : std::uint8_t { Ctrl = 0, Shift = 1, Alt = 2, Meta = 3 };
enum class ChordKind : std::uint8_t { Switch = 0, Lock = 1, Extend = 2 };

namespace input {
struct Motion {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const Motion&, const Motion&) = default;
};
struct Button {
    bool pressed = false;
    core::PointerButton button;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Scroll {
    double dx = 0;  // 15 units per notch
    double dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
    std::uint32_t usage = 0;     // USB HID usage
    std::uint8_t modifiers = 0;  // snapshot, bit k = usage 224 + k; 0 without one
    bool pressed = false;
    friend bool operator==(const Key&, const Key&) = default;
};
struct KeyText {
    std::string text;
    std::uint32_t usage = 0;
    friend bool operator==(const KeyText&, const KeyText&) = default;
};
struct Modifier {
    bool pressed = false;
    ModifierKind modifier = ModifierKind::Ctrl;
    friend bool operator==(const Modifier&, const Modifier&) = default;
};
}  // namespace input

using InputEvent = std::variant<input::Motion, input::Button, input::Scroll, input::Key, input::KeyText, input::Modifier>;

namespace capture {
struct Input {
    InputEvent input;
    friend bool operator==(const Input&, const Input&) = default;
};
struct EdgeActivated {
    core::Edge edge = core::Edge::Left;
    double position = 0;  // along the edge, nominally 0..1
    friend bool operator==(const EdgeActivated&, const EdgeActivated&) = default;
};
struct Deactivated {
    friend bool operator==(const Deactivated&, const Deactivated&) = default;
};
struct HotkeyChord {
    ChordKind kind = ChordKind::Switch;
    std::uint8_t number = 0;
    friend bool operator==(const HotkeyChord&, const HotkeyChord&) = default;
};
struct ForwardedKey {
    InputEvent input;
    friend bool operator==(const ForwardedKey&, const ForwardedKey&) = default;
};
// The local pointer moved; a burst of motion comes as one report (see watch_motion).
struct PointerMoved {
    friend bool operator==(const PointerMoved&, const PointerMoved&) = default;
};
// The backend's motion reports started (active) or stopped: while they run, no report
// means the pointer stands still.
struct MotionWatch {
    bool active = false;
    friend bool operator==(const MotionWatch&, const MotionWatch&) = default;
};
}  // namespace capture

using CaptureEvent = std::variant<capture::Input, capture::EdgeActivated, capture::Deactivated, capture::HotkeyChord,
                                  capture::ForwardedKey, capture::PointerMoved, capture::MotionWatch>;

// The one way a backend hands events to the core. Owns its target (on the core side a
// clone of the capture channel's sender); move-only, so once a backend drops its sink
// nothing can call it again and the sender is released with it. Callable from any
// thread; an event sent after the core has gone is dropped silently. A default sink
// drops everything.
class CaptureSink {
public:
    CaptureSink() = default;

    // From a channel sender (anything with a const try_send(CaptureEvent)); kept out of
    // this header's includes so the capture types do not pull in the runtime.
    template <typename Tx>
        requires requires(const Tx& tx, CaptureEvent e) { tx.try_send(std::move(e)); }
    explicit CaptureSink(Tx tx)
        : deliver_([tx = std::move(tx)](CaptureEvent&& e) { (void)tx.try_send(std::move(e)); }) {}

    // From any thread-safe callable (tests record with one).
    template <typename F>
        requires std::invocable<const F&, CaptureEvent>
    static CaptureSink calling(F f) {
        CaptureSink sink;
        sink.deliver_ = std::move(f);
        return sink;
    }

    CaptureSink(CaptureSink&&) noexcept = default;
    CaptureSink& operator=(CaptureSink&&) noexcept = default;
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    void operator()(CaptureEvent event) const {
        if (deliver_) deliver_(std::move(event));
    }

private:
    // By reference: the event is moved once, into the target.
    std::move_only_function<void(CaptureEvent&&) const> deliver_;
};

}  // namespace tandemdesk::platform
