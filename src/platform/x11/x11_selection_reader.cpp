// The selection reader: text, PNG images and copied files read from the CLIPBOARD owner,
// INCR included, each read bounded in time and size.
#include "platform/x11/x11_selection_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <png.h>
#include <poll.h>

#include "platform/x11/clipboard_owner_id.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/xdnd_strips.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_target = "tandemdesk_platform::linux::clipfiles::reader";
constexpr std::string_view k_probe_target = "tandemdesk_platform::linux::clipfiles";

// The order must match the fields of ClipAtoms, because intern_clip_atoms fills that struct by
// position. Its fields all have the same type, so a swapped pair would still compile.
constexpr std::array<std::string_view, 10> k_atom_names{
    "CLIPBOARD",          "TARGETS", "text/uri-list", "x-special/gnome-copied-files",
    "UTF8_STRING",        "application/x-tandemdesk-promise", "INCR", "TANDEMDESK_CLIP",
    "STRING",             "image/png",
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((b & 0xe0) == 0xc0) {
            len = 2;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            len = 3;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            len = 4;
            cp = b & 0x07;
        } else {
            // Reached by a continuation byte where a character should start, and by lead bytes
            // from 0xf8 up.
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0 with length 2, below 0x80, and is refused as overlong; E2 82 AC decodes to
        // 0x20AC, above 0x800, and passes.
        constexpr std::array<std::uint32_t, 5> k_min{0, 0, 0x80, 0x800, 0x10000};
        if (cp < k_min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // A Latin-1 byte is its own code point and at most 0xff, so two bytes are enough. 0xE9
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xc0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
        }
    }
    return out;
}

// Invalid sequences become U+FFFD, as the file-list formats ask.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // The longest valid prefix of 1..4 bytes starting here.
        std::size_t taken = 0;
        // Lengths are tried from 1 up and the first that validates is taken, which is exactly one
        // character.
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            if (valid_utf8(s.substr(i, len))) {
                taken = len;
                break;
            }
        }
        if (taken == 0) {
            // Only one byte is skipped, so each byte of a broken sequence gets its own replacement
            // and decoding picks up again at the next good byte: E2 82 41 gives two U+FFFD and
            // then "A".
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, taken));
            i += taken;
        }
    }
    return out;
}

}  // namespace

std::optional<ClipAtoms> intern_clip_atoms(xcb_connection_t* conn) {
    std::array<xcb_intern_atom_cookie_t, k_atom_names.size()> cookies{};
    // All requests go out before the first reply is awaited, so the ten names cost about one round
    // trip instead of ten.
    for (std::size_t i = 0; i < k_atom_names.size(); ++i) {
        cookies[i] = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(k_atom_names[i].size()), k_atom_names[i].data());
    }
    std::array<xcb_atom_t, k_atom_names.size()> atoms{};
    bool ok = true;
    for (std::size_t i = 0; i < k_atom_names.size(); ++i) {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookies[i], nullptr));
        if (!reply) {
            // The loop goes on after a failure so that the replies to the remaining cookies are
            // still collected.
            ok = false;
            continue;
        }
        atoms[i] = reply->atom;
    }
    if (!ok) return std::nullopt;
    return ClipAtoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8], atoms[9]};
}

std::optional<xcb_window_t> create_clip_window(xcb_connection_t* conn, xcb_window_t root) {
    const xcb_window_t window = xcb_generate_id(conn);
    if (window == static_cast<xcb_window_t>(-1)) return std::nullopt;
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The checked request waits for the server's verdict, so a returned id names a window that
    // exists. A broken connection can also yield no error object, hence the separate connection
    // test below.
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(
        conn, xcb_create_window_checked(conn, 0, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events)));
    if (error || xcb_connection_has_error(conn) != 0) return std::nullopt;
    return window;
}

namespace {

// Whether the header is a PNG's whose pixels would take more than `max_rgba_bytes`.
bool png_pixels_over(std::span<const std::uint8_t> png, std::size_t max_rgba_bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads the header only. Data that is not a PNG counts as "not over", which lets read_image
    // tell an oversized image from a broken one after decoding has failed.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
    // Needed because png_image_finish_read, which would release libpng's state, is not called
    // here.
    png_image_free(&image);
    return bytes > max_rgba_bytes;
}

}  // namespace

std::optional<DecodedImage> decode_png_rgba(std::span<const std::uint8_t> png, std::size_t max_rgba_bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Must come after the header read, which fills in the file's own format. Setting it here makes
    // libpng convert to RGBA when the pixels are read.
    image.format = PNG_FORMAT_RGBA;
    // In 64 bits: 100,000 x 100,000 must not wrap into something small.
    const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
    // An image exactly at the limit is accepted: 8192 x 8192 x 4 is 268,435,456 bytes, the default
    // 256 MiB. The early return has to free libpng's state itself.
    if (image.width == 0 || image.height == 0 || bytes > max_rgba_bytes) {
        png_image_free(&image);
        return std::nullopt;
    }
    DecodedImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(static_cast<std::size_t>(bytes));
    // A truncated or corrupt stream fails here; libpng has freed its state either way.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// The reader's connection: the display, its atoms and its clip window.
struct SelectionReader::Connection {
    XcbConnection conn;
    ClipAtoms atoms;
    // The server destroys the window when its connection closes, so dropping the Connection is all
    // the cleanup it needs.
    xcb_window_t window = XCB_NONE;
};

SelectionReader::SelectionReader(std::optional<std::string> display, SelectionReaderLimits limits)
    : display_(std::move(display)), limits_(limits) {}

SelectionReader::~SelectionReader() = default;

bool SelectionReader::connected() const { return conn_ != nullptr; }

namespace {

// NoData leaves the connection fit for the next read, as when the owner refuses a target. Trouble
// means it may be broken or may still receive late data, and read_kind then drops it.
enum class Outcome { Data, NoData, Trouble };

struct ReadResult {
    Outcome outcome = Outcome::NoData;
    std::string bytes;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
};

ReadResult no_data() { return {}; }
ReadResult trouble() { return {Outcome::Trouble, {}, XCB_NONE, 0}; }

// One conversion of CLIPBOARD to `target`, INCR included.
class SelectionRead {
public:
    // Serves a single run: received_ and too_big_ are not reset, so read_kind builds a new object
    // for each conversion. The atoms and limits are held by reference and must outlive it.
    SelectionRead(xcb_connection_t* c, const ClipAtoms& atoms, xcb_window_t window, const SelectionReaderLimits& limits,
                  std::size_t cap, Clock::time_point whole_end)
        : c_(c), atoms_(atoms), window_(window), limits_(limits), cap_(cap), whole_end_(whole_end) {}

    ReadResult run(xcb_atom_t target) {
        // Left-overs of an earlier read must not answer this one.
        while (XcbPtr<xcb_generic_event_t> stale{xcb_poll_for_event(c_)}) {
        }
        if (xcb_connection_has_error(c_) != 0) return trouble();
        // Clears any value an earlier conversion left behind, such as one get_property found too
        // long and did not take.
        xcb_delete_property(c_, window_, atoms_.property);
        xcb_convert_selection(c_, window_, atoms_.clipboard, target, atoms_.property, XCB_CURRENT_TIME);
        if (!x11_flush(c_)) return trouble();

        const auto notified = wait_for([&](const xcb_generic_event_t& e) {
            // The mask strips the bit that marks events sent by another client. The owner delivers
            // SelectionNotify through SendEvent, so that bit is normally set.
            if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
            return n.requestor == window_ && n.target == target;
        });
        if (!notified) {
            rt::log::info(k_target, "clipboard selection reply timed out — reconnecting the reader");
            return trouble();
        }
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(**notified);
        if (notify.property == XCB_NONE) return no_data();

        // Taking the property also deletes it, and for an INCR announcement that deletion is the
        // owner's signal to write the first chunk. Any other type is already the whole value.
        auto first = get_property();
        if (first.outcome != Outcome::Data || first.type != atoms_.incr) return first;
        return read_incr(first);
    }

private:
    // The next event that `match` accepts, within one step and the whole read; other
    // events are dropped. None on time-out or a broken connection.
    template <typename Match>
    std::optional<XcbPtr<xcb_generic_event_t>> wait_for(const Match& match) {
        const auto end = std::min(Clock::now() + limits_.step, whole_end_);
        for (;;) {
            // The queue is emptied before poll is called, because xcb may already have read events
            // off the socket and poll would not wake for those.
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
                if (match(*event)) return event;
            }
            if (xcb_connection_has_error(c_) != 0) return std::nullopt;
            // Rounded up so that a remainder under a millisecond still waits 1 ms instead of
            // counting as expired. It is recomputed on each pass, so dropped events and
            // interrupted polls do not extend the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            const int n = ::poll(&fd, 1, static_cast<int>(left));
            if (n < 0 && errno != EINTR) return std::nullopt;
        }
    }

    // Takes (and deletes) the property, at most what the cap leaves room for: a value
    // longer than that is no data, without fetching the rest.
    ReadResult get_property() {
        const std::size_t room = cap_ - std::min(cap_, received_);
        // The length is in 4-byte units, with one unit more than the room so that a slight excess
        // shows. With 65,536 bytes of room 16,385 units are asked for: a value of 65,537 bytes
        // arrives whole and fails the length test, while one of 70,000 leaves bytes_after at
        // 4,460.
        const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(room / 4 + 1, 0x1fffffff));
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), &error));
        XcbPtr<xcb_generic_error_t> owned(error);
        if (!reply) return trouble();
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        if (reply->bytes_after != 0 || length > room) {
            // Lets read_incr tell an oversized chunk from the empty one that ends a transfer,
            // since both come back without bytes.
            too_big_ = true;
            return no_data();
        }
        const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return {Outcome::Data, std::string(value, length), reply->type, reply->format};
    }

    // INCR: the owner writes a chunk each time the property is deleted (get_property
    // deletes it) and ends with an empty one.
    ReadResult read_incr(const ReadResult& announce) {
        // The announced size is only a lower bound; one past the cap ends the read at once.
        if (announce.bytes.size() >= 4) {
            std::uint32_t lower = 0;
            // Copied rather than cast because the string's buffer promises no alignment for a
            // 32-bit value.
            std::memcpy(&lower, announce.bytes.data(), 4);
            if (lower > cap_) return over_cap();
        }
        std::string data;
        // At most 1 MiB is reserved up front, so memory grows with the data that arrives and not
        // with the cap.
        data.reserve(std::min<std::size_t>(cap_, std::size_t{1} << 20));
        for (;;) {
            const auto chunk_ready = wait_for([&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                // Deleting the property raises a PropertyNotify too, with the deleted state.
                // Without the state test each of our own deletions would be taken for a new chunk.
                return p.window == window_ && p.atom == atoms_.property && p.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!chunk_ready) {
                if (xcb_connection_has_error(c_) != 0) return trouble();
                rt::log::debug(k_target, "INCR selection transfer stalled or too slow — dropped",
                               {rt::log::field("bytes", data.size())});
                // The owner may still write into the window's property: a fresh connection
                // keeps that out of the next read.
                return trouble();
            }
            auto chunk = get_property();
            if (chunk.outcome == Outcome::Trouble) return chunk;
            // Must be tested before the empty check: an oversized chunk carries no bytes and would
            // otherwise pass for the normal end, returning a truncated value as complete.
            if (too_big_) return over_cap();
            if (chunk.bytes.empty()) return {Outcome::Data, std::move(data), chunk.type, chunk.format};
            // Shrinks the room get_property allows the next chunk, so the cap holds for the sum of
            // the chunks.
            received_ += chunk.bytes.size();
            data += chunk.bytes;
        }
    }

    ReadResult over_cap() {
        rt::log::debug(k_target, "INCR selection transfer over its size limit — dropped",
                       {rt::log::field("limit", cap_)});
        // Reported as trouble rather than no data because the owner is in mid-transfer and may
        // keep writing to the window. Dropping the connection takes the window away.
        return trouble();
    }

    xcb_connection_t* c_;
    const ClipAtoms& atoms_;
    xcb_window_t window_;
    const SelectionReaderLimits& limits_;
    std::size_t cap_;
    Clock::time_point whole_end_;
    std::size_t received_ = 0;
    bool too_big_ = false;
};

}  // namespace

void SelectionReader::disconnect() {
    rt::log::debug(k_target, "clipboard reader connection lost — will reconnect");
    // Any connection pointer or atoms reference taken from conn_ is dead after this, so read_kind
    // returns straight after calling it.
    conn_.reset();
}

std::optional<std::pair<int, std::string>> SelectionReader::read_kind(Kind kind) {
    // conn_ is set only once the display, the atoms and the window are all there. A failure on the
    // way leaves it empty, and the next read tries again from the start.
    if (!conn_) {
        auto opened = open_x11_display(display_);
        if (!opened) return std::nullopt;
        auto atoms = intern_clip_atoms(opened->conn.get());
        if (!atoms) return std::nullopt;
        auto window = create_clip_window(opened->conn.get(), opened->root);
        if (!window) return std::nullopt;
        conn_ = std::make_unique<Connection>(Connection{std::move(opened->conn), *atoms, *window});
    }
    xcb_connection_t* c = conn_->conn.get();
    const ClipAtoms& atoms = conn_->atoms;
    // TARGETS and the data share one bound.
    const auto whole_end = Clock::now() + limits_.whole;

    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr));
    if (!owner) {
        disconnect();
        return std::nullopt;
    }
    if (owner->owner == XCB_NONE) return std::nullopt;
    if (owner->owner == clip_owner_window.load()) return std::nullopt;

    // TARGETS is small; a long list is garbage.
    auto listed = SelectionRead(c, atoms, conn_->window, limits_, 64 * 1024, whole_end).run(atoms.targets);
    if (listed.outcome == Outcome::Trouble) {
        disconnect();
        return std::nullopt;
    }
    // Atoms are 32-bit items, so a list in another format cannot be read as targets. The
    // connection is kept, since the owner did answer.
    if (listed.outcome == Outcome::NoData || listed.format != 32) return std::nullopt;
    std::vector<xcb_atom_t> offered(listed.bytes.size() / 4);
    std::memcpy(offered.data(), listed.bytes.data(), offered.size() * 4);
    const auto has = [&](xcb_atom_t a) { return std::ranges::find(offered, a) != offered.end(); };

    // In order of preference, with XCB_NONE for an unused slot. The index that wins is returned,
    // because it tells the caller how to decode: an owner offering STRING but not UTF8_STRING
    // gives 1, which read_text converts from Latin-1.
    std::array<xcb_atom_t, 2> choices{XCB_NONE, XCB_NONE};
    std::size_t cap = limits_.data_bytes;
    switch (kind) {
        case Kind::Files:
            // The promise target rules out the whole offer, even when ordinary file targets are
            // listed beside it.
            if (has(atoms.promise)) return std::nullopt;
            choices = {atoms.gnome_copied_files, atoms.uri_list};
            cap = limits_.file_list_bytes;
            break;
        case Kind::Text:
            choices = {atoms.utf8_string, atoms.string};
            break;
        case Kind::Image:
            choices = {atoms.image_png, XCB_NONE};
            break;
    }
    int chosen = -1;
    for (int i = 0; i < 2 && chosen < 0; ++i) {
        if (choices[i] != XCB_NONE && has(choices[i])) chosen = i;
    }
    if (chosen < 0) return std::nullopt;
    auto data = SelectionRead(c, atoms, conn_->window, limits_, cap, whole_end).run(choices[chosen]);
    if (data.outcome == Outcome::Trouble) {
        disconnect();
        return std::nullopt;
    }
    if (data.outcome == Outcome::NoData) return std::nullopt;
    return std::pair{chosen, std::move(data.bytes)};
}

std::optional<std::vector<std::filesystem::path>> SelectionReader::read_files() {
    if (promised_offer_active.load()) return std::nullopt;
    auto got = read_kind(Kind::Files);
    if (!got) return std::nullopt;
    std::string list;
    if (got->first == 0) {
        // gnome-copied-files: an operation line, then the URIs.
        const std::string text = utf8_lossy(got->second);
        std::string_view rest = text;
        if (rest.starts_with("copy\n")) {
            rest.remove_prefix(5);
        } else if (rest.starts_with("cut\n")) {
            rest.remove_prefix(4);
        } else {
            return std::nullopt;
        }
        list = std::string(rest);
    } else {
        list = std::move(got->second);
    }
    auto paths = uri_list_paths(list);
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::optional<std::string> SelectionReader::read_text() {
    auto got = read_kind(Kind::Text);
    if (!got) return std::nullopt;
    if (got->first == 1) return latin1_to_utf8(got->second);
    // Text that claims to be UTF-8 but is not is refused whole, unlike the file list, where bad
    // bytes are replaced.
    if (!valid_utf8(got->second)) return std::nullopt;
    return std::move(got->second);
}

std::optional<SelectionImage> SelectionReader::read_image(bool* too_large) {
    if (too_large) *too_large = false;
    auto got = read_kind(Kind::Image);
    if (!got) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(got->second.data());
    auto decoded = decode_png_rgba({bytes, got->second.size()}, limits_.image_rgba_bytes);
    if (!decoded) {
        // Set only if the header parses and the pixel count is over the limit, so a corrupt image
        // of acceptable size leaves the flag false.
        if (too_large) *too_large = png_pixels_over({bytes, got->second.size()}, limits_.image_rgba_bytes);
        rt::log::debug(k_target, "clipboard image is not a PNG within the limits — ignored",
                       {rt::log::field("bytes", got->second.size())});
        return std::nullopt;
    }
    SelectionImage image;
    // The owner's original bytes are kept beside the pixels, so the image can be passed on without
    // encoding it again.
    image.png.assign(bytes, bytes + got->second.size());
    image.decoded = std::move(*decoded);
    return image;
}

namespace {

std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}

SelectionReader& process_reader() {
    static SelectionReader reader;
    return reader;
}

}  // namespace

bool x11_file_clipboard_available() {
    // The static is initialised once, even with several threads calling, so a display that appears
    // later is not noticed by this process.
    static const bool available = [] {
        auto opened = open_x11_display(std::nullopt);
        if (opened) return true;
        rt::log::info(k_probe_target,
                      fmt::format("no X/XWayland display ({}) — file clipboard unavailable", opened.error().text()));
        return false;
    }();
    return available;
}

std::optional<std::vector<std::filesystem::path>> read_copied_files() {
    // Checked before the lock and the display probe to return early. read_files checks again under
    // the lock, since an offer may have become active while this thread waited.
    if (promised_offer_active.load()) return std::nullopt;
    if (!x11_file_clipboard_available()) return std::nullopt;
    std::lock_guard lock(reader_mutex());
    return process_reader().read_files();
}

std::optional<std::string> read_clipboard_text() {
    if (!x11_file_clipboard_available()) return std::nullopt;
    std::lock_guard lock(reader_mutex());
    return process_reader().read_text();
}

std::optional<SelectionImage> read_clipboard_image(bool* too_large) {
    // Cleared here as well because the return below, when there is no display, never reaches
    // read_image.
    if (too_large) *too_large = false;
    if (!x11_file_clipboard_available()) return std::nullopt;
    std::lock_guard lock(reader_mutex());
    return process_reader().read_image(too_large);
}

}  // namespace tandemdesk::platform
