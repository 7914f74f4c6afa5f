// The update check: the newest release's manifest fetched, read strictly and summarised.
#include "app/service/update_check.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service_settings.hpp"
#include "core/version.hpp"

namespace tandemdesk::app {

namespace {

using nlohmann::json;

// This limit on the child process has the same value as curl's own "--max-time" argument in
// update_check; change both together.
constexpr std::chrono::seconds k_manifest_time{15};

UpdateError bad_answer(std::string text) { return UpdateError{ServiceFailureKind::BadAnswer, std::move(text)}; }

// Members of the wrong type are reported this way too, because the readers below return nothing
// for them just as for absent ones.
UpdateError missing(std::string_view member) { return bad_answer(fmt::format("missing field `{}`", member)); }

// The pointer leads into the given object and is valid only while that object lives. A body that
// is not an object, such as an array, counts as having no members.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* name) {
    const auto* v = member(object, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Only a JSON unsigned integer counts: a negative or fractional number, or a number
// in a string, does not.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
    const auto* v = member(object, name);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

}  // namespace

std::string UpdateError::display() const { return service_failure_text(kind, text, "update"); }

std::string update_manifest_url(std::string_view base_url) {
    return fmt::format("{}/v1/updates/linux", without_trailing_slashes(base_url));
}

// The body is parsed before the status is looked at, so that an error answer can supply its own
// text. An error page that is not JSON is therefore reported as invalid JSON, not by its HTTP
// status.
std::expected<UpdateManifest, UpdateError> read_manifest_answer(const CurlAnswer& answer) {
    json body;
    try {
        body = json::parse(answer.body);
    } catch (const json::exception& e) {
        return std::unexpected(bad_answer(fmt::format("invalid JSON: {}", lossy_text(e.what()))));
    }
    if (answer.status < 200 || answer.status > 299) {
        if (auto error = string_member(body, "error")) {
            return std::unexpected(UpdateError{ServiceFailureKind::Message, std::move(*error)});
        }
        return std::unexpected(
            UpdateError{ServiceFailureKind::Message, fmt::format("the update server answered HTTP {}", answer.status)});
    }
    UpdateManifest m;
    // Each name is paired with the place its value goes to. The first one that is absent or not a
    // string ends the reading, so the error names one field only.
    for (auto [name, into] : {std::pair{"version", &m.version}, std::pair{"tag", &m.tag}, std::pair{"url", &m.url},
                              std::pair{"name", &m.name}}) {
        auto value = string_member(body, name);
        if (!value) return std::unexpected(missing(name));
        *into = std::move(*value);
    }
    const auto size = unsigned_member(body, "size");
    if (!size) return std::unexpected(missing("size"));
    m.size = *size;
    auto sha = string_member(body, "sha256");
    if (!sha) return std::unexpected(missing("sha256"));
    m.sha256 = std::move(*sha);
    // The signatures and the publishing time may be absent here; they stay unset and the check
    // still succeeds. No signature is verified at this point.
    m.sig = string_member(body, "sig");
    m.published_at = unsigned_member(body, "published_at");
    m.sig2 = string_member(body, "sig2");
    return m;
}

std::expected<UpdateManifest, UpdateError> update_check(std::string_view base_url) {
    // Only https is allowed, for the first request and for redirects alike. The "-w" format puts
    // the HTTP status on a line of its own after the body; curl does not treat an HTTP error
    // status as a failure here, so the server's error text still arrives.
    auto argv = curl_command({"-sS", "--proto", "=https", "--proto-redir", "=https", "--max-time", "15", "-w",
                              "\n%{http_code}"},
                             update_manifest_url(base_url));
    auto ran = run_child(argv, "", k_manifest_time);
    if (!ran) {
        // A curl that could not be started gets advice to install it; one that started and then
        // failed counts as a bad answer.
        if (!ran.error().started) {
            return std::unexpected(UpdateError{
                ServiceFailureKind::Unreachable,
                fmt::format("cannot run curl ({}) — install curl and try again", ran.error().text)});
        }
        return std::unexpected(bad_answer(ran.error().text));
    }
    auto answer = read_curl_answer(*ran);
    if (!answer) return std::unexpected(UpdateError{answer.error().kind, std::move(answer.error().text)});
    return read_manifest_answer(*answer);
}

// The number after the last "b" must run to the end of the tag: "v1.4.0-b212" gives 212, while
// "b12x", "beta", a bare "b" and a number too large for 64 bits give none.
std::optional<std::uint64_t> parse_build(std::string_view tag) {
    const auto b = tag.rfind('b');
    if (b == std::string_view::npos) return std::nullopt;
    const auto digits = tag.substr(b + 1);
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The version decides first, and build numbers count only between equal versions. A higher build
// of an older version is therefore not offered.
UpdateSummary summarize_update(const UpdateManifest& m, std::string_view our_build_tag) {
    const auto theirs = parse_build(m.tag);
    const auto label = theirs ? fmt::format("v{} (b{})", m.version, *theirs) : fmt::format("v{} ({})", m.version, m.tag);
    const auto remote = core::parse_version(m.version);
    const auto local = core::parse_version(k_program_version);
    if (remote > local) return {fmt::format("New version available: {}.", label), true};
    if (remote < local) return {fmt::format("You're ahead of the public channel (v{}).", k_program_version), false};
    const auto ours = parse_build(our_build_tag);
    // Only a strictly higher build counts: with ours at 212, 213 is offered and 212 is not. If
    // their tag has no readable build number, the next line reports the program as up to date.
    if (ours && theirs && *theirs > *ours) return {fmt::format("New build available: {}.", label), true};
    if (ours) return {fmt::format("You're up to date — v{} (b{}).", k_program_version, *ours), false};
    // Reached when our own tag has no build number. Such a program is offered newer versions, but
    // no other build of the same version.
    return {fmt::format("You're on a dev build (v{}); latest public build is {}.", k_program_version, label), false};
}

}  // namespace tandemdesk::app
