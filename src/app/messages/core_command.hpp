#pragma once

// What everything outside the core task asks of it: one CoreCommand per request on the
// command channel (bounded at 64). The UI sends without waiting, so a burst beyond 64
// loses the excess; the core handles one command at a time and to completion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "app/config.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_command_queue = 64;

namespace cmd {

struct StartDiscovery {};
struct StopDiscovery {};
struct ResyncUi {};
struct Connect {
    core::DeviceId device;
};
struct Disconnect {
    core::DeviceId device;
};
// The user's answer to a pairing request.
struct TrustDevice {
    core::DeviceId device;
    bool accepted = false;
};
struct ForgetDevice {
    core::DeviceId device;
};
struct UpdateConfig {
    Config config;
};
struct SetDeviceSettings {
    core::DeviceId device;
    DeviceSettings settings;
};
struct PlaceDevice {
    core::DeviceId device;
    double x = 0;
    double y = 0;
};
struct UnplaceDevice {
    core::DeviceId device;
};
struct TidyLayout {};
struct SetupAction {
    std::string key;
};
struct CancelTransfer {
    core::DeviceId device;
    std::uint64_t id = 0;
};
struct SetWebBridge {
    bool enabled = false;
};
struct SetInputLock {
    bool locked = false;
};
struct OpenUrl {
    std::string url;
};
struct CheckUpdates {};
// The report goes out on `reply` exactly once, or `reply` is dropped.
struct DiagReport {
    bool include_peers = false;
    rt::Sender<std::string> reply;
};
struct SelfUpdate {};
struct DismissNotice {
    std::uint64_t id = 0;
};
struct SendCrashReport {};
struct DismissCrashNotice {};
struct ExtendStart {
    core::DeviceId device;
};
struct ExtendStop {
    core::DeviceId device;
};
struct SetExtendCapable {
    bool capable = false;
};
struct Quit {};

}  // namespace cmd

// Declaration order is part of the contract (the debug texts and the UI wiring follow it).
using CoreCommand =
    std::variant<cmd::StartDiscovery, cmd::StopDiscovery, cmd::ResyncUi, cmd::Connect, cmd::Disconnect,
                 cmd::TrustDevice, cmd::ForgetDevice, cmd::UpdateConfig, cmd::SetDeviceSettings, cmd::PlaceDevice,
                 cmd::UnplaceDevice, cmd::TidyLayout, cmd::SetupAction, cmd::CancelTransfer, cmd::SetWebBridge,
                 cmd::SetInputLock, cmd::OpenUrl, cmd::CheckUpdates, cmd::DiagReport, cmd::SelfUpdate,
                 cmd::DismissNotice, cmd::SendCrashReport, cmd::DismissCrashNotice, cmd::ExtendStart,
                 cmd::ExtendStop, cmd::SetExtendCapable, cmd::Quit>;

using CommandSender = rt::Sender<CoreCommand>;
using CommandReceiver = rt::Receiver<CoreCommand>;

// The variant name, then positional payloads in parentheses separated by ", ";
// DiagReport as a record. Logged as the field `cmd` of "command received".
std::string debug_text(const CoreCommand& command);

}  // namespace tandemdesk::app
