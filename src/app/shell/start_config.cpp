// What the entry settles before the runtime: the start config, device name, drop folder.
#include "app/shell/start_config.hpp"

#include <cstdlib>
#include <fstream>
#include <utility>

#include <sys/utsname.h>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/store_io.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

constexpr std::string_view k_local_suffix = ".local";

// An empty variable counts as unset here, so callers move on to their next source instead of
// building a path from nothing.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: a quoted absolute path or one that
// starts with "$HOME/". A value of just "$HOME/" means the folder is turned off.
std::optional<std::filesystem::path> user_dirs_download(const EnvLookup& env, const std::string& home) {
    // XDG_CONFIG_HOME wins over HOME's .config; with neither set there is no file to look for.
    std::filesystem::path config;
    if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) {
        config = *xdg;
    } else if (!home.empty()) {
        config = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    // A file that cannot be opened leaves the stream failed, so the loop body never runs and the
    // result is none.
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(in, line)) {
        std::string_view text = core::trim_white_space(line);
        if (!text.starts_with(key)) continue;
        text.remove_prefix(key.size());
        // The first line with the key decides, even when its value is refused. The length check
        // comes first because front() and back() need a non-empty view, and a lone quote would
        // count as both ends.
        if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
        text = text.substr(1, text.size() - 2);
        if (text.starts_with("$HOME")) {
            // Five characters are "$HOME", so "$HOME/Downloads" leaves "/Downloads", while
            // "$HOMES/x" leaves "S/x" and is refused below for lacking the slash.
            auto rest = text.substr(5);
            if (rest.empty() || rest == "/" || home.empty()) return std::nullopt;
            if (rest.front() != '/') return std::nullopt;
            // Joined as strings: the path operator / would drop home, because rest starts with a
            // slash and counts as absolute.
            return std::filesystem::path(home + std::string(rest));
        }
        if (text.starts_with('/')) return std::filesystem::path(std::string(text));
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    // The text is copied at once, since getenv's pointer may not survive a later change to the
    // environment.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The stores' own reader: a file that cannot be read or parsed is set aside with an ERROR,
// and a stale temporary file is removed.
Config load_start_config(const std::filesystem::path& path) { return load_config_from(path); }

std::optional<std::string> device_name_from_node(std::string_view node_name) {
    if (!is_valid_utf8(node_name)) return std::nullopt;
    while (node_name.ends_with(k_local_suffix)) node_name.remove_suffix(k_local_suffix.size());
    // "desk.local.local" arrives here as "desk"; a bare ".local" arrives empty and gives none.
    const auto trimmed = core::trim_white_space(node_name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void apply_node_name(Config& config, const std::optional<std::string>& node_name) {
    // A name the user chose is kept; only an empty or placeholder one goes on to be replaced.
    if (!config.device_name.empty() && config.device_name != k_placeholder_device_name) return;
    if (!node_name) return;
    if (auto name = device_name_from_node(*node_name)) config.device_name = std::move(*name);
}

std::optional<std::string> host_node_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.nodename);
}

std::filesystem::path download_folder(const EnvLookup& env) {
    const auto home = env("HOME").value_or("");
    // A relative value is passed over, and user-dirs.dirs is asked next.
    if (auto dir = non_empty(env, "XDG_DOWNLOAD_DIR"); dir && dir->starts_with('/')) return *dir;
    if (auto dir = user_dirs_download(env, home)) return *dir;
    return std::filesystem::path(home) / "Downloads";
}

std::filesystem::path resolve_drop_folder(const std::string& configured, const EnvLookup& env) {
    // The override is returned as given, with no "~/" expansion and no "Tandemdesk" subfolder.
    if (auto dir = non_empty(env, "TANDEMDESK_DROP_DIR")) return *dir;
    if (!configured.empty()) {
        if (configured.starts_with("~/")) {
            // Both characters of "~/" are dropped, so that the remainder joins below HOME:
            // "~/Inbox" with HOME "/home/a" gives "/home/a/Inbox".
            if (auto home = non_empty(env, "HOME")) return std::filesystem::path(*home) / configured.substr(2);
        }
        return configured;
    }
    return download_folder(env) / "Tandemdesk";
}

}  // namespace tandemdesk::app
