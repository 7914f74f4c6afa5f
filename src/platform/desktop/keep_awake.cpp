// The keep-awake request side: the queued wish and the "tandemdesk-power" thread it starts.
#include "platform/desktop/keep_awake.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/desktop/power_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

struct KeepAwakeCell {
    std::once_flag once;
    std::atomic<bool> filled{false};
    std::optional<rt::Sender<bool>> sender;  // written once, under `once`
};

// Never destroyed: a sender dropped at exit would close the channel and wake the
// thread while the log sinks and the bus library are being torn down.
KeepAwakeCell& cell() {
    static auto* c = new KeepAwakeCell;
    return *c;
}

void start_keep_awake_thread(KeepAwakeCell& c) {
    auto [tx, rx] = rt::make_unbounded_channel<bool>();
    try {
        rt::spawn_thread("tandemdesk-power", [rx = std::move(rx)]() mutable {
            KeepAwakeWorker worker;
            run_keep_awake_loop(rx, worker);
        }).detach();
    } catch (const std::system_error&) {
        return;  // the receiver went with the failed thread's function
    }
    c.sender = std::move(tx);
}

}  // namespace

void set_keep_awake(bool wanted) {
    auto& c = cell();
    if (!c.filled.load(std::memory_order_acquire)) {
        if (!wanted) return;
        std::call_once(c.once, [&] {
            start_keep_awake_thread(c);
            c.filled.store(true, std::memory_order_release);
        });
    }
    if (c.sender) (void)c.sender->try_send(wanted);
}

}  // namespace tandemdesk::platform
