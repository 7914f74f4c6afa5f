#pragma once

// The clipboard backend on X11 (a native server or XWayland), built from this program's
// own pieces: the selection reader reads text, images and copied files, the change
// counter counts owner changes, and the clipboard owner thread offers text, images,
// files and promised files. No other library is involved.
//
//   auto clipboard = open_desktop_clipboard();   // X11Clipboard, or NullClipboard and a WARN
//
// Reads never fail: trouble, or this program's own offer on the clipboard, gives no
// content. Every set reads change_count() first and, once the change succeeded, waits
// (at most 150 ms) for the count to move, so the watcher's next look already counts
// the backend's own change. Only the clipboard watcher thread calls it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clip_folder.hpp"
#include "platform/clipboard_backend.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"

namespace tandemdesk::platform {

class ClipChangeCounter;
class SelectionReader;

struct X11ClipboardOptions {
    // None: $DISPLAY through the process-wide reader, counter and owner (the program).
    // A display: a reader, counter and owner of this object's own on it (tests, peers);
    // one such backend at a time per process, as the owner's window id is process-wide.
    std::optional<std::string> display;
    // Mounts the clip folder at the first promised offer (the program passes
    // process_clip_folder); none: promised files go behind the promise target.
    std::function<std::shared_ptr<ClipFolder>()> mount_clip_folder;
};

class X11Clipboard final : public ClipboardBackend {
public:
    explicit X11Clipboard(X11ClipboardOptions options = {});
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::expected<std::optional<std::string>, PlatformError> get_text() override;
    PlatformResult set_text(const std::string& text) override;
    // An image over 256 MiB of pixels gives Unsupported with k_image_too_large.
    std::expected<std::optional<ClipboardImage>, PlatformError> get_image() override;
    // Offers `png` when given, else the pixels encoded; an image whose bytes are not
    // width * height * 4 (or empty) is refused before anything is offered.
    PlatformResult set_image(const ClipboardImage& image) override;
    std::expected<std::optional<std::vector<std::filesystem::path>>, PlatformError> get_files() override;
    PlatformResult set_files(const std::vector<std::filesystem::path>& paths) override;
    PlatformResult set_promised_files(const std::vector<PromisedFile>& files, const std::vector<std::string>& dirs,
                                      std::shared_ptr<FilePromise> promise) override;
    // Starts the counter at the first call; none while it is not running.
    std::optional<std::uint64_t> change_count() override;
    std::optional<std::uint64_t> change_count_now() override;
    // Called on the counter's thread; starts the counter.
    void set_change_hook(std::function<void()> hook) override;

private:
    // Hands the offer to the owner thread, then waits for the count as every set does.
    PlatformResult offer(OwnerCommand command);
    ClipChangeCounter* own_counter();

    X11ClipboardOptions options_;
    std::unique_ptr<SelectionReader> reader_;  // own mode only
    std::unique_ptr<ClipChangeCounter> counter_;
    bool counter_tried_ = false;
    std::unique_ptr<X11ClipboardOwner> owner_;
};

// PNG of 8-bit RGBA pixels (exactly width * height * 4 bytes, both sides above 0); none
// when the pixels do not fit that or libpng fails.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                         const std::vector<std::uint8_t>& rgba);

}  // namespace tandemdesk::platform
