// Driven by tests/core/test_packet_interop.py to compare the packet codec with an
// independent MessagePack implementation.
//
//   packet_tool samples     one line per sample packet: "<Name>\t<hex>"
//   packet_tool roundtrip   per stdin line of hex: "ok\t<hex of the re-encoding>\t<debug text>"
//                           or "err\t<decode error text>"
//   packet_tool hash        per stdin line of hex: the content hash of those bytes, decimal
//   packet_tool image-hash  per stdin line "<width> <height> <hex of the RGBA bytes>": the
//                           image hash, decimal

#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "core/packet.hpp"
#include "core/packet_helpers.hpp"

using namespace tandemdesk::core;

namespace {

// Passes packets and raw bytes through the codec and hash functions and prints the results as
// plain text, so that another program can compare them byte for byte. The first argument picks one
// mode; samples builds its own packets, while the other modes read stdin to its end and take their
// bytes through from_hex. A bad line in roundtrip becomes an "err" line and the loop goes on, so
// output lines stay matched to input lines. The two hash modes have no error form in their output
// and stop with status 1 instead.
std::string to_hex(const std::vector<std::uint8_t>& b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        // The bytes are unsigned, so the shift leaves an index from 0 to 15: 0xa5 gives 10 and 5,
        // printed as "a5". A small byte keeps its leading zero, which from_hex needs to pair the
        // digits again.
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// Clears out first, so callers can reuse one buffer for many lines. An empty string succeeds with
// no bytes, and an odd length fails before any digit is read. After a bad digit, out still holds
// the bytes before it: "0fzz" returns false and leaves 0x0f, so use out only on true.
bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    out.clear();
    if (s.size() % 2) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The shift binds tighter than the or, so "a5" becomes 10 * 16 + 5 = 165.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Fills the id with sixteen consecutive values, 0x10 to 0x1f for a first byte of 0x10, so a
// reversed or shifted id is visible in the hex. The cast wraps sums above 255.
Uuid uuid_from(std::uint8_t first) {
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(first + i);
    return u;
}

// Keep in step with SAMPLES in the Python script; fields are set by name on purpose,
// so a field in the wrong wire position shows up as a byte difference there.
std::vector<Packet> samples() {
    // The two ids have no byte in common, so one written in place of the other changes the output.
    const Uuid a = uuid_from(0x10), b = uuid_from(0xa0);
    // The numbers cover several MessagePack integer widths: 1 fits in a single byte, 200 and 300
    // need a longer form, 70000 needs 32 bits and 1700000000000 needs 64. Accented text is spelled
    // as UTF-8 bytes, so its byte length differs from its character count.
    return {
        Hello{.device_name = "Desk \xc3\xa9", .os = "linux", .version = "0.1.0", .uuid = a,
              .features = {"pref:hide-stats-overlay"}, .role = StreamRole::Video, .intent = DialIntent::Auto},
        Welcome{.device_name = "Laptop", .os = "macos", .version = "0.1.0", .uuid = b, .features = {}, .role = StreamRole::Control},
        Features{.features = {"x", "pref:hide-stats-overlay"}},
        Ping{.seq = 1, .sent_at_ms = 1700000000000},
        Pong{.seq = 200, .sent_at_ms = 70000},
        Goodbye{},
        Bye{.reason = ByeReason::UserDisconnected},
        MouseMove{.seq = 2, .dx = 1.5, .dy = -2.0},
        MouseWarp{.seq = 3, .x = 100.0, .y = 200.25},
        MouseButton{.seq = 4, .button = PointerButton::other(21), .pressed = true, .modifiers = 130},
        Scroll{.seq = 5, .dx = -15.0, .dy = 30.0},
        KeyDown{.seq = 6, .keycode = 4, .modifiers = 2},
        KeyUp{.seq = 7, .keycode = 70000, .modifiers = 0},
        KeyText{.seq = 8, .keycode = 5, .text = "\xc3\xa9t\xc3\xa9"},
        InputHeld{.seq = 9, .keys = {4, 22, 300}},
        ClipboardText{.seq = 10, .hash = content_hash("hi"), .text = "hi"},
        TransferOffer{.id = 11, .kind = TransferKind::ImagePng{.width = 1920, .height = 1080}, .total_bytes = 123456, .hash = 99},
        TransferAccept{.id = 12},
        TransferReject{.id = 13, .reason = "busy"},
        TransferChunk{.id = 14, .seq = 3, .data = {0xde, 0xad, 0xbe, 0xef}},
        TransferAck{.id = 15, .seq = 70000},
        TransferDone{.id = 16, .sha256 = Bytes(32, 0x5a)},
        TransferCancel{.id = 17, .reason = "cancelled"},
        FileDragStart{.id = 18},
        ClipFilesOffer{.seq = 19, .clip_seq = 5, .names = {"a.txt", "d/b.txt"}, .sizes = {1, 300}, .hash = 77, .dirs = {"d", "e"}},
        ClipFilesOfferPart{.seq = 20, .clip_seq = 5, .names = {"c"}, .sizes = {70000}, .dirs = {}},
        ClipFilesPull{.clip_seq = 5},
        ClipFilesPullNack{.clip_seq = 5, .reason = "clipboard changed on the copying machine"},
        EdgeEnter{.seq = 21, .edge = Edge::Right, .position = 0.25},
        EdgeLeave{.seq = 22, .position = 0.5},
        EdgeHandoff{.seq = 23, .to = b, .edge = Edge::Bottom, .position = 0.75},
        DesktopChanged{.desktop = {.w = 2560, .h = 1440}},
        LayoutSync{.revision = 3, .edited_by = a, .places = {{a, 0, 0, 1920, 1080}, {b, 1920, -100.5, 1280, 800}}},
        InputLockToggle{.seq = 24},
        Focus{.seq = 25, .held = true},
        PointerHeld{.seq = 26, .by = b},
        DiagRequest{.id = 27},
        DiagReply{.id = 27, .report = "line 1\nline 2"},
        ExtendStart{},
        ExtendStop{.reason = "stopped"},
        ExtendState{.active = false, .reason = "an extend session is already active on the receiver"},
        VideoFrame{.frame_seq = 28, .flags = 1, .chunk = 0, .chunks = 2, .stamp_ms = 1700000000001, .data = {0, 0, 0, 1, 0x65}},
        VideoConfig{.codec = 1, .width_px = 1920, .height_px = 1080},
        VideoNack{.frame_seq = 29},
        CursorPos{.x = 10.0, .y = -1.0},
        CursorSprite{.width = 1, .height = 2, .hot_x = 0.5f, .hot_y = 1.0f, .rgba = {255, 0, 0, 255, 0, 255, 0, 128}},
        DisplayCatalog{.width_px = 3840, .height_px = 2160, .scale_milli = 1500, .refresh_mhz = 144000, .codecs = {1}},
    };
}

int run_samples() {
    std::vector<std::uint8_t> buf;
    for (const auto& p : samples()) {
        // A failed encoding ends the run with status 1, but the lines already printed remain, so a
        // reader has to check the status as well as the output.
        if (!encode_packet(p, buf)) return 1;
        std::cout << packet_name(p) << '\t' << to_hex(buf) << '\n';
    }
    return 0;
}

int run_roundtrip() {
    std::string line;
    std::vector<std::uint8_t> in, out;
    while (std::getline(std::cin, line)) {
        if (!from_hex(line, in)) {
            std::cout << "err\tbad hex\n";
            continue;
        }
        auto p = decode_packet(in);
        if (!p) {
            std::cout << "err\t" << p.error().detail() << '\n';
            continue;
        }
        // Encodes the decoded packet and not the input bytes, so a value lost or changed in
        // decoding shows up as different hex.
        if (!encode_packet(*p, out)) {
            std::cout << "err\tre-encode failed\n";
            continue;
        }
        std::string debug = debug_text(*p);
        // The answer has to stay one line of three tab-separated fields, so line breaks and tabs
        // inside the debug text become spaces. The DiagReply sample, for one, carries a line break
        // in its report.
        for (char& c : debug) {
            if (c == '\n' || c == '\t') c = ' ';
        }
        std::cout << "ok\t" << to_hex(out) << '\t' << debug << '\n';
    }
    return 0;
}

int run_hash() {
    std::string line;
    std::vector<std::uint8_t> in;
    while (std::getline(std::cin, line)) {
        if (!from_hex(line, in)) return 1;
        // The view is built with an explicit length, so zero bytes count as data and do not end
        // the text.
        std::cout << content_hash(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())) << '\n';
    }
    return 0;
}

int run_image_hash() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string hex;
    std::vector<std::uint8_t> rgba;
    while (std::cin >> width >> height >> hex) {
        // Reading with >> skips blanks and cannot yield an empty word. Without this marker, an
        // image with no bytes would take the next line's width as its hex.
        if (hex == "-") hex.clear();  // no bytes
        // The byte count is not compared with width and height here; image_hash receives all three
        // as given.
        if (!from_hex(hex, rgba)) return 1;
        std::cout << image_hash(width, height, rgba) << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the mode is empty, matches nothing and ends in the usage text with status
    // 2, distinct from the 1 of a failed run.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "samples") return run_samples();
    if (mode == "roundtrip") return run_roundtrip();
    if (mode == "hash") return run_hash();
    if (mode == "image-hash") return run_image_hash();
    std::fprintf(stderr, "usage: packet_tool samples|roundtrip|hash|image-hash\n");
    return 2;
}
