#pragma once

// Requests to the maker's web services run the system's `curl` as a child process:
// no shell, the address always after "--", and the HTTP status read from one extra
// line ("-w \n%{http_code}") after the body. Blocking: run on the blocking pool.
//
//   auto ran = run_child(curl_command(args, url), "", k_curl_wait_15s);
//   auto answer = read_curl_answer(*ran);   // status and body, or a failure
//
// A child's standard output and error together are read up to k_child_output_cap;
// past it the child is killed and the run fails with k_output_cap_text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_child_output_cap = 16 * 1024 * 1024;
inline constexpr std::string_view k_output_cap_text = "the answer is larger than 16 MiB — it was not read";

// How a service request failed; each client words the kinds its own way.
enum class ServiceFailureKind { Message, Unreachable, BadAnswer };

struct ServiceFailure {
    ServiceFailureKind kind = ServiceFailureKind::BadAnswer;
    std::string text;
};

// A failure as a client shows it: a Message as it stands, else "cannot reach the
// {server} server: {}" or "the {server} server answered nonsense: {}".
std::string service_failure_text(ServiceFailureKind kind, std::string_view text, std::string_view server);

struct CurlAnswer {
    std::uint16_t status = 0;
    std::string body;  // lossy UTF-8
};

// Why a child gave no result: it could not be started (`text` is the system's error),
// or it said too much.
struct ChildFailure {
    bool started = false;
    std::string text;
};

// Empty for plain "http://" to 127.0.0.1, localhost or [::1] (that host followed by the
// end, ":" or "/", and no "@" in the authority); else HTTPS only, redirects included.
std::vector<std::string> curl_url_policy(std::string_view url);

// "curl", the arguments, "--" and the address.
std::vector<std::string> curl_command(std::vector<std::string> args, std::string_view url);

// Runs argv with `input` on its standard input (closed once written), waits at most
// `limit`. Thread-safe; blocks.
std::expected<rt::ProcessResult, ChildFailure> run_child(const std::vector<std::string>& argv, std::string_view input,
                                                         std::chrono::seconds limit);

// curl's standard error as a failure text: lossy UTF-8, trimmed, without "curl: ".
std::string cleaned_curl_error(std::string_view err);

// A finished curl run: non-zero exit -> Unreachable (cleaned error); no line break ->
// BadAnswer "empty response"; last line not a 16-bit decimal -> BadAnswer "no HTTP status".
std::expected<CurlAnswer, ServiceFailure> read_curl_answer(const rt::ProcessResult& ran);

std::string lossy_text(std::string_view bytes);
std::string_view trim_blank(std::string_view text);

}  // namespace tandemdesk::app
