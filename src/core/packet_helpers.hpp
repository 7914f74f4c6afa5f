#pragma once

// Small pure helpers that fill packets the way peers expect them filled.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/packet.hpp"
#include "core/types.hpp"

namespace tandemdesk::core {

// SipHash-1-3 with a 128-bit key (both halves 0 by default), fed incrementally. Values
// computed with it travel between computers, so the byte feeding must match exactly.
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(std::uint8_t v);
    void write_u16_le(std::uint16_t v);
    void write_u32_le(std::uint32_t v);
    void write_u64_le(std::uint64_t v);

    // The hash of everything written so far; the hasher can keep being fed afterwards.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // pending bytes, little-endian
    std::size_t ntail_ = 0;    // count of pending bytes (0..7)
    std::uint64_t length_ = 0; // total bytes written
};

// The 64-bit content hash of a text: SipHash-1-3, zero keys, over the UTF-8 bytes
// followed by one 0xFF byte. Carried as `hash` of ClipboardText and of Text transfers.
std::uint64_t content_hash(std::string_view text);

// The 64-bit hash of a clipboard image: SipHash-1-3, zero keys, over the width and the
// height (4 bytes little-endian each), the byte count of `rgba` (8 bytes little-endian)
// and then the RGBA bytes. Carried as `hash` of image transfers; every computer hashes
// the decoded pixels, never the PNG, so one picture has one hash however it was encoded.
std::uint64_t image_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// Video frames travel in pieces of at most this many bytes.
inline constexpr std::size_t k_video_piece_bytes = 49'152;

// Cuts one encoded frame into its VideoFrame pieces, in chunk order. An empty frame
// gives one piece with empty data. A frame longer than 65,535 pieces cannot be
// numbered and gives no pieces.
std::vector<VideoFrame> cut_video_frame(std::uint64_t frame_seq, std::uint8_t flags, std::uint64_t stamp_ms,
                                        std::span<const std::uint8_t> frame);

// Limits of one announced manifest part: entries (files and folders alike) and the
// sum of their names' UTF-8 byte lengths.
inline constexpr std::size_t k_manifest_part_entries = 1'000;
inline constexpr std::size_t k_manifest_part_name_bytes = 40'000;

struct ManifestPart {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;
    friend bool operator==(const ManifestPart&, const ManifestPart&) = default;
};

// Whether an entry with a name of `name_len` bytes must open a new part after a part
// that already holds `entries` entries with `name_bytes` bytes of names.
bool next_manifest_part(std::size_t entries, std::size_t name_bytes, std::size_t name_len);

// Splits a manifest into parts: files first (as many as the shorter of names and sizes
// holds), then folders. Always at least one part; all but the last go out as
// ClipFilesOfferPart, the last as ClipFilesOffer.
std::vector<ManifestPart> split_manifest(std::span<const std::string> names, std::span<const std::uint64_t> sizes,
                                         std::span<const std::string> dirs);

// A desktop dimension for DesktopSize: truncated toward zero, negative and NaN give 0,
// values past the u32 range give 4,294,967,295.
std::uint32_t desktop_dimension(double v);
DesktopSize desktop_size_from(double w, double h);

// The LayoutSync that carries an arrangement; places in ascending UUID byte order.
LayoutSync layout_sync_from(const Layout& layout);

}  // namespace tandemdesk::core
