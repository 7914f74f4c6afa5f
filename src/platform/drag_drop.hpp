#pragma once

// The local desktop's drag and drop as the core sees it when files are dragged across
// the shared edge: the files of a drag under way, the left button, and the drop into a
// local window that some platforms synthesise themselves (a native drop).
//
//   if (state.drag_drop) files = state.drag_drop->drag_files_at_crossing();
//
// A capture backend that can see local drags implements this beside CaptureBackend (the
// X11 one does). The factory hands it out as PlatformSet::drag_drop, a pointer into that
// backend: the backend owns it, and the pointer is good exactly as long as the backend.
// Null when the backend has none; the core then answers as such a backend would: no
// drag, no files, the button not known, no native drop.
//
// Called from the core task only, one call at a time. The native-drop calls have the
// answers of a platform that never synthesises a drop, which is every platform here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// How a native drop session ended.
enum class NativeDropOutcome : std::uint8_t { Delivered, Cancelled, NeverEngaged };

class DragDrop {
public:
    virtual ~DragDrop() = default;

    // Whether the local left button is held now; none when it cannot be told.
    virtual std::optional<bool> left_button_held() const = 0;
    // The files of the local drag under way as the pointer leaves this screen, taken
    // once; none when no files are dragged.
    virtual std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() = 0;
    // Ends the local drag whose files went to the peer, so no local window gets them.
    virtual void cancel_local_drag() = 0;

    // A controller's left press was injected here; a native drop session may wait for it.
    virtual void note_left_press() {}
    // `progress` is the transfer's record, opaque here; a backend that cannot drop
    // releases it at once.
    virtual PlatformResult begin_native_drop(std::vector<std::filesystem::path> /*files*/,
                                             std::shared_ptr<void> /*progress*/) {
        return std::unexpected(PlatformError::unsupported("native drop synthesis on this platform"));
    }
    virtual void cancel_native_drop() {}
    virtual std::optional<NativeDropOutcome> native_drop_outcome() const { return std::nullopt; }
    virtual bool native_drop_awaiting_press() const { return false; }
};

}  // namespace tandemdesk::platform
