#pragma once

// The setup cards of this platform: access to /dev/uinput (needed to inject a peer's
// input) and Wi-Fi power saving. The user fixes both with commands that the card
// carries; this program never writes those system files itself. Evaluated afresh on
// every call. Log target "tandemdesk_platform::setup".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Where the checks look; the defaults are the running system's.
struct SetupPaths {
    std::filesystem::path uinput_node = "/dev/uinput";
    std::filesystem::path net_class = "/sys/class/net";
    std::string iw_program = "iw";  // looked up on PATH unless it holds a "/"
};

// The "uinput" card, then the "wifi-powersave" card when at least one wireless interface
// that is up reported its power-save state through `iw`. Never fails: every problem
// becomes a card state. Blocks while `iw` runs (one short child per such interface).
std::vector<SetupItem> linux_setup_items(const SetupPaths& where);
std::vector<SetupItem> linux_setup_items();

// Starts `program` with one argument, detached; a failed start logs WARN
// "could not launch {}: {}".
void launch_program(std::string_view program, std::string_view argument);

}  // namespace tandemdesk::platform
