#pragma once

// The clipboard as the watcher thread sees it, and the backend used when no real one
// can be opened: every operation reports that it is unsupported, so clipboard sync is
// simply off while the rest of the program runs.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

struct ClipboardImage {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Owned and called by the clipboard watcher thread only.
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

class NullClipboard final : public ClipboardBackend {
public:
    std::expected<std::string, PlatformError> get_text() override;
    PlatformResult set_text(const std::string& text) override;
    std::expected<ClipboardImage, PlatformError> get_image() override;
    PlatformResult set_image(const ClipboardImage& image) override;
    std::expected<std::vector<std::string>, PlatformError> get_files() override;
    PlatformResult set_files(const std::vector<std::string>& paths) override;
};

// The desktop's clipboard, or the reason it cannot be had (the text the program entry
// logs before falling back to NullClipboard).
std::expected<std::unique_ptr<ClipboardBackend>, std::string> open_desktop_clipboard();

}  // namespace tandemdesk::platform
