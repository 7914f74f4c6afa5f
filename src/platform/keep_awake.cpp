/*
 * Records the last wish in one relaxed atomic, so both functions can be called from any thread.
 */
#include "platform/keep_awake.hpp"

#include <atomic>

namespace tandemdesk::platform {

namespace {
std::atomic<bool> g_wanted{false};
}

void set_keep_awake(bool wanted) { g_wanted.store(wanted, std::memory_order_relaxed); }

bool keep_awake_wanted() { return g_wanted.load(std::memory_order_relaxed); }

}  // namespace tandemdesk::platform
