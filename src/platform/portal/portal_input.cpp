// EIS events into the core's InputEvents: the seat bind mask, keys, buttons and scroll.
#include "platform/portal/portal_input.hpp"

#include <optional>
#include <utility>
#include <string_view>

#include "platform/key_table.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

// Turns one EIS event into zero, one or two core events and chooses the capabilities a seat is
// bound with. translate_eis_input() visits the event by type, sending keys through key_events()
// and button codes through button_for_code(). No state is kept between calls, so held keys and
// buttons are not tracked here.
constexpr std::string_view k_target = "tandemdesk_platform::linux::portal";

// The left and right keys of a pair give the same kind: 29 and 97 are both Ctrl.
std::optional<ModifierKind> modifier_for_code(std::uint32_t code) {
    switch (code) {
        case 29:
        case 97:
            return ModifierKind::Ctrl;
        case 42:
        case 54:
            return ModifierKind::Shift;
        case 56:
        case 100:
            return ModifierKind::Alt;
        case 125:
        case 126:
            return ModifierKind::Meta;
        default:
            return std::nullopt;
    }
}

void key_events(const eis::event::Key& key, std::vector<InputEvent>& out) {
    const bool pressed = key.state != 0;
    // The key table is 16-bit: a larger code must not alias a small one.
    std::optional<std::uint32_t> usage;
    // Cut to 16 bits, 0x1001e would turn into 0x1e, the A key.
    if (key.key <= 0xffff) usage = hid_usage_for_key_code(static_cast<std::uint16_t>(key.key));
    rt::log::debug(k_target, "ei keyboard key",
                   {rt::log::field("raw", key.key), rt::log::field("pressed", pressed),
                    rt::log::field("hid", usage ? std::to_string(*usage) : std::string("none"))});
    // Looked up by the full code and independent of the key table. Pressing code 29 gives
    // Modifier{true, Ctrl} first, then its Key.
    if (auto kind = modifier_for_code(key.key)) out.emplace_back(std::in_place_type<input::Modifier>, input::Modifier{pressed, *kind});
    if (usage) {
        out.emplace_back(std::in_place_type<input::Key>, input::Key{*usage, 0, pressed});
    } else {
        rt::log::debug(k_target, "unmapped ei key code", {rt::log::field("code", key.key)});
    }
}

}  // namespace

std::uint64_t seat_bind_mask(const eis::event::SeatAdded& seat) {
    std::uint64_t mask = 0;
    for (const char* name : {"ei_pointer", "ei_keyboard", "ei_scroll", "ei_button"}) {
        // A capability the seat did not announce adds nothing; masks 0x2 and 0x8 together give
        // 0xa.
        if (auto it = seat.capabilities.find(name); it != seat.capabilities.end()) mask |= it->second;
    }
    return mask;
}

core::PointerButton button_for_code(std::uint32_t code) {
    switch (code) {
        case 0x110:
            return core::PointerButton::left();
        case 0x111:
            return core::PointerButton::right();
        case 0x112:
            return core::PointerButton::middle();
        case 0x113:
            return core::PointerButton::back();
        case 0x114:
            return core::PointerButton::forward();
        default:
            // 0x115 becomes other(0x15), that is 21. Codes that differ only above the low byte
            // give the same button.
            return core::PointerButton::other(static_cast<std::uint8_t>(code & 0xff));
    }
}

std::vector<InputEvent> translate_eis_input(const eis::Event& event) {
    std::vector<InputEvent> out;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, eis::event::PointerMotion>) {
                out.emplace_back(std::in_place_type<input::Motion>, input::Motion{static_cast<double>(e.dx), static_cast<double>(e.dy)});
            } else if constexpr (std::is_same_v<E, eis::event::Button>) {
                out.emplace_back(std::in_place_type<input::Button>, input::Button{e.state != 0, button_for_code(e.button)});
            } else if constexpr (std::is_same_v<E, eis::event::Scroll>) {
                // The sign flips on both axes: a y of 10 arrives at the core as -10.
                out.emplace_back(std::in_place_type<input::Scroll>, input::Scroll{-static_cast<double>(e.x), -static_cast<double>(e.y)});
            } else if constexpr (std::is_same_v<E, eis::event::ScrollDiscrete>) {
                // Same flip as for smooth scroll. Dividing as double keeps parts of a detent: 60
                // becomes -7.5, and 240 becomes -30.
                out.emplace_back(std::in_place_type<input::Scroll>, input::Scroll{static_cast<double>(e.x) / -120.0 * 15.0,
                                            static_cast<double>(e.y) / -120.0 * 15.0});
            } else if constexpr (std::is_same_v<E, eis::event::Key>) {
                key_events(e, out);
            }
        },
        event);
    return out;
}

}  // namespace tandemdesk::platform
