// A registered service's full name and a resolved service's TXT look-up.
#include "net/mdns/service.hpp"

#include "net/mdns/dns_message.hpp"

#include <algorithm>

namespace tandemdesk::net::mdns {

// Builds a service's full DNS name from its instance label and type, and finds TXT values by key
// without regard to ASCII case.
std::string ServiceInfo::fullname() const {
    std::string t = type;
    // "_http._tcp.local" gains its final dot here; a type that has one stays as it is.
    if (t.empty() || t.back() != '.') t.push_back('.');
    return dns::escape_label(instance) + "." + t;
}

std::optional<std::string> ResolvedService::txt_value(std::string_view key) const {
    auto lower_eq = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
                   return l(x) == l(y);
               });
    };
    // With duplicate keys the earliest wins.
    for (const auto& [k, v] : txt) {
        if (lower_eq(k, key)) return v;
    }
    return std::nullopt;
}

}  // namespace tandemdesk::net::mdns
