// Debug text of packets and their enums, from the same field descriptors as the codec.
#include "core/packet.hpp"
#include "core/packet_schema.hpp"

namespace tandemdesk::core {

// The visitor picks the Schema of the held alternative. A packet with fields reads like `Ping {
// seq: 7, sent_at_ms: 9 }`, one without fields is just its name.
std::string debug_text(const Packet& packet) {
    std::string out;
    std::visit([&](const auto& p) { schema::debug_struct(out, p); }, packet);
    return out;
}

// The enum value is used directly as a table index with no range check, so it must be a declared
// enumerator. The returned view points at static text.
std::string_view debug_name(StreamRole v) { return schema::EnumNames<StreamRole>::debug[static_cast<std::size_t>(v)]; }
std::string_view debug_name(DialIntent v) { return schema::EnumNames<DialIntent>::debug[static_cast<std::size_t>(v)]; }
std::string_view debug_name(ByeReason v) { return schema::EnumNames<ByeReason>::debug[static_cast<std::size_t>(v)]; }
std::string_view debug_name(Edge v) { return schema::EnumNames<Edge>::debug[static_cast<std::size_t>(v)]; }

std::string debug_text(const PointerButton& v) {
    std::string out;
    schema::ButtonK::debug(out, v);
    return out;
}

std::string debug_text(const TransferKind& v) {
    std::string out;
    schema::TransferKindK::debug(out, v);
    return out;
}

}  // namespace tandemdesk::core
