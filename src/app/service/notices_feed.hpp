#pragma once

// The in-app notices feed: "{base}/v1/notifications", a JSON object whose
// `notifications` array holds the notices. Blocking: run on the blocking pool.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/messages/core_event.hpp"
#include "app/service/curl.hpp"

namespace tandemdesk::app {

// The elements that are notices, in array order; any other element is skipped
// without a word, including ids above 2^63−1 (config.toml cannot store them).
std::vector<FeedNotice> parse_notices(const nlohmann::json& array);

// The feed's notices, or the failure text.
std::expected<std::vector<FeedNotice>, std::string> fetch_notices(std::string_view base_url);

// The part after curl: the status and body of a finished request.
std::expected<std::vector<FeedNotice>, std::string> read_notices_answer(const CurlAnswer& answer);

}  // namespace tandemdesk::app
