// Running curl for the web services: the URL policy, the child run, reading the answer.
#include "app/service/curl.hpp"

#include <charconv>
#include <span>

#include <fmt/format.h>

#include "core/packet_text.hpp"

namespace tandemdesk::app {

namespace {

// Compares plain characters instead of calling std::isspace, which depends on the locale and is
// undefined for negative char values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A fair while beyond curl's own --max-time, so curl reports its time-out itself.
constexpr std::chrono::seconds k_wait_margin{30};

}  // namespace

std::string lossy_text(std::string_view bytes) {
    return core::text::lossy_utf8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The result is a view into `text`, so the caller must keep the underlying string alive. Text of
// nothing but blanks gives an empty view.
std::string_view trim_blank(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string service_failure_text(ServiceFailureKind kind, std::string_view text, std::string_view server) {
    switch (kind) {
        case ServiceFailureKind::Message:
            return std::string(text);
        case ServiceFailureKind::Unreachable:
            return fmt::format("cannot reach the {} server: {}", server, text);
        case ServiceFailureKind::BadAnswer:
            break;
    }
    return fmt::format("the {} server answered nonsense: {}", server, text);
}

std::vector<std::string> curl_url_policy(std::string_view url) {
    constexpr std::string_view k_http = "http://";
    if (url.starts_with(k_http)) {
        const auto rest = url.substr(k_http.size());
        // The authority ends at the first "/", "?" or "#"; an "@" in it would make the
        // loopback name a user name in front of some other host.
        const auto authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.find('@') == std::string_view::npos) {
            for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
                if (!rest.starts_with(host)) continue;
                const auto after = rest.substr(host.size());
                if (after.empty() || after.front() == ':' || after.front() == '/') return {};
            }
        }
    }
    // The "=" makes HTTPS the only permitted protocol instead of adding it to curl's defaults. The
    // second pair does the same for redirects, so an HTTPS address cannot lead on to plain HTTP.
    return {"--proto", "=https", "--proto-redir", "=https"};
}

std::vector<std::string> curl_command(std::vector<std::string> args, std::string_view url) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 3);
    argv.emplace_back("curl");
    for (auto& a : args) argv.push_back(std::move(a));
    // Ends option parsing, so an address that begins with "-" cannot be taken for an option.
    argv.emplace_back("--");
    argv.emplace_back(url);
    return argv;
}

// Success means only that the child ended within the time and output limits. A non-zero exit code
// is still a result here; read_curl_answer turns it into a failure.
std::expected<rt::ProcessResult, ChildFailure> run_child(const std::vector<std::string>& argv, std::string_view input,
                                                         std::chrono::seconds limit) {
    auto ran = rt::run_process(argv, input, limit + k_wait_margin, k_child_output_cap);
    if (!ran) return std::unexpected(ChildFailure{false, ran.error().message()});
    if (ran->output_capped) return std::unexpected(ChildFailure{true, std::string(k_output_cap_text)});
    if (ran->timed_out) return std::unexpected(ChildFailure{true, "the request did not end in time"});
    return std::move(*ran);
}

std::string cleaned_curl_error(std::string_view err) {
    const auto text = lossy_text(err);
    auto trimmed = trim_blank(text);
    // "curl: (6) Could not resolve host" becomes "(6) Could not resolve host". `trimmed` is a view
    // into the local `text`, hence the copy on return.
    if (trimmed.starts_with("curl: ")) trimmed.remove_prefix(6);
    return std::string(trimmed);
}

std::expected<CurlAnswer, ServiceFailure> read_curl_answer(const rt::ProcessResult& ran) {
    if (ran.exit_code != 0) {
        std::string text = cleaned_curl_error(ran.err);
        if (text.empty()) text = ran.signal ? "curl was killed by a signal" : "curl failed without a message";
        return std::unexpected(ServiceFailure{ServiceFailureKind::Unreachable, std::move(text)});
    }
    auto out = lossy_text(ran.out);
    // The body may hold line breaks of its own, so the last one marks the status: "{}\n200" splits
    // into body "{}" and status 200.
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return std::unexpected(ServiceFailure{ServiceFailureKind::BadAnswer, "empty response"});
    auto status_text = trim_blank(std::string_view(out).substr(cut + 1));
    // std::from_chars takes no leading plus sign, so one is dropped first.
    if (status_text.starts_with('+')) status_text.remove_prefix(1);
    std::uint16_t status = 0;
    const auto* end = status_text.data() + status_text.size();
    const auto [ptr, ec] = std::from_chars(status_text.data(), end, status);
    // Trailing characters as in "20x" leave `ptr` short of `end`, and 70000 does not fit 16 bits
    // and sets `ec`; both count as no status.
    if (status_text.empty() || ec != std::errc() || ptr != end) {
        return std::unexpected(ServiceFailure{ServiceFailureKind::BadAnswer, "no HTTP status"});
    }
    // Done only after parsing, because `status_text` is a view into `out`. It drops the line break
    // and the status and leaves the body.
    out.resize(cut);
    return CurlAnswer{status, std::move(out)};
}

}  // namespace tandemdesk::app
