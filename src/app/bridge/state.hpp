#pragma once

// What the core keeps of the web bridge. Written only by the files of app/bridge.

#include <optional>

#include <asio/ip/address.hpp>

#include "app/messages/core_command.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"

namespace tandemdesk::app {

struct BridgeState {
    using Packets = core::TypeList<>;
    using Commands = core::TypeList<cmd::SetWebBridge>;
    using Events = core::TypeList<>;

    bool running = false;
    std::optional<asio::ip::address> lan_ip;  // what the bridge was started for
};

}  // namespace tandemdesk::app
