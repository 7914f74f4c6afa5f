#pragma once

// The X11 clipboard owner: one thread "tandemdesk-clipowner" with its own connection and
// one window owns everything this program places on CLIPBOARD and answers the other
// programs' selection requests:
//
//   text      UTF8_STRING, STRING (Latin-1, '?' for what it cannot hold), TEXT (as UTF-8)
//   image     image/png, the bytes as they were received
//   files     text/uri-list, x-special/gnome-copied-files, UTF8_STRING (the paths)
//   promised  paths inside the clip folder when it mounts, else the lists behind
//             application/x-tandemdesk-promise, fetched through the FilePromise on a paste
//
// The selection is taken at a server time (a property change on the window gives it) and
// the owner read back to confirm. Anything larger than one request may carry goes INCR in
// chunks that fit; a requestor that takes no chunk for 5 s is dropped. The thread sleeps
// in poll(2) on its connection and an eventfd for commands.
//
// Without the clip folder a read of promised files pulls them (on a thread
// "tandemdesk-clipfetch") only after a paste chord injected within the last 3 s, or when
// no peer has typed or clicked here for 10 s, and never within 5 s of the offer without
// such a chord; a pull still running after 4 s gets the paste refused, and the user is
// told (or the chord replayed) once the files are staged.
//
// Losing the selection to another program is reported (ClipOwnerEvent::SelectionLost) but
// leaves the clip folder's tree alone: a clipboard manager that took the offer over still
// names paths inside it. The next offer or Release replaces or clears it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clip_folder.hpp"
#include "platform/file_promise.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

struct OwnerSetText {
    std::string text;  // UTF-8
};
struct OwnerSetImage {
    std::vector<std::uint8_t> png;
};
struct OwnerSetFiles {
    std::vector<std::filesystem::path> paths;
};
struct OwnerSetPromised {
    std::vector<PromisedFile> files;
    std::vector<std::string> dirs;
    std::shared_ptr<FilePromise> promise;
};
// Gives the selection up (when still held) and empties the clip folder: the promise was
// revoked, or nothing of ours should stay offered.
struct OwnerRelease {};
using OwnerCommand = std::variant<OwnerSetText, OwnerSetImage, OwnerSetFiles, OwnerSetPromised, OwnerRelease>;

enum class ClipOwnerEvent : std::uint8_t {
    // Another program owns CLIPBOARD now (confirmed by reading the owner back).
    SelectionLost,
};

struct ClipOwnerOptions {
    // The display to open; none: $DISPLAY.
    std::optional<std::string> display;
    // Asked once, at the first promised offer; null (or no function): no clip folder, the
    // files go behind the promise target.
    std::function<std::shared_ptr<ClipFolder>()> mount_clip_folder;
    // Called on the owner thread; must not block.
    std::function<void(ClipOwnerEvent)> on_event;
    // Data above this many bytes goes INCR, in chunks of at most this many; 0: what one
    // request of the server may carry.
    std::size_t max_chunk = 0;
};

// Payloads of a list of paths: each path as "file://" and its bytes percent-encoded
// (A-Z a-z 0-9 - . / _ ~ kept), one line each ending "\n"; the gnome form is "copy\n" and
// that list, the whole without its last "\n" (just "copy" for no paths).
std::string build_uri_list(const std::vector<std::filesystem::path>& paths);
std::string build_gnome_copied_files(const std::vector<std::filesystem::path>& paths);

class X11ClipboardOwner {
public:
    // Starts the thread. When the display cannot be opened it still runs, confirming
    // every command and dropping it (WARN "clipboard owner: no X display — file copies
    // will not be shareable"). A thread that cannot start: an Api error.
    static std::expected<std::unique_ptr<X11ClipboardOwner>, PlatformError> start(ClipOwnerOptions options);
    // Stops and joins the thread; the selection goes with the connection.
    ~X11ClipboardOwner();
    X11ClipboardOwner(const X11ClipboardOwner&) = delete;
    X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

    // Hands the command to the thread and waits up to 2 s for it to be carried out. An
    // offer whose selection could not be taken (or was not ours when read back) gives
    // "clipboard owner: cannot take the selection"; an ended thread "clipboard owner
    // thread died". No confirmation in time: WARN "clipboard owner: selection take not
    // confirmed in time", and success.
    PlatformResult request(OwnerCommand command);

    // The clip window (0 until made, or without a display).
    std::uint32_t window() const;
    // How often the thread came out of poll(2).
    std::uint64_t wakeups() const;

    struct Impl;

private:
    explicit X11ClipboardOwner(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The process-wide owner: started by the first request with `options` (later options
// are ignored) and kept for the rest of the run. A thread that could not start:
// WARN "cannot spawn clipboard owner thread: {}" once, and every request gives
// "clipboard owner thread unavailable".
PlatformResult owner_request(OwnerCommand command, const ClipOwnerOptions& options = {});

}  // namespace tandemdesk::platform
