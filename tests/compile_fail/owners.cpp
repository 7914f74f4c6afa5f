// Builds the routers' ownership check over the real part lists, or over lists broken on
// purpose (OWNERS_CASE): a type with no owner or with two must fail to compile.
#include "app/core/parts.hpp"
#include "app/state/route.hpp"

namespace tandemdesk::app {
namespace {

// A stray part that claims what another part already owns.
struct DuplicateOwner {
    using Packets = core::TypeList<core::MouseMove>;
    using Commands = core::TypeList<cmd::SetupAction>;
    using Events = core::TypeList<PingAge>;
};

#if OWNERS_CASE == 0
static_assert(check_owners<core::Packet, PacketLists, Parts>);
static_assert(check_owners<CoreCommand, CommandLists, Parts>);
static_assert(check_owners<CoreEvent, EventLists, Parts>);
static_assert(std::is_same_v<OwnerOfT<PacketLists, core::MouseMove, Parts>, ControlState>);
#elif OWNERS_CASE == 1
// Remote control left out: its packets have no owner.
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ClipboardState, TransferState,
                              ExtendState, BridgeState, ServiceState>;
static_assert(check_owners<core::Packet, PacketLists, Broken>);
#elif OWNERS_CASE == 2
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                              TransferState, ExtendState, BridgeState, ServiceState, DuplicateOwner>;
static_assert(check_owners<core::Packet, PacketLists, Broken>);
#elif OWNERS_CASE == 3
// The service jobs left out: their commands have no owner.
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                              TransferState, ExtendState, BridgeState>;
static_assert(check_owners<CoreCommand, CommandLists, Broken>);
#elif OWNERS_CASE == 4
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                              TransferState, ExtendState, BridgeState, ServiceState, DuplicateOwner>;
static_assert(check_owners<CoreCommand, CommandLists, Broken>);
#elif OWNERS_CASE == 5
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                              TransferState, BridgeState, ServiceState>;
static_assert(check_owners<CoreEvent, EventLists, Broken>);
#elif OWNERS_CASE == 6
using Broken = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                              TransferState, ExtendState, BridgeState, ServiceState, DuplicateOwner>;
static_assert(check_owners<CoreEvent, EventLists, Broken>);
#endif

}  // namespace
}  // namespace tandemdesk::app
