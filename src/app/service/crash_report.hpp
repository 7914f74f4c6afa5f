#pragma once

// The crash-report upload: the newest record of crashes.log, cleaned of home-folder
// user names and cut to size, posted as one small JSON event with curl; the server
// answers with the crash's fingerprint. Blocking: run on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/service/curl.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_report_message_bytes = 8'000;
inline constexpr std::size_t k_report_stack_bytes = 30'000;

struct ReportError {
    ServiceFailureKind kind = ServiceFailureKind::BadAnswer;
    std::string text;
    std::string display() const;
};

struct CrashReportTarget {
    std::string endpoint;
    std::string token;
};

// The event body for one record (text from "---- crash" on).
nlohmann::json crash_report_body(std::string_view record);

// The server's fingerprint, or the failure.
std::expected<std::string, ReportError> upload_crash_report(const std::filesystem::path& logs_dir,
                                                            const CrashReportTarget& target);

// The part after curl: the status and body of a finished request.
std::expected<std::string, ReportError> read_report_answer(const CurlAnswer& answer);

}  // namespace tandemdesk::app
