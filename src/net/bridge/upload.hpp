#pragma once

// Uploads into the received-files folder: small files in one request ("/api/upload"),
// large ones in chunks ("/api/upload/begin", "chunk", "finish", "abort") that the page
// retries and realigns after a lost answer.
//
// Every upload is written in the staging folder ".webtmp" inside the received-files
// folder, made 0700 and refused when it is a link, as a file created O_EXCL|O_NOFOLLOW
// under a random name, and lands with renameat2(RENAME_NOREPLACE) under its own name or
// the next free "name (N).ext": a file that appears meanwhile is never replaced. Bodies
// are read 64 KiB at a time and written 1 MiB at a time on the blocking pool while the
// next MiB is read. The room an upload may take is the usable space less what uploads
// already running or registered still have to write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http/request_reader.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::net::bridge {

struct BridgeShared;
class Conn;

inline constexpr std::uint64_t k_max_chunk = 33'554'432;
inline constexpr std::size_t k_max_registered = 8;
inline constexpr std::size_t k_landed_kept = 32;

using Handled = std::expected<void, NetError>;

asio::awaitable<Handled> upload_single(BridgeShared& shared, Conn& conn, const http::Request& request,
                                       std::uint64_t connection);
asio::awaitable<Handled> upload_begin(BridgeShared& shared, Conn& conn, const http::Request& request);
asio::awaitable<Handled> upload_chunk(BridgeShared& shared, Conn& conn, const http::Request& request);
asio::awaitable<Handled> upload_finish(BridgeShared& shared, Conn& conn, const http::Request& request);
asio::awaitable<Handled> upload_abort(BridgeShared& shared, Conn& conn, const http::Request& request);

// The file name an "x-name" header gives: percent-decoded (UTF-8, no NUL, "+" stays),
// then cleaned to one plain name (no folder part, no leading dot, at most 200 bytes).
// None: 400 "missing or malformed X-Name".
std::optional<std::string> name_from_header(std::optional<std::string_view> header);

// "photo.jpg", 3 → "photo (3).jpg"; ".profile", 2 → ".profile (2)".
std::string numbered_name(std::string_view name, unsigned n);

// "not enough disk space on the computer — 1.50 GB sendable"
std::string room_refusal(std::uint64_t room);

// Refusal text when `size` bytes do not fit, else none. Reads the space on the blocking
// pool when the bridge has no reading of its owner's.
asio::awaitable<std::optional<std::string>> check_room(BridgeShared& shared, std::uint64_t size);

// Blocking file steps, for the blocking pool.
// The received-files folder (made when missing; a link to a folder is followed).
std::expected<rt::UniqueFd, std::error_code> open_folder(const std::filesystem::path& folder, bool create);
// The staging folder inside it, made 0700 when `create`; a link or anything not a folder
// of ours is refused.
std::expected<rt::UniqueFd, std::error_code> open_staging(int folder_fd, bool create = true);
// Moves `staged` from the staging folder to the first free name; the name it got.
std::expected<std::string, std::error_code> land_file(int staging_fd, const std::string& staged, int folder_fd,
                                                      const std::string& name);
// Removes the staging folder and what is in it; failures are ignored.
void remove_staging(const std::filesystem::path& folder);

// Drops registered uploads idle for `idle_after`; their staged files go, each row fails.
asio::awaitable<void> sweep_idle(BridgeShared& shared);

}  // namespace tandemdesk::net::bridge
