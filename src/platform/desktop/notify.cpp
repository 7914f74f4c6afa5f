// Desktop notifications through notify-send, fired and forgotten.
#include "platform/desktop/notify.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/process.hpp"

namespace tandemdesk::platform {

void notify_desktop(std::string_view title, std::string_view body) {
    // "--" ends the options: a title or body that begins with "-" (a peer's name can)
    // must be shown as text, not taken as an option of notify-send.
    std::vector<std::string> argv{"notify-send", "-a", "Tandemdesk", "--", std::string(title), std::string(body)};
    auto started = rt::spawn_detached(argv);
    if (!started) {
        rt::log::debug("tandemdesk_platform::notify",
                       fmt::format("desktop notification unavailable: {}", started.error().message()));
    }
}

}  // namespace tandemdesk::platform
