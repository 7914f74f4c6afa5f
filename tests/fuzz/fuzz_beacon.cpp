// Beacon datagrams come from anyone on the LAN: decoding must never crash, and
// whatever decodes must survive a re-encode unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/announcement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandemdesk;
    const std::span<const std::uint8_t> in(data, size);
    const core::DeviceId own{};

    auto heard = net::parse_beacon_datagram(in, own);
    auto record = net::decode_announcement(in);
    for (const auto* a : {heard ? &*heard : nullptr, record ? &*record : nullptr}) {
        if (!a) continue;
        const auto again = net::encode_beacon_datagram(*a);
        auto back = net::parse_beacon_datagram(again, own);
        if (a->uuid == own) {
            if (back) std::abort();
            continue;
        }
        if (!back || !(*back == *a)) std::abort();
    }
    return 0;
}
