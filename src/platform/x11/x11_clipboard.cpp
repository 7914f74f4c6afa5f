// The X11 clipboard backend over the selection reader, the change counter and the owner.
#include "platform/x11/x11_clipboard.hpp"

#include <png.h>

#include <utility>

#include <fmt/format.h>

#include "platform/x11/x11_change_counter.hpp"
#include "platform/x11/x11_selection_reader.hpp"

namespace tandemdesk::platform {

namespace {

// Reads go to a selection reader, counts to a change counter, and sets through offer() to the
// thread that owns CLIPBOARD. Whether options_.display is set picks the route: without it the
// process-wide helpers serve, with it this object's own, of which the reader is made in the
// constructor and the counter and owner on first use. Images are measured against their
// dimensions, and encoded when no PNG came with them, before the owner hears of them.
bool whole_image(const ClipboardImage& image) {
    // Widening the first factor keeps the product out of 32 bits, where 32768 x 32768 x 4 = 2^32
    // would wrap to 0 and match an empty buffer.
    return image.width > 0 && image.height > 0 &&
           std::uint64_t{image.width} * image.height * 4 == image.rgba.size();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                         const std::vector<std::uint8_t>& rgba) {
    if (width == 0 || height == 0 || std::uint64_t{width} * height * 4 != rgba.size()) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only reports the size needed; the row stride of
    // 0 means rows packed without padding.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    // The second call leaves the number of bytes really written in size, so the buffer is cut to
    // that.
    out.resize(size);
    return out;
}

X11Clipboard::X11Clipboard(X11ClipboardOptions options) : options_(std::move(options)) {
    // A null reader_ is what sends the get methods to the process-wide reader.
    if (options_.display) reader_ = std::make_unique<SelectionReader>(options_.display);
}

// Stops the own owner thread (the selection goes with its connection) and the own counter.
X11Clipboard::~X11Clipboard() = default;

ClipChangeCounter* X11Clipboard::own_counter() {
    if (!counter_tried_) {
        // Set before the attempt, so a failed start is remembered as a null counter and not tried
        // again at each call.
        counter_tried_ = true;
        counter_ = ClipChangeCounter::start(options_.display);
    }
    return counter_.get();
}

std::optional<std::uint64_t> X11Clipboard::change_count() {
    if (!options_.display) return platform::change_count();
    const ClipChangeCounter* counter = own_counter();
    return counter ? counter->count() : std::nullopt;
}

std::optional<std::uint64_t> X11Clipboard::change_count_now() {
    if (!options_.display) return platform::change_count_now();
    const ClipChangeCounter* counter = own_counter();
    return counter ? counter->count_now() : std::nullopt;
}

void X11Clipboard::set_change_hook(std::function<void()> hook) {
    if (!options_.display) {
        (void)set_count_change_hook(std::move(hook));
        return;
    }
    if (ClipChangeCounter* counter = own_counter()) counter->set_on_change(std::move(hook));
}

std::expected<std::optional<std::string>, PlatformError> X11Clipboard::get_text() {
    return reader_ ? reader_->read_text() : read_clipboard_text();
}

std::expected<std::optional<ClipboardImage>, PlatformError> X11Clipboard::get_image() {
    bool too_large = false;
    auto read = reader_ ? reader_->read_image(&too_large) : read_clipboard_image(&too_large);
    // Looked at before the empty result, so an oversized image comes back as an error and not as a
    // clipboard without an image.
    if (too_large) return std::unexpected(PlatformError::unsupported(std::string(k_image_too_large)));
    if (!read) return std::nullopt;
    return ClipboardImage{read->decoded.width, read->decoded.height, std::move(read->decoded.rgba),
                          std::move(read->png)};
}

std::expected<std::optional<std::vector<std::filesystem::path>>, PlatformError> X11Clipboard::get_files() {
    return reader_ ? reader_->read_files() : read_copied_files();
}

PlatformResult X11Clipboard::offer(OwnerCommand command) {
    // Taken before the request: read afterwards, it could already include the new change, and the
    // wait below would run to its timeout.
    const auto before = change_count();
    PlatformResult done;
    if (options_.display) {
        if (!owner_) {
            // Only a successful start fills owner_, so after a failure the next set tries again.
            auto started = X11ClipboardOwner::start(ClipOwnerOptions{options_.display, options_.mount_clip_folder, {}, 0});
            if (!started) return std::unexpected(PlatformError::api("clipboard owner thread unavailable"));
            owner_ = std::move(*started);
        }
        done = owner_->request(std::move(command));
    } else {
        done = owner_request(std::move(command), ClipOwnerOptions{std::nullopt, options_.mount_clip_folder, {}, 0});
    }
    // A refused offer gives no change to wait for.
    if (!done) return done;
    if (!options_.display) {
        wait_for_count_change(before);
    } else if (const ClipChangeCounter* counter = own_counter()) {
        counter->wait_for_change(before);
    }
    return {};
}

PlatformResult X11Clipboard::set_text(const std::string& text) {
    auto done = offer(OwnerSetText{text});
    if (!done) return std::unexpected(PlatformError::api(fmt::format("clipboard set: {}", done.error().detail)));
    return {};
}

PlatformResult X11Clipboard::set_image(const ClipboardImage& image) {
    if (!whole_image(image)) {
        return std::unexpected(PlatformError::api(fmt::format(
            "clipboard set image: {}",
            fmt::format("{} bytes do not make a {} x {} RGBA image", image.rgba.size(), image.width, image.height))));
    }
    std::vector<std::uint8_t> png = image.png;
    // A PNG supplied by the caller is offered byte for byte; encoding happens only when there is
    // none.
    if (png.empty()) {
        auto encoded = encode_png_rgba(image.width, image.height, image.rgba);
        if (!encoded) return std::unexpected(PlatformError::api("clipboard set image: PNG encoding failed"));
        png = std::move(*encoded);
    }
    auto done = offer(OwnerSetImage{std::move(png)});
    if (!done) return std::unexpected(PlatformError::api(fmt::format("clipboard set image: {}", done.error().detail)));
    return {};
}

PlatformResult X11Clipboard::set_files(const std::vector<std::filesystem::path>& paths) {
    return offer(OwnerSetFiles{paths});
}

PlatformResult X11Clipboard::set_promised_files(const std::vector<PromisedFile>& files,
                                                const std::vector<std::string>& dirs,
                                                std::shared_ptr<FilePromise> promise) {
    return offer(OwnerSetPromised{files, dirs, std::move(promise)});
}

}  // namespace tandemdesk::platform
