// The desktop services the program entry hands the core, with the identity it loaded.
#include "app/shell/core_wiring.hpp"

#include <utility>

#include "app/core/core_task.hpp"
#include "platform/desktop/autostart.hpp"
#include "platform/desktop/keep_awake.hpp"
#include "platform/desktop/notify.hpp"

namespace tandemdesk::app {

// Builds the core's services as small callables that forward to the platform layer. Each call of
// load_identity returns the same shared object, and a null pointer passed in comes back as null.
// Both environment settings are read once, during this call, so later changes to them have no
// effect and `env` need not outlive it.
CoreServices entry_core_services(std::shared_ptr<const net::DeviceIdentity> identity,
                                 std::filesystem::path logs_dir, const EnvLookup& env) {
    CoreServices services;
    services.load_identity = [identity = std::move(identity)] { return identity; };
    services.set_autostart = [](bool on) { platform::set_autostart(on); };
    services.set_keep_awake = [](bool on) { platform::set_keep_awake(on); };
    services.notify_desktop = [](std::string_view title, std::string_view body) {
        platform::notify_desktop(title, body);
    };
    services.lan_address = [] { return local_lan_address(); };
    services.logs_dir = std::move(logs_dir);
    services.move_interval_env = env("TANDEMDESK_MOVE_INTERVAL_MS");
    services.input_stats_env = env("TANDEMDESK_INPUT_STATS");
    return services;
}

}  // namespace tandemdesk::app
