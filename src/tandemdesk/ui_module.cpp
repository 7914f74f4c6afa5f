// The desktop front end's module: its one entry, and the QML module imported into it.
#include <cstdint>
#include <type_traits>

#include <QtQml/qqmlextensionplugin.h>

#include "app/shell/ui_module.hpp"
#include "platform/extend_host.hpp"
#include "platform/video_decoder.hpp"
#include "ui_start.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

extern "C" __attribute__((visibility("default"))) bool tandemdesk_desktop_ui(std::uint64_t stamp,
                                                                            tandemdesk::app::UiRun* out) {
    // The executable calls this through the header's type.
    static_assert(std::is_same_v<decltype(&tandemdesk_desktop_ui), tandemdesk::app::UiModuleEntry>);
    if (stamp != tandemdesk::app::ui_layout_stamp() || out == nullptr) return false;
    // A desktop run shows extend sessions, so it decodes them, and hosts them (a virtual
    // monitor captured and encoded) where the desktop's portal makes one.
    tandemdesk::platform::install_video_decoders(&tandemdesk::platform::open_video_decoder);
    tandemdesk::platform::install_extend_host(&tandemdesk::platform::open_extend_host);
    *out = tandemdesk::ui::desktop_ui();
    return true;
}
