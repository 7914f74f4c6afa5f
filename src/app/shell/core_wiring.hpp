#pragma once

// What the program entry hands the core task beyond the channels: the desktop services
// and the one identity the entry loaded. The core must never load the identity file a
// second time, so `load_identity` only hands out the object it was given.

#include <filesystem>
#include <memory>

#include "app/state/core_state.hpp"
#include "app/shell/start_config.hpp"
#include "net/identity.hpp"

namespace tandemdesk::app {

CoreServices entry_core_services(std::shared_ptr<const net::DeviceIdentity> identity,
                                 std::filesystem::path logs_dir, const EnvLookup& env = process_env);

}  // namespace tandemdesk::app
