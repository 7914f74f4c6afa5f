#pragma once

// A UiEvent behind a name that can be forward-declared, so the Qt side's headers can
// take one without pulling in the core's event header (and with it asio).

#include "app/messages/ui_event.hpp"

namespace tandemdesk::app::ui {

struct UiEventBox {
    UiEvent event;
};

}  // namespace tandemdesk::app::ui
