#pragma once

// What the core keeps of the web bridge. Written only by the files of app/bridge.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_sources.hpp"
#include "app/messages/ui_event.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "net/bridge/server.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

// Where the web bridge is to serve, given the core's LAN address as just read (none: the
// computer has no network); none: wait.
using BridgeLanSource = std::function<std::optional<net::bridge::Lan>(const std::optional<asio::ip::address>&)>;

// The transfer row of one upload from a phone.
struct BridgeUpload {
    std::uint64_t transfer_id = 0;
    std::string name;
};

struct BridgeState {
    using Packets = core::TypeList<>;
    using Commands = core::TypeList<cmd::SetWebBridge>;
    using Events = core::TypeList<>;

    std::unique_ptr<net::bridge::BridgeServer> server;  // none while stopped
    std::optional<net::bridge::Lan> lan;                 // what the running bridge serves on
    std::string pin;                                     // the running bridge's
    // The card's line: set while the bridge is on and waits for an address.
    std::string text;
    // Numbers the starts; events of any start but the running one are dropped.
    std::uint64_t generation = 0;
    // Tags the running bridge's events and hands them to the core's channel.
    rt::TaskHandle forwarder;
    rt::Sender<BridgeEvent> events;
    // Uploads announced and not yet ended, by upload id.
    std::map<std::string, BridgeUpload> uploads;
    // What the UI was last sent, so a waiting bridge is told once rather than every tick.
    std::optional<ui::WebBridge> published;
};

}  // namespace tandemdesk::app
