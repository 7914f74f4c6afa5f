#pragma once

// The desktop clipboard as the clipboard watcher thread sees it: text, images and copied
// files read and written, files offered that are only promised, and a change counter.
//
//   auto before = backend->change_count();
//   if (auto text = backend->get_text(); text && *text) ...   // none: nothing of that kind
//
// Built once at start by the program entry (open_desktop_clipboard, else NullClipboard)
// and moved to the watcher thread, which owns it and is its only caller: a backend needs
// no lock of its own. Reads give no content rather than an error when the clipboard
// simply holds nothing of that kind; errors are Unsupported where this platform has no
// such clipboard content, Api where the desktop refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_promise.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// An image as the clipboard gives and takes it: 8-bit RGBA, rows top to bottom, exactly
// width * height * 4 bytes. `png` is the encoded form when known: a read gives the
// owner's PNG; a set with `png` offers those bytes as they are (a received image is
// not encoded a second time), else the pixels are encoded.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// get_image's Unsupported detail for an image on the clipboard that is there but too
// large to be shared; any other error means no image.
inline constexpr std::string_view k_image_too_large = "the image is too large to share";

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    virtual std::expected<std::optional<std::string>, PlatformError> get_text() = 0;
    virtual PlatformResult set_text(const std::string& text) = 0;
    virtual std::expected<std::optional<ClipboardImage>, PlatformError> get_image() = 0;
    virtual PlatformResult set_image(const ClipboardImage& image) = 0;
    // Paths of copied files.
    virtual std::expected<std::optional<std::vector<std::filesystem::path>>, PlatformError> get_files() = 0;
    virtual PlatformResult set_files(const std::vector<std::filesystem::path>& paths) = 0;
    // Offers files a peer copied, fetched through `promise` when they are pasted. The
    // backend keeps its share of the promise only as long as the offer stands.
    virtual PlatformResult set_promised_files(const std::vector<PromisedFile>& files,
                                              const std::vector<std::string>& dirs,
                                              std::shared_ptr<FilePromise> promise) = 0;
    // Moves with every change of the clipboard's owner, this program's own included;
    // none without a counter (the watcher then looks every 500 ms).
    virtual std::optional<std::uint64_t> change_count() = 0;
    // change_count() with every owner change made before this call counted, even one whose
    // event is still on its way; dearer (X11: a round trip). Taken before the clipboard is
    // replaced, so that a copy made just before is read rather than overwritten unseen.
    virtual std::optional<std::uint64_t> change_count_now() { return change_count(); }

    // `hook` is called, on a thread of the backend's, each time change_count() may have
    // moved or stopped; it must not block and must not call the backend. A backend
    // without a counter never calls it. Set once, before the first change_count().
    virtual void set_change_hook(std::function<void()> hook) { (void)hook; }
};

}  // namespace tandemdesk::platform
