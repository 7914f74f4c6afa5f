#pragma once

// The receiving side of one extend session: reassembles the host's video frames, feeds
// them to the decoder on a thread of its own ("extend-decode"), asks for keyframes after
// a loss, and reports stream statistics to the core. Log target
// "tandemdesk_app::extend::receiver".

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/extend/peer_clock.hpp"
#include "app/messages/core_event.hpp"
#include "core/uuid.hpp"
#include "net/session.hpp"
#include "platform/video_decoder.hpp"

namespace tandemdesk::rt {
class Clock;
class Runtime;
}  // namespace tandemdesk::rt

namespace tandemdesk::app {

struct ReceiverStart {
    core::DeviceId peer;
    net::SessionHandle session;  // the video-role session; the task owns it
    CoreEventSender events;
    std::shared_ptr<const PeerClock> peer_clock;
    rt::Clock* clock = nullptr;  // none: the system clock
    // Its blocking pool builds and releases decoders; none: on the task's own thread,
    // which blocks it (a test that has no pool).
    rt::Runtime* runtime = nullptr;
    // Builds the decoder for a stream; none: platform::make_video_decoder.
    std::function<platform::DecoderMade(platform::DecoderOptions)> make_decoder;
};

// Ends by itself (with a core event) or when aborted.
asio::awaitable<void> extend_receiver_task(ReceiverStart start);

}  // namespace tandemdesk::app
