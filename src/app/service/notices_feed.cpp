// The in-app notices feed: fetched with curl, its notices parsed and the rest skipped.
#include "app/service/notices_feed.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/curl.hpp"
#include "app/service_settings.hpp"

namespace tandemdesk::app {

namespace {

using nlohmann::json;

// Fetches a list of notices by running curl and turns the JSON answer into typed records.
// fetch_notices runs the request, read_notices_answer checks the status and the outer JSON shape,
// and parse_notices converts the elements one by one. Failures of the request or the outer shape
// come back as error text, while a malformed element is just left out, so one bad notice does not
// hide the others. The 15 seconds here are also written as text in curl's --max-time argument, so
// change the two together.
constexpr std::chrono::seconds k_feed_time{15};
constexpr std::uint64_t k_largest_storable_id = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The pointer refers into the given JSON value and is valid only while that value lives unchanged.
// A missing name gives null, but a JSON null value gives a valid pointer, so callers still check
// the type.
const json* find(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<FeedNotice> parse_notice(const json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto* id = find(item, "id");
    const auto* title = find(item, "title");
    const auto* body = find(item, "body");
    const auto* audience = find(item, "audience");
    // The unsigned test turns away negative numbers, fractions and numeric strings before get()
    // could convert them. An id of 9223372036854775807 passes and 9223372036854775808 does not.
    if (!id || !id->is_number_unsigned() || id->get<std::uint64_t>() > k_largest_storable_id) return std::nullopt;
    if (!title || !title->is_string() || !body || !body->is_string() || !audience || !audience->is_string()) {
        return std::nullopt;
    }
    FeedNotice notice;
    notice.id = id->get<std::uint64_t>();
    notice.title = std::string(trim_blank(title->get_ref<const std::string&>()));
    // Tested after trimming, so a title of blanks alone rejects the notice. A blank body is
    // accepted.
    if (notice.title.empty()) return std::nullopt;
    notice.body = std::string(trim_blank(body->get_ref<const std::string&>()));
    notice.audience = audience->get<std::string>();
    const auto* label = find(item, "action_label");
    const auto* url = find(item, "action_url");
    if (label && label->is_string() && url && url->is_string() &&
        url->get_ref<const std::string&>().starts_with("https://")) {
        notice.action_label = label->get<std::string>();
        notice.action_url = url->get<std::string>();
    }
    return notice;
}

}  // namespace

std::vector<FeedNotice> parse_notices(const json& array) {
    std::vector<FeedNotice> notices;
    if (!array.is_array()) return notices;
    for (const auto& item : array) {
        if (auto notice = parse_notice(item)) notices.push_back(std::move(*notice));
    }
    return notices;
}

std::expected<std::vector<FeedNotice>, std::string> read_notices_answer(const CurlAnswer& answer) {
    // Checked before parsing, so a 503 with an HTML page reports "HTTP 503" and not a JSON error.
    if (answer.status < 200 || answer.status > 299) return std::unexpected(fmt::format("HTTP {}", answer.status));
    json body;
    try {
        body = json::parse(answer.body);
    } catch (const json::exception& e) {
        // The parser's message can quote bytes of the body, so it goes through lossy_text before
        // joining the error text.
        return std::unexpected(fmt::format("invalid JSON: {}", lossy_text(e.what())));
    }
    // An outer value that is not an object, a missing key and a key of another type all end in the
    // same error. An empty array is a valid answer with no notices.
    const json* list = body.is_object() ? find(body, "notifications") : nullptr;
    if (!list || !list->is_array()) return std::unexpected(std::string("missing `notifications` array"));
    return parse_notices(*list);
}

std::expected<std::vector<FeedNotice>, std::string> fetch_notices(std::string_view base_url) {
    const auto url = fmt::format("{}/v1/notifications", without_trailing_slashes(base_url));
    auto args = curl_url_policy(url);
    // -sS hides the progress meter but keeps error messages. -w prints the HTTP status on a line
    // after the body. Without -f, an HTTP error still arrives as an answer, and
    // read_notices_answer is what rejects it.
    for (const char* a : {"-sS", "--max-time", "15", "-w", "\n%{http_code}"}) args.emplace_back(a);
    auto ran = run_child(curl_command(std::move(args), url), "", k_feed_time);
    if (!ran) {
        // Tells a curl that could not be started from one that started and then failed.
        if (!ran.error().started) return std::unexpected(fmt::format("cannot run curl: {}", ran.error().text));
        return std::unexpected(ran.error().text);
    }
    auto answer = read_curl_answer(*ran);
    if (!answer) return std::unexpected(std::move(answer.error().text));
    return read_notices_answer(*answer);
}

}  // namespace tandemdesk::app
