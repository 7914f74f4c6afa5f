#pragma once

// Whether Qt will find a display server. Qt's platform plugins abort the process when they
// cannot connect, so the UI start asks first and ends with an error instead.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::ui {

using EnvRead = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env_read(std::string_view name);

// Succeeds when QT_QPA_PLATFORM names a platform that needs no display server, or when
// DISPLAY names an X server that accepts a connection, or WAYLAND_DISPLAY a compositor
// socket that exists. The error text says what was missing.
std::expected<void, std::string> probe_display(const EnvRead& env = process_env_read);

}  // namespace tandemdesk::ui
