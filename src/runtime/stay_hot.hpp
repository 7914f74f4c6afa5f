#pragma once

// A shard sleeps 100 µs after its last piece of work; waking it again costs tens of
// microseconds. A task that expects an answer shortly — the next message of a
// handshake — asks the shard running it to keep polling a little longer, so the answer
// is picked up at once. Off a shard thread it does nothing.

#include <chrono>

namespace tandemdesk::rt {

// Keeps the calling shard polling for `d` from now (at most 5 ms a call).
void stay_hot_for(std::chrono::nanoseconds d);

}  // namespace tandemdesk::rt
