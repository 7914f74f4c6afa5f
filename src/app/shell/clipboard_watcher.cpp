// The "tandemdesk-clipboard" thread: the core's clipboard commands applied to the backend.
#include "app/shell/clipboard_watcher.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "app/transfer/land.hpp"
#include "core/overloaded.hpp"
#include "platform/desktop/notify.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

void run_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands, std::filesystem::path drop_dir,
                           std::unique_ptr<platform::ClipboardBackend> backend,
                           rt::Sender<ClipboardWatcherEvent> events) {
    // Held so that the core's clipboard channel stays open while this thread lives.
    const auto keep_events_open = std::move(events);
    while (auto command = commands.blocking_recv()) {
        std::visit(core::Overloaded{
                       // A refusal (no clipboard) is the normal case here and not worth a line;
                       // who asked for an answer gets the reason.
                       [&](const clipcmd::SetText& c) {
                           auto done = backend->set_text(c.text);
                           if (!c.answer) return;
                           ClipboardAnswer answer;
                           if (!done) answer = std::unexpected(done.error().text());
                           (void)c.answer.try_send(std::move(answer));
                       },
                       // Decoding a received image for the clipboard comes with a backend
                       // that can hold one; every backend of this build refuses images.
                       [](const clipcmd::SetImage&) {},
                       // Nothing is cached from the clipboard yet, so there is nothing to re-read.
                       [](const clipcmd::Reannounce&) {},
                       [&](const clipcmd::SetDropFolder& c) { drop_dir = c.folder; },
                       // No backend here can hold promised files yet: letting the command
                       // go releases this thread's share of the promise.
                       [](const clipcmd::SetPromisedFiles&) {},
                       [&](const clipcmd::LandFiles& c) {
                           auto landed = land_files(drop_dir, c.files, platform::notify_desktop);
                           if (c.answer) (void)c.answer.try_send(std::move(landed));
                       },
                   },
                   *command);
    }
}

std::expected<std::jthread, std::string> start_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands,
                                                                 std::filesystem::path drop_dir,
                                                                 std::unique_ptr<platform::ClipboardBackend> backend,
                                                                 rt::Sender<ClipboardWatcherEvent> events) {
    try {
        return rt::spawn_thread(std::string(k_clipboard_thread),
                                [commands = std::move(commands), drop_dir = std::move(drop_dir),
                                 backend = std::move(backend), events = std::move(events)]() mutable {
                                    run_clipboard_watcher(std::move(commands), std::move(drop_dir),
                                                          std::move(backend), std::move(events));
                                });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tandemdesk::app
