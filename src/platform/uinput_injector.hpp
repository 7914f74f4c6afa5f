#pragma once

// The injector over uinput devices. Its devices are not built yet: creation succeeds
// and every injection reports that the device is unavailable.

#include <memory>

#include "platform/input_injector.hpp"
#include "platform/sysfs_screen.hpp"

namespace tandemdesk::platform {

std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop);

}  // namespace tandemdesk::platform
