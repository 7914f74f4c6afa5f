#pragma once

// The update service's manifest of the newest public release, the check that fetches
// it, and its summary for the update section. Blocking: run on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/curl.hpp"

namespace tandemdesk::app {

struct UpdateManifest {
    std::string version;
    std::string tag;
    std::string url;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> sig;  // an older signature; kept, never used
    std::optional<std::uint64_t> published_at;
    std::optional<std::string> sig2;
};

// A failed check; `display()` is the text the update section shows.
struct UpdateError {
    ServiceFailureKind kind = ServiceFailureKind::BadAnswer;
    std::string text;
    std::string display() const;
};

struct UpdateSummary {
    std::string text;
    bool update_available = false;
};

// "{base}/v1/updates/linux".
std::string update_manifest_url(std::string_view base_url);

// Fetches and reads the manifest with curl.
std::expected<UpdateManifest, UpdateError> update_check(std::string_view base_url);

// What the answer of a finished request says: the body is read as JSON first, then the
// status, then the members in the manifest's order.
std::expected<UpdateManifest, UpdateError> read_manifest_answer(const CurlAnswer& answer);

// The decimal number after the tag's last "b"; none without one.
std::optional<std::uint64_t> parse_build(std::string_view tag);

UpdateSummary summarize_update(const UpdateManifest& manifest, std::string_view our_build_tag);

}  // namespace tandemdesk::app
