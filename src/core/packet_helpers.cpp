// Packet fillers: SipHash-1-3, content hashes, cut video frames, split manifests, sizes.
#include "core/packet_helpers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tandemdesk::core {

// ---- SipHash-1-3 ----------------------------------------------------------------

namespace {

// A working copy of the four state words, so that finish() can run rounds without touching the
// hasher's own state.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

}  // namespace

// The four words start as the SipHash constants mixed with the key: k0 goes into v0 and v2, k1
// into v1 and v3.
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// Absorbs one 64-bit word with a single round, the "1" of SipHash-1-3. The word enters v3 before
// the round and v0 after it; swapping the two changes the hash.
void SipHasher13::compress(std::uint64_t m) {
    SipState s{v0_, v1_, v2_, v3_};
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
    v0_ = s.v0; v1_ = s.v1; v2_ = s.v2; v3_ = s.v3;
}

// How the input is split between calls does not matter: writing "ab" and then "c" gives the same
// state as writing "abc".
void SipHasher13::write(std::span<const std::uint8_t> bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    // Complete a pending word first, then whole words, then keep the rest.
    while (ntail_ != 0 && i < bytes.size()) {
        // Pending byte number n occupies bits 8n to 8n+7, so with three bytes pending the next one
        // lands in bits 24 to 31.
        tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // Either no byte is pending here or the input is used up, so whole words can be taken straight
    // from the input.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t m = 0;
        // Built from the highest byte down, which gives a little-endian word whatever the byte
        // order of the host.
        for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
        compress(m);
    }
    // At most seven bytes are left and tail_ is empty when any are, so ntail_ stays below 8.
    for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * ntail_++);
}

void SipHasher13::write(std::string_view bytes) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }

void SipHasher13::write_u16_le(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    write(b);
}

void SipHasher13::write_u32_le(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b);
}

void SipHasher13::write_u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b);
}

std::uint64_t SipHasher13::finish() const {
    SipState s{v0_, v1_, v2_, v3_};
    // The shift keeps just the low 8 bits of the length, in the top byte. The tail fills at most
    // the lower 56 bits, so the two never overlap: after 258 bytes the top byte is 2 and two tail
    // bytes sit below it.
    const std::uint64_t b = (length_ << 56) | tail_;
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    // Marks the start of finalization, followed by three rounds, the "3" of SipHash-1-3.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t content_hash(std::string_view text) {
    SipHasher13 h;
    h.write(text);
    // 0xFF cannot occur in valid UTF-8, so the end mark cannot be confused with text.
    h.write_u8(0xff);
    return h.finish();
}

std::uint64_t image_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    SipHasher13 h;
    h.write_u32_le(width);
    h.write_u32_le(height);
    // Widened to 64 bits so that builds with a 32-bit size_t feed the same eight bytes.
    h.write_u64_le(rgba.size());
    h.write(rgba);
    return h.finish();
}

// ---- video frame pieces ---------------------------------------------------------

std::vector<VideoFrame> cut_video_frame(std::uint64_t frame_seq, std::uint8_t flags, std::uint64_t stamp_ms,
                                        std::span<const std::uint8_t> frame) {
    // Rounds up, with a minimum of one piece: 98,305 bytes are two full pieces and one byte, so n
    // is 3.
    const std::size_t n = std::max<std::size_t>(1, (frame.size() + k_video_piece_bytes - 1) / k_video_piece_bytes);
    std::vector<VideoFrame> out;
    // chunk and chunks are 16-bit, so this check makes the casts below lossless.
    if (n > 0xffff) return out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t begin = i * k_video_piece_bytes;
        const std::size_t end = std::min(frame.size(), begin + k_video_piece_bytes);
        VideoFrame& p = out.emplace_back();
        p.frame_seq = frame_seq;
        p.flags = flags;
        p.chunk = static_cast<std::uint16_t>(i);
        p.chunks = static_cast<std::uint16_t>(n);
        p.stamp_ms = stamp_ms;
        p.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(std::min(begin, frame.size())),
                      frame.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

// ---- manifest parts -------------------------------------------------------------

bool next_manifest_part(std::size_t entries, std::size_t name_bytes, std::size_t name_len) {
    // An empty part never gives way: a new one would only leave an empty packet behind.
    if (entries == 0) return false;
    // The byte limit may be reached exactly: 39,990 bytes plus a 10-byte name stay together, an
    // 11-byte name opens a new part. A single name above the limit still gets a part, through the
    // check on empty parts.
    return entries >= k_manifest_part_entries || name_bytes + name_len > k_manifest_part_name_bytes;
}

std::vector<ManifestPart> split_manifest(std::span<const std::string> names, std::span<const std::uint64_t> sizes,
                                         std::span<const std::string> dirs) {
    std::vector<ManifestPart> parts(1);
    std::size_t entries = 0;
    std::size_t name_bytes = 0;
    // Returns the part that takes the entry. The pointer is good until the next call, since adding
    // a part may move the vector's elements.
    auto place = [&](std::size_t len) {
        if (next_manifest_part(entries, name_bytes, len)) {
            parts.emplace_back();
            entries = 0;
            name_bytes = 0;
        }
        ++entries;
        name_bytes += len;
        return &parts.back();
    };
    const std::size_t files = std::min(names.size(), sizes.size());
    for (std::size_t i = 0; i < files; ++i) {
        ManifestPart* p = place(names[i].size());
        p->names.push_back(names[i]);
        p->sizes.push_back(sizes[i]);
    }
    // The counters carry on from the files, so folders first fill up the last part that holds
    // files.
    for (const auto& d : dirs) place(d.size())->dirs.push_back(d);
    return parts;
}

// ---- desktop and layout ---------------------------------------------------------

std::uint32_t desktop_dimension(double v) {
    // NaN, negative and too large values must be sorted out before the cast, because converting a
    // double outside the target range is undefined in C++.
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

DesktopSize desktop_size_from(double w, double h) { return {desktop_dimension(w), desktop_dimension(h)}; }

LayoutSync layout_sync_from(const Layout& layout) {
    LayoutSync out;
    out.revision = layout.revision;
    out.edited_by = layout.edited_by;
    out.places.reserve(layout.places.size());
    // Nothing is sorted here; the order is the iteration order of layout.places.
    for (const auto& [uuid, p] : layout.places) out.places.push_back({uuid, p.x, p.y, p.w, p.h});
    return out;
}

}  // namespace tandemdesk::core
