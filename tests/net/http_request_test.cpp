// The HTTP request reader: good requests and refusals, each fed whole, byte by byte and
// cut in two at every position (the outcome and the bytes left after the request must
// not change); each limit at its value and one over; the decoding helpers on their own.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "net/http/request_reader.hpp"

namespace tandemdesk::net::http {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads sit in the namespace
// of their types. Inside the anonymous namespace below they would not be found for the reader's
// types, and failures would print something less readable.
void PrintTo(const NeedMore&, std::ostream* os) { *os << "NeedMore"; }
void PrintTo(const RequestError& e, std::ostream* os) {
    *os << "RequestError(" << e.status() << " " << e.text() << ")";
}
// An absent Content-Length prints as none, which keeps it apart from a length of 0 in a failure
// message.
void PrintTo(const Request& r, std::ostream* os) {
    *os << "Request(" << r.method << " " << r.target << " " << r.version << ", path " << r.path << ", query {";
    for (const auto& q : r.query) *os << q.key << "=" << q.value << ";";
    *os << "}, headers {";
    for (const auto& h : r.headers) *os << h.name << ": " << h.value << ";";
    *os << "}, length " << (r.content_length ? std::to_string(*r.content_length) : "none") << ", body "
        << std::string(r.body.begin(), r.body.end()) << ")";
}

namespace {

using namespace std::string_literals;
using Kind = RequestError::Kind;

core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// What one way of feeding led to. Two results are equal only if outcome and rest both match, which
// is how different cuts of the same input are compared.
struct Fed {
    ReadOutcome outcome;
    std::string rest;  // after a request: what the reader kept, then what was never fed
    friend bool operator==(const Fed&, const Fed&) = default;
};

// This overload belongs in the anonymous namespace, since Fed itself lives there.
void PrintTo(const Fed& f, std::ostream* os) {
    *os << testing::PrintToString(f.outcome) << " then " << testing::PrintToString(f.rest);
}

// Feeds the input cut at `cuts` (ascending), stopping at the first outcome that is not
// NeedMore, as a server stops reading.
Fed feed_cut(const ReaderOptions& options, std::string_view input, std::vector<std::size_t> cuts) {
    RequestReader reader(options);
    // The end of the input is added as the last cut, so the final piece is fed like the others. An
    // input of 10 bytes with a cut at 3 is fed as bytes 0 to 2 and then 3 to 9; with no cuts it
    // goes in whole.
    cuts.push_back(input.size());
    std::size_t from = 0;
    for (const auto to : cuts) {
        auto outcome = reader.feed(input.substr(from, to - from));
        // Moved on before the outcome is examined, so that from marks the first byte that was
        // never fed.
        from = to;
        if (std::holds_alternative<Request>(outcome)) {
            // When the request ends inside a piece, the reader holds the surplus of that piece and
            // the input still has the later ones. Joined, they give the same text wherever the
            // cuts were, which makes the results comparable.
            return Fed{std::move(outcome), text(reader.rest()) + std::string(input.substr(from))};
        }
        // The rest is left empty for a refusal, because how much had been fed by then depends on
        // the cuts.
        if (std::holds_alternative<RequestError>(outcome)) return Fed{std::move(outcome), ""};
    }
    // Reached only if every piece, the last one included, left the reader waiting for more.
    return Fed{NeedMore{}, text(reader.rest())};
}

// The outcome of the whole input in one piece, after checking that byte by byte and every
// cut in two give the same.
Fed feed_every_way(const ReaderOptions& options, std::string_view input) {
    const auto whole = feed_cut(options, input, {});
    std::vector<std::size_t> every;
    // Cutting at each position from 1 to size minus 1 gives pieces of one byte: five bytes get the
    // cuts 1, 2, 3 and 4. Position 0 is left out because it would only add an empty piece.
    for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_cut(options, input, every), whole) << "byte by byte";
    // Each cut starts a new reader on the whole input, so the work grows with the square of its
    // length. That matters for the rows with heads of 8 KB and is worth knowing before adding
    // longer ones.
    for (std::size_t i = 1; i < input.size(); ++i) {
        const auto cut = feed_cut(options, input, {i});
        if (cut != whole) {
            ADD_FAILURE() << "cut at " << i;
            // One failing cut is enough; a broken reader would otherwise report nearly the same
            // failure for thousands of positions.
            break;
        }
    }
    return whole;
}

// A plus becomes a blank in the query but stays a plus in the path. In flag&&=v&e= the bare key
// gets an empty value, the empty piece between the ampersands is dropped, =v has an empty key and
// e an empty value. Header names are lower-cased and repeats keep their order. The lengths +3 and
// 003 differ as text but both mean 3, so they do not conflict.
TEST(HttpRequestReader, ReadsGoodRequestsHoweverTheyArrive) {
    const ReaderOptions defaults;
    // The request is complete at the blank line. The length is still parsed, but body bytes that
    // came along stay in rest: 5 of the announced 10 in the row that uses this.
    const ReaderOptions head_only{.read_body = false};
    // A filled list limits the methods that are accepted. The default options take a well-formed
    // method they do not know, as the BREW row shows.
    const ReaderOptions get_and_post{.methods = {"GET", "POST"}};
    const struct {
        const char* name;
        ReaderOptions options;
        std::string input;
        // Compared as a whole, so a field that a row does not name must hold its default. A row
        // without content_length thereby demands that none was found.
        Request expected;
        std::string rest;
    } cases[] = {
        {"a plain GET", defaults, "GET /dnd HTTP/1.1\r\nHost: x\r\n\r\n",
         Request{.method = "GET", .target = "/dnd", .version = "HTTP/1.1", .path = "/dnd", .headers = {{"host", "x"}}},
         ""},
        {"query: plus, escapes, repeated keys, bare keys, empty pieces", defaults,
         "GET /find?q=a+b%2Bc&tag=1&tag=2&flag&&=v&e=&k%C3%A9=%e2%82%ac HTTP/1.1\r\n\r\n",
         Request{.method = "GET",
                 .target = "/find?q=a+b%2Bc&tag=1&tag=2&flag&&=v&e=&k%C3%A9=%e2%82%ac",
                 .version = "HTTP/1.1",
                 .path = "/find",
                 .query = {{"q", "a b+c"}, {"tag", "1"}, {"tag", "2"}, {"flag", ""}, {"", "v"}, {"e", ""},
                           {"ké", "€"}}},
         ""},
        {"an escaped path keeps its plus", defaults, "GET /a%20b+c/%C3%A9/é HTTP/1.0\r\n\r\n",
         Request{.method = "GET", .target = "/a%20b+c/%C3%A9/é", .version = "HTTP/1.0", .path = "/a b+c/é/é"}, ""},
        {"a target ending in ? has an empty query", defaults, "GET /x? HTTP/1.1\r\n\r\n",
         Request{.method = "GET", .target = "/x?", .version = "HTTP/1.1", .path = "/x"}, ""},
        {"names lower-cased, values trimmed, repeats kept", defaults,
         "GET / HTTP/1.1\r\nX-Pin: 123456\r\nHost:\t a:1 \t\r\nX-Empty:\r\nx-pin:654321\r\n"
         "Odd-!#$%&'*+.^_`|~: v\tw\r\nUtf: é\r\n\r\n",
         Request{.method = "GET",
                 .target = "/",
                 .version = "HTTP/1.1",
                 .path = "/",
                 .headers = {{"x-pin", "123456"}, {"host", "a:1"}, {"x-empty", ""}, {"x-pin", "654321"},
                             {"odd-!#$%&'*+.^_`|~", "v\tw"}, {"utf", "é"}}},
         ""},
        {"a body by Content-Length; what follows is left over", defaults,
         "POST /api/text HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n",
         Request{.method = "POST",
                 .target = "/api/text",
                 .version = "HTTP/1.1",
                 .path = "/api/text",
                 .headers = {{"content-length", "5"}},
                 .content_length = 5,
                 .body = bytes("hello")},
         "GET / HTTP/1.1\r\n\r\n"},
        {"a leading plus and a second, equal length", defaults,
         "POST / HTTP/1.1\r\nContent-Length: +3\r\ncontent-length: 003\r\n\r\nabc",
         Request{.method = "POST",
                 .target = "/",
                 .version = "HTTP/1.1",
                 .path = "/",
                 .headers = {{"content-length", "+3"}, {"content-length", "003"}},
                 .content_length = 3,
                 .body = bytes("abc")},
         ""},
        {"a zero length ends at the head", defaults, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nxy",
         Request{.method = "POST",
                 .target = "/",
                 .version = "HTTP/1.1",
                 .path = "/",
                 .headers = {{"content-length", "0"}},
                 .content_length = 0},
         "xy"},
        {"a body left to the caller", head_only,
         "POST /api/upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345",
         Request{.method = "POST",
                 .target = "/api/upload",
                 .version = "HTTP/1.1",
                 .path = "/api/upload",
                 .headers = {{"content-length", "10"}},
                 .content_length = 10},
         "12345"},
        {"an implemented method", get_and_post, "POST / HTTP/1.1\r\n\r\n",
         Request{.method = "POST", .target = "/", .version = "HTTP/1.1", .path = "/"}, ""},
        {"an unknown method when any is taken", defaults, "BREW /pot HTTP/1.1\r\n\r\n",
         Request{.method = "BREW", .target = "/pot", .version = "HTTP/1.1", .path = "/pot"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fed = feed_every_way(c.options, c.input);
        // Wrapped in the variant so that a refusal or a NeedMore fails the comparison and is
        // printed, instead of throwing in std::get.
        EXPECT_EQ(fed.outcome, ReadOutcome(c.expected));
        EXPECT_EQ(fed.rest, c.rest);
    }
}

// The request line is split at single blanks, which explains several kinds. A tab does not split,
// so GET, tab, slash counts as the first of two parts and the version is missing. Two blanks in a
// row make an empty part and so four parts in all, one too many. A leading blank gives the right
// three parts but an empty method.
TEST(HttpRequestReader, RefusesMalformedRequests) {
    const ReaderOptions defaults;
    const ReaderOptions get_only{.methods = {"GET"}};
    // A transfer coding alone gets 411, because only bodies with a length are read; beside a
    // Content-Length it is 400, as the two disagree on where the body ends. Both use the same
    // text, so the kind and the status tell them apart. The length 18446744073709551616 is 2 to
    // the 64th, one more than 64 bits can hold.
    const struct {
        const char* name;
        // Rows with a raw NUL use the s suffix, since a plain literal would be cut at the NUL when
        // converted to a string. The z after \x01 and \x7f matters too: a hex escape takes in all
        // hex digits that follow, so \x01a would be a single character.
        std::string input;
        Kind kind;
        int status;
        std::string_view text;
        // Stands last and has a default, so only the row that needs a limited method list has to
        // give options.
        ReaderOptions options = {};
    } cases[] = {
        {"an empty request line", "\r\n\r\n", Kind::NoTarget, 400, "no target"},
        {"a method alone", "GET\r\n\r\n", Kind::NoTarget, 400, "no target"},
        {"no version", "GET /\r\n\r\n", Kind::NoVersion, 400, "no version"},
        {"a tab is no separator", "GET\t/ HTTP/1.1\r\n\r\n", Kind::NoVersion, 400, "no version"},
        {"two blanks after the method", "GET  / HTTP/1.1\r\n\r\n", Kind::ExtraRequestLineParts, 400,
         "extra request-line parts"},
        {"a blank after the version", "GET / HTTP/1.1 \r\n\r\n", Kind::ExtraRequestLineParts, 400,
         "extra request-line parts"},
        {"a lower-case method", "get / HTTP/1.1\r\n\r\n", Kind::BadMethod, 400, "bad method"},
        {"a digit in the method", "GET2 / HTTP/1.1\r\n\r\n", Kind::BadMethod, 400, "bad method"},
        {"a hyphen in the method", "M-SEARCH / HTTP/1.1\r\n\r\n", Kind::BadMethod, 400, "bad method"},
        {"an empty method", " / HTTP/1.1\r\n\r\n", Kind::BadMethod, 400, "bad method"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", Kind::BadVersion, 400, "bad version"},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", Kind::BadVersion, 400, "bad version"},
        {"a lower-case version", "GET / http/1.1\r\n\r\n", Kind::BadVersion, 400, "bad version"},
        {"an asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", Kind::BadTarget, 400, "bad target"},
        {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", Kind::BadTarget, 400, "bad target"},
        {"a control character in the target", "GET /a\x01z HTTP/1.1\r\n\r\n", Kind::BadTarget, 400, "bad target"},
        {"a DEL in the target", "GET /a\x7fz HTTP/1.1\r\n\r\n", Kind::BadTarget, 400, "bad target"},
        {"a NUL in the target", "GET /a\0z HTTP/1.1\r\n\r\n"s, Kind::BadTarget, 400, "bad target"},
        {"a method not implemented", "POST / HTTP/1.1\r\n\r\n", Kind::MethodNotImplemented, 501,
         "method not implemented", get_only},
        {"a bad escape in the path", "GET /a%zz HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"an escape cut short", "GET /a%4 HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"a lone percent sign", "GET /% HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"an escaped NUL in the path", "GET /a%00 HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"an escape that is not UTF-8", "GET /%FF HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"a bad escape in a query value", "GET /?a=%g1 HTTP/1.1\r\n\r\n", Kind::BadEscape, 400,
         "bad escape in target"},
        {"a bad escape in a query key", "GET /?%zz=1 HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"an escaped NUL in the query", "GET /?a=%00 HTTP/1.1\r\n\r\n", Kind::BadEscape, 400, "bad escape in target"},
        {"a head that is not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", Kind::NotUtf8, 400, "non-utf8 head"},
        {"a header value that is not UTF-8", "GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", Kind::NotUtf8, 400,
         "non-utf8 head"},
        {"a bare CR in a header", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Kind::BadLineEnd, 400, "bad line end"},
        {"a bare CR before the blank line", "GET / HTTP/1.1\r\r\n\r\n", Kind::BadLineEnd, 400, "bad line end"},
        {"a bare LF", "GET / HTTP/1.1\nX: a\r\n\r\n", Kind::BadLineEnd, 400, "bad line end"},
        {"a line folded with a blank", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Kind::FoldedHeader, 400,
         "folded header line"},
        {"a line folded with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Kind::FoldedHeader, 400,
         "folded header line"},
        {"a header line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", Kind::BadHeaderLine, 400,
         "bad header line"},
        {"an empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n", Kind::BadHeaderName, 400, "bad header name"},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Kind::BadHeaderName, 400,
         "bad header name"},
        {"a separator in the name", "GET / HTTP/1.1\r\nX(y): v\r\n\r\n", Kind::BadHeaderName, 400,
         "bad header name"},
        {"a NUL in a value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, Kind::BadHeaderValue, 400, "bad header value"},
        {"an escape character in a value", "GET / HTTP/1.1\r\nX: a\x1b[0m\r\n\r\n", Kind::BadHeaderValue, 400,
         "bad header value"},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Kind::LengthRequired, 411, "content-length bodies only"},
        {"any transfer coding", "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", Kind::LengthRequired, 411,
         "content-length bodies only"},
        {"a transfer coding beside a length",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
         Kind::TransferEncodingAndLength, 400, "content-length bodies only"},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::BadContentLength, 400,
         "bad content-length"},
        {"an empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", Kind::BadContentLength, 400,
         "bad content-length"},
        {"a length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", Kind::BadContentLength, 400,
         "bad content-length"},
        {"a length in hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", Kind::BadContentLength, 400,
         "bad content-length"},
        {"a length with an exponent", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", Kind::BadContentLength, 400,
         "bad content-length"},
        {"a length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         Kind::BadContentLength, 400, "bad content-length"},
        {"two lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         Kind::ConflictingContentLength, 400, "conflicting content-length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fed = feed_every_way(c.options, c.input);
        // The refusal must be the same for every cut, although some cuts let the reader see the
        // fault before the rest of the head has arrived.
        EXPECT_EQ(fed.outcome, ReadOutcome(RequestError(c.kind)));
        // Read from a newly made error: the status and the text depend on the kind alone, not on
        // the request that caused it.
        EXPECT_EQ(RequestError(c.kind).status(), c.status);
        EXPECT_EQ(RequestError(c.kind).text(), c.text);
    }
}

// A head of exactly `size` bytes, blank line included.
std::string head_of(std::size_t size) {
    // The start is 19 bytes and the end is 4, so head_of(100) pads with 77 letters. A size below
    // 23 would wrap the unsigned subtraction around to a huge count.
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// The names H0, H1 and so on are all different, so the count is reached without repeats. A count
// of 0 leaves the request line and the blank line.
std::string with_headers(std::size_t count) {
    std::string out = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < count; ++i) out += "H" + std::to_string(i) + ": v\r\n";
    return out + "\r\n";
}

// The announced length and the body agree, so a row made with this can be refused for its size but
// cannot be left waiting for more bytes.
std::string post_of(std::size_t length) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'b');
}

// The limits are inclusive, and the head limit counts the blank line: a head of 100 bytes passes a
// limit of 100 and one of 101 does not. Bytes after the head do not count towards it.
TEST(HttpRequestReader, LimitsHoldAtTheirValueAndRefuseOneOver) {
    const ReaderOptions small_head{.max_head_bytes = 100};
    const ReaderOptions defaults;
    const ReaderOptions three_headers{.max_headers = 3};
    // Zero means that no header is allowed, not that the number is unlimited.
    const ReaderOptions no_headers{.max_headers = 0};
    const ReaderOptions small_body{.max_body_bytes = 10};
    // The body limit is checked against the announced length, so it also holds when the caller
    // reads the body itself.
    const ReaderOptions small_body_left{.max_body_bytes = 10, .read_body = false};
    const struct {
        const char* name;
        ReaderOptions options;
        std::string input;
        std::optional<Kind> refused;  // none: read
    } cases[] = {
        {"a head at the limit", small_head, head_of(100), std::nullopt},
        {"a head one over", small_head, head_of(101), Kind::HeadTooLarge},
        {"a head at the default limit", defaults, head_of(8192), std::nullopt},
        {"a head one over the default", defaults, head_of(8193), Kind::HeadTooLarge},
        {"a request line alone over the limit", small_head, "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n",
         Kind::HeadTooLarge},
        {"a head one over, even when a body follows", small_head, head_of(101) + "body", Kind::HeadTooLarge},
        {"headers at the count", three_headers, with_headers(3), std::nullopt},
        {"a header one over the count", three_headers, with_headers(4), Kind::TooManyHeaders},
        {"no header allowed, none sent", no_headers, with_headers(0), std::nullopt},
        {"no header allowed, one sent", no_headers, with_headers(1), Kind::TooManyHeaders},
        {"a body at the limit", small_body, post_of(10), std::nullopt},
        {"a body one over", small_body, post_of(11), Kind::BodyTooLarge},
        {"a body left to the caller at the limit", small_body_left, post_of(10), std::nullopt},
        {"a body left to the caller one over", small_body_left, post_of(11), Kind::BodyTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With most cuts the limit is crossed before the blank line has been fed; the answer must
        // still be the one given for the whole input.
        const auto fed = feed_every_way(c.options, c.input);
        if (c.refused) {
            EXPECT_EQ(fed.outcome, ReadOutcome(RequestError(*c.refused)));
        } else {
            // Only the kind of outcome matters here, as the contents of accepted requests are
            // compared in the test of good requests.
            EXPECT_TRUE(std::holds_alternative<Request>(fed.outcome));
        }
    }
    EXPECT_EQ(RequestError(Kind::HeadTooLarge).status(), 431);
    EXPECT_EQ(RequestError(Kind::HeadTooLarge).text(), "request head too large");
    EXPECT_EQ(RequestError(Kind::TooManyHeaders).text(), "too many headers");
    EXPECT_EQ(RequestError(Kind::BodyTooLarge).status(), 413);
}

TEST(HttpRequestReader, RefusesAsSoonAsALimitIsCrossed) {
    // The head limit: a request line still going, no line end in sight.
    RequestReader head(ReaderOptions{.max_head_bytes = 100});
    // The first five characters and 95 letters make exactly 100 bytes. That is still within the
    // limit, although no complete head could fit any more.
    EXPECT_EQ(head.feed("GET /" + std::string(95, 'a')), ReadOutcome(NeedMore{}));
    // Byte 101 brings the refusal at once. Waiting for a line end instead would let the buffer
    // grow for as long as a client keeps sending.
    EXPECT_EQ(head.feed("a"), ReadOutcome(RequestError(Kind::HeadTooLarge)));
    // The body limit: from the head, before any of the body is sent.
    RequestReader body(ReaderOptions{.max_body_bytes = 10});
    // The announced 11 is over the limit of 10, so the refusal comes with the blank line and not
    // one body byte has to be received.
    EXPECT_EQ(body.feed("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"),
              ReadOutcome(RequestError(Kind::BodyTooLarge)));
}

TEST(HttpRequestReader, ReadsOneRequestOnly) {
    RequestReader reader(ReaderOptions{});
    // Two of the four body bytes are in. rest() must stay empty meanwhile: an unfinished body
    // belongs to the request and is not surplus.
    EXPECT_EQ(reader.feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"), ReadOutcome(NeedMore{}));
    EXPECT_FALSE(reader.finished());
    EXPECT_TRUE(reader.rest().empty());
    // The first two bytes complete the body and the other three are surplus, which the next feed
    // adds to.
    const auto done = reader.feed("cdGET");
    ASSERT_TRUE(std::holds_alternative<Request>(done));
    EXPECT_EQ(std::get<Request>(done).body, bytes("abcd"));
    // A finished reader answers further input with NeedMore, as the next feed shows, so a caller
    // has to ask finished() to tell the end from a request still under way.
    EXPECT_TRUE(reader.finished());
    // Later bytes are kept, never read as a second request.
    EXPECT_EQ(reader.feed(" / HTTP/1.1\r\n\r\n"), ReadOutcome(NeedMore{}));
    EXPECT_EQ(text(reader.rest()), "GET / HTTP/1.1\r\n\r\n");

    // A refusal stays.
    RequestReader refused(ReaderOptions{});
    EXPECT_EQ(refused.feed("get / HTTP/1.1\r\n\r\n"), ReadOutcome(RequestError(Kind::BadMethod)));
    // This input is a good request by itself, so the same error can only come from the refusal
    // remembered from the first feed.
    EXPECT_EQ(refused.feed("GET / HTTP/1.1\r\n\r\n"), ReadOutcome(RequestError(Kind::BadMethod)));
    // A refusal counts as finished too, not only a request that was read.
    EXPECT_TRUE(refused.finished());
}

TEST(HttpRequestReader, LookupsTakeTheFirstOfRepeats) {
    RequestReader reader(ReaderOptions{});
    const auto outcome = reader.feed("GET /api/file/3?pin=1%2B2&pin=9&x HTTP/1.1\r\nX-Pin: 1\r\nx-pin: 2\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<Request>(outcome));
    const auto& r = std::get<Request>(outcome);
    EXPECT_EQ(r.header("x-pin"), "1");
    EXPECT_EQ(r.header("X-Pin"), std::nullopt);  // stored names are lower case; lookups are exact
    EXPECT_EQ(r.header("host"), std::nullopt);
    // The escaped plus is decoded to a plus and not turned into a blank, because blanks are made
    // from literal pluses only.
    EXPECT_EQ(r.query_value("pin"), "1+2");
    // A key without a value gives an empty string and an absent key gives none, so a caller can
    // tell a bare flag from a missing one.
    EXPECT_EQ(r.query_value("x"), "");
    EXPECT_EQ(r.query_value("y"), std::nullopt);
    // The raw forms are the two sides of the question mark, which belongs to neither. Nothing is
    // decoded in them, so %2B is still there in the raw query.
    EXPECT_EQ(r.raw_path(), "/api/file/3");
    EXPECT_EQ(r.raw_query(), "pin=1%2B2&pin=9&x");
}

TEST(HttpDecoding, PercentDecoding) {
    const struct {
        std::string_view in;
        // The two decoders differ in one row only, a+b, where the query form makes a blank. A
        // well-formed escape can still be refused for what it decodes to: %C3 opens a two-byte
        // UTF-8 sequence that never ends, and %00 is a NUL. An unescaped NUL is refused too; its
        // row gives the length explicitly because the literal would otherwise end there.
        std::optional<std::string> path, query;
    } cases[] = {
        {"%20", " ", " "},
        {"a+b", "a+b", "a b"},
        {"%2B", "+", "+"},
        {"%C3%A9", "é", "é"},
        {"%e2%82%AC", "€", "€"},
        {"é", "é", "é"},
        {"", "", ""},
        {"%4", std::nullopt, std::nullopt},
        {"%", std::nullopt, std::nullopt},
        {"a%", std::nullopt, std::nullopt},
        {"%gg", std::nullopt, std::nullopt},
        {"%4g", std::nullopt, std::nullopt},
        {"%FF", std::nullopt, std::nullopt},
        {"%C3", std::nullopt, std::nullopt},
        {"%00", std::nullopt, std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt, std::nullopt},
        {"\xff", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.in), c.path) << c.in;
        EXPECT_EQ(query_decode(c.in), c.query) << c.in;
    }
    // A piece is split at its first equals sign, so later ones belong to the value.
    EXPECT_EQ(parse_query("a=1=2&&b"), (std::vector<QueryParam>{{"a", "1=2"}, {"b", ""}}));
    // An empty query is valid and gives an empty list, not none.
    EXPECT_EQ(parse_query(""), std::vector<QueryParam>{});
    // One bad piece refuses the whole query; the good pair before it is not handed out.
    EXPECT_EQ(parse_query("a=1&b=%zz"), std::nullopt);
}

// A value is an optional single plus and then decimal digits, with nothing around them. Blanks are
// refused here because the request reader trims header values before they are parsed. The largest
// value accepted is 2 to the 64th minus 1; the next number is refused instead of wrapping to 0.
TEST(HttpDecoding, ContentLengthValues) {
    const struct {
        std::string_view in;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {"0", 0},
        {"+12", 12},
        {"0012", 12},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.in), c.out) << c.in;
}

// This parser has no refusal: a missing word comes back empty, and neither the letter case nor the
// encoding is checked. It can therefore look at the first bytes of a request before the head is
// complete. Unlike the strict reader it takes tabs, line ends, vertical tabs and form feeds as
// blanks and skips leading ones, so get, a vertical tab and /x y z give get and /x.
TEST(HttpDecoding, LooseRequestLineTakesTheFirstTwoWords) {
    const struct {
        std::string_view in, method, target;
    } cases[] = {
        {"GET /dnd HTTP/1.1\r\n\r\n", "GET", "/dnd"},
        {"GET", "GET", ""},
        {"", "", ""},
        {" \t\r\n\f\v", "", ""},
        {"\r\n  GET\t\t/dnd?local=1", "GET", "/dnd?local=1"},
        {"GET /dnd?aaaa", "GET", "/dnd?aaaa"},  // cut in the middle of the target
        {"\xff\xfe /dnd", "\xff\xfe", "/dnd"},
        {"get\v/x y z", "get", "/x"},
    };
    for (const auto& c : cases) {
        const auto line = loose_request_line(c.in);
        EXPECT_EQ(line.method, c.method) << c.in;
        EXPECT_EQ(line.target, c.target) << c.in;
    }
}

}  // namespace
}  // namespace tandemdesk::net::http
