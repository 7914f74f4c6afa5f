#pragma once

// Lets what the calling task has woken on its shard run first, then goes on. A reader
// that has handed on what it read (a packet to the core) lets its readers act on it
// before its next read, which usually finds nothing and would only delay them. Off a
// shard, or with nothing woken, it goes on at once.

#include <asio/awaitable.hpp>

namespace tandemdesk::rt {

asio::awaitable<void> after_local_wakeups();

}  // namespace tandemdesk::rt
