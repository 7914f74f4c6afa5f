#pragma once

// USB HID keyboard usages <-> Linux input key codes.
//
// Usages travel on the wire and through the core; key codes are what uinput, evdev and the
// X server (code + 8) speak. The forward table holds the codes the kernel's HID input layer
// gives the usages 4..109 and 224..231; everything else (Power 102, 110..223, 232 and up)
// has no code. The reverse lookup prefers the lowest usage, so code 43 is backslash (49),
// never the non-US hash (50) that shares it.
//
// Pure data, no state: callable from any thread (X11 thread, portal thread, paste replay).

#include <cstdint>
#include <optional>
#include <span>

namespace tandemdesk::platform {

std::optional<std::uint16_t> key_code_for_usage(std::uint32_t usage);
std::optional<std::uint32_t> hid_usage_for_key_code(std::uint16_t linux_key_code);

// Every distinct key code of the table, ascending: the keyboard device declares these.
std::span<const std::uint16_t> mapped_key_codes();

}  // namespace tandemdesk::platform
