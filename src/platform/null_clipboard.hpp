#pragma once

// The clipboard backend used when no real one can be opened: every operation reports
// that it is unsupported, so clipboard sync is simply off while the rest of the program
// runs.

#include <expected>
#include <string>
#include <vector>

#include "platform/clipboard_backend.hpp"

namespace tandemdesk::platform {

class NullClipboard final : public ClipboardBackend {
public:
    std::expected<std::string, PlatformError> get_text() override;
    PlatformResult set_text(const std::string& text) override;
    std::expected<ClipboardImage, PlatformError> get_image() override;
    PlatformResult set_image(const ClipboardImage& image) override;
    std::expected<std::vector<std::string>, PlatformError> get_files() override;
    PlatformResult set_files(const std::vector<std::string>& paths) override;
};

}  // namespace tandemdesk::platform
