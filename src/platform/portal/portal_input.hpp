#pragma once

// EIS input as the core wants it: what a seat is bound with, and the InputEvents one EIS
// event becomes. Pure; logs the key lines under "tandemdesk_platform::linux::portal".

#include <cstdint>
#include <vector>

#include "platform/capture_event.hpp"
#include "platform/portal/eis.hpp"

namespace tandemdesk::platform {

// The OR of the masks the seat announced for relative pointer, keyboard, scroll and button;
// absolute pointers and touchscreens are never asked for.
std::uint64_t seat_bind_mask(const eis::event::SeatAdded& seat);

// Linux button codes: 0x110.. left, right, middle, back, forward; others by their low byte.
core::PointerButton button_for_code(std::uint32_t code);

// The events for the sink, in order (a modifier key gives its Modifier before its Key);
// empty for everything that is not input. Discrete scroll: 120 per detent becomes -15.
std::vector<InputEvent> translate_eis_input(const eis::Event& event);

}  // namespace tandemdesk::platform
