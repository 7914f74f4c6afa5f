#pragma once

// The core task: start-up (identity, listener, autostart, platform objects, trust
// store, environment, notices, setup check), then one main loop over eleven sources
// (eight channels, the motion-flush timer, the fast timer and the 3-second tick) until
// Quit or the end of the command channel, then the ordered stop. Log target
// "tandemdesk_app::core::startup".
//
//   auto ends = make_core_channels();           // what the program entry creates
//   rt::spawn(strand, run_core(std::move(inputs)));

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "app/state/core_state.hpp"
#include "net/announcement.hpp"

namespace tandemdesk::app {

// The receiving ends the core selects on, in source order.
struct CoreReceivers {
    CommandReceiver commands;
    rt::Receiver<net::DiscoveryEvent> discovery;
    rt::Receiver<NetProbeResult> net_probe;
    CoreEventReceiver events;
    rt::Receiver<platform::CaptureEvent> capture;
    rt::Receiver<ClipboardWatcherEvent> clipboard;
    rt::Receiver<PullRequest> pulls;
    rt::Receiver<BridgeEvent> bridge;
};

// The sending ends the core keeps.
struct CoreSenders {
    UiEventSender ui;
    rt::Sender<net::DiscoveryEvent> discovery;
    CoreEventSender events;
    rt::Sender<NetProbeResult> net_probe;
    rt::Sender<PullRequest> pulls;
    rt::Sender<platform::CaptureEvent> capture;
    rt::Sender<ClipboardWatcherCommand> clipboard;
    rt::Sender<BridgeEvent> bridge;  // cloned into each web bridge the core starts
};

struct CoreInputs {
    Config config;
    CoreReceivers rx;
    CoreSenders tx;
    std::filesystem::path drop_dir;
    CoreServices services;
};

// Every channel of the core, made in the program entry's order, with the far ends that
// the UI, the clipboard watcher and the tests hold.
struct CoreChannels {
    CommandSender commands;
    rt::Receiver<UiEvent> ui;
    rt::Receiver<ClipboardWatcherCommand> clipboard_commands;
    CoreReceivers rx;
    CoreSenders tx;
};
CoreChannels make_core_channels();

// This computer's LAN IPv4 address as the system would route outwards; none on any
// failure. Sends nothing.
std::optional<asio::ip::address> local_lan_address();


// The core task. `started` sees the state once start-up is done (tests inspect it
// between turns of a single-threaded executor).
asio::awaitable<void> run_core(CoreInputs inputs, std::function<void(CoreState&)> started = {});

}  // namespace tandemdesk::app
