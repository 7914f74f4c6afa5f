#pragma once

// An HTTP/1.1 request reader without I/O: it is fed the bytes of one connection as they
// arrive and hands back a parsed request, or a refusal that names the status to answer
// with. The servers here answer one request per connection and close, so a reader reads
// exactly one request; bytes after it are kept in `rest()` and never interpreted.
//
//   http::RequestReader reader(http::ReaderOptions{.max_head_bytes = 8192});
//   auto outcome = reader.feed(chunk);  // NeedMore until the request is whole
//   if (auto* refused = std::get_if<http::RequestError>(&outcome)) answer refused->status()
//
// The same bytes give the same outcome however they are cut into chunks. The head is
// looked at only once its blank line has arrived within `max_head_bytes` (or more than
// that many bytes came without one), so the checks below always run in the same order.
// Bodies are delimited by Content-Length only: any Transfer-Encoding is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/packet.hpp"

namespace tandemdesk::net::http {

using ByteView = std::span<const std::uint8_t>;

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct QueryParam {
    std::string key;
    std::string value;
    friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

struct Request {
    std::string method;   // "A" to "Z" only
    std::string target;   // as sent; starts with "/"
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    std::string path;     // the target up to the first "?", percent-decoded ("+" stays "+")
    // The target after the first "?", split at "&" (empty pieces skipped) and each piece at
    // its first "=" (none: an empty value); "+" is a blank, then percent-decoded. In the
    // order sent; repeated keys stay.
    std::vector<QueryParam> query;
    // Names lower-cased, values without surrounding blanks and tabs, in the order sent;
    // repeated names stay.
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;
    core::Bytes body;  // empty when the reader leaves the body to the caller

    // The target's parts as sent, not decoded: the path, and the query (present but empty
    // for a target that ends in "?").
    std::string_view raw_path() const;
    std::optional<std::string_view> raw_query() const;
    // The first header of that name; pass the name in lower case.
    std::optional<std::string_view> header(std::string_view lower_name) const;
    // The first query parameter with that decoded key.
    std::optional<std::string_view> query_value(std::string_view key) const;

    friend bool operator==(const Request&, const Request&) = default;
};

// Why a request was refused. `text()` is a short English phrase fit to send back as is.
class RequestError {
public:
    // In this order; the numeric order is not relied on anywhere.
    enum class Kind {
        HeadTooLarge,              // 431: no blank line within the head limit
        NotUtf8,                   // 400
        BadLineEnd,                // 400: a CR or LF that is not part of a CR LF pair
        NoTarget,                  // 400: the request line has one part
        NoVersion,                 // 400: two parts
        ExtraRequestLineParts,     // 400: more than three parts (two blanks in a row make one)
        BadMethod,                 // 400
        BadVersion,                // 400
        BadTarget,                 // 400: not starting with "/", or holding a control character
        MethodNotImplemented,      // 501: not among the reader's methods
        BadEscape,                 // 400: a bad "%" escape in the target, a NUL, or not UTF-8 once decoded
        TooManyHeaders,            // 400
        FoldedHeader,              // 400: a header line that starts with a blank or a tab
        BadHeaderLine,             // 400: no ":"
        BadHeaderName,             // 400
        BadHeaderValue,            // 400: a control character other than tab
        LengthRequired,            // 411: Transfer-Encoding and no Content-Length
        TransferEncodingAndLength, // 400: both; which one frames the body would be a guess
        BadContentLength,          // 400
        ConflictingContentLength,  // 400: two Content-Length headers that disagree
        BodyTooLarge,              // 413: refused from the head, before the body is read
    };

    explicit RequestError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    std::uint16_t status() const;
    std::string_view text() const;

    friend bool operator==(const RequestError&, const RequestError&) = default;

private:
    Kind kind_;
};

struct NeedMore {
    friend bool operator==(const NeedMore&, const NeedMore&) = default;
};

using ReadOutcome = std::variant<NeedMore, Request, RequestError>;

struct ReaderOptions {
    std::size_t max_head_bytes = 8192;  // request line, header lines and the blank line
    std::size_t max_headers = 32;
    std::uint64_t max_body_bytes = 65'536;
    // false: the request is complete at the end of its head; the body is the caller's to
    // read (`rest()` holds what of it has come), for bodies too large to hold in memory.
    // The body limit still applies to the announced length.
    bool read_body = true;
    // The methods the server implements; any other is refused with 501. Empty: any method.
    std::vector<std::string> methods;
};

class RequestReader {
public:
    explicit RequestReader(ReaderOptions options);

    // A finished reader interprets nothing more: after a refusal it gives the refusal
    // again; after a request it adds the bytes to `rest()` and gives NeedMore.
    ReadOutcome feed(ByteView bytes);
    ReadOutcome feed(std::string_view bytes);

    // Once the request is whole: the bytes that came after it (after its head when the
    // body is left to the caller).
    ByteView rest() const;
    bool finished() const { return stage_ == Stage::Done || stage_ == Stage::Failed; }

private:
    enum class Stage { Head, Body, Done, Failed };

    ReadOutcome fail(RequestError::Kind kind);
    ReadOutcome take_body();

    ReaderOptions options_;
    Stage stage_ = Stage::Head;
    core::Bytes buffer_;        // the head so far, then whatever followed the request
    std::size_t searched_ = 0;  // where the search for the blank line goes on
    std::size_t rest_at_ = 0;   // start of rest() in buffer_
    Request request_;
    std::optional<RequestError> error_;
};

// Percent-decoding: each "%" must be followed by two hexadecimal digits (either case);
// all other bytes are kept ("+" stays "+"). None for a bad escape, a NUL (escaped or not)
// or a result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// The same for a query's keys and values, where "+" is a blank.
std::optional<std::string> query_decode(std::string_view text);
// A query text (without the "?") as `Request::query` holds it; none when a piece does
// not decode.
std::optional<std::vector<QueryParam>> parse_query(std::string_view query);
// An optional "+" and one or more decimal digits, at most 2^64 - 1; nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The method and target of whatever a client sent, read the forgiving way: the first two
// words between ASCII white space, absent ones empty. For a listener that answers a single
// read without parsing it, where an answer to a cut or sloppy request beats a refusal.
struct LooseRequestLine {
    std::string_view method;
    std::string_view target;
};
LooseRequestLine loose_request_line(std::string_view bytes);

}  // namespace tandemdesk::net::http
