#pragma once

// Taking and returning control on the controlling computer, the end of a controlled
// span on the controlled one, where the pointer enters a screen, and which edges the
// capture backend may let the pointer cross. Core task only; log target
// "tandemdesk_app::core::control".

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::app {

// 12 px inside `edge` at `position` along it, moved onto a monitor when in a gap.
std::optional<platform::PointerPos> entry_point_on_edge(std::span<const platform::ScreenRect> rects, core::Edge edge,
                                                        double position);
// The sides of this computer's place (Right, Left, Top, Bottom) next to a computer
// with a live session: where the pointer may cross.
std::vector<core::Edge> crossable_edges(const CoreState& state);
// The sides that touch any other place, connected or not: where the pointer poll looks,
// so that pushing toward an unconnected neighbour is noticed.
std::vector<core::Edge> placed_edges(const CoreState& state);
// Where a position on this computer's side lands on the target's facing side.
double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p);

void update_edge_barriers(CoreState& state);
void arm_capture_edges(CoreState& state);



// The files of a local drag as the pointer leaves this screen. Taken in any case, so a
// harvest serves one crossing at most, and used only while the left button is not known
// to be up: a drag that ended on this screen carries nothing over.
std::optional<std::vector<std::filesystem::path>> harvest_drag_at_crossing(CoreState& state);

// `edge` is the side of this computer the pointer crossed; `position` is already on the
// target's facing side. `files`: a local drag harvested at the crossing; its local drag
// is ended here unless `drag_cancelled` says that was done already.
asio::awaitable<void> take_control_of_remote(CoreState& state, core::DeviceId target, core::Edge edge,
                                             double position,
                                             std::optional<std::vector<std::filesystem::path>> files = std::nullopt,
                                             bool drag_cancelled = false);
asio::awaitable<void> start_capture_and_take_control(CoreState& state, core::DeviceId target, core::Edge edge,
                                                     double position);
// Only while controlling: releases capture (the pointer reappears at `warp` when
// given), tells the peer (EdgeLeave at 0.5) when asked, and brings the focus home.
// Unsent motion is discarded; the span's keyboard count is logged.
void return_control_home(CoreState& state, bool tell_peer, std::optional<platform::PointerPos> warp);
// The controlled computer's clean-up when its controller lets go: everything injected
// for it is released.
void end_controlled_span(CoreState& state);
// Tells the UI, once per run, that this computer cannot capture input.
asio::awaitable<void> report_capture_unavailable(CoreState& state);
// For a window built later (ResyncUi): the capture notice while it is still shown, and
// a peer's local hand while it holds that peer's pointer. Both are otherwise sent only
// when they change, so a window built in between would never say why control stalls.
asio::awaitable<void> repost_control_notices(CoreState& state);

asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position);

}  // namespace tandemdesk::app
