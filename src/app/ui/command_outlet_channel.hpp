#pragma once

// The command channel behind a CommandOutlet. Only .cpp files include this header:
// it brings in the channel and CoreCommand, and with them asio.

#include <cstddef>
#include <vector>

#include "app/messages/core_command.hpp"
#include "app/ui/command_outlet.hpp"

namespace tandemdesk::app::ui {

CommandOutlet outlet_from_sender(CommandSender sender);

// try_send: never waits. False when the command was dropped (channel full or
// closed, or a default-made outlet).
bool offer(const CommandOutlet& outlet, CoreCommand command);

// Test double: a real channel of the command channel's capacity, drained by taken().
// A channel that holds 64 untaken commands, or one that was closed, drops.
class RecordingOutlet {
public:
    explicit RecordingOutlet(std::size_t capacity = k_command_queue);

    CommandOutlet outlet() const { return outlet_; }

    // The commands accepted since the last call, in order.
    std::vector<CoreCommand> taken();

    void close();

private:
    CommandReceiver receiver_;
    CommandOutlet outlet_;
};

}  // namespace tandemdesk::app::ui
