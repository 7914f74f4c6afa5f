// A peer's LayoutSync and DesktopChanged on receipt: the winning arrangement is adopted.
#include "app/arrangement/layout_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/arrangement/arrangement.hpp"
#include "app/control/control.hpp"
#include "app/state/outbound.hpp"
#include "core/layout.hpp"
#include "core/layout_edit.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

}  // namespace

// Handles what a peer says about the arrangement. A LayoutSync becomes a Layout and is compared
// with config().layout: a winning one replaces ours under its own revision and editor, a losing
// one is answered with ours, and when neither wins the exchange ends. A DesktopChanged resizes the
// sender's place and is then committed as a local edit. Both packets are dropped while
// platform_present() is false.
core::Layout layout_from_sync(const core::LayoutSync& sync) {
    core::Layout layout;
    layout.revision = sync.revision;
    layout.edited_by = sync.edited_by;
    const auto count = std::min(sync.places.size(), k_max_synced_places);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& p = sync.places[i];
        const core::Place place{p.x, p.y, p.w, p.h};
        // Unusable entries still count towards the limit: of 300 places with 10 unusable ones
        // among the first 256, at most 246 are kept.
        if (core::place_is_unusable(place)) continue;
        layout.places.insert_or_assign(p.uuid, place);
    }
    return layout;
}

asio::awaitable<void> handle_layout_sync(CoreState& state, core::DeviceId from, core::LayoutSync sync) {
    const auto from_field = field("from", from.to_string());
    if (sync.revision > k_max_saved_integer) {
        // Adopting it would make config.toml unsaveable from then on.
        rt::log::debug(log_target::arrangement, "peer's arrangement revision is beyond what can be saved — keeping ours",
                       {from_field, field("revision", sync.revision)});
        co_return;
    }
    auto received = layout_from_sync(sync);
    auto& own = state.config().layout;
    if (core::layout_supersedes(received, own)) {
        // The received revision and editor stay as they are. Going through commit_layout_change
        // instead would turn an adopted revision 9 into our own 10 and send it to every session,
        // and each peer would have to adopt it in turn.
        own = std::move(received);
        rt::log::info(log_target::arrangement, "adopted the peer's arrangement",
                      {from_field, field("revision", own.revision), field("edited_by", own.edited_by.to_string())});
        // Whatever the sender thought, this computer's desktop has its own true size.
        const auto size = local_desktop_size(state);
        core::set_place_size(own, state.self(), size.first, size.second);
        if (core::reattach_stranded(own, state.self()) > 0) {
            rt::log::info(log_target::arrangement, "re-attached machines stranded by the adopted arrangement");
        }
        // From here on these are the steps of commit_layout_change without the new stamp and the
        // sending.
        if (auto saved = state.services.save_config(state.config()); !saved) {
            rt::log::warn(log_target::arrangement,
                          fmt::format("saving the adopted arrangement failed: {}", saved.error().text()));
        }
        arm_capture_edges(state);
        co_await post_layout_to_ui(state);
        co_await publish_device_list(state.net);
    } else if (core::layout_supersedes(own, received)) {
        rt::log::debug(log_target::arrangement, "peer's arrangement is stale — sending ours", {from_field});
        send_layout_to_peer(state, from);
    }
}

asio::awaitable<void> handle_desktop_changed(CoreState& state, core::DeviceId from, core::DesktopSize desktop) {
    auto& layout = state.config().layout;
    // Not placed: nothing to resize, and a size alone does not place it.
    if (!core::has_place(layout, from)) co_return;
    // A side that cannot be used, such as 0, is replaced by a default, so a bad report cannot
    // leave an empty rectangle.
    const auto size = core::size_or_default(static_cast<double>(desktop.w), static_cast<double>(desktop.h));
    // Stopping here when the size is already known keeps a repeated report from raising the
    // revision and being sent round again.
    if (!core::set_place_size(layout, from, size.w, size.h)) co_return;
    // A peer that grows from 1920 to 2560 wide can cover its right-hand neighbour; one that
    // shrinks can leave that neighbour detached, which the next call repairs.
    core::resolve_overlaps(layout, state.self());
    core::reattach_stranded(layout, state.self());
    rt::log::info(log_target::arrangement, "peer reported its desktop size",
                  {field("from", from.to_string()), field("w", size.w), field("h", size.h)});
    co_await commit_layout_change(state);
}

asio::awaitable<void> on_packet(ArrangementOwner, CoreState& state, const core::DeviceId& from, core::LayoutSync&& sync) {
    if (state.platform_present()) co_await handle_layout_sync(state, from, std::move(sync));
}

asio::awaitable<void> on_packet(ArrangementOwner, CoreState& state, const core::DeviceId& from,
                                core::DesktopChanged&& changed) {
    if (state.platform_present()) co_await handle_desktop_changed(state, from, changed.desktop);
}

}  // namespace tandemdesk::app
