// Packet encoding and decoding, driven by the field descriptors in packet_schema.hpp.
#include <array>

#include "core/packet.hpp"
#include "core/packet_schema.hpp"

namespace tandemdesk::core {

namespace {

using schema::Schema;

// A packet without fields goes out as its bare name. One with fields goes out as a one-entry map
// from the name to an array of field values, so Ping with seq 7 and sent_at_ms 9 becomes {"Ping":
// [7, 9]}.
struct EncodeVisitor {
    msgpack::Writer& w;
    template <typename S>
    void operator()(const S& p) const {
        if constexpr (schema::is_unit<S>) {
            w.str(Schema<S>::name);
        } else {
            w.map_header(1);
            w.str(Schema<S>::name);
            schema::encode_body(w, p);
        }
    }
};

using BodyDecoder = bool (*)(msgpack::Reader&, bool, Packet&);

template <std::size_t I>
bool decode_variant(msgpack::Reader& r, bool in_map, Packet& out) {
    using S = std::variant_alternative_t<I, Packet>;
    // The alternative starts default-constructed, so a field the peer leaves out keeps its initial
    // value.
    auto& p = out.emplace<I>();
    if constexpr (schema::is_unit<S>) {
        return !in_map || schema::read_unit_data(r);
    } else {
        // A bare name brings no field data, so it is refused for a packet that has fields.
        if (!in_map) return r.fail("invalid type: unit variant, expected struct variant");
        return schema::decode_body(r, p);
    }
}

template <std::size_t... I>
constexpr std::array<BodyDecoder, sizeof...(I)> decoders_of(std::index_sequence<I...>) {
    return {&decode_variant<I>...};
}

// Indexed by tag in the order of Packet's alternatives, the same order as k_packet_names.
constexpr auto k_decoders = decoders_of(std::make_index_sequence<k_packet_variants>{});

}  // namespace

std::string_view packet_name(std::size_t tag) {
    return tag < schema::k_packet_names.size() ? schema::k_packet_names[tag] : std::string_view{};
}

std::expected<void, CoreError> encode_packet(const Packet& packet, std::vector<std::uint8_t>& out) {
    out.clear();
    msgpack::Writer w(out);
    std::visit(EncodeVisitor{w}, packet);
    // Failure is looked at once, after the visit, and `out` is not cleared again on that path.
    if (w.failed()) return std::unexpected(CoreError::encode(w.failure()));
    return {};
}

std::expected<Packet, CoreError> decode_packet(std::span<const std::uint8_t> bytes) {
    msgpack::Reader r(bytes);
    std::size_t tag = 0;
    bool in_map = false;
    Packet out{std::in_place_type<Goodbye>};  // trivial start, replaced by emplace
    // The head must be read first: its success puts tag within the name table, which keeps
    // k_decoders[tag] in bounds.
    if (!schema::read_enum_head(r, schema::k_packet_names, tag, in_map) || !k_decoders[tag](r, in_map, out)) {
        return std::unexpected(CoreError::decode(r.error()));
    }
    return out;
}

}  // namespace tandemdesk::core
