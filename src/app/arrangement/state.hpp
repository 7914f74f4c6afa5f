#pragma once

// The arrangement itself lives in the configuration (`Config::layout`), which the hub
// holds; this part keeps nothing of its own beside it yet.

#include "app/messages/core_command.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"

namespace tandemdesk::app {

struct ArrangementState {
    using Packets = core::TypeList<core::LayoutSync, core::DesktopChanged>;
    using Commands = core::TypeList<cmd::PlaceDevice, cmd::UnplaceDevice, cmd::TidyLayout>;
    using Events = core::TypeList<>;
};

}  // namespace tandemdesk::app
