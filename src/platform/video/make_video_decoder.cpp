// The receiver's decoder: VA-API where a render node takes it, else software;
// TANDEMDESK_VIDEO (DecoderOptions::forced) picks one.

#include <fmt/format.h>

#include "platform/video/decode_pipeline.hpp"
#include "platform/video_decoder.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {
// Opening a backend and wrapping it are separate steps: the opened backend is moved into
// make_decode_pipeline together with the options, and a backend that fails to open yields its
// error text instead.
constexpr std::string_view k_target = "tandemdesk_platform::linux::video::decode";
}

DecoderMade open_video_decoder(DecoderOptions options) {
    const std::string forced = options.forced.value_or("");
    // An empty string counts as no choice, like an unset option, and any other name is refused
    // before a backend is opened.
    if (!forced.empty() && forced != "vaapi" && forced != "software") {
        return std::unexpected(fmt::format("unknown video decoder \"{}\" (vaapi or software)", forced));
    }
    if (forced != "software") {
        auto vaapi = video::open_vaapi_backend();
        if (vaapi) return video::make_decode_pipeline(std::move(*vaapi), std::move(options));
        // A forced VA-API ends here with its error; only an unforced failure falls through to
        // software.
        if (forced == "vaapi") return std::unexpected(std::move(vaapi.error()));
        rt::log::info(k_target, fmt::format("no VA-API decoder ({}) — decoding in software", vaapi.error()));
    }
    auto software = video::open_software_backend();
    if (!software) return std::unexpected(std::move(software.error()));
    return video::make_decode_pipeline(std::move(*software), std::move(options));
}

}  // namespace tandemdesk::platform
