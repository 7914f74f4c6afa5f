#pragma once

// The routers' one step: hand an item to the part that owns it. A handler that never
// waits is called at once and gives nothing back; one that waits gives its awaitable, for
// the router to await. So handlers stay plain functions where they can, with no coroutine
// frame on the input path. Included by the routers only.

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/core/parts.hpp"
#include "app/state/route.hpp"

namespace tandemdesk::app {

// `handle(owner, item)` calls the owner's overload (on_packet, on_command or on_event).
template <typename Category, typename Item, typename Handle>
std::optional<asio::awaitable<void>> hand_to_owner(Item& item, Handle&& handle) {
    const Owner<OwnerOfT<Category, std::decay_t<Item>, Parts>> owner;
    if constexpr (std::is_void_v<decltype(handle(owner, std::move(item)))>) {
        handle(owner, std::move(item));
        return std::nullopt;
    } else {
        return handle(owner, std::move(item));
    }
}

}  // namespace tandemdesk::app
