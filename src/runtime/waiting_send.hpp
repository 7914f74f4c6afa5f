#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/channel.hpp"

namespace tandemdesk::rt {

// Sends `item` (moved from), waiting for room; false when the channel is closed.
// `item` is taken by reference so that no temporary lives across the wait: g++ 12
// destroys such temporaries wrongly in coroutines.
template <typename T>
asio::awaitable<bool> send_waiting(const rt::Sender<T>& tx, T& item) {
    auto op = tx.send(std::move(item));
    auto result = co_await std::move(op);
    co_return result.has_value();
}

}  // namespace tandemdesk::rt
