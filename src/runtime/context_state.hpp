#pragma once

// What the kit keeps about an execution context beside asio's own services.

#include <memory>
#include <shared_mutex>

namespace asio {
class execution_context;
}

namespace tandemdesk::rt::detail {

// A context's lifetime gate. Anything that may post to a context from a
// thread that does not own it (task handles, which may outlive the runtime)
// holds the gate shared across the post; the gate closes before the context
// goes, so a late post is skipped instead of landing in freed memory.
struct LifetimeGate {
    std::shared_mutex mutex;
    bool open = true;  // guarded by mutex
};

// The gate of `ctx`, made on first use; it closes when the context shuts down.
std::shared_ptr<LifetimeGate> context_gate(asio::execution_context& ctx);

// Marks a context that exactly one thread runs (a runtime shard): tasks on
// it need no strand of their own.
void mark_one_thread(asio::execution_context& ctx);
bool is_one_thread(asio::execution_context& ctx);

}  // namespace tandemdesk::rt::detail
