#pragma once

// BGRx to NV12 (BT.709, limited range, integer only) for the encoders' ring buffers, over
// band workers made once with the converter.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/video/video_encoder.hpp"

namespace tandemdesk::platform::video {

// Rows [first_row, first_row + rows) of a BGRx source whose row r starts at r x stride;
// luma row r at r x pitch of `luma`, chroma row r/2 at (r/2) x pitch of `chroma` (both the
// whole planes, not the band). `first_row` is even. Only `width` bytes of each row are written.
void convert_bgrx_rows_to_nv12(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                               std::uint32_t first_row, std::uint32_t rows, std::uint8_t* luma, std::uint8_t* chroma,
                               std::size_t pitch);

// Fills the plane's rows after the first `rows` (up to `plane.size()` bytes) with copies of
// the last picture row, `pitch` bytes at a time; the final piece may be shorter.
void pad_plane_rows(std::span<std::uint8_t> plane, std::size_t pitch, std::uint32_t rows);

class Nv12Converter {
public:
    // `processors`: 0 asks the system (at most 8 bands).
    explicit Nv12Converter(unsigned processors = 0);
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // The whole picture into `target` (target.width x target.height), padding rows included.
    // `source` holds at least stride x (height - 1) + 4 x width bytes.
    void convert(const std::uint8_t* source, std::size_t stride, const Nv12Target& target);

private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

}  // namespace tandemdesk::platform::video
