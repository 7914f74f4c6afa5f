#pragma once

// The desktop clipboard as the clipboard watcher thread sees it: text, PNG images and
// copied files, read and written.
//
// Built once at start by the program entry (open_desktop_clipboard, else NullClipboard)
// and moved to the watcher thread, which owns it and is its only caller: a backend needs
// no lock of its own. Errors are Unsupported where this platform has no such clipboard
// content, Api where the desktop refused.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

struct ClipboardImage {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    virtual std::expected<std::string, PlatformError> get_text() = 0;
    virtual PlatformResult set_text(const std::string& text) = 0;
    virtual std::expected<ClipboardImage, PlatformError> get_image() = 0;
    virtual PlatformResult set_image(const ClipboardImage& image) = 0;
    // Paths of copied files.
    virtual std::expected<std::vector<std::string>, PlatformError> get_files() = 0;
    virtual PlatformResult set_files(const std::vector<std::string>& paths) = 0;
};

}  // namespace tandemdesk::platform
