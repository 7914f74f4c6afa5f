#pragma once

// The setup cards of this platform: access to /dev/uinput (needed to inject a peer's
// input) and Wi-Fi power saving. Evaluated afresh on every call. Log target
// "tandemdesk_platform::setup".

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandemdesk::platform {

struct SetupItemAction {
    std::string label;  // "Copy commands"
    std::string commands;
    friend bool operator==(const SetupItemAction&, const SetupItemAction&) = default;
};

struct SetupItem {
    std::string key;  // "uinput" or "wifi-powersave"
    std::string title;
    std::string detail;
    std::optional<SetupItemAction> action;  // present exactly while needs_action
    bool needs_action = false;
    friend bool operator==(const SetupItem&, const SetupItem&) = default;
};

// What the cards are computed from; the defaults look at the running system.
struct SetupProbe {
    // True when /dev/uinput opens for writing.
    std::function<bool()> uinput_writable;
    // True when a wireless interface that is up saves power; the card is shown as
    // satisfied until the wireless check exists.
    std::function<bool()> wifi_power_saving;
};

SetupProbe system_setup_probe();

std::vector<SetupItem> linux_setup_items(const SetupProbe& probe);
std::vector<SetupItem> linux_setup_items();

}  // namespace tandemdesk::platform
