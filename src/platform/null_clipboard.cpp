// The clipboard backend that holds nothing.
#include "platform/null_clipboard.hpp"

#include <utility>

namespace tandemdesk::platform {

// Success without a value means an empty clipboard; an error would make the reader report a
// failure where there is just nothing to read.
std::expected<std::optional<std::string>, PlatformError> NullClipboard::get_text() { return std::nullopt; }

// The text is not kept, so a get_text() afterwards still reports empty.
PlatformResult NullClipboard::set_text(const std::string&) {
    return std::unexpected(PlatformError::unsupported("clipboard text on this platform"));
}

std::expected<std::optional<ClipboardImage>, PlatformError> NullClipboard::get_image() { return std::nullopt; }

PlatformResult NullClipboard::set_image(const ClipboardImage&) {
    return std::unexpected(PlatformError::unsupported("clipboard images on this platform"));
}

// None rather than an empty list, as for text and images.
std::expected<std::optional<std::vector<std::filesystem::path>>, PlatformError> NullClipboard::get_files() {
    return std::nullopt;
}

PlatformResult NullClipboard::set_files(const std::vector<std::filesystem::path>&) {
    return std::unexpected(PlatformError::unsupported("clipboard files on this platform"));
}

PlatformResult NullClipboard::set_promised_files(const std::vector<PromisedFile>&, const std::vector<std::string>&,
                                                 std::shared_ptr<FilePromise> promise) {
    // Drops this call's reference before the error is built. If it was the last one, the promise
    // is destroyed here, before the caller hears of the refusal.
    promise.reset();
    return std::unexpected(PlatformError::unsupported("promised clipboard files on this platform"));
}

// A counter that never moves: nothing can change this clipboard, so a watcher need not look.
std::optional<std::uint64_t> NullClipboard::change_count() { return 0; }

}  // namespace tandemdesk::platform
