// The HTTP/1.1 request reader: one request per connection, refused with the status to answer.
#include "net/http/request_reader.hpp"

#include <algorithm>
#include <charconv>

#include "core/packet_text.hpp"

namespace tandemdesk::net::http {

namespace {

using Kind = RequestError::Kind;

// Collects bytes in a buffer until the blank line that ends the head, parses the head in one go,
// then gathers as many body bytes as Content-Length announces. feed() drives this through the
// stages Head, Body and Done, or Failed, and hands out the request once, by moving it. The parse
// functions fill the request step by step and return the first refusal, or nothing on success;
// RequestError turns that refusal into a status and a text. Bytes past the request stay in the
// buffer for rest().
constexpr std::string_view k_end_of_head = "\r\n\r\n";

ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes percent escapes in a single pass, so decoded characters are not decoded again: "%2541"
// becomes "%41". Gives none for a cut-off or non-hex escape, a NUL, or a result that is not UTF-8.
std::optional<std::string> decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs three characters counting the percent sign. In "%4" just two are
            // left, so the reads below would pass the end.
            if (text.size() - i < 3) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The plus test sits in the other branch,
            // so "%2B" stays a plus even in a query.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            c = ' ';
        }
        // A NUL would end the text early for whatever C interface it reaches.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    // UTF-8 is checked on the decoded bytes, since a character may be spread over several escapes:
    // "%C3%A9" is valid, "%C3" alone is not.
    if (!core::text::is_utf8(bytes_of(out))) return std::nullopt;
    return out;
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

// The characters of a header name.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would count as
    // below 0x20 without this conversion.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// Every CR must start a CR LF pair and every LF end one.
bool line_ends_paired(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
    }
    return true;
}

// Keeps empty parts and returns at least one part even for empty text, which lets parse_head take
// the front unchecked. The views point into `text`. The separator must not be empty, or the loop
// would not advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

std::optional<Kind> parse_request_line(std::string_view line, const ReaderOptions& options, Request& request) {
    // Exactly one blank may stand between the parts: a doubled one yields an empty fourth part and
    // is refused as extra.
    const auto parts = split(line, " ");
    if (parts.size() < 2) return Kind::NoTarget;
    if (parts.size() < 3) return Kind::NoVersion;
    if (parts.size() > 3) return Kind::ExtraRequestLineParts;
    const auto method = parts[0];
    const auto target = parts[1];
    const auto version = parts[2];
    // all_of is true for an empty range, so an empty method needs its own test.
    if (method.empty() || !std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return Kind::BadMethod;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Kind::BadVersion;
    if (!target.starts_with('/') || std::ranges::any_of(target, is_control)) return Kind::BadTarget;
    if (!options.methods.empty() && std::ranges::find(options.methods, method) == options.methods.end()) {
        return Kind::MethodNotImplemented;
    }
    request.method = method;
    // The target must be stored before the path and query are decoded, because raw_path() and
    // raw_query() read it from the request.
    request.target = target;
    request.version = version;
    // The target is cut at its first question mark before decoding, so an escaped "%3F" stays part
    // of the path.
    auto path = percent_decode(request.raw_path());
    if (!path) return Kind::BadEscape;
    request.path = std::move(*path);
    if (const auto query = request.raw_query()) {
        auto params = parse_query(*query);
        if (!params) return Kind::BadEscape;
        request.query = std::move(*params);
    }
    return std::nullopt;
}

std::optional<Kind> parse_header_line(std::string_view line, const ReaderOptions& options, Request& request) {
    // The count is tested before the line is parsed: with a limit of 2, a third line is refused as
    // too many even if it is also malformed.
    if (request.headers.size() >= options.max_headers) return Kind::TooManyHeaders;
    // A continuation of the line before (obsolete folding): refused rather than guessed at.
    if (!line.empty() && is_blank_or_tab(line.front())) return Kind::FoldedHeader;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Kind::BadHeaderLine;
    // Blanks are not token characters, so "Host : x" is refused for its name rather than trimmed.
    const auto name = line.substr(0, colon);
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) return Kind::BadHeaderName;
    const auto value = trim_blanks(line.substr(colon + 1));
    if (std::ranges::any_of(value, [](char c) { return is_control(c) && c != '\t'; })) return Kind::BadHeaderValue;
    // Names are stored in lower case, which parse_framing and Request::header rely on. ASCII
    // arithmetic keeps this independent of the locale.
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    request.headers.push_back(Header{std::move(lower), std::string(value)});
    return std::nullopt;
}

// How the body is framed: Content-Length only, every copy of it agreeing.
std::optional<Kind> parse_framing(Request& request) {
    // Only noted in the loop, because the verdict depends on whether a Content-Length stands
    // anywhere among the headers, before or after.
    bool chunked_or_other = false;
    for (const auto& h : request.headers) {
        if (h.name == "transfer-encoding") chunked_or_other = true;
        if (h.name != "content-length") continue;
        const auto length = parse_content_length(h.value);
        if (!length) return Kind::BadContentLength;
        // Copies are compared as numbers, so "5" and "05" agree while "5" and "6" are refused.
        if (request.content_length && *request.content_length != *length) return Kind::ConflictingContentLength;
        request.content_length = length;
    }
    if (chunked_or_other) return request.content_length ? Kind::TransferEncodingAndLength : Kind::LengthRequired;
    return std::nullopt;
}

// The head without its final blank line's CR LF pairs.
std::optional<Kind> parse_head(std::string_view head, const ReaderOptions& options, Request& request) {
    if (!core::text::is_utf8(bytes_of(head))) return Kind::NotUtf8;
    // Must come before the split at CR LF: afterwards no line can hold a lone CR or LF. A CR at
    // the very end is refused too.
    if (!line_ends_paired(head)) return Kind::BadLineEnd;
    const auto lines = split(head, "\r\n");
    // A blank line before the request line is not skipped; it leaves an empty first line, which
    // fails as NoTarget.
    if (auto failed = parse_request_line(lines.front(), options, request)) return failed;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (auto failed = parse_header_line(lines[i], options, request)) return failed;
    }
    if (auto failed = parse_framing(request)) return failed;
    // Judged from the announced length, before body bytes are collected, and also when the reader
    // is set not to read the body.
    if (request.content_length.value_or(0) > options.max_body_bytes) return Kind::BodyTooLarge;
    return std::nullopt;
}

}  // namespace

std::string_view Request::raw_path() const {
    const std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// "/a?" has an empty query while "/a" has none. The view points into the target, so the request
// must outlive it.
std::optional<std::string_view> Request::raw_query() const {
    const std::string_view t = target;
    const auto at = t.find('?');
    if (at == std::string_view::npos) return std::nullopt;
    return t.substr(at + 1);
}

// Compares exactly, so the name must be passed in lower case. Of repeated headers the first one is
// returned.
std::optional<std::string_view> Request::header(std::string_view lower_name) const {
    for (const auto& h : headers) {
        if (h.name == lower_name) return h.value;
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::query_value(std::string_view key) const {
    for (const auto& p : query) {
        if (p.key == key) return p.value;
    }
    return std::nullopt;
}

std::uint16_t RequestError::status() const {
    switch (kind_) {
        case Kind::HeadTooLarge: return 431;
        case Kind::MethodNotImplemented: return 501;
        case Kind::LengthRequired: return 411;
        case Kind::BodyTooLarge: return 413;
        // A kind added without its own case is answered with 400.
        default: return 400;
    }
}

std::string_view RequestError::text() const {
    switch (kind_) {
        case Kind::HeadTooLarge: return "request head too large";
        case Kind::NotUtf8: return "non-utf8 head";
        case Kind::BadLineEnd: return "bad line end";
        case Kind::NoTarget: return "no target";
        case Kind::NoVersion: return "no version";
        case Kind::ExtraRequestLineParts: return "extra request-line parts";
        case Kind::BadMethod: return "bad method";
        case Kind::BadVersion: return "bad version";
        case Kind::BadTarget: return "bad target";
        case Kind::MethodNotImplemented: return "method not implemented";
        case Kind::BadEscape: return "bad escape in target";
        case Kind::TooManyHeaders: return "too many headers";
        case Kind::FoldedHeader: return "folded header line";
        case Kind::BadHeaderLine: return "bad header line";
        case Kind::BadHeaderName: return "bad header name";
        case Kind::BadHeaderValue: return "bad header value";
        case Kind::LengthRequired:
        case Kind::TransferEncodingAndLength: return "content-length bodies only";
        case Kind::BadContentLength: return "bad content-length";
        case Kind::ConflictingContentLength: return "conflicting content-length";
        case Kind::BodyTooLarge: return "body too large";
    }
    return "bad request";
}

RequestReader::RequestReader(ReaderOptions options) : options_(std::move(options)) {}

ReadOutcome RequestReader::feed(std::string_view bytes) { return feed(bytes_of(bytes)); }

// Call with each chunk as it arrives, until a request or an error comes back. After an error,
// later calls repeat it and ignore their bytes. After a request, later bytes are just kept for
// rest() and NeedMore is returned; no second request is parsed.
ReadOutcome RequestReader::feed(ByteView bytes) {
    switch (stage_) {
        case Stage::Failed:
            return *error_;
        case Stage::Done:
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return NeedMore{};
        case Stage::Body:
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return take_body();
        case Stage::Head:
            break;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Only a blank line that ends within the limit counts, so the outcome does not depend
    // on how much came in the chunk that crossed it.
    const auto searchable = text_of(ByteView(buffer_).first(std::min(buffer_.size(), options_.max_head_bytes)));
    // `searched_` is where the last search left off, so a head arriving in small chunks is not
    // scanned from the start each time.
    const auto end = searchable.find(k_end_of_head, searched_);
    if (end == std::string_view::npos) {
        // The last three bytes are searched again, since the blank line may be split between
        // chunks: after 10 bytes without a match the next search starts at 7. Under four bytes it
        // starts at 0.
        searched_ = searchable.size() < k_end_of_head.size() ? 0 : searchable.size() - (k_end_of_head.size() - 1);
        // A buffer filled exactly to the limit still waits; the next byte fails it. The limit
        // includes the four bytes that end the head.
        if (buffer_.size() > options_.max_head_bytes) return fail(Kind::HeadTooLarge);
        return NeedMore{};
    }
    // The head's lines without the CR LF pair of the blank line and the one before it.
    if (auto failed = parse_head(searchable.substr(0, end), options_, request_)) return fail(*failed);
    rest_at_ = end + k_end_of_head.size();
    // Without body reading the request is complete here, and rest() begins with whatever body
    // bytes have already arrived.
    if (!options_.read_body) {
        stage_ = Stage::Done;
        return std::move(request_);
    }
    stage_ = Stage::Body;
    // The chunk that ended the head may hold body bytes too. With no Content-Length the wanted
    // count is 0, so this returns the request at once.
    return take_body();
}

// Moves what the buffer holds into the body, up to the announced length. For a length of 10 with 4
// bytes present, it takes 4 and waits; if 9 more arrive it takes 6, and 3 remain for rest().
ReadOutcome RequestReader::take_body() {
    const auto wanted = request_.content_length.value_or(0) - request_.body.size();
    const auto available = buffer_.size() - rest_at_;
    // The minimum is taken in 64 bits because the announced length may exceed size_t. The result
    // is at most `available`, so the cast back loses nothing.
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, available));
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(rest_at_);
    request_.body.insert(request_.body.end(), from, from + static_cast<std::ptrdiff_t>(taken));
    rest_at_ += taken;
    if (request_.body.size() < request_.content_length.value_or(0)) {
        // What is taken into the body need not be held twice.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(rest_at_));
        rest_at_ = 0;
        return NeedMore{};
    }
    stage_ = Stage::Done;
    return std::move(request_);
}

ReadOutcome RequestReader::fail(RequestError::Kind kind) {
    stage_ = Stage::Failed;
    error_ = RequestError(kind);
    return *error_;
}

// Empty until a request has been returned. The view points into the buffer, so another feed() can
// invalidate it.
ByteView RequestReader::rest() const {
    if (stage_ != Stage::Done) return {};
    return ByteView(buffer_).subspan(rest_at_);
}

std::optional<std::string> percent_decode(std::string_view text) { return decode(text, false); }

std::optional<std::string> query_decode(std::string_view text) { return decode(text, true); }

std::optional<std::vector<QueryParam>> parse_query(std::string_view query) {
    std::vector<QueryParam> params;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
    for (const auto piece : split(query, "&")) {
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        auto key = query_decode(piece.substr(0, eq));
        // "a" and "a=" both give an empty value. Only the first equals sign separates, so "a=b=c"
        // gives the value "b=c".
        auto value = query_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        params.push_back(QueryParam{std::move(*key), std::move(*value)});
    }
    return params;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t n = 0;
    const auto* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, n);
    // The whole value must be digits that fit in 64 bits. from_chars stops at the first other
    // character, so "5, 5" fails on the pointer and an overlong number on the error code.
    if (value.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// Takes the first two words without checking them; a word that is not there stays empty. "GET /x
// HTTP/1.1" gives "GET" and "/x". Line breaks count as blanks, so the second word may come from a
// later line. The views point into `bytes`.
LooseRequestLine loose_request_line(std::string_view bytes) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::string_view words[2];
    std::size_t i = 0;
    for (auto& word : words) {
        while (i < bytes.size() && is_space(bytes[i])) ++i;
        const auto start = i;
        while (i < bytes.size() && !is_space(bytes[i])) ++i;
        word = bytes.substr(start, i - start);
    }
    return {words[0], words[1]};
}

}  // namespace tandemdesk::net::http
