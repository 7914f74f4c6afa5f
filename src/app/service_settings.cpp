// The web services' build-time settings, the two addresses overridable from the environment.
#include "app/service_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#ifndef TANDEMDESK_SERVICE_URL_DEFAULT
#define TANDEMDESK_SERVICE_URL_DEFAULT "https://service.tandemdesk.invalid"
#endif
#ifndef TANDEMDESK_CRASH_REPORT_URL_DEFAULT
#define TANDEMDESK_CRASH_REPORT_URL_DEFAULT "https://logs.tandemdesk.invalid/v1/event"
#endif
#ifndef TANDEMDESK_CRASH_REPORT_TOKEN
#define TANDEMDESK_CRASH_REPORT_TOKEN ""
#endif
#ifndef TANDEMDESK_BUILD_TAG
#define TANDEMDESK_BUILD_TAG "dev"
#endif
#ifndef TANDEMDESK_UPDATE_KEYS
#define TANDEMDESK_UPDATE_KEYS ""
#endif

namespace tandemdesk::app {

namespace {

std::string from_environment(std::string_view variable, std::string_view fallback) {
    // getenv needs a null-terminated name, which a string_view does not promise, so the name is
    // copied into a string first.
    const char* value = std::getenv(std::string(variable).c_str());
    // getenv gives null for an unset variable, so the pointer is tested before its first character
    // is read.
    if (value && *value) return value;
    return std::string(fallback);
}

// Gives 0 to 15 for a hex digit in either case, and -1 for other characters, so that a bad digit
// cannot be mistaken for the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string service_base_url() { return from_environment(k_service_url_variable, TANDEMDESK_SERVICE_URL_DEFAULT); }

std::string crash_report_url() {
    return from_environment(k_crash_report_url_variable, TANDEMDESK_CRASH_REPORT_URL_DEFAULT);
}

std::string_view crash_report_token() { return TANDEMDESK_CRASH_REPORT_TOKEN; }

std::string_view build_tag() { return TANDEMDESK_BUILD_TAG; }

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string version_text() { return fmt::format("{} ({})", k_program_version, build_tag()); }

std::vector<UpdateKey> trusted_update_keys() { return parse_update_keys(TANDEMDESK_UPDATE_KEYS); }

// Cuts the text into words at the separators and decodes each word by itself, so one malformed key
// does not affect its neighbours. Order and duplicates are kept.
std::vector<UpdateKey> parse_update_keys(std::string_view text) {
    std::vector<UpdateKey> keys;
    auto separator = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n'; };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        std::size_t end = i;
        while (end < text.size() && !separator(text[end])) ++end;
        // Separators at the end of the text leave an empty word here, which the length test below
        // drops.
        const auto word = text.substr(i, end - i);
        i = end;
        // Two digits for each of the 32 bytes. This test also keeps the indexing below in range:
        // the last byte reads word[62] and word[63].
        if (word.size() != 64) continue;
        UpdateKey key{};
        bool ok = true;
        // The digits "a7" become 10 * 16 + 7 = 167. A bad digit ends the loop, and the partly
        // filled key is then not added.
        for (std::size_t b = 0; b < 32 && ok; ++b) {
            const int hi = hex_value(word[2 * b]);
            const int lo = hex_value(word[2 * b + 1]);
            ok = hi >= 0 && lo >= 0;
            key[b] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (ok) keys.push_back(key);
    }
    return keys;
}

// "a//" becomes "a", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string download_page_url(std::string_view base_url) { return without_trailing_slashes(base_url) + "/download"; }

}  // namespace tandemdesk::app
