#pragma once

// The listing of the received-files folder and downloads from it, text both ways, and
// the free space.
//
// A listing numbers the files; a download link carries both the number and the name
// ("/api/file/3/photo.jpg"), and a number whose file in the latest listing has another
// name is 404, so a listing made meanwhile by another phone never serves the wrong file.
// The file is opened O_NOFOLLOW|O_NONBLOCK in the folder and must be a regular file by
// fstat of that descriptor: a link swapped in after the listing is refused, and a FIFO
// cannot hang a pool thread. Exactly the Content-Length announced is sent.
//
// A listing is built (the walk and the body) on the blocking pool and then answers every
// request for k_listing_fresh (1 s): a file put into the folder from elsewhere shows after
// that, one the bridge lands itself at once, as does anything at a request with an
// "X-Refresh" line (the page's Refresh button). Requests that come while a build they may
// take is under way wait for that one. The latest listing built is the one downloads are
// checked against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "net/bridge/upload.hpp"
#include "net/http/request_reader.hpp"

namespace tandemdesk::net::bridge {

asio::awaitable<Handled> serve_list(BridgeShared& shared, Conn& conn, const http::Request& request);
asio::awaitable<Handled> serve_file(BridgeShared& shared, Conn& conn, const http::Request& request);
asio::awaitable<Handled> serve_space(BridgeShared& shared, Conn& conn);
asio::awaitable<Handled> serve_text(BridgeShared& shared, Conn& conn);
asio::awaitable<Handled> receive_text(BridgeShared& shared, Conn& conn, const http::Request& request);

inline constexpr std::uint64_t k_max_text = 65'536;

// From the name's extension, in ASCII lower case; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name);
// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
std::string content_disposition(std::string_view name);

// The number and name of a download path's rest ("3/photo.jpg", the name percent-encoded).
struct FileRef {
    std::uint64_t index = 0;
    std::string name;
    friend bool operator==(const FileRef&, const FileRef&) = default;
};
std::optional<FileRef> parse_file_ref(std::string_view rest);

}  // namespace tandemdesk::net::bridge
