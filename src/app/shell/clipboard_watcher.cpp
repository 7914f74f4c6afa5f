// The "tandemdesk-clipboard" thread: local copies reported, the core's commands applied.
#include "app/shell/clipboard_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/clipboard/clipboard_state.hpp"
#include "app/transfer/walk.hpp"
#include "core/overloaded.hpp"
#include "core/packet_helpers.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/fuse/clip_folder_fuse.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_selection_reader.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

namespace {

// Turns clipboard contents into events for the core and the core's commands into clipboard writes,
// deciding by hash and change counter which contents are a new local copy. Commands and change
// wake-ups meet in an Inbox, and run_clipboard_watcher sleeps there. On each wake it lets a
// Watcher look at the clipboard, then runs the batch of commands taken. Reporting and placing
// share the Watcher's last hash and last count, so what one stores decides what the other skips.
// start() has to run before the loop, because it sets both. The loop ends when the command channel
// closes or an event can't be sent.
constexpr std::string_view k_target = "tandemdesk_app::clipboard_sync::watcher";
constexpr std::string_view k_land_target = "tandemdesk_app::clipboard_sync::land";
constexpr std::string_view k_forwarder_thread = "tandemdesk-clipcmds";
constexpr std::string_view k_stays_local = "Tandemdesk — copy stays local";
// last_hash after an image was refused as too large: keeps a clipboard without a counter
// from repeating the notice every pass. Any value no real image is likely to hash to.
constexpr std::uint64_t k_refused_image_mark = 0x7265667573656421ULL;

using Clock = std::chrono::steady_clock;

// Where the watcher sleeps: commands moved in from the core's channel, and the backend's
// change wake-ups. A leaf lock: nothing else is taken while it is held.
class Inbox {
public:
    // The close flag is copied under the same lock as the commands, so a batch that carries the
    // close also holds every command pushed before it.
    struct Taken {
        std::deque<ClipboardWatcherCommand> commands;
        bool closed = false;
    };

    void push(ClipboardWatcherCommand command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_one();
    }
    // A flag, not a count: three changes during one pass cost one more pass, because a look reads
    // only what is there now.
    void note_change() {
        {
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        cv_.notify_one();
    }

    // Until a command, a change, the close or `deadline` (none: no time limit).
    Taken wait(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        // Tested under the lock before sleeping, so a push or change that came while the watcher
        // was busy is not missed, and a spurious wake goes back to sleep.
        const auto ready = [&] { return !commands_.empty() || changed_ || closed_; };
        if (deadline) {
            cv_.wait_until(lock, *deadline, ready);
        } else {
            cv_.wait(lock, ready);
        }
        // Cleared before the caller looks at the clipboard. A change that comes during that look
        // sets it again and brings another pass.
        changed_ = false;
        Taken taken{std::move(commands_), closed_};
        // A moved-from deque is valid but of unspecified content; a leftover element would make
        // the next wait return at once.
        commands_.clear();
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ClipboardWatcherCommand> commands_;
    bool changed_ = false;
    bool closed_ = false;
};

// Compares whole path components, not characters, so /run/clipper is not inside /run/clip. The
// folder itself counts as inside. The test is lexical: ".." is folded away first, and symbolic
// links are not resolved.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    // Both ends are given, so a shorter path stops the comparison: /run against /run/clip leaves
    // "clip" unmatched. For the folder /run/clip/ and the path /run/clip/x the mismatch is the
    // empty last element against "x", which the return accepts.
    const auto fi = std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first;
    // A trailing separator of the folder gives one empty last element.
    return fi == f.end() || (std::next(fi) == f.end() && fi->empty());
}

// Used by one thread, hence no lock. Methods that return bool return false when an event could not
// be sent, and the loop stops on that; content that is skipped, refused or unreadable returns
// true.
class Watcher {
public:
    Watcher(platform::ClipboardBackend& backend, rt::Sender<ClipboardWatcherEvent>& events,
            std::filesystem::path drop_dir, const ClipboardWatcherOptions& options)
        : backend_(backend), events_(events), drop_dir_(std::move(drop_dir)), options_(options) {
        // Filled in here so that later calls to options_.notify need no test, and so that
        // check_files() has a folder to compare with.
        if (!options_.notify) options_.notify = platform::notify_desktop;
        if (options_.clip_folder.empty()) options_.clip_folder = platform::clip_mountpoint();
    }

    // What is there now counts as seen, and is never announced until it changes.
    void start() {
        // Same order of kinds as in check(). A clipboard that offers both files and text must give
        // the same hash in both places, or it would look new at the first pass.
        if (auto files = read_files()) {
            last_hash_ = path_list_fingerprint(*files);
        } else if (auto text = read_text()) {
            last_hash_ = core::content_hash(*text);
        } else if (auto image = backend_.get_image(); image && *image) {
            last_hash_ = hash_of(**image);
        }
        last_count_ = backend_.change_count();
    }

    // Asked again before each wait, as check() stores the count anew; without one the loop needs a
    // deadline to wake at all.
    bool has_counter() const { return last_count_.has_value(); }

    // One look at the clipboard; false once the core's receiver is gone.
    bool check() {
        // Taken before the content is read. A copy that lands in the middle leaves the counter
        // ahead of last_count_, so the next pass looks again.
        const auto count = backend_.change_count();
        if (count && last_count_ && *count == *last_count_) return true;
        // True only when two known counts differ. From 7 to 8 with the same text means the user
        // copied it again, and it is reported again; without a counter an equal hash has to mean
        // that nothing happened.
        const bool advanced = count && last_count_;
        last_count_ = count;

        if (auto files = read_files()) return check_files(*files, advanced);
        if (auto text = read_text()) {
            const auto hash = core::content_hash(*text);
            // Tested before `advanced`, since a re-offer of placed text moves the counter as well.
            // An empty placed_hash_ equals no hash, so it needs no test of its own.
            if (placed_hash_ == hash) {
                last_hash_ = hash;
                return true;
            }
            if (hash == last_hash_ && !advanced) return true;
            last_hash_ = hash;
            return report(clip::Text{std::move(*text)}, hash);
        }
        auto image = backend_.get_image();
        if (!image) {
            if (image.error().kind == platform::PlatformError::Kind::Unsupported &&
                image.error().detail == platform::k_image_too_large) {
                // With a counter each new oversized copy gives a notice; without one only the
                // first does, until other content replaces the mark.
                if (last_hash_ != k_refused_image_mark || advanced) stays_local(image.error().detail);
                last_hash_ = k_refused_image_mark;
            }
            return true;
        }
        if (!*image) return true;
        const auto hash = hash_of(**image);
        if (placed_hash_ == hash) {
            last_hash_ = hash;
            return true;
        }
        if (hash == last_hash_ && !advanced) return true;
        // Stored before the encoding, so that on a clipboard without a counter an image that fails
        // to encode is not tried again at every poll.
        last_hash_ = hash;
        auto event = image_event(std::move(**image));
        if (!event) return true;
        return report(std::move(*event), hash);
    }

    // Before a command replaces the clipboard: a check when the counter moved since the
    // pass's own look, counting a copy whose event is still on its way too (a peer's copy
    // placed over it would lose it unread). Without a counter that look is all there is.
    bool check_if_moved() {
        // A count that can't be read now falls through to the full check.
        if (!last_count_) return true;
        const auto count = backend_.change_count_now();
        if (count && *count == *last_count_) return true;
        return check();
    }

    // The current text or image, to `peer` alone; nothing here changes.
    bool reannounce(const core::DeviceId& peer) {
        // Goes through send() and not report(), so the peer is named in the event and placed_hash_
        // keeps its value. Content left from before the start is held back here too.
        if (!changed_since_start_) return true;
        if (read_files()) return true;  // a copy of files is offered again by the core
        if (auto text = read_text()) {
            const auto hash = core::content_hash(*text);
            return send(ClipboardWatcherEvent{clip::Text{std::move(*text)}, hash, peer});
        }
        auto image = backend_.get_image();
        if (!image || !*image) return true;
        const auto hash = hash_of(**image);
        auto event = image_event(std::move(**image));
        if (!event) return true;
        return send(ClipboardWatcherEvent{std::move(*event), hash, peer});
    }

    void set_text(const clipcmd::SetText& c) {
        // Hashed here: a peer's hash is only its claim.
        const auto hash = core::content_hash(c.text);
        // Already the current content: the asker gets success and the clipboard is left alone.
        if (hash == last_hash_) {
            answer(c.answer, {});
            return;
        }
        auto done = backend_.set_text(c.text);
        if (!done) {
            // A computer without a clipboard refuses every text: not worth a warning each.
            if (done.error().kind == platform::PlatformError::Kind::Unsupported) {
                rt::log::debug(k_target, fmt::format("clipboard set failed: {}", done.error().text()));
            } else {
                rt::log::warn(k_target, fmt::format("clipboard set failed: {}", done.error().text()));
            }
            answer(c.answer, std::unexpected(done.error().text()));
            return;
        }
        // check() will hash what the backend returns, so that is the hash to remember. If the text
        // came back altered, the hash of c.text would not match and the peer's text would be
        // reported as a local copy. When nothing can be read back, the hash of the sent text has
        // to do.
        auto back = read_text();
        placed(back ? core::content_hash(*back) : hash);
        answer(c.answer, {});
    }

    void set_image(const clipcmd::SetImage& c) {
        if (!c.png) return;
        // Decoded first because the hash covers the size and pixels, not the PNG bytes: the same
        // picture encoded in another way still matches. The hash is taken before the pixels are
        // moved into the backend's image.
        auto decoded = platform::decode_png_rgba(*c.png, platform::k_max_image_bytes);
        if (!decoded) {
            rt::log::warn(k_target, "received image failed to decode — dropped");
            return;
        }
        const auto hash = core::image_hash(decoded->width, decoded->height, decoded->rgba);
        if (hash == last_hash_) return;
        auto done = backend_.set_image(platform::ClipboardImage{decoded->width, decoded->height,
                                                                std::move(decoded->rgba), *c.png});
        if (!done) {
            rt::log::warn(k_target, fmt::format("clipboard set image failed: {}", done.error().text()));
            return;
        }
        auto back = backend_.get_image();
        placed(back && *back ? hash_of(**back) : hash);
    }

    void set_files(const clipcmd::SetFiles& c) {
        if (c.paths.empty()) return;
        // Computed from the command's own list, with no reading back as for text: order and
        // doubled separators don't change the fingerprint.
        const auto fingerprint = path_list_fingerprint(c.paths);
        if (fingerprint == last_hash_) return;
        auto done = backend_.set_files(c.paths);
        if (!done) {
            rt::log::warn(k_target, fmt::format("clipboard set files failed: {}", done.error().text()));
            return;
        }
        placed(fingerprint);
    }

    // Has no test against last_hash_, unlike the other placing commands, so an equal announcement
    // still puts its own promise on the clipboard. The hash is taken from the command, and
    // placed_hash_ is not touched; paths that come back are recognised by their folder in
    // check_files().
    void set_promised_files(const clipcmd::SetPromisedFiles& c) {
        std::vector<platform::PromisedFile> files;
        files.reserve(c.files.size());
        for (const auto& [name, size] : c.files) files.push_back({name, size});
        auto done = backend_.set_promised_files(files, c.dirs, c.promise);
        if (!done) {
            rt::log::warn(k_target,
                          fmt::format("promised files unsupported here — announcement dropped: {}", done.error().text()));
            return;
        }
        rt::log::info(k_target, "promised files placed on the clipboard", {rt::log::field("count", files.size())});
        last_hash_ = c.hash;
        last_count_ = backend_.change_count();
        changed_since_start_ = true;
    }

    // Runs on the watcher's thread, so later commands and looks wait until the landing returns.
    void land(const clipcmd::LandFiles& c) {
        auto landed = land_files(drop_dir_, c.files, options_.notify);
        if (c.answer) (void)c.answer.try_send(std::move(landed));
    }

    // Commands run in the order they were queued, so this applies to each LandFiles behind it and
    // to none before it.
    void set_drop_folder(const clipcmd::SetDropFolder& c) { drop_dir_ = c.folder; }

private:
    // Error, absence and an empty list all become nullopt, which lets the caller go on to the next
    // kind. read_text() does the same, so an empty text never hides an image.
    std::optional<std::vector<std::filesystem::path>> read_files() {
        auto files = backend_.get_files();
        if (!files || !*files || (*files)->empty()) return std::nullopt;
        return std::move(**files);
    }

    std::optional<std::string> read_text() {
        auto text = backend_.get_text();
        if (!text || !*text || (*text)->empty()) return std::nullopt;
        return std::move(**text);
    }

    static std::uint64_t hash_of(const platform::ClipboardImage& image) {
        return core::image_hash(image.width, image.height, image.rgba);
    }

    bool check_files(const std::vector<std::filesystem::path>& files, bool advanced) {
        const auto fingerprint = path_list_fingerprint(files);
        if (fingerprint == last_hash_ && !advanced) return true;
        // Stored before the tests below, so that a selection refused by the walk gives its notice
        // once and is not walked again at every poll without a counter.
        last_hash_ = fingerprint;
        // A clipboard manager re-offering our promised files names paths in our folder.
        if (std::ranges::all_of(files, [&](const auto& p) { return inside(p, options_.clip_folder); })) return true;
        // Bounded by item count and by bytes of names, so a huge folder can't hold this thread
        // without end; a refusal reaches the user as a notice.
        auto walked = walk_selection(files, k_copy_walk_items, k_copy_walk_name_bytes);
        if (!walked) {
            stays_local(walked.error());
            return true;
        }
        clip::Files event;
        for (const auto& p : files) event.paths.push_back(p.string());
        event.names = std::move(walked->names);
        event.sizes = std::move(walked->sizes);
        event.dirs = std::move(walked->dirs);
        event.sources = std::move(walked->files);
        event.total_bytes = walked->total_bytes;
        return report(std::move(event), fingerprint);
    }

    // Prefers the PNG the backend already has and encodes the pixels only when there is none.
    // Callers hash the image before they move it in here.
    std::optional<clip::Image> image_event(platform::ClipboardImage image) {
        std::vector<std::uint8_t> png = std::move(image.png);
        if (png.empty()) {
            auto encoded = platform::encode_png_rgba(image.width, image.height, image.rgba);
            if (!encoded) {
                rt::log::warn(k_target, "PNG encode of the copied image failed");
                return std::nullopt;
            }
            png = std::move(*encoded);
        }
        return clip::Image{std::move(png), image.width, image.height};
    }

    void stays_local(std::string_view reason) {
        rt::log::info(k_land_target, "copy not announced", {rt::log::field("reason", std::string(reason))});
        options_.notify(k_stays_local, reason);
    }

    // A new local copy, to every peer.
    bool report(std::variant<clip::Text, clip::Image, clip::Files> content, std::uint64_t hash) {
        // After a local copy the peer's content is no longer ours. Peer places A, the user copies
        // B, then A again: the second A differs from last_hash_ and is reported, which a kept
        // placed_hash_ would prevent.
        placed_hash_.reset();
        changed_since_start_ = true;
        return send(ClipboardWatcherEvent{std::move(content), hash, std::nullopt});
    }

    bool send(ClipboardWatcherEvent event) {
        return static_cast<bool>(events_.try_send(std::move(event)));
    }

    // Call it after the backend has taken the content, so that the count read here can include our
    // own change. If the counter moves later still, placed_hash_ lets check() recognise a text or
    // image.
    void placed(std::uint64_t hash) {
        last_hash_ = hash;
        placed_hash_ = hash;
        last_count_ = backend_.change_count();
        changed_since_start_ = true;
    }

    // The sender is optional, and a failed send is ignored: an asker that has gone away is no
    // reason to stop.
    static void answer(const rt::Sender<ClipboardAnswer>& to, ClipboardAnswer value) {
        if (to) (void)to.try_send(std::move(value));
    }

    // Both references belong to run_clipboard_watcher, which keeps them alive longer than the
    // Watcher.
    platform::ClipboardBackend& backend_;
    rt::Sender<ClipboardWatcherEvent>& events_;
    std::filesystem::path drop_dir_;
    ClipboardWatcherOptions options_;
    // The content last reported or placed (at first: what was there at start).
    std::uint64_t last_hash_ = 0;
    // Empty when the backend gives no counter.
    std::optional<std::uint64_t> last_count_;
    // The text or image this thread placed last; seeing it again is no copy.
    std::optional<std::uint64_t> placed_hash_;
    // Something was reported or placed since start: a re-announcement may offer it.
    bool changed_since_start_ = false;
};

}  // namespace

// Splits each path into components, sorts the lists and hashes them. /a//b and /a/./b both become
// "/", "a", "b". Nothing else is normalised: ".." stays, and a path listed twice counts twice.
std::uint64_t path_list_fingerprint(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(paths.size());
    for (const auto& path : paths) {
        auto& parts = lists.emplace_back();
        for (const auto& part : path) {
            // A trailing separator yields an empty component, so /a/ and /a come out equal.
            if (part.empty() || part == ".") continue;
            parts.push_back(part.string());
        }
    }
    std::ranges::sort(lists);
    core::SipHasher13 h;
    // Each count and length goes in before its data; without them the components "ab", "c" and
    // "a", "bc" would feed the same bytes.
    h.write_u64_le(lists.size());
    for (const auto& parts : lists) {
        h.write_u64_le(parts.size());
        for (const auto& part : parts) {
            h.write_u64_le(part.size());
            h.write(part);
        }
    }
    return h.finish();
}

void run_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands, std::filesystem::path drop_dir,
                           std::unique_ptr<platform::ClipboardBackend> backend,
                           rt::Sender<ClipboardWatcherEvent> events, ClipboardWatcherOptions options) {
    // Shared with the forwarder and the change hook, so neither can be left with a dangling inbox.
    auto inbox = std::make_shared<Inbox>();
    auto receiver = std::make_shared<rt::Receiver<ClipboardWatcherCommand>>(std::move(commands));
    std::jthread forwarder;
    try {
        // close() follows the last push, so the watcher can't see the close ahead of a command.
        forwarder = rt::spawn_thread(std::string(k_forwarder_thread), [receiver, inbox] {
            while (auto command = receiver->blocking_recv()) inbox->push(std::move(*command));
            inbox->close();
        });
    } catch (const std::system_error& e) {
        rt::log::error("tandemdesk_app::clipboard_sync", fmt::format("cannot spawn clipboard watcher: {}", e.what()));
        return;
    }

    // Set before start() looks, so a change between that look and the first wait is kept in the
    // inbox.
    backend->set_change_hook([inbox] { inbox->note_change(); });
    Watcher watcher(*backend, events, std::move(drop_dir), options);
    watcher.start();

    auto next_look = Clock::now() + options.poll;
    bool running = true;
    while (running) {
        auto taken = inbox->wait(watcher.has_counter() ? std::nullopt : std::optional(next_look));
        // Moved on only when due: with a 500 ms poll, commands at 100 and 300 ms bring their own
        // passes, and the timed look still comes at 500. Counting from now keeps a slow pass from
        // causing a run of overdue looks.
        if (!watcher.has_counter() && Clock::now() >= next_look) next_look = Clock::now() + options.poll;
        running = watcher.check();
        for (auto& command : taken.commands) {
            // With no one left to report to, the rest of the batch is dropped.
            if (!running) break;
            // The four commands that replace the clipboard check once more first, since earlier
            // commands of the batch may have taken long enough for a new copy to arrive. The other
            // three don't write to it.
            std::visit(core::Overloaded{
                           [&](const clipcmd::SetText& c) {
                               running = watcher.check_if_moved();
                               if (running) watcher.set_text(c);
                           },
                           [&](const clipcmd::SetImage& c) {
                               running = watcher.check_if_moved();
                               if (running) watcher.set_image(c);
                           },
                           [&](const clipcmd::SetFiles& c) {
                               running = watcher.check_if_moved();
                               if (running) watcher.set_files(c);
                           },
                           [&](const clipcmd::SetPromisedFiles& c) {
                               running = watcher.check_if_moved();
                               if (running) watcher.set_promised_files(c);
                           },
                           [&](const clipcmd::Reannounce& c) { running = watcher.reannounce(c.peer); },
                           [&](const clipcmd::SetDropFolder& c) { watcher.set_drop_folder(c); },
                           [&](const clipcmd::LandFiles& c) { watcher.land(c); },
                       },
                       command);
        }
        // Tested after the batch, so commands taken together with the close still run.
        if (taken.closed) running = false;
    }

    backend->set_change_hook({});
    // The forwarder may still wait on the core's channel (the event receiver went first).
    receiver->close();
    // Must follow the close: the forwarder would otherwise stay in blocking_recv and this join
    // would not return.
    forwarder.join();
}

std::expected<std::jthread, std::string> start_clipboard_watcher(rt::Receiver<ClipboardWatcherCommand> commands,
                                                                 std::filesystem::path drop_dir,
                                                                 std::unique_ptr<platform::ClipboardBackend> backend,
                                                                 rt::Sender<ClipboardWatcherEvent> events,
                                                                 ClipboardWatcherOptions options) {
    try {
        // The lambda is mutable so that it can move its captures on into the body. The returned
        // jthread joins when destroyed, and the body looks at no stop token, so close the command
        // channel before letting go of it; a vanished event receiver is noticed only at the next
        // send.
        return rt::spawn_thread(std::string(k_clipboard_thread),
                                [commands = std::move(commands), drop_dir = std::move(drop_dir),
                                 backend = std::move(backend), events = std::move(events),
                                 options = std::move(options)]() mutable {
                                    run_clipboard_watcher(std::move(commands), std::move(drop_dir),
                                                          std::move(backend), std::move(events), std::move(options));
                                });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tandemdesk::app
