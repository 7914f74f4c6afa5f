// The command channel behind a CommandOutlet, and the recording outlet of tests.
#include "app/ui/command_outlet_channel.hpp"

#include <utility>

namespace tandemdesk::app::ui {

// Defined only here; the outlet's header just declares it, so code that holds an outlet does not
// need the channel's types.
struct CommandOutletImpl {
    CommandSender sender;
};

CommandOutlet outlet_from_sender(CommandSender sender) {
    return CommandOutlet(std::make_shared<CommandOutletImpl>(CommandOutletImpl{std::move(sender)}));
}

// The command is taken by value, so the caller cannot get it back after a false.
bool offer(const CommandOutlet& outlet, CoreCommand command) {
    if (!outlet.impl()) return false;
    return outlet.impl()->sender.try_send(std::move(command)).has_value();
}

RecordingOutlet::RecordingOutlet(std::size_t capacity) {
    auto [tx, rx] = rt::make_channel<CoreCommand>(capacity);
    receiver_ = std::move(rx);
    outlet_ = outlet_from_sender(std::move(tx));
}

std::vector<CoreCommand> RecordingOutlet::taken() {
    // Stops at the first empty receive without waiting, and the outlet stays usable for further
    // commands.
    std::vector<CoreCommand> out;
    while (auto next = receiver_.try_recv()) out.push_back(std::move(*next));
    return out;
}

void RecordingOutlet::close() { receiver_.close(); }

}  // namespace tandemdesk::app::ui
