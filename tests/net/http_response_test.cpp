// The HTTP response writer: exact bytes of whole answers (the diagnostics listener's and
// the web bridge's forms among them), the writer's own headers against the caller's, and
// the JSON error object.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "net/http/response.hpp"

namespace tandemdesk::net::http {
namespace {

TEST(HttpResponse, FormatsTheWholeAnswer) {
    const std::vector<Header> no_cache = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    // Assigning headers replaces the whole list, yet Content-Type still shows up in the expected
    // bytes, because it is held in the separate content_type field.
    auto busy = json_error(503, "busy");
    busy.headers = no_cache;
    auto locked = json_response(429, R"({"error":"too many attempts","retry_after_s":17})");
    locked.headers = no_cache;
    // Goes in after the two shared headers and must come out last: sorting by name would put
    // Retry-After ahead of X-Content-Type-Options and fail the comparison.
    locked.headers.push_back({"Retry-After", "17"});
    // Fields left out of a Response take their defaults: close stays true, which gives
    // "Connection: close", and with no reason set the phrase comes from the status. CR, LF and NUL
    // in a value each turn into one space, hence the two spaces before "Set-Cookie". The NUL case
    // passes the length 3 to std::string, since a plain literal would end at the NUL.
    const struct {
        const char* name;
        Response response;
        std::string_view bytes;
    } cases[] = {
        {"a plain-text answer", text_response(404, "try /dnd (or /dnd?local=1)\n"),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n"
         "Connection: close\r\n\r\ntry /dnd (or /dnd?local=1)\n"},
        {"the length counts bytes, not characters", text_response(200, "é"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\né"},
        {"a JSON error after the writer's lines, the caller's in order", busy,
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
         "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n{\"error\":\"busy\"}"},
        {"an extra header line last", locked,
         "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 48\r\n"
         "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 17\r\n\r\n"
         "{\"error\":\"too many attempts\",\"retry_after_s\":17}"},
        {"an empty body and no content type", Response{.status = 200},
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"a connection kept open", Response{.status = 200, .body = "x", .close = false},
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
        {"a reason of its own", Response{.status = 299, .reason = "Fine"},
         "HTTP/1.1 299 Fine\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"the caller's Content-Length and Connection are left out",
         Response{.status = 200,
                  .headers = {{"Content-Length", "999"}, {"X-A", "1"}, {"connection", "keep-alive"}},
                  .body = "abc"},
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\nX-A: 1\r\n\r\nabc"},
        {"a line break in a value cannot start a header",
         Response{.status = 200, .headers = {{"X-Name", "a\r\nSet-Cookie: x"}, {"X-Nul", std::string("a\0b", 3)}}},
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nX-Name: a  Set-Cookie: x\r\nX-Nul: a b\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.response), c.bytes) << c.name;
}

// Pins the phrase table together with its fallback. A status without an entry reads "Error", and
// that holds for 403, 409 and 500 as well as for 0, so giving one of them a phrase means changing
// its row here.
TEST(HttpResponse, ReasonPhrases) {
    const struct {
        std::uint16_t status;
        std::string_view phrase;
    } cases[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {403, "Error"},
        {409, "Error"},
        {500, "Error"},
        {0, "Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
        const auto status_line = fmt::format("HTTP/1.1 {} {}\r\n", c.status, c.phrase);
        // Only the start is compared, which ties format to reason_phrase when the response sets no
        // reason; a reason that is set wins, as the 299 case above shows.
        EXPECT_TRUE(format(Response{.status = c.status}).starts_with(status_line)) << c.status;
    }
}

TEST(HttpResponse, HeadForABodySentApart) {
    auto file = Response{.status = 200, .content_type = "application/octet-stream", .body = "ignored"};
    file.headers = {{"Content-Disposition", "attachment"}};
    // The length comes from the argument and not from the 7-byte body, which must not appear in
    // the output. Ten billion does not fit in 32 bits: cut to that width it would print as
    // 1410065408.
    EXPECT_EQ(format_head(file, 10'000'000'000),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000000000\r\n"
              "Connection: close\r\nContent-Disposition: attachment\r\n\r\n");
}

// Checks the exact escaped text first and then parses it back, so both the spelling and the
// meaning are fixed.
TEST(HttpResponse, JsonErrorsCarryTheirTextEscaped) {
    const auto quoted = json_error(400, "a \"quoted\" \\ path\n");
    EXPECT_EQ(quoted.status, 400);
    EXPECT_EQ(quoted.content_type, "application/json");
    EXPECT_EQ(quoted.body, R"({"error":"a \"quoted\" \\ path\n"})");
    const auto parsed = nlohmann::json::parse(quoted.body);
    // One member only: the error object carries nothing besides "error".
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("error"), "a \"quoted\" \\ path\n");
    // Bytes that are not UTF-8 still give valid JSON.
    EXPECT_EQ(nlohmann::json::parse(json_error(400, "bad \xff name").body).at("error"), "bad \xef\xbf\xbd name");

    // This overload takes both status and text from the error's kind, here 431 and "request head
    // too large", and otherwise formats like the other JSON errors.
    const auto refused = json_error(RequestError(RequestError::Kind::HeadTooLarge));
    EXPECT_EQ(format(refused),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
              "Connection: close\r\n\r\n{\"error\":\"request head too large\"}");
}

}  // namespace
}  // namespace tandemdesk::net::http
