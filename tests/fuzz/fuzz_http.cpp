// HTTP requests come from anyone who reaches a listener: the reader must never crash or
// read past its input, and its outcome must not depend on how the bytes are cut into
// chunks. A request it reads must read back the same once written out again, and no
// text put into a response can add a line to its head.
//
// Input: four bytes of options (head limit, header count and flags, body limit, a seed
// for the chunk sizes), then the bytes of the connection.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http/request_reader.hpp"
#include "net/http/response.hpp"

namespace {

using namespace tandemdesk::net::http;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_http: %s\n", what);
    std::abort();
}

struct Fed {
    ReadOutcome outcome;
    std::string rest;  // after a request: what the reader kept, then what was never fed
    friend bool operator==(const Fed&, const Fed&) = default;
};

Fed feed_chunks(const ReaderOptions& options, std::string_view input, const std::vector<std::size_t>& sizes) {
    RequestReader reader(options);
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const auto n = std::min(sizes.empty() ? input.size() : sizes[i % sizes.size()], input.size() - at);
        auto outcome = reader.feed(input.substr(at, n));
        at += n;
        if (std::holds_alternative<RequestError>(outcome)) return Fed{std::move(outcome), ""};
        if (std::holds_alternative<Request>(outcome)) {
            const auto rest = reader.rest();
            return Fed{std::move(outcome), std::string(rest.begin(), rest.end()) + std::string(input.substr(at))};
        }
    }
    return Fed{NeedMore{}, ""};
}

bool is_lower_token(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') return false;
        if (static_cast<unsigned char>(c) <= 0x20 || c == ':' || c == 0x7f) return false;
    }
    return true;
}

void check_request(const Request& r, const ReaderOptions& options) {
    if (r.headers.size() > options.max_headers) fail("more headers than allowed");
    for (const auto& h : r.headers) {
        if (!is_lower_token(h.name)) fail("a header name not lower case");
        if (!h.value.empty() && (h.value.front() == ' ' || h.value.front() == '\t' || h.value.back() == ' ' ||
                                 h.value.back() == '\t')) {
            fail("a header value not trimmed");
        }
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) fail("a line end in a value");
    }
    if (r.content_length.has_value() != r.header("content-length").has_value()) fail("length without its header");
    if (r.content_length.value_or(0) > options.max_body_bytes) fail("a body over the limit");
    if (r.body.size() != (options.read_body ? r.content_length.value_or(0) : 0)) fail("a body of the wrong size");
    const auto query = r.raw_query();
    if (std::string(r.raw_path()) + (query ? "?" + std::string(*query) : "") != r.target) fail("the target split");

    // Written out again (names in lower case, values trimmed), it reads back the same.
    std::string again = r.method + " " + r.target + " " + r.version + "\r\n";
    for (const auto& h : r.headers) again += h.name + ": " + h.value + "\r\n";
    again += "\r\n";
    again.append(r.body.begin(), r.body.end());
    auto roomy = options;
    roomy.max_head_bytes = std::max(options.max_head_bytes, again.size());
    auto back = RequestReader(roomy).feed(again);
    const auto* read_back = std::get_if<Request>(&back);
    if (!read_back || *read_back != r) fail("the request reads back differently");
}

// Any text as a header value or reason phrase: the head keeps its five lines.
void check_response(std::string_view text) {
    Response response{.status = 200, .reason = std::string(text), .headers = {{"X", std::string(text)}}};
    const auto head = format_head(response, 0);
    std::size_t lines = 0;
    for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
    if (lines != 5 || !head.ends_with("\r\n\r\n")) fail("a text added a line to the head");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    ReaderOptions options;
    options.max_head_bytes = std::size_t{data[0]} * 8;
    options.max_headers = data[1] & 0x1f;
    options.read_body = (data[1] & 0x20) == 0;
    if (data[1] & 0x40) options.methods = {"GET", "POST"};
    options.max_body_bytes = std::uint64_t{data[2]} * 4;
    std::vector<std::size_t> sizes;
    std::uint32_t seed = data[3] * 2654435761u + 1;
    for (int i = 0; i < 16; ++i) {
        seed = seed * 1664525u + 1013904223u;
        sizes.push_back(1 + (seed >> 24) % 64);
    }
    const std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);

    const auto whole = feed_chunks(options, input, {});
    if (feed_chunks(options, input, {1}) != whole) fail("byte by byte differs from all at once");
    if (feed_chunks(options, input, sizes) != whole) fail("chunked differs from all at once");
    if (const auto* r = std::get_if<Request>(&whole.outcome)) check_request(*r, options);
    if (const auto* e = std::get_if<RequestError>(&whole.outcome)) {
        if (e->text().empty() || e->status() < 400 || e->status() > 599) fail("a refusal without text or status");
    }
    check_response(input);
    return 0;
}
