// The clipboard backend that reports every operation unsupported.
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

}  // namespace tandemdesk::platform
