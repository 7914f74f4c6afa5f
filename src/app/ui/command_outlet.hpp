#pragma once

// The UI's hold on the command channel, without naming the channel's types (which
// pull in asio). Copy it freely: every copy reaches the same channel.
//
//   CommandOutlet out = outlet_from_sender(tx);   // command_outlet_channel.hpp
//   connect_device(out, "0b2c…");                 // ui_commands.hpp
//
// A default-made outlet drops everything. Sending never waits: a full or closed
// channel drops the command without a word.

#include <memory>

namespace tandemdesk::app::ui {

struct CommandOutletImpl;

class CommandOutlet {
public:
    CommandOutlet() = default;
    explicit CommandOutlet(std::shared_ptr<CommandOutletImpl> impl) : impl_(std::move(impl)) {}

    const std::shared_ptr<CommandOutletImpl>& impl() const { return impl_; }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    std::shared_ptr<CommandOutletImpl> impl_;
};

}  // namespace tandemdesk::app::ui
