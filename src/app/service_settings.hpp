#pragma once

// Deployment settings of the maker's web services, fixed when the program is built
// (CMake cache variables) and, for the two addresses, overridable from the
// environment. The built-in addresses name a ".invalid" host, so development runs
// and tests never reach the internet by accident.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::app {

inline constexpr std::string_view k_program_version = "0.1.0";
inline constexpr std::string_view k_service_url_variable = "TANDEMDESK_SERVICE_URL";
inline constexpr std::string_view k_crash_report_url_variable = "TANDEMDESK_CRASH_REPORT_URL";

using UpdateKey = std::array<std::uint8_t, 32>;

// TANDEMDESK_SERVICE_URL when set and not empty, else the built-in address.
std::string service_base_url();
// TANDEMDESK_CRASH_REPORT_URL when set and not empty, else the built-in endpoint.
std::string crash_report_url();
std::string_view crash_report_token();
// "b" and the build number for release builds, "dev" otherwise.
std::string_view build_tag();
// The architecture this program was compiled for ("x86_64" on x86-64).
std::string_view build_arch();
// "0.1.0 (b152)": the version text of crash records.
std::string version_text();
// The Ed25519 keys an update manifest must be signed with.
std::vector<UpdateKey> trusted_update_keys();

// Hex keys separated by commas, blanks or semicolons; a malformed key is left out.
std::vector<UpdateKey> parse_update_keys(std::string_view text);

// The address without its trailing "/" characters, ready for a path.
std::string without_trailing_slashes(std::string_view url);
// The update section's download page: the base address and "/download".
std::string download_page_url(std::string_view base_url);

}  // namespace tandemdesk::app
