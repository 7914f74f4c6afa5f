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

constexpr std::size_t k_download_piece = 262'144;

struct Entry {
    std::string raw;  // the entry's own bytes
    std::uint64_t size = 0;
};

std::vector<Entry> walk_folder(const std::filesystem::path& folder) {
    std::vector<Entry> out;
    auto f = open_folder(folder, false);
    if (!f) return out;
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
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back(Entry{std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(dir);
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
    const int fd = ::openat(f->get(), raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    rt::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Opened{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

struct Piece {
    std::vector<std::uint8_t> bytes;
    std::error_code error;
};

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

}  // namespace

std::string_view content_type_for(std::string_view name) {
    const auto dot = name.rfind('.');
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

std::optional<FileRef> parse_file_ref(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto digits = rest.substr(0, slash);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    FileRef ref;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto name = http::percent_decode(rest.substr(slash + 1));
    if (!name || name->empty()) return std::nullopt;
    ref.name = std::move(*name);
    return ref;
}

asio::awaitable<Handled> serve_list(BridgeShared& shared, Conn& conn) {
    const auto folder = shared.options.folder;
    auto entries = co_await shared.runtime.spawn_blocking([&] { return walk_folder(folder); });
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::vector<ListedFile> listing;
    listing.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto shown = core::to_valid_utf8(entries[i].raw);
        nlohmann::ordered_json row;
        row["i"] = i;
        row["name"] = shown;
        row["size"] = entries[i].size;
        files.push_back(std::move(row));
        listing.push_back(ListedFile{std::move(entries[i].raw), entries[i].size});
    }
    {
        std::lock_guard lock(shared.mutex);
        shared.listing = std::move(listing);
    }
    nlohmann::ordered_json body;
    body["files"] = std::move(files);
    const auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    co_return co_await respond_json(conn, 200, text);
}

asio::awaitable<Handled> serve_file(BridgeShared& shared, Conn& conn, const http::Request& request) {
    constexpr std::string_view prefix = "/api/file/";
    const auto ref = parse_file_ref(request.raw_path().substr(prefix.size()));
    std::optional<ListedFile> listed;
    if (ref) {
        std::lock_guard lock(shared.mutex);
        if (ref->index < shared.listing.size() && core::to_valid_utf8(shared.listing[ref->index].name) == ref->name) {
            listed = shared.listing[ref->index];
        }
    }
    if (!listed) co_return co_await respond_error(conn, 404, "no such file — refresh the list");
    const auto folder = shared.options.folder;
    const auto raw = listed->name;
    auto opened = co_await shared.runtime.spawn_blocking([&] { return open_download(folder, raw); });
    if (!opened) co_return co_await respond_error(conn, 404, "the file vanished — refresh the list");

    const auto shown = core::to_valid_utf8(raw);
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Disposition: {}\r\n",
                                   content_type_for(shown), opened->size, content_disposition(shown));
    head += k_fixed_header_block;
    for (const auto& h : conn.answer_headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
    head += "\r\n";
    auto sent = co_await conn.write_all(head);
    if (!sent) co_return sent;
    const int fd = opened->file.get();
    std::uint64_t done = 0;
    while (done < opened->size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(k_download_piece, opened->size - done));
        auto piece = co_await shared.runtime.spawn_blocking([fd, done, want] { return read_piece(fd, done, want); });
        if (piece.error) co_return std::unexpected(NetError::io(piece.error));
        // A file cut short meanwhile: the client sees a short body, never a padded one.
        if (piece.bytes.empty()) co_return std::unexpected(NetError::io(NetError::IoKind::UnexpectedEof, "file shrank"));
        sent = co_await conn.write_all(std::span<const std::uint8_t>(piece.bytes));
        if (!sent) co_return sent;
        done += piece.bytes.size();
    }
    std::error_code ignored;
    conn.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return Handled{};
}

asio::awaitable<Handled> serve_space(BridgeShared& shared, Conn& conn) {
    SpaceReading reading;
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
    if (length > k_max_text) co_return co_await respond_error(conn, 413, "text too large");
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < body.size()) {
        const auto want = std::min<std::size_t>(8192, body.size() - got);
        auto n = co_await conn.read_body(std::span(body.data() + got, want));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return co_await respond_error(conn, 400, "connection closed mid-body");
        got += *n;
    }
    if (!core::text::is_utf8(body)) co_return co_await respond_error(conn, 400, "text must be UTF-8");
    shared.send(ev::TextReceived{std::string(body.begin(), body.end())});
    co_return co_await respond_json(conn, 200, "{}");
}

}  // namespace tandemdesk::net::bridge
