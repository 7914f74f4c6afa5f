// HTTP/1.1 responses as bytes: the head in its fixed order, text and JSON helpers.
#include "net/http/response.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tandemdesk::net::http {

namespace {

// ASCII-only case folding for header names, independent of the locale. The size test comes first
// because the loop indexes both views by the length of `a`. Two empty names are equal.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Keeps text from outside from ending a header line early. Each replaced byte becomes one blank,
// so the length is unchanged: "a\r\nb" comes out as "a", two blanks, "b".
void append_clean(std::string& out, std::string_view text) {
    for (const char c : text) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

// `body_length` is trusted as given, so a caller sending the body on its own must write exactly
// that many bytes after the head.
std::string format_head(const Response& response, std::uint64_t body_length) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    append_clean(out, response.reason.empty() ? reason_phrase(response.status) : std::string_view(response.reason));
    out += "\r\n";
    if (!response.content_type.empty()) {
        out += "Content-Type: ";
        append_clean(out, response.content_type);
        out += "\r\n";
    }
    out += fmt::format("Content-Length: {}\r\n", body_length);
    if (response.close) out += "Connection: close\r\n";
    for (const auto& h : response.headers) {
        // The match ignores case because header names do. A second Content-Length could contradict
        // the one written above, and a Connection entry could contradict `close`.
        if (names_equal(h.name, "content-length") || names_equal(h.name, "connection")) continue;
        append_clean(out, h.name);
        out += ": ";
        append_clean(out, h.value);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Passes the size of the very body it appends, so the announced length and the bytes sent agree.
std::string format(const Response& response) {
    auto out = format_head(response, response.body.size());
    out += response.body;
    return out;
}

Response text_response(std::uint16_t status, std::string body) {
    return Response{.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(body)};
}

Response json_response(std::uint16_t status, std::string json) {
    return Response{.status = status, .content_type = "application/json", .body = std::move(json)};
}

Response json_error(std::uint16_t status, std::string_view message) {
    const nlohmann::json body = {{"error", std::string(message)}};
    // The -1 asks for compact output and the false leaves non-ASCII characters unescaped. The
    // `replace` handler matters because the default one throws on invalid UTF-8, which would turn
    // an error answer into an exception.
    return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_error(const RequestError& error) { return json_error(error.status(), error.text()); }

}  // namespace tandemdesk::net::http
