// The setup cards: /dev/uinput access and Wi-Fi power saving, each with commands to fix it.
#include "platform/desktop/setup_items.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/packet_text.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"

namespace tandemdesk::platform {

namespace {

// `iw` answers from the kernel at once; one that hangs must not hold the core's task
// for ever. A killed `iw` is read like any other: what it printed, if anything.
constexpr std::chrono::seconds k_iw_timeout{5};

// For each card, one text is shown while action is needed and another once it is done; the
// commands go only with the first.
constexpr const char* k_uinput_title = "Let other computers control this one";
constexpr const char* k_uinput_needs =
    "Linux needs a one-time setup before Tandemdesk may move the mouse and type here. Copy the commands below, paste "
    "them into a terminal, then log out and back in. This card turns green once it works.";
constexpr const char* k_uinput_done = "Done — Tandemdesk can move this computer's mouse and keyboard.";
// The quoted 'EOF' makes the shell pass the rule through unchanged. The rule opens the device to
// the group "input" and usermod adds the user to it, which counts only from the next login, hence
// the advice to log out. modprobe loads the module now, the modules-load.d file at each boot.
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
// The doubled backslashes leave \n for the shell's printf to turn into line ends. NetworkManager
// reads the new file when it restarts.
constexpr const char* k_wifi_commands =
    "printf '[connection]\\nwifi.powersave = 2\\n' | sudo tee "
    "/etc/NetworkManager/conf.d/tandemdesk-wifi-powersave.conf\n"
    "sudo systemctl restart NetworkManager";

// The one flag sets needs_action, picks the detail text and decides whether there is an action, so
// the three cannot disagree.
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

// Tries the open itself instead of reading mode bits, so a missing node, a group not yet in force
// and access lists are all covered. Opening alone creates no input device.
bool opens_for_writing(const std::filesystem::path& node) {
    const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Reads to the end of the stream without asking for a size, which sysfs files do not report truly.
// An empty file gives "", not none.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

enum class PowerSave { On, Off };

// `iw dev NAME get power_save` prints "Power save: on" or "Power save: off".
std::optional<PowerSave> parse_power_save(std::string_view output) {
    const std::string text = core::to_valid_utf8(output);
    // rest is a view into text, so text has to stay alive until the comparisons are done. "Power
    // save: on\n" is trimmed, loses its prefix and leaves "on"; any other remainder, such as "on
    // x", gives none.
    std::string_view rest = core::trim_white_space(text);
    constexpr std::string_view prefix = "Power save:";
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest = core::trim_white_space(rest.substr(prefix.size()));
    if (rest == "on") return PowerSave::On;
    if (rest == "off") return PowerSave::Off;
    return std::nullopt;
}

// The cheap file checks come first, so `iw` is started only for an interface that is wireless and
// up. None means "no answer" and leaves the card's state to the other interfaces.
std::optional<PowerSave> interface_power_save(const SetupPaths& where, const std::filesystem::path& entry,
                                              const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(entry / "wireless", ec))) return std::nullopt;
    // The kernel ends the value with a line feed, so it is trimmed before the comparison; "down"
    // and "unknown" are both passed over.
    const auto operstate = read_text(entry / "operstate");
    if (!operstate || core::trim_white_space(*operstate) != "up") return std::nullopt;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (!core::text::is_utf8(bytes)) return std::nullopt;
    auto ran = rt::run_process({where.iw_program, "dev", name, "get", "power_save"}, "", k_iw_timeout);
    if (!ran) return std::nullopt;
    // The exit status is not looked at: a run that printed no usable line gives none here.
    return parse_power_save(ran->out);
}

// None when no wireless interface that is up reported; else whether any said "on".
std::optional<bool> wifi_power_saving(const SetupPaths& where) {
    DIR* dir = ::opendir(where.net_class.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<bool> saving;
    while (const dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (auto state = interface_power_save(where, where.net_class / name, name)) {
            // Once true it stays true: off, on, off gives false, true, true. The first answer
            // turns none into a value, even when it is "off".
            saving = saving.value_or(false) || *state == PowerSave::On;
        }
    }
    ::closedir(dir);
    return saving;
}

}  // namespace

std::vector<SetupItem> linux_setup_items(const SetupPaths& where) {
    std::vector<SetupItem> items;
    const bool uinput_ok = opens_for_writing(where.uinput_node);
    items.push_back(card("uinput", k_uinput_title, !uinput_ok, k_uinput_needs, k_uinput_done, k_uinput_commands));
    // Tests whether there was an answer, not what it was: none leaves the card out, false shows it
    // as done, and true asks for action.
    if (const auto saving = wifi_power_saving(where)) {
        items.push_back(card("wifi-powersave", k_wifi_title, *saving, k_wifi_needs, k_wifi_done, k_wifi_commands));
    }
    return items;
}

std::vector<SetupItem> linux_setup_items() { return linux_setup_items(SetupPaths{}); }

// The argument is handed over as one item, so spaces in it do not split it. The caller gets no
// result; a failed start shows only in the log.
void launch_program(std::string_view program, std::string_view argument) {
    auto started = rt::spawn_detached({std::string(program), std::string(argument)});
    if (!started) {
        rt::log::warn("tandemdesk_platform::setup",
                      fmt::format("could not launch {}: {}", program, started.error().message()));
    }
}

}  // namespace tandemdesk::platform
