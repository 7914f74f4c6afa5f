// The crash-report upload: the newest crash record, cleaned and cut, posted with curl.
#include "app/service/crash_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/crash_record.hpp"
#include "app/service_settings.hpp"

namespace tandemdesk::app {

namespace {

using nlohmann::json;

// Must agree with the "--max-time" argument given to curl in upload_crash_report: curl enforces
// the 5 seconds itself, and run_child waits 30 seconds longer, so 35 in all, before it ends the
// child.
constexpr std::chrono::seconds k_report_time{5};
constexpr std::string_view k_no_message = "<no message recovered from the crash record>";

// The rest of the first line that starts with `label`, trimmed; none without one.
std::optional<std::string_view> line_value(std::string_view record, std::string_view label) {
    // `at` stands at the start of a line on each pass. A record without a closing line break still
    // has its last line looked at, because `end` is then npos and the loop stops only after the
    // comparison.
    std::size_t at = 0;
    while (at <= record.size()) {
        const auto end = record.find('\n', at);
        const auto line = record.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.starts_with(label)) return trim_blank(line.substr(label.size()));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// Redaction can change the length, so the cut comes last and the limit holds for the text that is
// sent.
std::string cleaned(std::string_view text, std::size_t limit) {
    const auto redacted = redact_home_paths(text);
    return std::string(truncate_at_char_boundary(redacted, limit));
}

}  // namespace

// Only the Unreachable and BadAnswer wordings use the name "report"; a Message is shown as it
// stands.
std::string ReportError::display() const { return service_failure_text(kind, text, "report"); }

// Kind, version, os, arch and message are present in each body; location, stack and meta are added
// only when the record or the build supplies them. The version and build of the running program
// are fallbacks, since the log may hold a record that another build wrote.
json crash_report_body(std::string_view record) {
    std::string version(k_program_version);
    std::string build(build_tag());
    if (auto v = line_value(record, "version:"); v && !v->empty()) {
        // "version: 1.4.0 (ab12)" gives version "1.4.0" and build "ab12": the +2 steps over the
        // space and the bracket, and the closing bracket is stripped. Without " (" the build is
        // cleared, so that the running program's build is never paired with the record's version.
        const auto paren = v->find(" (");
        if (paren == std::string_view::npos) {
            version = std::string(*v);
            build.clear();
        } else {
            version = std::string(v->substr(0, paren));
            auto b = v->substr(paren + 2);
            while (!b.empty() && b.back() == ')') b.remove_suffix(1);
            build = std::string(b);
        }
    }
    json body = {{"kind", "crash"}, {"version", version}, {"os", "linux"}, {"arch", std::string(build_arch())}};
    if (auto loc = line_value(record, "location:"); loc && !loc->empty()) {
        body["location"] = redact_home_paths(*loc);
    }
    std::string message(k_no_message);
    // A message may span several lines, so line_value would lose all but the first. The text runs
    // from the first "message:" to the last "\nbacktrace:", which lets a message quote a backtrace
    // line of its own without being cut short there.
    if (const auto m = record.find("message:"); m != std::string_view::npos) {
        auto rest = record.substr(m + 8);
        if (const auto bt = rest.rfind("\nbacktrace:"); bt != std::string_view::npos) rest = rest.substr(0, bt);
        rest = trim_blank(rest);
        if (!rest.empty()) message = redact_home_paths(rest);
    }
    // If the record has no message, or a blank one, the k_no_message text is what goes out.
    body["message"] = std::string(truncate_at_char_boundary(message, k_report_message_bytes));
    // Searched from the end like the message's boundary above, so the two fields meet at the same
    // mark and do not overlap; 11 is the length of that mark with its line break.
    if (const auto bt = record.rfind("\nbacktrace:"); bt != std::string_view::npos) {
        body["stack"] = cleaned(trim_blank(record.substr(bt + 11)), k_report_stack_bytes);
    }
    if (!build.empty()) body["meta"] = {{"build", build}};
    return body;
}

// The status is judged before the body, so an error page that is not JSON still gets a wording
// that fits its status. Success needs a 2xx status, a JSON object, `ok` true and a string
// fingerprint.
std::expected<std::string, ReportError> read_report_answer(const CurlAnswer& answer) {
    if (answer.status < 200 || answer.status > 299) {
        std::string text;
        switch (answer.status) {
            case 401:
                text = "the report key was not accepted";
                break;
            case 413:
                text = "the report is too large for the server";
                break;
            case 429:
                text = "too many reports right now — try again later";
                break;
            default:
                text = fmt::format("the report server answered HTTP {}", answer.status);
        }
        // The Message kind keeps display() from putting "cannot reach" or "answered nonsense" in
        // front of these complete sentences.
        return std::unexpected(ReportError{ServiceFailureKind::Message, std::move(text)});
    }
    json body;
    try {
        body = json::parse(answer.body);
    } catch (const json::exception& e) {
        return std::unexpected(
            ReportError{ServiceFailureKind::BadAnswer, fmt::format("invalid JSON: {}", lossy_text(e.what()))});
    }
    // Returns null for a missing member and for a body that is valid JSON but no object, so "[]"
    // or "7" ends in the ok:true failure. The pointer refers into `body` and lives no longer than
    // it.
    const auto member = [&](const char* name) -> const json* {
        if (!body.is_object()) return nullptr;
        const auto it = body.find(name);
        return it == body.end() ? nullptr : &*it;
    };
    const auto* ok = member("ok");
    // The type is tested before get<bool>(), which throws on any other type. {"ok":1} and
    // {"ok":"true"} are therefore refused without an exception.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
        return std::unexpected(ReportError{ServiceFailureKind::BadAnswer, "200 without ok:true"});
    }
    const auto* fingerprint = member("fingerprint");
    if (!fingerprint || !fingerprint->is_string()) {
        return std::unexpected(ReportError{ServiceFailureKind::BadAnswer, "no fingerprint in the response"});
    }
    return fingerprint->get<std::string>();
}

std::expected<std::string, ReportError> upload_crash_report(const std::filesystem::path& logs_dir,
                                                            const CrashReportTarget& target) {
    const auto record = read_last_crash_record(logs_dir);
    if (!record) return std::unexpected(ReportError{ServiceFailureKind::Message, "no crash record found in the log"});
    // Replaced invalid UTF-8 on reading, so the dump cannot throw.
    const auto body = crash_report_body(*record).dump();
    auto args = curl_url_policy(target.endpoint);
    // "@-" makes curl read the body from its standard input, and --data-binary keeps its line
    // breaks. "-sS" hides the progress meter but keeps error messages, which become the failure
    // text. "-w" adds the line break and status that read_curl_answer splits off. As "--fail" is
    // not among the options, a 401 or 413 still exits with zero and reaches read_report_answer.
    for (std::string a : {std::string("-sS"), std::string("--max-time"), std::string("5"), std::string("-H"),
                          fmt::format("authorization: Bearer {}", target.token), std::string("-H"),
                          std::string("content-type: application/json"), std::string("--data-binary"),
                          std::string("@-"), std::string("-w"), std::string("\n%{http_code}")}) {
        args.push_back(std::move(a));
    }
    auto ran = run_child(curl_command(std::move(args), target.endpoint), body, k_report_time);
    if (!ran) {
        // `started` is false only when the child could not be run at all, which is when the advice
        // to install curl makes sense.
        if (!ran.error().started) {
            return std::unexpected(
                ReportError{ServiceFailureKind::Unreachable,
                            fmt::format("cannot run curl ({}) — install curl and try again", ran.error().text)});
        }
        return std::unexpected(ReportError{ServiceFailureKind::BadAnswer, ran.error().text});
    }
    auto answer = read_curl_answer(*ran);
    if (!answer) return std::unexpected(ReportError{answer.error().kind, std::move(answer.error().text)});
    return read_report_answer(*answer);
}

}  // namespace tandemdesk::app
