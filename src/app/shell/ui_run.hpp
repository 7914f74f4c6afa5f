#pragma once

// The program entry's hook for a desktop front end. The entry does everything up to the
// running core (options, installation, logging, the instance lock, the configuration, the
// one identity, the runtime, the channels, the clipboard watcher), then hands the front end
// what it needs and lets it run on the main thread until the user quits; the ordered stop
// after that is the entry's again. No UI toolkit is named here.

#include <expected>
#include <functional>
#include <string>

#include "app/config.hpp"
#include "app/core/core_command.hpp"
#include "app/core/ui_event.hpp"
#include "net/identity.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app {

struct UiRunInputs {
    // An autostart with launch at login on: the window waits in the tray.
    bool start_hidden = false;
    Config config;
    CommandSender commands;
    rt::Receiver<UiEvent> ui_events;
    rt::Runtime* runtime = nullptr;
    // This computer's key, from the identity the entry loaded: the front end never loads
    // or creates the identity itself.
    net::PublicKey public_key{};
};

struct UiRun {
    // Runs on the main thread until the user quits; an error ends the program with status 1.
    std::function<std::expected<void, std::string>(UiRunInputs)> run;
    // Asks a running `run` to end as if the user had quit; callable from any thread, also
    // before `run` has started its loop (it then ends at once).
    std::function<void()> request_stop;
};

}  // namespace tandemdesk::app
