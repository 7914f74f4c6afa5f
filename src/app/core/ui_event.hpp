#pragma once

// What the core tells the UI, one event at a time, through the UI event channel
// (bounded at 64). The core is the only sender, so events arrive in the order the
// core produced them.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/device_table.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_ui_event_queue = 64;

namespace ui {

// The whole device list, in snapshot order.
struct Devices {
    std::vector<DeviceListItem> items;
    friend bool operator==(const Devices&, const Devices&) = default;
};

// A failure the user should see.
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ui

// Append new events at the end.
using UiEvent = std::variant<ui::Devices, ui::Error>;

using UiEventSender = rt::Sender<UiEvent>;

// Waits while the channel is full; a UI that is gone swallows the event.
inline asio::awaitable<void> send_ui_event(const UiEventSender& tx, UiEvent event) {
    (void)co_await tx.send(std::move(event));
}

// Never waits: a full or closed channel loses the event.
inline void try_send_ui_event(const UiEventSender& tx, UiEvent event) { (void)tx.try_send(std::move(event)); }

}  // namespace tandemdesk::app
