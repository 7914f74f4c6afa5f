// The X11 clipboard owner: one thread and one window serving what this program placed on
// CLIPBOARD to the other programs of the desktop.
#include "platform/x11/x11_clipboard_owner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "core/sanitize.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/injection_stamps.hpp"
#include "platform/uinput/uinput_injector.hpp"
#include "platform/x11/clipboard_owner_id.hpp"
#include "platform/x11/x11_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::string>;

// Runs one thread that owns CLIPBOARD through a small window and answers other programs' requests
// for it. request() queues a command with a promise, wakes the thread through an eventfd and waits
// for the answer; the thread polls that eventfd and its X connection in one loop. Commands replace
// offer_ and claim the selection, and requests are served from it, whole or in INCR chunks. Since
// offer_, taken_at_ and incr_ belong to that thread, they need no lock. Promised files without a
// clip folder are pulled by a detached fetch thread, which shares a PromisedFetch with the owner
// thread.
constexpr std::string_view k_target = "tandemdesk_platform::linux::clipfiles::owner";
constexpr std::string_view k_promise_target = "tandemdesk_platform::linux::clipfiles::promise";
constexpr std::string_view k_thread_name = "tandemdesk-clipowner";
constexpr std::string_view k_fetch_thread_name = "tandemdesk-clipfetch";
// Bounds the wait in request(); when it runs out, the caller gets a warning in the log and a
// success result.
constexpr auto k_confirm_wait = 2s;
// A requestor that takes no INCR chunk for this long is dropped.
constexpr auto k_incr_stall = 5s;
// The server time of a take comes back as a PropertyNotify on our own window.
constexpr int k_time_wait_ms = 1000;
// ChangeProperty's header (24 bytes) and the BIG-REQUESTS length word, with room to spare.
constexpr std::size_t k_change_property_overhead = 64;
// INCR chunks stay well below the request limit: the server keeps each in memory.
constexpr std::size_t k_incr_chunk = 1u << 20;
// promised_read tests these ages in order: up to 3 s after a paste chord a read may pull, up to 5
// s after the offer it is refused, and up to 10 s after injected input it is refused too. An age
// equal to the limit still counts as inside.
constexpr std::uint64_t k_paste_chord_window_ms = 3000;
constexpr std::uint64_t k_offer_quiet_ms = 5000;
constexpr std::uint64_t k_controlled_ms = 10000;
// The owner thread itself waits this long in promised_read, and serves no other request or command
// meanwhile.
constexpr auto k_fetch_wait = 4s;

// Injection-clock time of the last promised offer; 0 before the first.
std::atomic<std::uint64_t> promised_offer_ms{0};

// Indexes both k_atom_names and atoms_, so the two lists must keep the same order and AtomCount
// must stay last.
enum AtomIndex : std::size_t {
    Clipboard,
    Targets,
    UriList,
    GnomeFiles,
    Utf8String,
    PromiseMarker,
    Incr,
    ClipProperty,
    Text,
    ImagePng,
    Timestamp,
    AtomCount,
};

// Entry i names AtomIndex i. A name left out would shift the later ones or leave an empty entry at
// the end, and the compiler accepts both.
constexpr std::array<std::string_view, AtomCount> k_atom_names{
    "CLIPBOARD",     "TARGETS",
    "text/uri-list", "x-special/gnome-copied-files",
    "UTF8_STRING",   "application/x-tandemdesk-promise",
    "INCR",          "TANDEMDESK_CLIP",
    "TEXT",          "image/png",
    "TIMESTAMP",
};

// Bytes that build_uri_list copies as they are; the slash is among them so that folders stay
// separated. Anything else, such as a space or a byte of a non-ASCII letter, is percent-encoded.
bool kept_in_uri(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '/' || b == '_' || b == '~';
}

// STRING is Latin-1: code points above U+00FF become '?'. The input is valid UTF-8.
std::string latin1_of(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone gives the length of the sequence, which is enough because the input
        // was made valid beforehand.
        const std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
        if (len == 1) {
            out.push_back(static_cast<char>(b));
        } else if (len == 2 && i + 1 < utf8.size()) {
            // Five bits of the lead and six of the next byte: C3 A9 gives 0xE9, which fits
            // Latin-1, while C4 80 gives 0x100 and becomes '?'.
            const std::uint32_t cp = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
            out.push_back(cp <= 0xff ? static_cast<char>(cp) : '?');
        } else {
            // Sequences of three or four bytes start at U+0800, so they cannot fit; the whole
            // character becomes one '?'.
            out.push_back('?');
        }
        // Steps over the continuation bytes, which would otherwise be taken for lead bytes.
        i += len;
    }
    return out;
}

Bytes share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A stamp later than `now`, set by another thread in between, counts as age 0; a plain unsigned
// subtraction would wrap to a huge age.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

// What the owner and a fetch thread share for one promised offer.
struct PromisedFetch {
    // promised_read moves Idle to Fetching, the fetch thread moves that to Ready or Failed, and
    // the next read to see Failed sets Idle again so that a later paste can retry. Ready is final
    // for the offer.
    enum class Status : std::uint8_t { Idle, Fetching, Ready, Failed };
    std::mutex mutex;
    Status status = Status::Idle;  // guarded by mutex
    // Filled before status becomes Ready and left unchanged afterwards, which lets the owner
    // thread read them once it has seen Ready and dropped the lock.
    Bytes uri_list;                // Ready's payloads, guarded by mutex
    Bytes gnome_files;
    std::condition_variable ready;
    // Time of the paste chord that let a read through, 0 for none; the fetch thread uses it to
    // decide whether the chord may be replayed.
    std::atomic<std::uint64_t> chord_stamp{0};
    // Raised by a read that gave up waiting and taken back by the fetch thread, which then knows
    // that a paste has to be repeated.
    std::atomic<bool> refused_while_fetching{false};
    // Limits the "press Ctrl+V" notification to one per offer.
    std::atomic<bool> paste_hint_shown{false};
};

// Left Ctrl + V through the virtual keyboard; false when there is none or a write failed.
bool replay_paste_chord() {
    // Holding a shared pointer lets the device lock go at the end of the block, before the key
    // writes.
    std::shared_ptr<VirtualKeyboard> keyboard;
    {
        auto guard = lock_virtual_devices();
        keyboard = guard.keyboard();
    }
    if (!keyboard) return false;
    // V goes down and up while Ctrl is held; another order would not type the chord.
    const std::array<std::pair<std::uint16_t, std::int32_t>, 4> keys{
        {{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}}};
    for (const auto& [code, value] : keys) {
        // Each key change is closed by its own SYN_REPORT, so the reader sees four separate steps.
        const std::array<RawInputEvent, 2> run{RawInputEvent{EV_KEY, code, value},
                                               RawInputEvent{EV_SYN, SYN_REPORT, 0}};
        if (!keyboard->write(run)) return false;
    }
    // Reached only when all four key changes were written, so a failed replay leaves no stamp.
    stamp_injected_input();
    stamp_paste_chord();
    rt::log::info(k_promise_target, "promised files staged — replaying the paste chord");
    return true;
}

// The staged copy of item `index` under its display name: the staged path itself when
// it already ends in that name, else a hard link (or copy) in named/<index>/ beside it.
std::expected<std::filesystem::path, std::string> stage_under_display_name(std::size_t index,
                                                                           const PromisedEntry& entry) {
    namespace fs = std::filesystem;
    const fs::path& staged = entry.path;
    // A file staged as /x/report.pdf with the name report.pdf needs no link. The file name is made
    // valid UTF-8 first, so that it is compared in the form of a display name.
    if (staged.has_filename() && core::to_valid_utf8(staged.filename().native()) == entry.name) return staged;
    std::error_code ec;
    // A folder can be neither hard-linked nor copied with copy_file, so one under another name
    // fails the whole paste.
    if (fs::is_directory(staged, ec)) {
        return std::unexpected(
            fmt::format("staged folder {} is not under its display name {}", staged.string(), entry.name));
    }
    const fs::path parent = staged.has_parent_path() ? staged.parent_path() : fs::path(".");
    // The index keeps equal names apart: two items called a.txt become named/0/a.txt and
    // named/1/a.txt.
    const fs::path folder = parent / "named" / std::to_string(index);
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::string_view name = entry.name;
    // Only the part after the last slash or backslash is kept, so that the link lands in its own
    // folder: "docs/a.txt" becomes "a.txt".
    if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    // "." or ".." would name a folder, not the item.
    const bool unusable = name.empty() || name == "." || name == "..";
    const fs::path link = folder / (unusable ? std::string("received-file") : std::string(name));
    // A link made by an earlier attempt is used again. symlink_status does not follow links, so a
    // dangling one counts as present too.
    if (fs::exists(fs::symlink_status(link, ec))) return link;
    fs::create_hard_link(staged, link, ec);
    // Some filesystems have no hard links; the copy costs space but gives the same name and
    // content.
    if (ec) {
        ec.clear();
        fs::copy_file(staged, link, ec);
        if (ec) return std::unexpected(ec.message());
    }
    return link;
}

// The body of a fetch thread: pull, stage under display names, hand the payloads over.
void run_promised_fetch(const std::shared_ptr<FilePromise>& promise, const std::shared_ptr<PromisedFetch>& fetch) {
    // Stays empty while things go well. The first item that cannot be staged fills it and ends the
    // loop, so a paste gets either the complete list or nothing.
    std::string reason;
    std::vector<std::filesystem::path> local;
    if (auto entries = promise->fetch(); !entries) {
        reason = fetch_failure_text(entries.error());
    } else {
        for (std::size_t i = 0; i < entries->size() && reason.empty(); ++i) {
            auto staged = stage_under_display_name(i, (*entries)[i]);
            if (staged) {
                local.push_back(std::move(*staged));
            } else {
                reason = std::move(staged.error());
            }
        }
    }
    if (!reason.empty()) {
        std::lock_guard lock(fetch->mutex);
        rt::log::warn(k_promise_target, "promised paste failed", {rt::log::field("reason", reason)});
        notify_desktop("Tandemdesk — paste failed", reason);
        // Set under the mutex and followed by the notify, so that a read waiting in promised_read
        // wakes and refuses its request at once.
        fetch->status = PromisedFetch::Status::Failed;
        fetch->ready.notify_all();
        return;
    }
    bool refused = false;
    {
        std::lock_guard lock(fetch->mutex);
        // Taken under the mutex that the owner thread holds when it gives up. A read that gave up
        // is therefore seen here, or it finds Ready and is served.
        refused = fetch->refused_while_fetching.exchange(false);
        fetch->uri_list = share(build_uri_list(local));
        fetch->gnome_files = share(build_gnome_copied_files(local));
        fetch->status = PromisedFetch::Status::Ready;
        fetch->ready.notify_all();
    }
    // No read was turned away, so one still waiting serves the files itself and the user need not
    // paste again.
    if (!refused) return;
    const std::uint64_t chord = fetch->chord_stamp.load();
    // The replay needs a known chord and no injected press after it; a newer press may mean that
    // the user has moved elsewhere. When that does not hold, or the keyboard fails, a notification
    // asks for the paste.
    if (chord != 0 && last_injected_press_ms() <= chord && replay_paste_chord()) return;
    rt::log::info(k_promise_target, "promised files staged — notifying 'paste again'");
    notify_desktop("Tandemdesk — files ready", "paste again to place them");
}

// What the selection currently offers. `kind` tells which payloads are filled; the others stay
// null. Payloads are shared, so an INCR transfer keeps its bytes alive after a new offer has
// replaced this one.
struct Offer {
    enum class Kind : std::uint8_t { None, Text, Image, LocalFiles, VirtualFiles, Promised };
    Kind kind = Kind::None;
    Bytes utf8;         // Text; LocalFiles' paths as text
    Bytes latin1;       // Text
    Bytes png;          // Image
    Bytes uri_list;     // LocalFiles, VirtualFiles
    Bytes gnome_files;  // LocalFiles, VirtualFiles
    std::shared_ptr<FilePromise> promise;
    std::shared_ptr<PromisedFetch> fetch;
};

// A queued command with the caller's promise. Destroying it unanswered breaks the promise, which
// request() reports as a dead thread.
struct Pending {
    OwnerCommand command;
    std::shared_ptr<std::promise<PlatformResult>> done;
};

// An INCR transfer under way: the next chunk goes when the requestor deletes the property.
struct IncrTransfer {
    // The real type of the data, carried by the chunks; the property that announces the transfer
    // has type INCR instead.
    xcb_atom_t type = XCB_NONE;
    Bytes data;
    std::size_t offset = 0;
    // Moved forward with each chunk, so it limits the pause between two chunks and not the length
    // of the transfer.
    Clock::time_point deadline;
};

}  // namespace

// The part shared between callers and the owner thread: the command queue and its flags under the
// mutex, plus two atomics to read from outside. The X state lives in OwnerThread.
struct X11ClipboardOwner::Impl {
    explicit Impl(ClipOwnerOptions o) : options(std::move(o)) {}

    ClipOwnerOptions options;
    int wake_fd = -1;
    std::mutex mutex;
    std::deque<Pending> queue;  // guarded by mutex
    bool stopping = false;      // guarded by mutex
    // Tells request() that nobody takes commands any more, whether the thread was stopped or lost
    // its display.
    bool ended = false;         // guarded by mutex
    std::atomic<std::uint32_t> window{0};
    std::atomic<std::uint64_t> wakeups{0};
    std::jthread thread;

    // Adds to the eventfd's counter, so several wakes before the thread looks merge into one;
    // take_commands therefore empties the whole queue.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Clears the eventfd before taking the queue. The other way round, a command queued between
    // the two steps would lose its wake and lie there until the next one.
    std::deque<Pending> take_commands() {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
        std::lock_guard lock(mutex);
        // The commands leave the queue in one move, so they are carried out without the mutex and
        // callers can queue more meanwhile.
        return std::exchange(queue, {});
    }

    bool stop_asked() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void finish() {
        std::lock_guard lock(mutex);
        // Set under the lock with which request() checks it, so a late command is either cleared
        // below or refused there, and no caller is left waiting for an answer that cannot come.
        ended = true;
        // Commands nobody will carry out: their senders hear "died".
        queue.clear();
    }

    void run();
};

namespace {

// Everything bound to the X connection, built and destroyed on the owner thread. The loop in run()
// handles events, stalled transfers and commands in turn, one at a time.
class OwnerThread {
public:
    explicit OwnerThread(X11ClipboardOwner::Impl& impl) : impl_(impl) {}

    void run() {
        auto opened = open_x11_display(impl_.options.display);
        if (!opened) {
            rt::log::warn(k_target, "clipboard owner: no X display — file copies will not be shareable");
            // The thread keeps running and answers commands with success, so callers see no error
            // on a machine without X.
            run_without_display();
            return;
        }
        display_ = std::move(*opened);
        c_ = display_->conn.get();
        // Leaving here ends the thread, after which request() answers that it died.
        if (!intern_atoms() || !create_window()) return;
        impl_.window.store(window_);
        clip_owner_window.store(window_);
        // xcb gives the limit in 4-byte units: 65535 units are 262140 bytes, of which 262076
        // remain for data.
        const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
        request_limit_ = limit > k_change_property_overhead ? limit - k_change_property_overhead : 0;
        // The smaller of the request limit and max_chunk, or 1 MiB when max_chunk is 0.
        chunk_ = std::min(request_limit_, impl_.options.max_chunk ? impl_.options.max_chunk : k_incr_chunk);
        // max_chunk also lowers the point where INCR starts. Without it, 3 MiB go out in one piece
        // if a request may hold them, although chunks are 1 MiB.
        direct_limit_ = impl_.options.max_chunk ? chunk_ : request_limit_;
        for (;;) {
            // server_time() put these aside while a command ran. They have already left the
            // socket, so poll would not report them, and they are older than whatever is read
            // next.
            while (!deferred_.empty()) {
                XcbPtr<xcb_generic_event_t> event = std::move(deferred_.front());
                deferred_.pop_front();
                on_event(*event);
            }
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) on_event(*event);
            // xcb_poll_for_event returns null both for an empty queue and for a broken connection;
            // only this check tells them apart.
            if (const int code = xcb_connection_has_error(c_); code != 0) {
                connection_lost(xcb_connection_error_text(code));
                return;
            }
            drop_stalled();
            if (!deferred_.empty()) continue;
            // Requests still in xcb's buffer would otherwise stay there while the thread sleeps.
            if (xcb_flush(c_) <= 0) {
                connection_lost(xcb_connection_error_text(xcb_connection_has_error(c_)));
                return;
            }
            // Sleeps until a command, an X event or the earliest INCR deadline, whichever comes
            // first.
            const bool commands = wait(next_deadline_ms());
            // Checked before the commands, so what is still queued at a stop is dropped by
            // finish() and not carried out.
            if (impl_.stop_asked()) {
                clear_folder();
                return;
            }
            if (commands) {
                for (auto& pending : impl_.take_commands()) handle(pending);
            }
        }
    }

    ~OwnerThread() {
        // The ids are compared first, so that the process-wide state of another owner started
        // since is left alone.
        if (window_ != XCB_NONE && clip_owner_window.load() == window_) {
            clip_owner_window.store(0);
            promised_offer_active.store(false);
        }
    }

private:
    // True when a command may be waiting.
    bool wait(int timeout_ms) {
        // Without a connection the count is 1 and poll ignores the second entry.
        std::array<pollfd, 2> fds{pollfd{impl_.wake_fd, POLLIN, 0},
                                  pollfd{c_ ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}};
        const nfds_t count = c_ ? 2 : 1;
        int n = 0;
        do {
            // A signal can end poll early; that is no reason to wake the loop, so the wait starts
            // again with the full timeout.
            n = ::poll(fds.data(), count, timeout_ms);
        } while (n < 0 && errno == EINTR);
        impl_.wakeups.fetch_add(1, std::memory_order_relaxed);
        return (fds[0].revents & POLLIN) != 0;
    }

    void run_without_display() {
        for (;;) {
            const bool commands = wait(-1);
            if (impl_.stop_asked()) return;
            if (!commands) continue;
            // The command (and a promise in it) is dropped before the caller hears back.
            for (auto& pending : impl_.take_commands()) {
                pending.command = OwnerRelease{};
                pending.done->set_value({});
            }
        }
    }

    bool intern_atoms() {
        // All requests go out before the first reply is read, so eleven names cost about one round
        // trip.
        std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
        for (std::size_t i = 0; i < AtomCount; ++i) {
            cookies[i] =
                xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(k_atom_names[i].size()), k_atom_names[i].data());
        }
        // A missing reply does not stop the loop, so the remaining replies are still collected.
        bool ok = true;
        for (std::size_t i = 0; i < AtomCount; ++i) {
            XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
            if (!reply)
                ok = false;
            else
                atoms_[i] = reply->atom;
        }
        return ok;
    }

    bool create_window() {
        // An id of all ones is how xcb says that it has none left.
        const xcb_window_t id = xcb_generate_id(c_);
        if (id == static_cast<xcb_window_t>(-1)) return false;
        // server_time() depends on this mask: without it the server would not report changes to
        // our own property.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // The window is never mapped; it exists to own the selection and receive events. The
        // checked request waits for the server, so a failure shows here and not later as a stray
        // error event.
        XcbPtr<xcb_generic_error_t> error(xcb_request_check(
            c_, xcb_create_window_checked(c_, 0, id, display_->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask)));
        if (error || xcb_connection_has_error(c_) != 0) return false;
        window_ = id;
        return true;
    }

    // There is no reconnect: run() returns after this, and the published window id is reset by the
    // destructor.
    void connection_lost(std::string_view error) {
        rt::log::warn(k_target, fmt::format("clipboard owner connection lost: {}", error));
        promised_offer_active.store(false);
        clear_folder();
        offer_ = {};
    }

    void clear_folder() {
        if (folder_) folder_->clear_clip_tree();
    }

    // ---- commands ----

    void handle(Pending& pending) {
        // The overload of on_command is picked by the command's type, and its result goes straight
        // to the caller waiting in request().
        std::visit([&](auto& command) { pending.done->set_value(on_command(command)); }, pending.command);
    }

    PlatformResult on_command(OwnerSetText& command) {
        Offer offer;
        offer.kind = Offer::Kind::Text;
        // Made valid first, because latin1_of relies on whole sequences; the Latin-1 form is then
        // built before the text is moved away.
        std::string text = core::to_valid_utf8(command.text);
        offer.latin1 = share(latin1_of(text));
        offer.utf8 = share(std::move(text));
        return offer_local(std::move(offer));
    }

    PlatformResult on_command(OwnerSetImage& command) {
        Offer offer;
        offer.kind = Offer::Kind::Image;
        offer.png = share(std::string(command.png.begin(), command.png.end()));
        return offer_local(std::move(offer));
    }

    PlatformResult on_command(OwnerSetFiles& command) {
        Offer offer;
        offer.kind = Offer::Kind::LocalFiles;
        offer.uri_list = share(build_uri_list(command.paths));
        offer.gnome_files = share(build_gnome_copied_files(command.paths));
        std::string text;
        // Newlines go between paths and not after the last: /a and /b become "/a\n/b".
        for (std::size_t i = 0; i < command.paths.size(); ++i) {
            if (i) text.push_back('\n');
            text += core::to_valid_utf8(command.paths[i].native());
        }
        offer.utf8 = share(std::move(text));
        return offer_local(std::move(offer));
    }

    PlatformResult on_command(OwnerSetPromised& command) {
        promised_offer_active.store(true);
        // Starts the quiet window of promised_read, in which programs that read a new selection by
        // themselves do not trigger a download.
        promised_offer_ms.store(injection_clock_ms());
        rt::log::info(k_target, "promising files on the selection", {rt::log::field("count", command.files.size())});
        if (!folder_asked_) {
            // Asked once per thread: if no folder comes back, later promised offers also go
            // through the fetch thread without another try.
            folder_asked_ = true;
            if (impl_.options.mount_clip_folder) folder_ = impl_.options.mount_clip_folder();
        }
        Offer offer;
        if (folder_) {
            // The folder takes over the promise and returns the paths to offer; from here on a
            // read of the selection gives those paths and starts no fetch.
            const auto paths = folder_->publish_clip_tree(command.files, command.dirs, command.promise);
            rt::log::info(k_target, "serving virtual clipboard files", {rt::log::field("items", paths.size())});
            offer.kind = Offer::Kind::VirtualFiles;
            offer.uri_list = share(build_uri_list(paths));
            offer.gnome_files = share(build_gnome_copied_files(paths));
        } else {
            offer.kind = Offer::Kind::Promised;
            offer.promise = std::move(command.promise);
            // Fresh for each offer, so a fetch thread left over from the previous one reports into
            // its own object and cannot mark these files ready.
            offer.fetch = std::make_shared<PromisedFetch>();
        }
        return take_selection(std::move(offer));
    }

    PlatformResult on_command(OwnerRelease&) {
        promised_offer_active.store(false);
        clear_folder();
        // Cleared before the selection is given up, so the SelectionClear that follows finds
        // nothing to handle.
        offer_ = {};
        if (owner_is_us()) {
            // The server ignores a time older than the last change of owner, so the time of our
            // own take frees the selection but cannot take it from a program that claimed it
            // later.
            xcb_set_selection_owner(c_, XCB_NONE, atoms_[Clipboard], taken_at_);
            // Given up before the caller hears so.
            if (!owner_is_us()) {
                taken_at_ = XCB_CURRENT_TIME;
                return {};
            }
            return std::unexpected(PlatformError::api("clipboard owner: cannot release the selection"));
        }
        // Another program owns the selection already, so there is nothing to give up and the
        // release succeeds.
        taken_at_ = XCB_CURRENT_TIME;
        return {};
    }

    // An offer of our own content replaces whatever the clip folder showed.
    PlatformResult offer_local(Offer offer) {
        promised_offer_active.store(false);
        clear_folder();
        return take_selection(std::move(offer));
    }

    PlatformResult take_selection(Offer offer) {
        offer_ = std::move(offer);
        // A real time is needed here: answer() compares requests with it, and TIMESTAMP hands it
        // out.
        const auto time = server_time();
        if (time) {
            xcb_set_selection_owner(c_, window_, atoms_[Clipboard], *time);
            // SetSelectionOwner has no reply and can be ignored silently. The server works in
            // order, so asking for the owner right after shows whether it took effect.
            if (owner_is_us()) {
                taken_at_ = *time;
                return {};
            }
        }
        rt::log::warn(k_target, "clipboard owner: cannot take the selection");
        return std::unexpected(PlatformError::api("clipboard owner: cannot take the selection"));
    }

    // The server's time now: a zero-length append to a property of our window is answered
    // by a PropertyNotify carrying it. Other events met meanwhile are kept for later.
    std::optional<xcb_timestamp_t> server_time() {
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_[ClipProperty], XCB_ATOM_STRING, 8, 0, nullptr);
        if (xcb_flush(c_) <= 0) return std::nullopt;
        // One deadline for the whole wait; a stream of other events cannot stretch it beyond a
        // second.
        const auto deadline = Clock::now() + std::chrono::milliseconds(k_time_wait_ms);
        for (;;) {
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
                if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
                    // Both window and atom must match, since windows of INCR requestors send
                    // property events on this connection too.
                    if (notify.window == window_ && notify.atom == atoms_[ClipProperty]) return notify.time;
                }
                deferred_.push_back(std::move(event));
            }
            // Without this check a broken connection would make poll return at once, again and
            // again, until the deadline.
            if (xcb_connection_has_error(c_) != 0) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            // The result of poll is not needed: after data, a timeout or a signal, the next round
            // checks events, errors and the time left.
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left));
        }
    }

    // GetSelectionOwner: is our window the owner?
    bool owner_is_us() {
        XcbPtr<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_[Clipboard]), nullptr));
        // A missing reply counts as "not ours", so a broken connection makes a take fail.
        return reply && reply->owner == window_;
    }

    // ---- events ----

    void on_event(const xcb_generic_event_t& event) {
        // The top bit only marks an event sent by another client with SendEvent, so it is masked
        // off.
        switch (event.response_type & 0x7f) {
            case 0: {
                // An unchecked request's error (a requestor window gone): not fatal.
                const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
                rt::log::debug(k_target, "X error on the clipboard owner's connection",
                               {rt::log::field("error", x11_error_name(error.error_code)),
                                rt::log::field("request", error.major_code)});
                return;
            }
            case XCB_SELECTION_CLEAR:
                on_selection_clear();
                return;
            case XCB_SELECTION_REQUEST:
                on_selection_request(reinterpret_cast<const xcb_selection_request_event_t&>(event));
                return;
            case XCB_PROPERTY_NOTIFY:
                on_property_notify(reinterpret_cast<const xcb_property_notify_event_t&>(event));
                return;
            default:
                return;
        }
    }

    void on_selection_clear() {
        // Our own release, or a loss already handled.
        if (offer_.kind == Offer::Kind::None) return;
        // If another program took the selection and we took it back, the notice of the first loss
        // can still be in the queue. Only the server knows who owns it now.
        if (owner_is_us()) {
            rt::log::info(k_target, "stale SelectionClear from a previous epoch — still the owner, ignored");
            return;
        }
        rt::log::info(k_target, "clipboard selection lost to another owner — releasing");
        promised_offer_active.store(false);
        // The clip folder's tree stays: a clipboard manager that took the offer over still
        // names paths inside it. The next offer or a release decides what it shows.
        offer_ = {};
        taken_at_ = XCB_CURRENT_TIME;
        // Runs on the owner thread, after the offer is gone.
        if (impl_.options.on_event) impl_.options.on_event(ClipOwnerEvent::SelectionLost);
    }

    void on_selection_request(const xcb_selection_request_event_t& request) {
        // Old clients may leave the property empty; by convention the answer then goes into one
        // named after the target.
        const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
        // The data is written before the notify is sent, since the requestor may read the property
        // as soon as that event arrives.
        const bool ok = answer(request, property);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        // An empty property tells the requestor that it was refused; each request gets a notify,
        // so nobody waits for a timeout.
        notify.property = ok ? property : XCB_NONE;
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    // Writes the answer; false: refused.
    bool answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        if (request.selection != atoms_[Clipboard] || offer_.kind == Offer::Kind::None) return false;
        // A request from before we took the selection asks about another owner's content.
        // Server times wrap after 49 days: compare them as a difference.
        if (request.time != XCB_CURRENT_TIME && taken_at_ != XCB_CURRENT_TIME &&
            static_cast<std::int32_t>(request.time - taken_at_) < 0) {
            // Reached at request time 90 with taken_at_ 100, a difference of -10. Request time 5
            // with taken_at_ 0xFFFFFFF0 passes, as the difference wraps to 21 and counts as later.
            return false;
        }
        const xcb_atom_t target = request.target;
        if (target == atoms_[Targets]) return write_targets(request.requestor, property);
        if (target == atoms_[Timestamp]) {
            return write_checked(request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &taken_at_);
        }
        switch (offer_.kind) {
            case Offer::Kind::Text:
                if (target == atoms_[Utf8String]) return serve(request.requestor, property, target, offer_.utf8);
                if (target == XCB_ATOM_STRING) return serve(request.requestor, property, target, offer_.latin1);
                // TEXT lets the owner pick the encoding; the type says which.
                if (target == atoms_[Text]) return serve(request.requestor, property, atoms_[Utf8String], offer_.utf8);
                return false;
            case Offer::Kind::Image:
                return target == atoms_[ImagePng] && serve(request.requestor, property, target, offer_.png);
            case Offer::Kind::LocalFiles:
                if (target == atoms_[Utf8String]) return serve(request.requestor, property, target, offer_.utf8);
                // Local files are served in the same two forms as virtual ones and have the plain
                // text in addition.
                [[fallthrough]];
            case Offer::Kind::VirtualFiles:
                if (target == atoms_[UriList]) return serve(request.requestor, property, target, offer_.uri_list);
                if (target == atoms_[GnomeFiles]) return serve(request.requestor, property, target, offer_.gnome_files);
                return false;
            case Offer::Kind::Promised:
                // The promise marker is listed among the targets but carries no data, so a read of
                // it ends here.
                if (target != atoms_[UriList] && target != atoms_[GnomeFiles]) return false;
                return promised_read(request, property);
            case Offer::Kind::None:
                return false;
        }
        return false;
    }

    bool write_targets(xcb_window_t requestor, xcb_atom_t property) {
        // A target listed for an offer should have its case in answer(), because requestors pick
        // from this list.
        std::vector<xcb_atom_t> list{atoms_[Targets]};
        switch (offer_.kind) {
            case Offer::Kind::Text:
                list.insert(list.end(), {atoms_[Utf8String], XCB_ATOM_STRING, atoms_[Text]});
                break;
            case Offer::Kind::Image:
                list.push_back(atoms_[ImagePng]);
                break;
            case Offer::Kind::LocalFiles:
                list.insert(list.end(), {atoms_[UriList], atoms_[GnomeFiles], atoms_[Utf8String]});
                break;
            case Offer::Kind::VirtualFiles:
            case Offer::Kind::Promised:
                list.insert(list.end(), {atoms_[UriList], atoms_[GnomeFiles], atoms_[PromiseMarker]});
                break;
            case Offer::Kind::None:
                return false;
        }
        return write_checked(requestor, property, XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()),
                             list.data());
    }

    bool write_checked(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                       std::uint32_t units, const void* data) {
        // Waiting for the server's verdict costs a round trip but tells whether the requestor's
        // window still exists. `units` counts items of `format` bits: format 32 with 1 unit is 4
        // bytes, format 8 with 10 units is 10.
        XcbPtr<xcb_generic_error_t> error(xcb_request_check(
            c_,
            xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, format, units, data)));
        return !error && xcb_connection_has_error(c_) == 0;
    }

    // Data in one property when it fits one request, else INCR.
    bool serve(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const Bytes& data) {
        if (!data) return false;
        if (data->size() <= direct_limit_) {
            return write_checked(requestor, property, type, 8, static_cast<std::uint32_t>(data->size()), data->data());
        }
        // Property changes of the requestor's window tell us when it took a chunk.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Asked for before the INCR property is written; a quick requestor could otherwise delete
        // it before we listen, and the transfer would stall.
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
        // INCR announces the size in 32 bits as a lower bound, so larger data is announced as
        // UINT32_MAX.
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        if (!write_checked(requestor, property, atoms_[Incr], 32, 1, &size)) {
            forget_requestor(requestor);
            return false;
        }
        // No data is sent yet: the requestor deletes the INCR property first, and
        // on_property_notify answers with the first chunk. A transfer still open on the same
        // window and property is replaced.
        incr_[{requestor, property}] = IncrTransfer{type, data, 0, Clock::now() + k_incr_stall};
        rt::log::debug(k_target, "incremental selection transfer started",
                       {rt::log::field("requestor", requestor), rt::log::field("bytes", data->size())});
        return true;
    }

    void on_property_notify(const xcb_property_notify_event_t& notify) {
        // Our own writes of chunks raise events too, with another state; only a deletion means
        // that the requestor has taken the data.
        if (notify.state != XCB_PROPERTY_DELETE) return;
        const auto it = incr_.find({notify.window, notify.atom});
        if (it == incr_.end()) return;
        IncrTransfer& transfer = it->second;
        // With chunks of 1 MiB, 2.5 MiB go out as 1, 1, 0.5 and 0 MiB, one for each deletion.
        const std::size_t n = std::min(chunk_, transfer.data->size() - transfer.offset);
        // The last step is an empty property: it tells the requestor the data is complete.
        const bool ok = write_checked(notify.window, notify.atom, transfer.type, 8, static_cast<std::uint32_t>(n),
                                      transfer.data->data() + transfer.offset);
        transfer.offset += n;
        transfer.deadline = Clock::now() + k_incr_stall;
        if (!ok || n == 0) {
            const xcb_window_t requestor = notify.window;
            // Erased first, as forget_requestor searches the map and would otherwise find this
            // very transfer.
            incr_.erase(it);
            forget_requestor(requestor);
        }
    }

    void drop_stalled() {
        const auto now = Clock::now();
        for (auto it = incr_.begin(); it != incr_.end();) {
            // Dropping a stalled transfer frees its hold on the data, for instance when the
            // requestor has quit without taking the rest.
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            const xcb_window_t requestor = it->first.first;
            rt::log::info(k_target, "clipboard owner: requestor stalled — incremental transfer dropped",
                          {rt::log::field("requestor", requestor), rt::log::field("sent", it->second.offset),
                           rt::log::field("bytes", it->second.data->size())});
            it = incr_.erase(it);
            forget_requestor(requestor);
        }
    }

    // No more property events from a requestor with nothing left in flight.
    void forget_requestor(xcb_window_t requestor) {
        // One window can receive several transfers on different properties, and they share a
        // single event mask on this connection.
        for (const auto& [key, transfer] : incr_) {
            if (key.first == requestor) return;
        }
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
    }

    int next_deadline_ms() const {
        // -1 lets poll sleep without limit, so an idle owner does not wake up.
        if (incr_.empty()) return -1;
        auto first = Clock::time_point::max();
        for (const auto& [key, transfer] : incr_) first = std::min(first, transfer.deadline);
        // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        // A deadline already past gives 0, so the loop comes round at once and drop_stalled
        // removes the transfer.
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // ---- promised files without the clip folder ----

    std::string requestor_class(xcb_window_t requestor) {
        // Used for the log line only. The length is in 4-byte units, so at most 1024 bytes are
        // read.
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, requestor, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (!reply) return "<none>";
        const int length = xcb_get_property_value_length(reply.get());
        std::string_view raw(static_cast<const char*>(xcb_get_property_value(reply.get())),
                             static_cast<std::size_t>(std::max(length, 0)));
        while (!raw.empty() && raw.front() == '\0') raw.remove_prefix(1);
        while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
        if (raw.empty()) return "<none>";
        std::string text = core::to_valid_utf8(raw);
        // WM_CLASS holds two NUL-terminated strings, so "app\0App\0" is logged as "app.App".
        std::replace(text.begin(), text.end(), '\0', '.');
        return text;
    }

    bool promised_read(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        rt::log::info(k_target, "promised file data requested",
                      {rt::log::field("requestor", request.requestor),
                       rt::log::field("class", requestor_class(request.requestor))});
        // A reference of its own, shared later with the fetch thread, so the state outlives the
        // offer if that is replaced.
        const std::shared_ptr<PromisedFetch> fetch = offer_.fetch;
        const bool gnome = request.target == atoms_[GnomeFiles];
        const auto serve_ready = [&] {
            const Bytes data = gnome ? fetch->gnome_files : fetch->uri_list;
            return serve(request.requestor, property, request.target, data);
        };
        {
            std::unique_lock lock(fetch->mutex);
            // Files already fetched are served without the checks below, since handing them out
            // again pulls nothing. The lock is released first because serve() makes round trips to
            // the server.
            if (fetch->status == PromisedFetch::Status::Ready) {
                lock.unlock();
                return serve_ready();
            }
        }
        const std::uint64_t now = injection_clock_ms();
        const std::uint64_t chord = last_paste_chord_ms();
        const std::uint64_t offered = promised_offer_ms.load();
        const std::uint64_t input = last_injected_input_ms();
        // The chord is tested first, so a paste 1 s after the chord pulls even if the offer is
        // only 2 s old. When none of the three tests matches, the read goes on to the fetch as
        // well: the offer is older than 5 s and no input was injected in the last 10 s.
        if (chord != 0 && age_ms(now, chord) <= k_paste_chord_window_ms) {
            fetch->chord_stamp.store(chord);
        } else if (offered != 0 && age_ms(now, offered) <= k_offer_quiet_ms) {
            rt::log::info(k_promise_target, "promised-data read within the offer quiet window — refused (no pull)");
            return false;
        } else if (input != 0 && age_ms(now, input) <= k_controlled_ms) {
            if (!fetch->paste_hint_shown.exchange(true)) {
                notify_desktop("Tandemdesk — files ready to paste", "press Ctrl+V to fetch them to this computer");
            }
            rt::log::info(k_promise_target, "unauthorized promised-data read while controlled — refused (no pull)");
            return false;
        }
        std::unique_lock lock(fetch->mutex);
        // Looked at again, as a running fetch may have finished since the first check.
        switch (fetch->status) {
            case PromisedFetch::Status::Ready:
                lock.unlock();
                return serve_ready();
            case PromisedFetch::Status::Failed:
                // The failure came while no read was waiting. This read passes it on as a refusal,
                // and the next one starts a new fetch.
                fetch->status = PromisedFetch::Status::Idle;
                return false;
            case PromisedFetch::Status::Idle:
                // Set before the thread starts and under the lock, so that one offer has at most
                // one fetch running.
                fetch->status = PromisedFetch::Status::Fetching;
                try {
                    // Detached, as a download may outlast the offer and the owner; the captured
                    // shared pointers keep what it needs alive.
                    rt::spawn_thread(std::string(k_fetch_thread_name), [promise = offer_.promise, fetch] {
                        run_promised_fetch(promise, fetch);
                    }).detach();
                } catch (const std::system_error&) {
                    // Back to Idle, or later reads would wait for a thread that does not exist.
                    fetch->status = PromisedFetch::Status::Idle;
                    return false;
                }
                break;
            case PromisedFetch::Status::Fetching:
                // A fetch begun by an earlier read is still running; this read waits for it like
                // the first one did.
                break;
        }
        // Fixed before the loop, so spurious wakeups do not lengthen the wait.
        const auto deadline = Clock::now() + k_fetch_wait;
        for (;;) {
            if (fetch->status == PromisedFetch::Status::Ready) {
                lock.unlock();
                return serve_ready();
            }
            if (fetch->status == PromisedFetch::Status::Failed) {
                fetch->status = PromisedFetch::Status::Idle;
                return false;
            }
            // The wait releases the mutex, which the fetch thread needs to report. If it reported
            // just as the time ran out, the status is no longer Fetching and the loop goes round
            // once more to use the result.
            if (fetch->ready.wait_until(lock, deadline) == std::cv_status::timeout &&
                fetch->status == PromisedFetch::Status::Fetching) {
                // Further reads that time out during the same fetch are refused without another
                // notification.
                if (!fetch->refused_while_fetching.exchange(true)) {
                    rt::log::info(k_promise_target,
                                  "big file still transferring — refusing this paste, will notify when ready");
                    notify_desktop("Tandemdesk — files are transferring", "paste again when the transfer finishes");
                }
                return false;
            }
        }
    }

    X11ClipboardOwner::Impl& impl_;
    std::optional<X11Display> display_;
    // Borrowed from display_, which closes it; null while there is no display.
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    std::array<xcb_atom_t, AtomCount> atoms_{};
    std::size_t request_limit_ = 0;
    std::size_t direct_limit_ = 0;
    std::size_t chunk_ = 0;
    Offer offer_;
    // XCB_CURRENT_TIME stands for "not taken" and switches off the age check in answer().
    xcb_timestamp_t taken_at_ = XCB_CURRENT_TIME;
    bool folder_asked_ = false;
    std::shared_ptr<ClipFolder> folder_;
    std::deque<XcbPtr<xcb_generic_event_t>> deferred_;
    // Keyed by window and property, as a PropertyNotify names both.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, IncrTransfer> incr_;
};

}  // namespace

void X11ClipboardOwner::Impl::run() {
    // The temporary is destroyed at the end of this statement, so the published window id is reset
    // before finish() turns callers away.
    OwnerThread(*this).run();
    finish();
}

std::string build_uri_list(const std::vector<std::filesystem::path>& paths) {
    std::string out;
    for (const auto& path : paths) {
        out += "file://";
        for (const char ch : path.native()) {
            // Made unsigned so that bytes from 0x80 up are formatted as two hex digits and not as
            // negative numbers.
            const auto b = static_cast<unsigned char>(ch);
            if (kept_in_uri(b)) {
                out.push_back(ch);
            } else {
                out += fmt::format("%{:02X}", b);
            }
        }
        out.push_back('\n');
    }
    return out;
}

std::string build_gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
    std::string text = "copy\n" + build_uri_list(paths);
    // Removes the newline after the last entry. With no paths it removes the one after "copy", so
    // there is always a character to take.
    text.pop_back();
    return text;
}

X11ClipboardOwner::X11ClipboardOwner(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<X11ClipboardOwner>, PlatformError> X11ClipboardOwner::start(ClipOwnerOptions options) {
    auto impl = std::make_shared<Impl>(std::move(options));
    // Non-blocking, so that take_commands cannot hang on an eventfd whose counter is 0.
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0)
        return std::unexpected(PlatformError::api(std::error_code(errno, std::system_category()).message()));
    try {
        // A raw pointer is enough, because the destructor joins the thread before it lets go of
        // impl_.
        impl->thread = rt::spawn_thread(std::string(k_thread_name), [raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        ::close(impl->wake_fd);
        return std::unexpected(PlatformError::api(e.what()));
    }
    return std::unique_ptr<X11ClipboardOwner>(new X11ClipboardOwner(std::move(impl)));
}

X11ClipboardOwner::~X11ClipboardOwner() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set before the wake: in the other order the thread could wake, see no stop and go back
        // to sleep for good.
        impl_->stopping = true;
    }
    impl_->wake();
    // Joined before the eventfd is closed, as the thread still polls it.
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->wake_fd);
}

PlatformResult X11ClipboardOwner::request(OwnerCommand command) {
    // After the push below the queued command holds the only reference to the promise, so dropping
    // that command is enough to wake this caller with an error.
    auto done = std::make_shared<std::promise<PlatformResult>>();
    auto confirmed = done->get_future();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->ended || impl_->stopping) {
            return std::unexpected(PlatformError::api("clipboard owner thread died"));
        }
        impl_->queue.push_back(Pending{std::move(command), std::move(done)});
    }
    impl_->wake();
    // The command is not withdrawn: the thread may still carry it out after this returns.
    if (confirmed.wait_for(k_confirm_wait) != std::future_status::ready) {
        rt::log::warn(k_target, "clipboard owner: selection take not confirmed in time");
        return {};
    }
    try {
        return confirmed.get();
    } catch (const std::future_error&) {
        // The thread ended with the command unanswered.
        return std::unexpected(PlatformError::api("clipboard owner thread died"));
    }
}

// 0 until the thread has created its window, and for good when there is no display.
std::uint32_t X11ClipboardOwner::window() const { return impl_->window.load(); }

// Counts returns from poll, so it shows from outside whether an idle owner really sleeps.
std::uint64_t X11ClipboardOwner::wakeups() const { return impl_->wakeups.load(); }

// The options of the first call start the owner and later ones are ignored. A failed start is
// remembered as well, so every later call gets the "unavailable" error without a new attempt.
PlatformResult owner_request(OwnerCommand command, const ClipOwnerOptions& options) {
    // Kept for the rest of the run, as its thread is.
    static X11ClipboardOwner* owner = [&]() -> X11ClipboardOwner* {
        auto started = X11ClipboardOwner::start(options);
        if (!started) {
            rt::log::warn(k_target, fmt::format("cannot spawn clipboard owner thread: {}", started.error().detail));
            return nullptr;
        }
        return started->release();
    }();
    if (!owner) return std::unexpected(PlatformError::api("clipboard owner thread unavailable"));
    return owner->request(std::move(command));
}

}  // namespace tandemdesk::platform
