// Starting an outgoing transfer: its label and its record under peer and id.
#include "app/transfer/transfer_start.hpp"

#include <string>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

std::string transfer_label(const TransferSource& source) {
    return std::visit(core::Overloaded{
                          [](const TransferSource::Bytes& b) {
                              return fmt::format("{} ({} bytes)", b.kind.is<core::TransferKind::Text>() ? "text" : "image",
                                                 b.data.size());
                          },
                          [](const TransferSource::Files& f) {
                              return fmt::format("pulled files ({} files, {} bytes)", f.files.size(), f.total_bytes);
                          },
                          [](const TransferSource::Selection& s) {
                              return fmt::format("dragged files ({} items)", s.paths.size());
                          },
                      },
                      source.value);
}

}  // namespace

void start_transfer(CoreState& state, const core::DeviceId& device, std::uint64_t id, TransferSource source) {
    if (!state.sessions.contains(device)) return;
    for (auto it = state.transfer.outgoing.begin(); it != state.transfer.outgoing.end();) {
        if (it->first.first != device) {
            ++it;
            continue;
        }
        rt::log::debug(log_target::transfers, "superseding in-flight transfer",
                       {field("target", device.to_string()), field("id", it->first.second)});
        it = state.transfer.outgoing.erase(it);
    }
    rt::log::info(log_target::transfers, "starting transfer",
                  {field("target", device.to_string()), field("id", id), field("job", transfer_label(source))});
    TransferRecord record;
    record.last_activity = state.now();
    if (const auto* files = std::get_if<TransferSource::Files>(&source.value)) record.clip_seq = files->clip_seq;
    record.source = std::move(source);
    state.transfer.outgoing[{device, id}] = std::move(record);
}

void start_transfer_with_new_id(CoreState& state, const core::DeviceId& device, TransferSource source) {
    ++state.transfer.next_id;
    start_transfer(state, device, state.transfer.next_id, std::move(source));
}

}  // namespace tandemdesk::app
