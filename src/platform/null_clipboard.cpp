#include "platform/null_clipboard.hpp"

namespace tandemdesk::platform {

namespace {

PlatformError unsupported() { return PlatformError::unsupported("clipboard"); }

}  // namespace

std::expected<std::string, PlatformError> NullClipboard::get_text() { return std::unexpected(unsupported()); }

PlatformResult NullClipboard::set_text(const std::string&) { return std::unexpected(unsupported()); }

std::expected<ClipboardImage, PlatformError> NullClipboard::get_image() { return std::unexpected(unsupported()); }

PlatformResult NullClipboard::set_image(const ClipboardImage&) { return std::unexpected(unsupported()); }

std::expected<std::vector<std::string>, PlatformError> NullClipboard::get_files() {
    return std::unexpected(unsupported());
}

PlatformResult NullClipboard::set_files(const std::vector<std::string>&) { return std::unexpected(unsupported()); }

std::expected<std::unique_ptr<ClipboardBackend>, std::string> open_desktop_clipboard() {
    // The X11 clipboard backend is not part of this build yet; say so instead of
    // pretending that sync works.
    return std::unexpected(std::string("the X11 clipboard is not built into this program"));
}

}  // namespace tandemdesk::platform
