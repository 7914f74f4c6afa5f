#pragma once

// Where each of the core's UI events goes: one member per UiEvent alternative, each applying
// it to the windows, the tray and the cells (ui_wiring.cpp). There is no catch-all, so an
// alternative without its member does not compile: routes_every_alternative says which.
// Included by ui_wiring.cpp and its compile check only: it pulls in the event header (asio).

#include <type_traits>
#include <variant>

#include "app/messages/ui_event.hpp"
#include "ui_wiring.hpp"

namespace tandemdesk::ui {

struct CoreEventRouter {
    const CoreEventTargets& targets;

    void operator()(app::ui::Devices& e) const;
    void operator()(app::ui::Layout& e) const;
    void operator()(app::ui::Config& e) const;
    void operator()(app::ui::PairRequest& e) const;
    void operator()(app::ui::RoundTrip& e) const;
    void operator()(app::ui::NeverPairedHint& e) const;
    void operator()(app::ui::ExtendSession& e) const;
    void operator()(app::ui::DisplayStatus& e) const;
    void operator()(app::ui::FrameReady& e) const;
    void operator()(app::ui::CursorPos& e) const;
    void operator()(app::ui::CursorSprite& e) const;
    void operator()(app::ui::StreamStats& e) const;
    void operator()(app::ui::StatsOverlay& e) const;
    void operator()(app::ui::ControlStatus& e) const;
    void operator()(app::ui::PeerLocalHand& e) const;
    void operator()(app::ui::CaptureNotice& e) const;
    void operator()(app::ui::Setup& e) const;
    void operator()(app::ui::Transfer& e) const;
    void operator()(app::ui::WebBridge& e) const;
    void operator()(app::ui::UpdateStatus& e) const;
    void operator()(app::ui::RestartingForUpdate& e) const;
    void operator()(app::ui::InputLock& e) const;
    void operator()(app::ui::Notice& e) const;
    void operator()(app::ui::CrashNotice& e) const;
    void operator()(app::ui::SetupCopied& e) const;
    void operator()(app::ui::PairingWithdrawn& e) const;
    void operator()(app::ui::Error& e) const;
};

namespace detail {
template <typename Router, typename Event>
constexpr bool has_arm() {
    static_assert(std::is_invocable_v<const Router&, Event&>, "this UiEvent alternative has no arm");
    return true;
}

template <typename Router, typename Variant>
struct RoutesEvery;
template <typename Router, typename... Events>
struct RoutesEvery<Router, std::variant<Events...>> : std::bool_constant<(has_arm<Router, Events>() && ...)> {};
}  // namespace detail

// True when `Router` takes every alternative of `Variant`; fails to compile, naming the
// alternative, when one has no arm.
template <typename Router, typename Variant>
inline constexpr bool routes_every_alternative = detail::RoutesEvery<Router, Variant>::value;

}  // namespace tandemdesk::ui
