// Starting an outgoing transfer: its send task and its record under peer and id.
#include "app/transfer/transfer_start.hpp"

#include <utility>

#include "app/transfer/send.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

}  // namespace

// Queues the cancel on the task's control channel and returns without waiting for the task to
// stop. The channel is unbounded, so a full queue cannot turn the message away.
void cancel_transfer_task(const OutgoingTransfer& transfer) {
    (void)transfer.control.try_send(TransferControl{TransferControl::Cancel{}});
}

void start_transfer(CoreState& state, const core::DeviceId& device, std::uint64_t id, TransferSource source) {
    const auto session = state.sessions.find(device);
    if (session == state.sessions.end()) return;
    if (!state.services.runtime) {
        rt::log::warn(log_target::transfers, "no runtime for transfers — not started",
                      {field("target", device.to_string()), field("id", id)});
        return;
    }
    // Records are keyed by (device, id), so the whole map is searched for this peer. The cancel
    // must come before the erase, because the erased record holds the sender that carries it.
    for (auto it = state.transfer.outgoing.begin(); it != state.transfer.outgoing.end();) {
        if (it->first.first != device) {
            ++it;
            continue;
        }
        rt::log::debug(log_target::transfers, "superseding in-flight transfer",
                       {field("target", device.to_string()), field("id", it->first.second)});
        cancel_transfer_task(it->second);
        it = state.transfer.outgoing.erase(it);
    }
    // Taken before the spawn below moves `source` away.
    auto label = transfer_label(source);
    rt::log::info(log_target::transfers, "starting transfer",
                  {field("target", device.to_string()), field("id", id), field("job", label)});
    auto control = rt::make_unbounded_channel<TransferControl>();
    rt::spawn(state.net.executor,
              send_transfer_task(*state.services.runtime, *state.services.clock, id, device, std::move(source),
                                 session->second.second, std::move(control.receiver), state.net.core_tx),
              "transfer-send");
    state.transfer.outgoing.insert_or_assign(TransferKey{device, id},
                                             OutgoingTransfer{std::move(label), std::move(control.sender)});
}

// Increments first: with next_id at 41 it returns 42 and stores 42, so the starting value itself
// is not handed out.
std::uint64_t take_transfer_id(CoreState& state) { return ++state.transfer.next_id; }

void let_go_off_core(CoreState& state, std::shared_ptr<const void> held) {
    if (!held || !state.services.runtime) return;
    // The pointer is passed as a parameter, which lives in the coroutine's frame; a capture would
    // die with the temporary lambda while the coroutine still needed it.
    rt::spawn(
        state.net.executor,
        [](rt::Runtime& runtime, std::shared_ptr<const void> last) -> asio::awaitable<void> {
            // Capturing `last` by reference works because the co_await keeps this frame alive
            // until the blocking call is done.
            co_await runtime.spawn_blocking([&last] { last.reset(); });
        }(*state.services.runtime, std::move(held)),
        "let-go");
}

void start_transfer_with_new_id(CoreState& state, const core::DeviceId& device, TransferSource source) {
    start_transfer(state, device, take_transfer_id(state), std::move(source));
}

}  // namespace tandemdesk::app
