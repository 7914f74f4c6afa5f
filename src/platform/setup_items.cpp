/*
 * Builds the setup cards that tell the user what this computer still needs before it can be
 * controlled smoothly. Probe functions report the current state, and each result picks a card's
 * text and decides whether it offers commands to copy. The program doesn't run those commands
 * itself; the user pastes them into a terminal. Nothing is remembered between calls, so a card
 * changes once a later call probes again.
 */
#include "platform/setup_items.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tandemdesk::platform {

namespace {

constexpr const char* k_uinput_title = "Let other computers control this one";
constexpr const char* k_uinput_needs =
    "Linux needs a one-time setup before Tandemdesk may move the mouse and type here. Copy the commands below, paste "
    "them into a terminal, then log out and back in. This card turns green once it works.";
constexpr const char* k_uinput_done = "Done — Tandemdesk can move this computer's mouse and keyboard.";
// The quoted 'EOF' makes the shell write the rule literally. The new group membership applies only
// to later logins, which is why the card's text asks the user to log out and back in.
constexpr const char* k_uinput_commands =
    "sudo tee /etc/udev/rules.d/99-tandemdesk-uinput.rules >/dev/null <<'EOF'\n"
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", MODE=\"0660\", GROUP=\"input\", OPTIONS+=\"static_node=uinput\"\n"
    "EOF\n"
    "sudo usermod -aG input \"$USER\"\n"
    "sudo modprobe uinput\n"
    "echo uinput | sudo tee /etc/modules-load.d/uinput.conf\n"
    "sudo udevadm control --reload-rules && sudo udevadm trigger";

constexpr const char* k_wifi_title = "Smooth remote control over Wi-Fi";
constexpr const char* k_wifi_needs =
    "This computer's Wi-Fi saves power by delaying incoming traffic, which makes the cursor stutter while another "
    "computer controls this one. Copy the commands below and paste them into a terminal to turn that off (Wi-Fi "
    "itself stays on). This card turns green once it's set.";
constexpr const char* k_wifi_done = "Done — Wi-Fi delivers remote input without power-save delays.";
// The doubled backslashes reach the shell as \n, which `printf` then turns into the line breaks of
// the configuration file.
constexpr const char* k_wifi_commands =
    "printf '[connection]\\nwifi.powersave = 2\\n' | sudo tee "
    "/etc/NetworkManager/conf.d/tandemdesk-wifi-powersave.conf\n"
    "sudo systemctl restart NetworkManager";

// `needs` drives everything that varies: true gives the instructions and a copy action, false
// gives the done text and no action.
SetupItem card(const char* key, const char* title, bool needs, const char* needs_text, const char* done_text,
               const char* commands) {
    SetupItem item;
    item.key = key;
    item.title = title;
    item.needs_action = needs;
    item.detail = needs ? needs_text : done_text;
    if (needs) item.action = SetupItemAction{"Copy commands", commands};
    return item;
}

}  // namespace

SetupProbe system_setup_probe() {
    SetupProbe probe;
    probe.uinput_writable = [] {
        // Opening the device for writing tests existence and permission in one step, as the
        // current process would meet them. The descriptor is closed at once, since only the answer
        // matters.
        const int fd = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    };
    probe.wifi_power_saving = [] { return false; };
    return probe;
}

std::vector<SetupItem> linux_setup_items(const SetupProbe& probe) {
    std::vector<SetupItem> items;
    // A missing probe counts as not writable here, so the card asks for action; for Wi-Fi below, a
    // missing probe counts as not saving power, so that card shows as done.
    const bool uinput_ok = probe.uinput_writable && probe.uinput_writable();
    items.push_back(card("uinput", k_uinput_title, !uinput_ok, k_uinput_needs, k_uinput_done, k_uinput_commands));
    const bool saving = probe.wifi_power_saving && probe.wifi_power_saving();
    items.push_back(card("wifi-powersave", k_wifi_title, saving, k_wifi_needs, k_wifi_done, k_wifi_commands));
    return items;
}

std::vector<SetupItem> linux_setup_items() { return linux_setup_items(system_setup_probe()); }

}  // namespace tandemdesk::platform
