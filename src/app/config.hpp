#pragma once

// The contents of config.toml in memory. Field order is the order in which a save
// writes the keys: serialize_config (config_file.cpp) must change with any new field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// The side at which another computer was pinned before arrangements existed.
enum class EdgeChoice : std::uint8_t { Auto = 0, Left = 1, Right = 2, Top = 3, Bottom = 4 };

std::string_view theme_name(Theme theme);  // "system", "light", "dark"
std::optional<Theme> theme_from_name(std::string_view name);
std::string_view edge_choice_name(EdgeChoice edge);  // "auto", "left", …
std::optional<EdgeChoice> edge_choice_from_name(std::string_view name);

struct DeviceSettings {
    EdgeChoice edge = EdgeChoice::Auto;
    double align = 0.0;
    double pointer_gain = 1.5;
    double pointer_accel = 3.0;
    double scroll_speed = 1.0;
    bool scroll_natural = false;
    bool translate_modifiers = false;

    friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

inline constexpr std::uint16_t k_default_web_bridge_port = 41418;
inline constexpr std::uint32_t k_default_extend_serial = 4;
inline constexpr std::size_t k_max_seen_notifications = 64;
inline constexpr std::string_view k_placeholder_device_name = "My Computer";

struct Config {
    std::string device_name;
    Theme theme = Theme::System;
    bool auto_discover = true;
    bool auto_connect = false;
    bool clipboard_sync = true;
    bool hide_remote_cursor = true;
    bool keep_awake = true;
    bool close_to_tray = true;
    bool launch_at_login = true;
    bool auto_update = true;
    bool switch_hotkeys = true;
    bool share_keyboard = false;
    bool restrict_incoming_to_lan = true;
    bool cloud = false;
    // Keyed by the device UUID text (hyphenated lowercase); other key texts are kept
    // as read but never match a computer.
    std::map<std::string, DeviceSettings> devices;
    core::Layout layout;
    bool web_bridge = false;
    std::uint16_t web_bridge_port = k_default_web_bridge_port;
    std::string drop_folder;
    std::optional<std::uint16_t> diag_port;
    std::vector<std::uint64_t> seen_notifications;  // oldest first, at most 64
    bool extend_receiver = false;
    std::uint32_t extend_serial = k_default_extend_serial;
    bool extend_stats_overlay = true;

    friend bool operator==(const Config&, const Config&) = default;
};

// The settings for a computer: its entry, or the defaults when it has none.
DeviceSettings device_settings_for(const Config& config, const core::DeviceId& id);

// Records a dismissed notice: appends a new id and drops the oldest beyond 64.
// Returns false (and changes nothing) when the id is already listed.
bool remember_seen_notification(Config& config, std::uint64_t id);

// Debug texts for logs: the type name with its fields and values.
std::string debug_text(const DeviceSettings& settings);
std::string debug_text(const Config& config);

}  // namespace tandemdesk::app
