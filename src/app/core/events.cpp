// The event router: each CoreEvent goes to the one part that owns it.
#include "app/core/events.hpp"

#include <optional>

#include "app/core/inbound.hpp"
#include "app/core/parts.hpp"
#include "app/core/router.hpp"
#include "app/core/sessions.hpp"
#include "app/extend/extend.hpp"
#include "app/link/link.hpp"
#include "app/service/service_part.hpp"
#include "app/transfer/transfer.hpp"

namespace tandemdesk::app {

static_assert(check_owners<CoreEvent, EventLists, Parts>);

asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, Inbound&& e) {
    co_await handle_inbound_packet(state, std::move(e.packet), e.uuid);
}

asio::awaitable<void> handle_core_event(CoreState& state, CoreEvent event) {
    auto route = [&state](auto& e) {
        return hand_to_owner<EventLists>(e, [&state](auto owner, auto&& item) -> decltype(auto) {
            return on_event(owner, state, std::forward<decltype(item)>(item));
        });
    };
    // The awaitable as a named local: g++ 12 mishandles temporaries in co_await.
    std::optional<asio::awaitable<void>> work = std::visit(route, event);
    if (work) co_await std::move(*work);
}

}  // namespace tandemdesk::app
