// The debug text of each CoreCommand.
#include "app/messages/core_command.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/packet_text.hpp"

namespace tandemdesk::app {

namespace {

// Every command that names a device goes through here, so the device is written the same way in
// each text. The `c.id` of CancelTransfer and DismissNotice is a plain number and doesn't.
std::string id(const core::DeviceId& d) { return d.to_string(); }
// Returns string literals, so the pointer stays valid for as long as the program runs.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// std::visit picks the lambda for the alternative held. There is no catch-all, so a new
// CoreCommand alternative doesn't compile until it gets a lambda here. All lambdas must return the
// same type: those giving a bare literal spell out `-> std::string`, since they would otherwise
// return const char* and the visit would be rejected. A TrustDevice with accepted set gives
// "TrustDevice(<device>, true)".
std::string debug_text(const CoreCommand& command) {
    using core::text::float_debug;
    // quoted is named in full: on a std::string, argument lookup also finds std::quoted (<iomanip>),
    // which wins over the string_view one and is no text fmt can format.
    return std::visit(
        core::Overloaded{
            [](const cmd::StartDiscovery&) -> std::string { return "StartDiscovery"; },
            [](const cmd::StopDiscovery&) -> std::string { return "StopDiscovery"; },
            [](const cmd::ResyncUi&) -> std::string { return "ResyncUi"; },
            [](const cmd::Connect& c) { return fmt::format("Connect({})", id(c.device)); },
            [](const cmd::Disconnect& c) { return fmt::format("Disconnect({})", id(c.device)); },
            [](const cmd::TrustDevice& c) { return fmt::format("TrustDevice({}, {})", id(c.device), flag(c.accepted)); },
            [](const cmd::ForgetDevice& c) { return fmt::format("ForgetDevice({})", id(c.device)); },
            [](const cmd::UpdateConfig& c) { return fmt::format("UpdateConfig({})", debug_text(c.config)); },
            [](const cmd::SetDeviceSettings& c) {
                // Not a recursion: DeviceSettings is no alternative of CoreCommand, so this calls
                // the debug_text overload for settings, as UpdateConfig does for its Config.
                return fmt::format("SetDeviceSettings({}, {})", id(c.device), debug_text(c.settings));
            },
            [](const cmd::PlaceDevice& c) {
                // Both coordinates are already text when fmt sees them, so float_debug, not fmt's
                // default for double, decides how they look.
                return fmt::format("PlaceDevice({}, {}, {})", id(c.device), float_debug(c.x), float_debug(c.y));
            },
            [](const cmd::UnplaceDevice& c) { return fmt::format("UnplaceDevice({})", id(c.device)); },
            [](const cmd::TidyLayout&) -> std::string { return "TidyLayout"; },
            [](const cmd::SetupAction& c) { return fmt::format("SetupAction({})", core::text::quoted(c.key)); },
            [](const cmd::CancelTransfer& c) { return fmt::format("CancelTransfer({}, {})", id(c.device), c.id); },
            [](const cmd::SetWebBridge& c) { return fmt::format("SetWebBridge({})", flag(c.enabled)); },
            [](const cmd::SetInputLock& c) { return fmt::format("SetInputLock({})", flag(c.locked)); },
            [](const cmd::OpenUrl& c) { return fmt::format("OpenUrl({})", core::text::quoted(c.url)); },
            [](const cmd::CheckUpdates&) -> std::string { return "CheckUpdates"; },
            [](const cmd::DiagReport& c) {
                // Doubled braces are fmt's escape for a literal one. With include_peers set the
                // result is "DiagReport { include_peers: true, reply: Sender { .. } }"; the reply
                // part is fixed text and the channel isn't touched.
                return fmt::format("DiagReport {{ include_peers: {}, reply: Sender {{ .. }} }}", flag(c.include_peers));
            },
            [](const cmd::SelfUpdate&) -> std::string { return "SelfUpdate"; },
            [](const cmd::DismissNotice& c) { return fmt::format("DismissNotice({})", c.id); },
            [](const cmd::SendCrashReport&) -> std::string { return "SendCrashReport"; },
            [](const cmd::DismissCrashNotice&) -> std::string { return "DismissCrashNotice"; },
            [](const cmd::ExtendStart& c) { return fmt::format("ExtendStart({})", id(c.device)); },
            [](const cmd::ExtendStop& c) { return fmt::format("ExtendStop({})", id(c.device)); },
            [](const cmd::SetExtendCapable& c) { return fmt::format("SetExtendCapable({})", flag(c.capable)); },
            [](const cmd::Quit&) -> std::string { return "Quit"; },
        },
        command);
}

}  // namespace tandemdesk::app
