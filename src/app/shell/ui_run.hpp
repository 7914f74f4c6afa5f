#pragma once

// The program entry's hook for a desktop front end. The entry does everything up to the
// running core (options, installation, logging, the instance lock, the configuration, the
// one identity, the runtime, the channels, the clipboard watcher), then hands the front end
// what it needs and lets it run on the main thread until the user quits; the ordered stop
// after that is the entry's again. No UI toolkit is named here.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/config.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/ui_event.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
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

// The front end is built into a module of its own (ui_module.hpp) and so can come from another
// build than the executable that loads it. Both sides compute this from what crosses between
// them; a module whose figure differs is refused rather than run over objects it misreads.
constexpr std::uint64_t ui_layout_stamp() {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            h = (h ^ ((value >> (8 * i)) & 0xff)) * 1099511628211ull;
        }
    };
    for (const char c : net::k_app_version) mix(static_cast<unsigned char>(c));
    mix(sizeof(UiRunInputs));
    mix(sizeof(UiRun));
    mix(sizeof(Config));
    mix(sizeof(CommandSender));
    mix(sizeof(CoreCommand));
    mix(sizeof(UiEvent));
    mix(sizeof(rt::Runtime));
    return h;
}

}  // namespace tandemdesk::app
