// Builds the check that the UI-event router has an arm for every UiEvent alternative, over the
// real event list, or over that list with one more alternative (UI_EVENT_ARMS_CASE 1): the
// second must fail with the check's own words, which a catch-all arm would silence.
#include <variant>

#include "core_event_router.hpp"

namespace tandemdesk::ui {
namespace {

template <typename Variant, typename Extra>
struct WithOneMore;
template <typename... Events, typename Extra>
struct WithOneMore<std::variant<Events...>, Extra> {
    using type = std::variant<Events..., Extra>;
};

// An event the router has never heard of.
struct NewEvent {};

#if UI_EVENT_ARMS_CASE == 0
static_assert(routes_every_alternative<CoreEventRouter, app::UiEvent>);
#elif UI_EVENT_ARMS_CASE == 1
static_assert(routes_every_alternative<CoreEventRouter, WithOneMore<app::UiEvent, NewEvent>::type>);
#endif

}  // namespace
}  // namespace tandemdesk::ui
