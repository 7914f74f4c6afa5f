#pragma once

// The clipboard backend used when no real one can be opened: it reports an empty
// clipboard whose counter never moves (so nothing polls it), and refuses to hold
// anything, so clipboard sync is simply off while the rest of the program runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard_backend.hpp"

namespace tandemdesk::platform {

class NullClipboard final : public ClipboardBackend {
public:
    std::expected<std::optional<std::string>, PlatformError> get_text() override;
    // Refused too (Unsupported "clipboard text on this platform"), so that who placed a
    // text for the user to paste hears that nothing was placed.
    PlatformResult set_text(const std::string& text) override;
    std::expected<std::optional<ClipboardImage>, PlatformError> get_image() override;
    PlatformResult set_image(const ClipboardImage& image) override;
    std::expected<std::optional<std::vector<std::filesystem::path>>, PlatformError> get_files() override;
    PlatformResult set_files(const std::vector<std::filesystem::path>& paths) override;
    // Lets go of the promise at once.
    PlatformResult set_promised_files(const std::vector<PromisedFile>& files, const std::vector<std::string>& dirs,
                                      std::shared_ptr<FilePromise> promise) override;
    std::optional<std::uint64_t> change_count() override;
};

}  // namespace tandemdesk::platform
