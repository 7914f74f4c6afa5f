// Listing, downloads, text and space.
#include "net/bridge/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/packet_text.hpp"
#include "core/sanitize.hpp"
#include "net/bridge/respond.hpp"
#include "net/bridge/shared.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net::bridge {

namespace {

// Answers the bridge's requests for the file list, a download, the free space and the shared text,
// and takes in text sent by the client. A list request is served from a recent listing, joins a
// build under way or starts a new one. A download names a file by its number and shown name in the
// latest published listing, so a listing has to exist before one can succeed. Folder walks and
// file reads run on the blocking pool. shared.mutex guards the published listing and the build
// under way, and is not held across a co_await.
constexpr std::size_t k_download_piece = 262'144;

struct Entry {
    std::string raw;  // the entry's own bytes
    std::uint64_t size = 0;
};

// A folder that can't be opened gives an empty result, so the client sees an empty list and not an
// error.
std::vector<Entry> walk_folder(const std::filesystem::path& folder) {
    std::vector<Entry> out;
    auto f = open_folder(folder, false);
    if (!f) return out;
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // f with its own descriptor to close.
    const int fd = ::dup(f->get());
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // This also drops "." and "..".
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        // Links are not followed, so a link is seen as a link and fails the regular-file test
        // below. An entry that vanished since readdir is skipped.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back(Entry{std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    // readdir gives no fixed order. Sorting by bytes makes the numbering the same for the same set
    // of names.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.raw < b.raw; });
    return out;
}

struct Opened {
    rt::UniqueFd file;
    std::uint64_t size = 0;
};

// An entry of the folder itself, never through a link, and only a regular file.
std::optional<Opened> open_download(const std::filesystem::path& folder, const std::string& raw) {
    auto f = open_folder(folder, false);
    if (!f) return std::nullopt;
    // O_NOFOLLOW makes the open fail if the entry is now a link. O_NONBLOCK keeps a FIFO put in
    // its place from holding up the pool thread until a writer appears.
    const int fd = ::openat(f->get(), raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    rt::UniqueFd file(fd);
    struct stat st {};
    // Tests the open descriptor, not the name, so what is checked is what will be read even if the
    // entry is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Opened{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// Fewer bytes than asked for mean the file ended or a read failed; after a failure, `bytes` holds
// what was read before it.
struct Piece {
    std::vector<std::uint8_t> bytes;
    std::error_code error;
};

// pread may return less than asked, so the loop goes on until the piece is full, the file ends or
// an error comes. Asked for 262,144 bytes with 100,000 left, it returns 100,000 and no error.
Piece read_piece(int fd, std::uint64_t offset, std::size_t want) {
    Piece p;
    p.bytes.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const auto n = ::pread(fd, p.bytes.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            p.error = {errno, std::generic_category()};
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    p.bytes.resize(got);
    return p;
}

// The listing of `entries` (sorted): its body and numbering. No file work, but a while's
// work for a large folder: made on the blocking pool with the walk.
Listing make_listing(std::vector<Entry> entries) {
    Listing out;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    out.files.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto shown = core::to_valid_utf8(entries[i].raw);
        nlohmann::ordered_json row;
        row["i"] = i;
        row["name"] = shown;
        row["size"] = entries[i].size;
        files.push_back(std::move(row));
        // Keeps the raw bytes for opening the file beside the text shown to the client. The
        // position here equals the row's "i", which is how serve_file finds the entry again. The
        // moves come last because the row needs both values first.
        out.files.push_back(ListedFile{std::move(entries[i].raw), std::move(shown), entries[i].size});
    }
    nlohmann::ordered_json body;
    body["files"] = std::move(files);
    // The replace handler keeps a stray invalid byte from making dump throw.
    out.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
}

// One build: the walk and the body on the blocking pool, then the result published as
// the latest listing, unless one begun later is there already.
asio::awaitable<void> build_listing(std::shared_ptr<BridgeShared> shared, std::shared_ptr<ListingBuild> build) {
    // However the build ends, it is no longer the one under way: the next request starts another.
    struct Done {
        // References to the coroutine's parameters are enough: those outlive its local variables.
        BridgeShared& shared;
        const std::shared_ptr<ListingBuild>& build;
        ~Done() {
            std::lock_guard lock(shared.mutex);
            // A refresh may have put a newer build in this place; that one must stay.
            if (shared.listing_build == build) shared.listing_build.reset();
        }
    } done{*shared, build};
    const auto folder = shared->options.folder;
    auto built = co_await shared->runtime.spawn_blocking([&] { return make_listing(walk_folder(folder)); });
    // These stamps were taken before the walk. A generation that moved on during the walk makes
    // this listing stale for the next request.
    built.sequence = build->sequence;
    built.generation = build->generation;
    built.walked = build->walked;
    auto listing = std::make_shared<const Listing>(std::move(built));
    // Declared after `done`, so it unlocks before ~Done takes the same mutex; the other way round
    // would deadlock.
    std::lock_guard lock(shared->mutex);
    build->result = listing;
    // If build 4 was begun by a refresh while 3 was running and finished first, 3 finds sequence 4
    // here and leaves it. Those waiting for 3 still get its result through the build.
    if (!shared->listing || shared->listing->sequence < listing->sequence) shared->listing = std::move(listing);
}

// One of the two is set: `fresh` can be answered with at once, `build` has to be waited for.
struct ListingLookup {
    std::shared_ptr<const Listing> fresh;  // the latest listing, still fresh
    std::shared_ptr<ListingBuild> build;   // else the build to wait for
};

// What a request may be answered with: a walk asked for less than k_listing_fresh ago and
// after the bridge's last landing of a file. The latest listing when it is such; else
// the build under way when it is such; else a new build, begun here. A `refresh` (the
// page's Refresh button) always begins a new build, which later requests may share.
ListingLookup look_up_listing(BridgeShared& shared, bool refresh) {
    std::lock_guard lock(shared.mutex);
    const auto now = shared.options.clock->now();
    const auto fresh = [&](std::uint64_t generation, rt::Clock::time_point walked) {
        // Both tests are needed: the generation catches files landed by the bridge, the age
        // catches changes made to the folder by others.
        return !refresh && generation == shared.folder_generation && now - walked < k_listing_fresh;
    };
    if (const auto& latest = shared.listing; latest && fresh(latest->generation, latest->walked)) return {latest, nullptr};
    if (const auto& under_way = shared.listing_build; under_way && fresh(under_way->generation, under_way->walked)) {
        return {nullptr, under_way};
    }
    auto build = std::make_shared<ListingBuild>();
    build->sequence = ++shared.listing_builds;
    build->generation = shared.folder_generation;
    // The age counts from before the walk, so a slow walk doesn't make its listing look newer than
    // it is.
    build->walked = now;
    // Spawned under the lock: the task cannot start, let alone end, before its handle is kept.
    build->task = rt::spawn(shared.connection_executor, build_listing(shared.shared_from_this(), build), "bridge listing");
    // An older build still under way is merely replaced here; it runs on for the requests that
    // hold it.
    shared.listing_build = build;
    return {nullptr, std::move(build)};
}

// The listing to answer with; none when its build failed.
asio::awaitable<std::shared_ptr<const Listing>> current_listing(BridgeShared& shared, bool refresh) {
    auto lookup = look_up_listing(shared, refresh);
    if (lookup.fresh) co_return lookup.fresh;
    (void)co_await lookup.build->task.join();
    // Stays null when the build failed, since `result` is set as a build's last work. That is why
    // the outcome of join can be ignored.
    std::shared_ptr<const Listing> built;
    {
        std::lock_guard lock(shared.mutex);
        built = lookup.build->result;
    }
    co_return built;
}

}  // namespace

// Common raster images get their own type. The rest, HTML and SVG included, go out as plain bytes,
// so a browser has no cause to render them as pages.
std::string_view content_type_for(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name without a dot counts as its own extension: "README" falls through to the default,
    // while a file named just "png" is sent as an image.
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "avif") return "image/avif";
    if (ext == "ico") return "image/x-icon";
    return "application/octet-stream";
}

// Builds both forms of the name: a quoted ASCII one and a percent-encoded UTF-8 one. "é.txt" has
// the bytes C3 A9 for its first letter and gives "_.txt" and "%C3%A9.txt". Quotes, backslashes and
// control characters become "_" in the first, so a name can't end the quoted string or the header
// line.
std::string content_disposition(std::string_view name) {
    std::string fallback;
    std::string encoded;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // One "_" per character: a continuation byte adds nothing to the fallback.
        const bool printable = b >= 0x20 && b <= 0x7e;
        if ((b & 0xC0) != 0x80) fallback.push_back(!printable || c == '"' || c == '\\' ? '_' : c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded += fmt::format("%{:02X}", b);
        }
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

// Reads "<number>/<encoded name>": "3/a%20b.txt" gives index 3 and "a b.txt". Only the first slash
// divides; later ones belong to the name.
std::optional<FileRef> parse_file_ref(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto digits = rest.substr(0, slash);
    // from_chars doesn't accept a leading plus, so one is removed here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    FileRef ref;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.index);
    // The number has to fill the whole part before the slash: "3x" stops early and is refused, as
    // is a value too large for the index.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto name = http::percent_decode(rest.substr(slash + 1));
    if (!name || name->empty()) return std::nullopt;
    ref.name = std::move(*name);
    return ref;
}

asio::awaitable<Handled> serve_list(BridgeShared& shared, Conn& conn, const http::Request& request) {
    // The header's presence is what counts; its value is not looked at.
    auto listing = co_await current_listing(shared, request.header("x-refresh").has_value());
    if (!listing) co_return co_await respond_error(conn, 500, "could not list the folder");
    // The shared pointer keeps this body alive during the write, even if a newer listing is
    // published meanwhile.
    co_return co_await respond_json(conn, 200, listing->body);
}

asio::awaitable<Handled> serve_file(BridgeShared& shared, Conn& conn, const http::Request& request) {
    constexpr std::string_view prefix = "/api/file/";
    // The path must already be known to start with the prefix; substr throws on a shorter one.
    const auto ref = parse_file_ref(request.raw_path().substr(prefix.size()));
    std::optional<ListedFile> listed;
    if (ref) {
        std::lock_guard lock(shared.mutex);
        // Number and name must both match. If a new listing has shifted the numbers since the page
        // was loaded, the old link gets a 404 and not a different file.
        if (const auto& latest = shared.listing; latest && ref->index < latest->files.size() &&
                                                  latest->files[ref->index].shown == ref->name) {
            // Copied under the lock, as the listing may be replaced once it is released.
            listed = latest->files[ref->index];
        }
    }
    if (!listed) co_return co_await respond_error(conn, 404, "no such file — refresh the list");
    const auto folder = shared.options.folder;
    const auto raw = listed->name;
    auto opened = co_await shared.runtime.spawn_blocking([&] { return open_download(folder, raw); });
    if (!opened) co_return co_await respond_error(conn, 404, "the file vanished — refresh the list");

    const auto& shown = listed->shown;
    // The length is the size at opening. If the file grows during the download, the added bytes
    // are not sent.
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Disposition: {}\r\n",
                                   content_type_for(shown), opened->size, content_disposition(shown));
    head += k_fixed_header_block;
    for (const auto& h : conn.answer_headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
    head += "\r\n";
    auto sent = co_await conn.write_all(head);
    if (!sent) co_return sent;
    // `opened` stays in this frame and owns the descriptor, so it remains open through the reads
    // on the pool.
    const int fd = opened->file.get();
    std::uint64_t done = 0;
    while (done < opened->size) {
        // One piece is held in memory at a time. A file of 600,000 bytes goes out as 262,144,
        // 262,144 and 75,712.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(k_download_piece, opened->size - done));
        auto piece = co_await shared.runtime.spawn_blocking([fd, done, want] { return read_piece(fd, done, want); });
        // The 200 header has already gone out, so a failure can no longer become an error answer;
        // it is returned to the caller.
        if (piece.error) co_return std::unexpected(NetError::io(piece.error));
        // A file cut short meanwhile: the client sees a short body, never a padded one.
        if (piece.bytes.empty()) co_return std::unexpected(NetError::io(NetError::IoKind::UnexpectedEof, "file shrank"));
        sent = co_await conn.write_all(std::span<const std::uint8_t>(piece.bytes));
        if (!sent) co_return sent;
        done += piece.bytes.size();
    }
    std::error_code ignored;
    // Tells the client that nothing follows the body. The file is already written, so a failure
    // here changes nothing.
    conn.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return Handled{};
}

asio::awaitable<Handled> serve_space(BridgeShared& shared, Conn& conn) {
    SpaceReading reading;
    // A reading kept by the owner is used when there is one; otherwise the file system is measured
    // for this request.
    if (shared.options.space) {
        reading = shared.options.space->get();
    } else {
        const auto folder = shared.options.folder;
        reading = co_await shared.runtime.spawn_blocking([&] { return measure_space(folder); });
    }
    nlohmann::ordered_json body;
    body["total"] = reading.total;
    body["free"] = reading.free;
    body["usable"] = reading.usable;
    const auto text = body.dump();
    co_return co_await respond_json(conn, 200, text);
}

asio::awaitable<Handled> serve_text(BridgeShared& shared, Conn& conn) {
    const auto text = shared.options.shared_text.get();
    co_return co_await write_response(conn, 200, "text/plain; charset=utf-8", text);
}

asio::awaitable<Handled> receive_text(BridgeShared& shared, Conn& conn, const http::Request& request) {
    if (!request.content_length) co_return co_await respond_error(conn, 400, "Content-Length required");
    const auto length = *request.content_length;
    // Checked before the buffer is made, so the announced length can't ask for more memory than
    // k_max_text.
    if (length > k_max_text) co_return co_await respond_error(conn, 413, "text too large");
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < body.size()) {
        const auto want = std::min<std::size_t>(8192, body.size() - got);
        // A read may bring less than asked, so `got` advances by what arrived. With length 0 the
        // loop is skipped and an empty text goes on.
        auto n = co_await conn.read_body(std::span(body.data() + got, want));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return co_await respond_error(conn, 400, "connection closed mid-body");
        got += *n;
    }
    // Tested on the whole body, because a character of several bytes may be split between two
    // reads.
    if (!core::text::is_utf8(body)) co_return co_await respond_error(conn, 400, "text must be UTF-8");
    // Sent before the answer, so the owner has the text even if the client is gone by the time of
    // the reply.
    shared.send(ev::TextReceived{std::string(body.begin(), body.end())});
    co_return co_await respond_json(conn, 200, "{}");
}

}  // namespace tandemdesk::net::bridge
