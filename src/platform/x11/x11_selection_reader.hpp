#pragma once

// The selection reader: asks the current owner of the X11 CLIPBOARD selection for its text
// (UTF8_STRING, else Latin-1 STRING), its PNG image or its copied files (gnome-copied-files,
// else text/uri-list), on a connection of its own that is kept between reads and replaced
// after any trouble. Large offers come by INCR, read a chunk at a time.
//
// Every read is bounded whatever the owner does: each step waits at most 150 ms, a whole
// read at most 10 s, and the data is capped (file lists 16 MiB, everything else 256 MiB;
// decoded images 256 MiB of RGBA). Trouble of any kind gives no data, never an error.
// While this program's own clipboard owner holds the selection nothing is read, so the
// program never takes its own offer for a local copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace tandemdesk::platform {

// The atoms both the reader and the clipboard owner use, interned once per connection.
struct ClipAtoms {
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t uri_list = XCB_NONE;            // text/uri-list
    xcb_atom_t gnome_copied_files = XCB_NONE;  // x-special/gnome-copied-files
    xcb_atom_t utf8_string = XCB_NONE;
    xcb_atom_t promise = XCB_NONE;  // application/x-tandemdesk-promise
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t property = XCB_NONE;  // TANDEMDESK_CLIP, where conversions land
    xcb_atom_t string = XCB_NONE;    // Latin-1 text
    xcb_atom_t image_png = XCB_NONE;
};

std::optional<ClipAtoms> intern_clip_atoms(xcb_connection_t* conn);

// An unmapped 1 x 1 InputOnly window at (-1, -1) under `root` that hears PropertyChange.
std::optional<xcb_window_t> create_clip_window(xcb_connection_t* conn, xcb_window_t root);

// Decoded pixels: 8-bit RGBA, rows top to bottom, exactly width * height * 4 bytes.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The largest image accepted anywhere, in bytes of decoded RGBA.
inline constexpr std::size_t k_max_image_bytes = std::size_t{256} << 20;

// Decodes a PNG of any colour type and depth to 8-bit RGBA. None for anything that is not
// a whole PNG, or whose pixels would take more than `max_rgba_bytes`; the size is checked
// from the header, before the pixels are allocated.
std::optional<DecodedImage> decode_png_rgba(std::span<const std::uint8_t> png,
                                            std::size_t max_rgba_bytes = k_max_image_bytes);

// An image as read from the selection: the owner's PNG bytes and their pixels.
struct SelectionImage {
    std::vector<std::uint8_t> png;
    DecodedImage decoded;
};

struct SelectionReaderLimits {
    // One step of a read: the owner's answer, or the next INCR chunk.
    std::chrono::milliseconds step{150};
    // A whole read, INCR chunks included.
    std::chrono::milliseconds whole{10'000};
    std::size_t file_list_bytes = std::size_t{16} << 20;
    std::size_t data_bytes = std::size_t{256} << 20;
    std::size_t image_rgba_bytes = k_max_image_bytes;
};

class SelectionReader {
public:
    // `display`: none reads $DISPLAY. Nothing connects until the first read.
    explicit SelectionReader(std::optional<std::string> display = std::nullopt, SelectionReaderLimits limits = {});
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // Copied files as absolute paths (never empty). None as well when the owner offers
    // this program's promised files.
    std::optional<std::vector<std::filesystem::path>> read_files();
    // The text, valid UTF-8 (possibly empty); STRING's Latin-1 converted.
    std::optional<std::string> read_text();
    // `too_large`, when given, is set when the owner offered a whole PNG whose pixels are
    // over the limit (no data all the same), cleared otherwise.
    std::optional<SelectionImage> read_image(bool* too_large = nullptr);

    // Whether a connection is open (closed after trouble, reopened by the next read).
    bool connected() const;

private:
    struct Connection;
    enum class Kind { Files, Text, Image };
    // The bytes of the target chosen for `kind` from the owner's TARGETS, with which choice
    // it was (0: the preferred one).
    std::optional<std::pair<int, std::string>> read_kind(Kind kind);
    void disconnect();
    std::unique_ptr<Connection> conn_;
    std::optional<std::string> display_;
    SelectionReaderLimits limits_;
};

// The process-wide reader on $DISPLAY, behind one mutex (in practice only the clipboard
// watcher thread reads).
std::optional<std::vector<std::filesystem::path>> read_copied_files();
std::optional<std::string> read_clipboard_text();
std::optional<SelectionImage> read_clipboard_image(bool* too_large = nullptr);

// Whether $DISPLAY can be opened at all; asked once per process (INFO "no X/XWayland
// display ({}) — file clipboard unavailable" when not), the answer kept.
bool x11_file_clipboard_available();

}  // namespace tandemdesk::platform
