// The short texts of the tray and the main window: status, the never-paired hint, version.
#include "app/ui/ui_texts.hpp"

#include <fmt/format.h>

#include "net/intro.hpp"

namespace tandemdesk::app::ui {

std::string tray_status_text(int connected, std::string_view controlling_name) {
    // The name takes precedence over the count: with three computers connected and one of them
    // controlled, only the name appears. An empty name means nothing is being controlled.
    if (!controlling_name.empty()) return fmt::format("Controlling {}", controlling_name);
    // Negative counts read as zero, so the plural form below is reached only from 2 upward.
    if (connected <= 0) return "Ready";
    if (connected == 1) return "1 computer connected";
    return fmt::format("{} computers connected", connected);
}

std::string never_paired_hint(std::string_view name) {
    return fmt::format(
        "{} is next to this computer, but they have never been paired. Pair them to move the cursor across.", name);
}

std::string pairing_withdrawn_hint(std::string_view name) {
    return fmt::format("{} stopped waiting — connect again to pair", name);
}

std::string version_text() { return fmt::format("{} ({})", net::k_app_version, k_build_tag); }

}  // namespace tandemdesk::app::ui
