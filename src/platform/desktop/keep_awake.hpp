#pragma once

// Keeping the session awake while computers are linked.
//
// set_keep_awake may be called as often as the caller likes (the core calls it on every
// pass of its main loop): it only queues the wish and never waits for D-Bus. The first
// request for on starts the thread "tandemdesk-power", which turns changes of the wish
// into org.freedesktop.ScreenSaver Inhibit / UnInhibit calls (power_loop.hpp). Requests
// for off before that are dropped: no thread, no bus connection. If the thread cannot be
// started, keep-awake stays unavailable for the life of the process, silently.
// Thread-safe.

namespace tandemdesk::platform {

void set_keep_awake(bool wanted);

}  // namespace tandemdesk::platform
