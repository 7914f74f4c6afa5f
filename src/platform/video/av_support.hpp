#pragma once

// Small helpers around libavcodec for the decoder backends (not for wide inclusion).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "platform/video/decode_pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tandemdesk::platform::video {

inline std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet's end: the unit
// is copied into `scratch` with zeroed padding. An empty unit would be taken for the end
// of the stream, so it is never sent (false).
inline bool fill_packet(AVPacket& packet, std::vector<std::uint8_t>& scratch, std::span<const std::uint8_t> unit) {
    if (unit.empty() || unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    scratch.assign(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(unit.begin(), unit.end(), scratch.begin());
    packet.data = scratch.data();
    packet.size = static_cast<int>(unit.size());
    return true;
}

// Readable bytes from `data` to the end of the frame buffer that holds it; 0 when none does.
inline std::size_t bytes_to_buffer_end(const AVFrame& frame, const std::uint8_t* data) {
    for (const AVBufferRef* buf : frame.buf) {
        if (buf == nullptr) continue;
        if (data >= buf->data && data < buf->data + buf->size) {
            return static_cast<std::size_t>(buf->data + buf->size - data);
        }
    }
    return 0;
}

// The decoded picture in `frame` moved out into a frame of its own, unless its size is one
// the receiver does not take (then `frame` is emptied and the failure says why).
inline std::expected<FramePtr, BackendFailure> take_checked_picture(AVFrame& frame) {
    if (auto bad = check_stream_size(static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height));
        !bad.empty()) {
        av_frame_unref(&frame);
        return std::unexpected(BackendFailure{bad, bad});
    }
    FramePtr out(av_frame_alloc());
    if (!out) return std::unexpected(BackendFailure{"out of memory", {}});
    av_frame_move_ref(out.get(), &frame);
    return out;
}

}  // namespace tandemdesk::platform::video
