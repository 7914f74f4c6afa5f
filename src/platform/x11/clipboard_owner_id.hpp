#pragma once

// What the clipboard owner thread tells the selection reader about itself, so that the
// program never reads its own offer back as a fresh local copy. Written only by the owner
// thread, read without a lock by anyone.

#include <atomic>
#include <cstdint>

namespace tandemdesk::platform {

// The owner thread's clip window id; 0 while it has no window. Published once the window
// exists, before the owner first takes the selection.
inline std::atomic<std::uint32_t> clip_owner_window{0};

// True while the owner offers promised files (fetched from a peer when pasted).
inline std::atomic<bool> promised_offer_active{false};

}  // namespace tandemdesk::platform
