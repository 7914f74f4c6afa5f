// Multicast DNS messages come from anyone on the link: parsing must never crash or
// read past the input, whatever parses must re-encode and read back the same, and the
// engine must take any datagram as a query or a response without harm.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "net/mdns/dns_message.hpp"
#include "net/mdns/engine.hpp"

namespace {

using namespace tandemdesk::net::mdns;

bool has_raw_nsec(const dns::Message& m) {
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *section) {
            if (r.rtype == dns::type::NSEC && std::holds_alternative<dns::RawData>(r.data)) return true;
        }
    }
    return false;
}

Engine make_engine() {
    Engine e(Engine::Options{k_mdns_port, 1, 64, 1400});
    const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
    e.set_links({LinkInfo{1, "fz0", {asio::ip::make_address_v4("10.0.0.1")}, {}}}, t0);
    ServiceInfo s;
    s.type = "_tandemdesk._tcp.local.";
    s.instance = "0c6f2f9e-6f0e-4f7c-9d1a-3b2c1d0e9f8a";
    s.host = "0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.";
    s.port = 41000;
    s.txt = {{"uuid", s.instance}, {"name", "Fuzz"}};
    if (!e.register_service(s, t0)) std::abort();
    e.browse("_tandemdesk._tcp.local.", t0);
    e.tick(t0);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto m = dns::parse_message(in);
    if (m) {
        auto bytes = dns::encode_message(*m);
        if (!bytes) std::abort();
        auto back = dns::parse_message(*bytes);
        if (!back) std::abort();
        // Raw NSEC data may hold pointers that mean something else at a new offset.
        if (!has_raw_nsec(*m) && !(*back == *m)) std::abort();
    }

    static Engine engine = make_engine();
    static TimePoint now = TimePoint{} + std::chrono::hours(1);
    now += std::chrono::milliseconds(250);
    engine.receive(in, Endpoint{asio::ip::make_address_v4("10.0.0.2"), k_mdns_port}, 1, now);
    engine.receive(in, Endpoint{asio::ip::make_address_v4("10.0.0.2"), 40000}, 1, now);
    engine.tick(now);
    for (const auto& out : engine.take_outgoing()) {
        if (!dns::parse_message(out.bytes)) std::abort();  // we only ever send what we can read
    }
    (void)engine.take_events();
    return 0;
}
