#pragma once

// HTTP/1.1 responses as bytes, without I/O: a response object in, the text to write out.
//
//   auto bytes = http::format(http::text_response(404, "try /dnd\n"));
//
// The head is "HTTP/1.1 <status> <reason>", then Content-Type (when set), Content-Length
// (always, the body's size in bytes), "Connection: close" (when closing), then the other
// headers in the order given, then the blank line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/request_reader.hpp"

namespace tandemdesk::net::http {

struct Response {
    std::uint16_t status = 200;
    std::string reason;        // empty: `reason_phrase(status)`
    std::string content_type;  // empty: no Content-Type line
    // Written after the writer's own lines. Entries named Content-Length or Connection
    // are left out (those two are the writer's). A CR, LF or NUL in any text of the head
    // is written as a blank, so no value can end a line or the head early.
    std::vector<Header> headers;
    std::string body;
    bool close = true;  // "Connection: close"; the servers here read one request per connection

    friend bool operator==(const Response&, const Response&) = default;
};

// The usual phrase for 200, 400, 401, 404, 405, 411, 413, 429, 431, 501, 503 and 504;
// "Error" for any other status (403, 409 and 500 among them).
std::string_view reason_phrase(std::uint16_t status);

// The head alone, for a body of `body_length` bytes sent on its own (a file); the
// response's own body is not looked at.
std::string format_head(const Response& response, std::uint64_t body_length);
// Head and body.
std::string format(const Response& response);

// "text/plain; charset=utf-8".
Response text_response(std::uint16_t status, std::string body);
// "application/json"; the body is JSON text.
Response json_response(std::uint16_t status, std::string json);
// The JSON object {"error":"<message>"}, compact; bytes of the message that are not UTF-8
// become U+FFFD.
Response json_error(std::uint16_t status, std::string_view message);
// A refused request's status and text as such an object.
Response json_error(const RequestError& error);

}  // namespace tandemdesk::net::http
