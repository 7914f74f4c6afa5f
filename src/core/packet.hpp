#pragma once

// The messages of the session protocol. Every encrypted frame carries one `Packet`,
// encoded as one MessagePack value (see encode_packet / decode_packet).
//
// Field order inside each struct is the wire order: do not reorder, only append, and
// add the new field to its descriptor line in packet_schema.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::core {

// An opaque byte string; written as a MessagePack bin (unlike a list of u8).
using Bytes = std::vector<std::uint8_t>;

// ---- component enums ------------------------------------------------------------

enum class StreamRole : std::uint8_t { Control = 0, Video = 1 };
enum class DialIntent : std::uint8_t { Manual = 0, Auto = 1, Recover = 2 };
enum class ByeReason : std::uint8_t { UserDisconnected = 0, AutoConnectOff = 1 };

// The button of a `MouseButton` packet (on the wire and in errors the enum is called
// "MouseButton"; the C++ name differs because the packet struct owns that name).
struct PointerButton {
    enum class Kind : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4, Other = 5 };
    Kind kind = Kind::Left;
    // The capture platform's own button number; only meaningful for Other, 0 otherwise.
    std::uint8_t number = 0;

    static constexpr PointerButton left() { return {Kind::Left, 0}; }
    static constexpr PointerButton right() { return {Kind::Right, 0}; }
    static constexpr PointerButton middle() { return {Kind::Middle, 0}; }
    static constexpr PointerButton back() { return {Kind::Back, 0}; }
    static constexpr PointerButton forward() { return {Kind::Forward, 0}; }
    static constexpr PointerButton other(std::uint8_t n) { return {Kind::Other, n}; }

    friend bool operator==(const PointerButton&, const PointerButton&) = default;
};

// What a transfer carries.
struct TransferKind {
    struct Text {
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct ImagePng {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const ImagePng&, const ImagePng&) = default;
    };
    // Empty names and dirs stand for the manifest announced by ClipFilesOffer.
    struct PulledFiles {
        std::uint64_t clip_seq = 0;
        std::vector<std::string> names;
        std::vector<std::uint64_t> sizes;
        std::vector<std::string> dirs;  // may be left out by the peer
        friend bool operator==(const PulledFiles&, const PulledFiles&) = default;
    };
    struct DragFiles {
        std::vector<std::string> names;
        std::vector<std::uint64_t> sizes;
        std::vector<std::string> dirs;  // may be left out by the peer
        friend bool operator==(const DragFiles&, const DragFiles&) = default;
    };
    using Value = std::variant<Text, ImagePng, PulledFiles, DragFiles>;

    Value value;

    TransferKind() = default;
    template <typename T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TransferKind>)
    TransferKind(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const TransferKind&, const TransferKind&) = default;
};

// ---- session packets (tags 0..6) --------------------------------------------------

struct Hello {
    std::string device_name;
    std::string os;
    std::string version;
    Uuid uuid;
    std::vector<std::string> features;        // may be left out
    StreamRole role = StreamRole::Control;    // may be left out
    DialIntent intent = DialIntent::Manual;   // may be left out
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
    std::string device_name;
    std::string os;
    std::string version;
    Uuid uuid;
    std::vector<std::string> features;        // may be left out
    StreamRole role = StreamRole::Control;    // may be left out
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Features {
    std::vector<std::string> features;
    friend bool operator==(const Features&, const Features&) = default;
};

struct Ping {
    std::uint64_t seq = 0;
    std::uint64_t sent_at_ms = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
    std::uint64_t seq = 0;
    std::uint64_t sent_at_ms = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};

struct Goodbye {
    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct Bye {
    ByeReason reason = ByeReason::UserDisconnected;
    friend bool operator==(const Bye&, const Bye&) = default;
};

// ---- input packets (tags 7..14) ---------------------------------------------------

struct MouseMove {
    std::uint64_t seq = 0;
    double dx = 0;
    double dy = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

struct MouseWarp {
    std::uint64_t seq = 0;
    double x = 0;
    double y = 0;
    friend bool operator==(const MouseWarp&, const MouseWarp&) = default;
};

struct MouseButton {
    std::uint64_t seq = 0;
    PointerButton button;
    bool pressed = false;
    std::uint8_t modifiers = 0;  // bit n: HID usage 224 + n held
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

struct Scroll {
    std::uint64_t seq = 0;
    double dx = 0;
    double dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};

struct KeyDown {
    std::uint64_t seq = 0;
    std::uint32_t keycode = 0;  // HID usage, keyboard page
    std::uint8_t modifiers = 0;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
};

struct KeyUp {
    std::uint64_t seq = 0;
    std::uint32_t keycode = 0;
    std::uint8_t modifiers = 0;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

struct KeyText {
    std::uint64_t seq = 0;
    std::uint32_t keycode = 0;
    std::string text;
    friend bool operator==(const KeyText&, const KeyText&) = default;
};

struct InputHeld {
    std::uint64_t seq = 0;
    std::vector<std::uint32_t> keys;
    friend bool operator==(const InputHeld&, const InputHeld&) = default;
};

// ---- clipboard and transfer packets (tags 15..27) ---------------------------------

struct ClipboardText {
    std::uint64_t seq = 0;
    std::uint64_t hash = 0;  // content_hash(text)
    std::string text;
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

struct TransferOffer {
    std::uint64_t id = 0;
    TransferKind kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t hash = 0;
    friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};

struct TransferAccept {
    std::uint64_t id = 0;
    friend bool operator==(const TransferAccept&, const TransferAccept&) = default;
};

struct TransferReject {
    std::uint64_t id = 0;
    std::string reason;
    friend bool operator==(const TransferReject&, const TransferReject&) = default;
};

struct TransferChunk {
    std::uint64_t id = 0;
    std::uint32_t seq = 0;
    Bytes data;
    friend bool operator==(const TransferChunk&, const TransferChunk&) = default;
};

struct TransferAck {
    std::uint64_t id = 0;
    std::uint32_t seq = 0;
    friend bool operator==(const TransferAck&, const TransferAck&) = default;
};

struct TransferDone {
    std::uint64_t id = 0;
    Bytes sha256;  // may be left out
    friend bool operator==(const TransferDone&, const TransferDone&) = default;
};

struct TransferCancel {
    std::uint64_t id = 0;
    std::string reason;
    friend bool operator==(const TransferCancel&, const TransferCancel&) = default;
};

struct FileDragStart {
    std::uint64_t id = 0;
    friend bool operator==(const FileDragStart&, const FileDragStart&) = default;
};

struct ClipFilesOffer {
    std::uint64_t seq = 0;
    std::uint64_t clip_seq = 0;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::uint64_t hash = 0;
    std::vector<std::string> dirs;  // may be left out
    friend bool operator==(const ClipFilesOffer&, const ClipFilesOffer&) = default;
};

struct ClipFilesOfferPart {
    std::uint64_t seq = 0;
    std::uint64_t clip_seq = 0;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;
    friend bool operator==(const ClipFilesOfferPart&, const ClipFilesOfferPart&) = default;
};

struct ClipFilesPull {
    std::uint64_t clip_seq = 0;
    friend bool operator==(const ClipFilesPull&, const ClipFilesPull&) = default;
};

struct ClipFilesPullNack {
    std::uint64_t clip_seq = 0;
    std::string reason;
    friend bool operator==(const ClipFilesPullNack&, const ClipFilesPullNack&) = default;
};

// ---- edge, layout and control packets (tags 28..37) -------------------------------

struct EdgeEnter {
    std::uint64_t seq = 0;
    Edge edge = Edge::Left;
    double position = 0;
    friend bool operator==(const EdgeEnter&, const EdgeEnter&) = default;
};

struct EdgeLeave {
    std::uint64_t seq = 0;
    double position = 0;
    friend bool operator==(const EdgeLeave&, const EdgeLeave&) = default;
};

struct EdgeHandoff {
    std::uint64_t seq = 0;
    Uuid to;
    Edge edge = Edge::Left;
    double position = 0;
    friend bool operator==(const EdgeHandoff&, const EdgeHandoff&) = default;
};

struct DesktopChanged {
    DesktopSize desktop;
    friend bool operator==(const DesktopChanged&, const DesktopChanged&) = default;
};

struct LayoutSync {
    std::uint64_t revision = 0;
    Uuid edited_by;
    std::vector<LayoutPlace> places;
    friend bool operator==(const LayoutSync&, const LayoutSync&) = default;
};

struct InputLockToggle {
    std::uint64_t seq = 0;
    friend bool operator==(const InputLockToggle&, const InputLockToggle&) = default;
};

struct Focus {
    std::uint64_t seq = 0;
    bool held = false;
    friend bool operator==(const Focus&, const Focus&) = default;
};

struct PointerHeld {
    std::uint64_t seq = 0;
    std::optional<Uuid> by;  // may be left out of the map form
    friend bool operator==(const PointerHeld&, const PointerHeld&) = default;
};

struct DiagRequest {
    std::uint64_t id = 0;
    friend bool operator==(const DiagRequest&, const DiagRequest&) = default;
};

struct DiagReply {
    std::uint64_t id = 0;
    std::string report;
    friend bool operator==(const DiagReply&, const DiagReply&) = default;
};

// ---- screen-extension packets (tags 38..46) ---------------------------------------

struct ExtendStart {
    friend bool operator==(const ExtendStart&, const ExtendStart&) = default;
};

struct ExtendStop {
    std::string reason;
    friend bool operator==(const ExtendStop&, const ExtendStop&) = default;
};

struct ExtendState {
    bool active = false;
    std::string reason;
    friend bool operator==(const ExtendState&, const ExtendState&) = default;
};

struct VideoFrame {
    std::uint64_t frame_seq = 0;
    std::uint8_t flags = 0;  // bit 0: keyframe
    std::uint16_t chunk = 0;
    std::uint16_t chunks = 0;
    std::uint64_t stamp_ms = 0;
    Bytes data;
    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

struct VideoConfig {
    std::uint8_t codec = 0;  // 1 = H.264, 2 = HEVC
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct VideoNack {
    std::uint64_t frame_seq = 0;
    friend bool operator==(const VideoNack&, const VideoNack&) = default;
};

struct CursorPos {
    double x = 0;
    double y = 0;
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct CursorSprite {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    float hot_x = 0;
    float hot_y = 0;
    Bytes rgba;
    friend bool operator==(const CursorSprite&, const CursorSprite&) = default;
};

struct DisplayCatalog {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t scale_milli = 0;
    std::uint32_t refresh_mhz = 0;
    std::vector<std::uint8_t> codecs;  // a list of u8 (array on the wire); may be left out
    friend bool operator==(const DisplayCatalog&, const DisplayCatalog&) = default;
};

// The alternative index is the packet's tag. Append only.
using Packet = std::variant<
    Hello, Welcome, Features, Ping, Pong, Goodbye, Bye,                                  // 0..6
    MouseMove, MouseWarp, MouseButton, Scroll, KeyDown, KeyUp, KeyText, InputHeld,       // 7..14
    ClipboardText,                                                                       // 15
    TransferOffer, TransferAccept, TransferReject, TransferChunk, TransferAck,           // 16..20
    TransferDone, TransferCancel, FileDragStart,                                         // 21..23
    ClipFilesOffer, ClipFilesOfferPart, ClipFilesPull, ClipFilesPullNack,                // 24..27
    EdgeEnter, EdgeLeave, EdgeHandoff, DesktopChanged, LayoutSync, InputLockToggle,      // 28..33
    Focus, PointerHeld, DiagRequest, DiagReply,                                          // 34..37
    ExtendStart, ExtendStop, ExtendState, VideoFrame, VideoConfig, VideoNack,            // 38..43
    CursorPos, CursorSprite, DisplayCatalog>;                                            // 44..46

inline constexpr std::size_t k_packet_variants = std::variant_size_v<Packet>;
static_assert(k_packet_variants == 47);

// The tag of a packet type, usable in switch statements: packet_tag_of<Ping> == 3.
template <typename T, std::size_t I = 0>
constexpr std::size_t packet_tag_of() {
    static_assert(I < k_packet_variants, "not a Packet alternative");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Packet>, T>) {
        return I;
    } else {
        return packet_tag_of<T, I + 1>();
    }
}

inline std::size_t packet_tag(const Packet& p) { return p.index(); }

// The variant's wire name ("Ping"); empty for a tag out of range.
std::string_view packet_name(std::size_t tag);
inline std::string_view packet_name(const Packet& p) { return packet_name(p.index()); }

// Empties `out`, then appends the packet's MessagePack bytes. The buffer is meant to be
// reused for every packet of a session: once it has grown, small packets allocate nothing.
std::expected<void, CoreError> encode_packet(const Packet& packet, std::vector<std::uint8_t>& out);

// Decodes one MessagePack value from the start of `bytes`; bytes after it are ignored.
// Failures are CoreError::Kind::Decode with the decoder's fixed texts.
std::expected<Packet, CoreError> decode_packet(std::span<const std::uint8_t> bytes);

// The log form: `Ping { seq: 1, sent_at_ms: 1700000000000 }`, `Goodbye`.
std::string debug_text(const Packet& packet);

// Debug names of the component enums (`Control`, `UserDisconnected`, `Other(21)`, ...).
std::string_view debug_name(StreamRole v);
std::string_view debug_name(DialIntent v);
std::string_view debug_name(ByeReason v);
std::string_view debug_name(Edge v);
std::string debug_text(const PointerButton& v);
std::string debug_text(const TransferKind& v);

}  // namespace tandemdesk::core

template <>
struct fmt::formatter<tandemdesk::core::Packet> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tandemdesk::core::Packet& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tandemdesk::core::debug_text(p), ctx);
    }
};
