// The clipboard owner against a private Xvfb: what xclip and xsel read of our offers, and
// a requestor written here (TARGETS, INCR step by step, a requestor that stops mid-way,
// another client taking the selection over).

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/injection_stamps.hpp"
#include "platform/x11/clipboard_owner_id.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"
#include "platform/x11/x11_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using rt::log::Level;
using testing::wait_until;
using testing::Xvfb;
using Clock = std::chrono::steady_clock;

// Counts records whose level and whole message both match. Tests use the count, not mere presence,
// to show that a message came exactly once or not at all.
std::size_t count_logged(const rt::log::ScopedCapture& logs, Level level, std::string_view exact) {
    std::size_t n = 0;
    // The comparison is a bool, so a record adds 1 on a match and 0 otherwise.
    for (const auto& r : logs->records()) n += r.level == level && r.message == exact;
    return n;
}

// stdout of a client on the display (none when it failed).
std::optional<std::string> client_output(const Xvfb& x, std::vector<std::string> argv) {
    // Running through env sets DISPLAY for the child alone; the test process keeps its own
    // environment.
    argv.insert(argv.begin(), {"env", "DISPLAY=" + x.display()});
    auto result = rt::run_process(argv, "", 30s, 64u << 20);
    // A client that could not be run, timed out or exited nonzero gives nullopt, so partial output
    // cannot pass for an answer.
    if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
    return result->out;
}

// A selection reader of its own: converts CLIPBOARD into a property of its window and
// reads the answer, INCR included, remembering the size of every piece.
class Requestor {
public:
    explicit Requestor(const std::string& display) {
        auto opened = open_x11_display(display);
        if (!opened) {
            // ASSERT_* contains a return statement that a constructor does not allow, so the
            // failure is recorded by hand and the constructor left early.
            ADD_FAILURE() << opened.error().text();
            return;
        }
        d_ = std::move(*opened);
        c_ = d_->conn.get();
        window_ = xcb_generate_id(c_);
        // Without PropertyChange selected on the window, the server would send no PropertyNotify
        // and the INCR loop in convert would run into its timeout. SelectionNotify needs no mask:
        // it is sent straight to the client that made the window.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // The window is not mapped. It serves as a place for the owner to write properties and as
        // the address for events, so a 1x1 input-only window is enough.
        xcb_create_window(c_, 0, window_, d_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }

    xcb_connection_t* conn() const { return c_; }
    xcb_window_t window() const { return window_; }

    // Interns with only_if_exists 0, so an unknown name is created instead of coming back as None.
    // XCB_NONE here means the round trip failed.
    xcb_atom_t atom(std::string_view name) {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    std::string atom_name(xcb_atom_t a) {
        XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
        if (!reply) return {};
        // The name in an X reply is not NUL-terminated, so its length has to be passed along.
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    // Asks the server, not the owner under test. XCB_NONE stands for an unowned selection and for
    // a failed request alike.
    xcb_window_t owner() {
        XcbPtr<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom("CLIPBOARD")), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    // What one conversion gave. `refused` starts true, so a missing SelectionNotify counts as a
    // refusal just like one with property None. `pieces` holds the sizes of the non-empty pieces;
    // a transfer that is not incremental has one entry, the size of the whole value.
    struct Answer {
        bool refused = true;
        std::string type;
        std::string data;
        bool incr = false;
        std::vector<std::size_t> pieces;
    };

    // Asks for `target`; `property_none` sends the request with property None (ICCCM's
    // old clients). `stop_after` INCR pieces the requestor stops taking them.
    Answer convert(std::string_view target, bool property_none = false,
                   std::optional<std::size_t> stop_after = std::nullopt) {
        Answer answer;
        const xcb_atom_t t = atom(target);
        const xcb_atom_t property = property_none ? XCB_NONE : atom("TEST_PROP");
        xcb_convert_selection(c_, window_, atom("CLIPBOARD"), t, property, XCB_CURRENT_TIME);
        xcb_flush(c_);
        // Waiting for this kind drops other events read on the way. Among them is the
        // PropertyNotify for the owner's first write, made before its SelectionNotify, so the INCR
        // loop below does not take that write for a piece.
        auto notify = next_event(XCB_SELECTION_NOTIFY, 10s);
        if (!notify) return answer;
        // XCB hands events out as a generic block. The cast is valid because next_event has
        // already matched the event type.
        const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(*notify);
        if (n.property == XCB_NONE) return answer;
        answer.refused = false;
        if (property_none) {
            EXPECT_EQ(n.property, t);
        }
        // Reading deletes the property. For an INCR answer that deletion is also the signal for
        // the owner to start sending pieces.
        auto first = take(n.property);
        if (!first) return answer;
        answer.type = atom_name(first->first);
        if (answer.type != "INCR") {
            answer.data = std::move(first->second);
            answer.pieces.push_back(answer.data.size());
            return answer;
        }
        // The value of an INCR property is a size hint, not content, so it is dropped. The type is
        // cleared too, since the real one comes with the pieces.
        answer.incr = true;
        answer.type.clear();
        for (;;) {
            // Checked before waiting, after the previous piece was read and deleted. With
            // stop_after = 2 the owner has been told to go on and writes a third piece, which
            // nobody takes.
            if (stop_after && answer.pieces.size() >= *stop_after) return answer;
            // The owner writes the next piece after our delete (done by take).
            auto event = next_property_new_value(n.property, 10s);
            if (!event) {
                ADD_FAILURE() << "INCR piece did not come";
                return answer;
            }
            auto piece = take(n.property);
            if (!piece) return answer;
            answer.type = atom_name(piece->first);
            // A zero-length piece ends the transfer. take has already deleted it, which completes
            // the handshake, and it is not counted in `pieces`.
            if (piece->second.empty()) return answer;
            answer.pieces.push_back(piece->second.size());
            answer.data += piece->second;
        }
    }

private:
    // GetProperty with delete: its type and bytes.
    std::optional<std::pair<xcb_atom_t, std::string>> take(xcb_atom_t property) {
        // The length is in 4-byte units: 0x1fffffff allows 2,147,483,644 bytes, so a value comes
        // whole in one reply. That matters because the server deletes the property only when no
        // bytes are left unread.
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff), nullptr));
        if (!reply) return std::nullopt;
        const int length = xcb_get_property_value_length(reply.get());
        // The length is a signed int; the clamp keeps a negative one from turning into a huge
        // size_t. The bytes are copied into the string before the reply is freed.
        return std::pair{reply->type, std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                                  static_cast<std::size_t>(std::max(length, 0)))};
    }

    // Returns the next event of `kind` and discards the others it meets. Null means that the time
    // ran out or the connection broke.
    XcbPtr<xcb_generic_event_t> next_event(std::uint8_t kind, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The queue is emptied before polling: XCB may already have read events into memory,
            // and poll on the socket would not report those.
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
                // The top bit marks events made with SendEvent, as a selection owner's
                // SelectionNotify is. Masking it off turns 159 (31 + 128) back into 31.
                if ((event->response_type & 0x7f) == kind) return event;
            }
            // The cast rounds down, so less than a millisecond left counts as zero and ends the
            // wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || xcb_connection_has_error(c_)) return nullptr;
            // The result of poll is not needed: after data, a timeout or an interruption the loop
            // looks at the queue and the deadline again.
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left));
        }
    }

    XcbPtr<xcb_generic_event_t> next_property_new_value(xcb_atom_t property, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto event = next_event(XCB_PROPERTY_NOTIFY, timeout);
            if (!event) return nullptr;
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
            // Our own deleting reads raise PropertyNotify as well, with state Deleted. Only a new
            // value on the awaited property means that a piece has arrived.
            if (p.window == window_ && p.atom == property && p.state == XCB_PROPERTY_NEW_VALUE) return event;
        }
        return nullptr;
    }

    // Owns the connection; c_ is a borrowed pointer into it and stays null when the display could
    // not be opened.
    std::optional<X11Display> d_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
};

// A clip folder that only records what the owner asked of it.
class RecordingFolder final : public ClipFolder {
public:
    const std::filesystem::path& mount_point() const override { return mount_; }
    std::vector<std::filesystem::path> publish_clip_tree(const std::vector<PromisedFile>& files,
                                                         const std::vector<std::string>&,
                                                         std::shared_ptr<FilePromise>) override {
        // The promise passed in is ignored, so publishing through this folder pulls nothing. A
        // test can therefore put down any fetch to the owner itself.
        ++published;
        std::vector<std::filesystem::path> paths;
        for (const auto& f : files) paths.push_back(mount_ / f.name);
        return paths;
    }
    void clear_clip_tree() override { ++cleared; }

    // Atomic, so that a test can read the counts while another thread changes them.
    std::atomic<int> published{0};
    std::atomic<int> cleared{0};

private:
    // Just a prefix for the returned paths; nothing is created there.
    std::filesystem::path mount_ = "/run/user/1000/tandemdesk/clip";
};

// A promise whose pull hands out fixed entries, counting the pulls.
class FixedPromise final : public FilePromise {
public:
    explicit FixedPromise(std::vector<PromisedEntry> entries) : entries_(std::move(entries)) {}
    std::expected<std::vector<PromisedEntry>, PlatformError> fetch() override {
        ++fetches;
        // Returns a copy, so a repeated fetch would succeed with the same entries. A needless
        // second pull shows in the counter alone.
        return entries_;
    }
    bool pull_started() const override { return fetches > 0; }
    bool failed() const override { return false; }
    std::atomic<int> fetches{0};

private:
    std::vector<PromisedEntry> entries_;
};

// A promise whose pulls the test finishes, one at a time, with entries or a failure.
class GatedPromise final : public FilePromise {
public:
    // Blocks until answer() has supplied a result, with no timeout, so a test must answer each
    // pull that it lets start. The wait releases the mutex, which is what lets answer() in.
    std::expected<std::vector<PromisedEntry>, PlatformError> fetch() override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a pull that is still blocked already shows as started.
        ++fetches;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answer_.has_value(); });
        // Takes the result out and leaves the gate empty: one answer serves one fetch, and the
        // next fetch blocks again.
        return *std::exchange(answer_, std::nullopt);
    }
    bool pull_started() const override { return fetches > 0; }
    bool failed() const override { return false; }

    // May be called before the fetch begins. The result is then kept, and fetch finds its
    // condition already true and returns without blocking. A second call before any fetch replaces
    // the first result.
    void answer(std::expected<std::vector<PromisedEntry>, PlatformError> a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
        changed_.notify_all();
    }
    std::atomic<int> fetches{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::expected<std::vector<PromisedEntry>, PlatformError>> answer_;
};

// The fixed seed gives the same text on each run. Random letters, unlike one repeated character,
// make pieces that are lost or swapped show up in a comparison; all are ASCII, so `size` is also
// the length in UTF-8.
std::string random_text(std::size_t size) {
    std::string text(size, 'a');
    std::mt19937 rng(7);
    for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
    return text;
}

class ClipOwner : public ::testing::Test {
protected:
    // Gives each test an owner with default options. Tests that need others call start again,
    // which replaces this one.
    void SetUp() override {
        ASSERT_TRUE(x_.running());
        start({});
    }

    // Drops the old owner before starting the new one, so two never compete for the selection on
    // this display. The display in `options` is overwritten with the fixture's own.
    void start(ClipOwnerOptions options) {
        owner_.reset();
        options.display = x_.display();
        auto started = X11ClipboardOwner::start(std::move(options));
        ASSERT_TRUE(started) << started.error().text();
        owner_ = std::move(*started);
        // start can return before the owner has made its window; until then window() is 0, and
        // tests that compare it with the selection owner would be wrong.
        ASSERT_TRUE(wait_until([&] { return owner_->window() != 0; }, 5s));
    }

    // Declared before owner_ so that it is destroyed after it: the owner shuts down while its
    // server still runs.
    Xvfb x_;
    std::unique_ptr<X11ClipboardOwner> owner_;
};

TEST_F(ClipOwner, TextReadsWithXselAndXclipInEveryEncoding) {
    const std::string text = "héllo wörld — ok";
    ASSERT_TRUE(owner_->request(OwnerSetText{text}));
    EXPECT_EQ(client_output(x_, {"xsel", "--clipboard", "--output"}), text);
    EXPECT_EQ(client_output(x_, {"xclip", "-o", "-selection", "clipboard"}), text);
    EXPECT_EQ(client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}), text);
    // Latin-1 for STRING: é and ö are single bytes, the dash cannot be held.
    EXPECT_EQ(client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}), "h\xe9llo w\xf6rld ? ok");
    Requestor r(x_.display());
    // TEXT lets the owner choose the encoding, so the answer must name the type it really used.
    // xclip prints just the bytes, hence the Requestor.
    const auto as_text = r.convert("TEXT");
    EXPECT_EQ(as_text.type, "UTF8_STRING");
    EXPECT_EQ(as_text.data, text);
    EXPECT_TRUE(r.convert("image/png").refused);
}

TEST_F(ClipOwner, PngBytesReadBackUnchanged) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 31 is odd, so any 256 successive values of i give all 256 byte values, zero included.
    // Handling the data as a C string or as text would change it.
    for (int i = 0; i < 70'000; ++i) png.push_back(static_cast<std::uint8_t>(i * 31));
    ASSERT_TRUE(owner_->request(OwnerSetImage{png}));
    const auto out = client_output(x_, {"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::string(png.begin(), png.end()));
    Requestor r(x_.display());
    EXPECT_TRUE(r.convert("UTF8_STRING").refused);
}

TEST_F(ClipOwner, TargetsPerOffer) {
    auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{});
    // Each request replaces the offer before it without a release in between, so a target left
    // over from the previous case would fail the comparison.
    const struct {
        OwnerCommand command;
        std::vector<std::string> targets;
    } cases[] = {
        {OwnerSetText{"x"}, {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}},
        {OwnerSetImage{{1, 2, 3}}, {"TARGETS", "image/png"}},
        {OwnerSetFiles{{"/tmp/a"}}, {"TARGETS", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"}},
        {OwnerSetPromised{{{"a.txt", 3}}, {}, promise},
         {"TARGETS", "text/uri-list", "x-special/gnome-copied-files", "application/x-tandemdesk-promise"}},
    };
    Requestor r(x_.display());
    for (const auto& c : cases) {
        ASSERT_TRUE(owner_->request(c.command));
        // For the promised offer this read comes right after the offer and with no chord stamped
        // here: asking what is on offer is not held back as reading the files is.
        const auto answer = r.convert("TARGETS");
        ASSERT_FALSE(answer.refused);
        EXPECT_EQ(answer.type, "ATOM");
        std::vector<std::string> names;
        // The data is an array of 32-bit atoms, so four targets make 16 bytes. They are copied out
        // with memcpy because the string's buffer is not typed as atoms.
        for (std::size_t i = 0; i + 4 <= answer.data.size(); i += 4) {
            xcb_atom_t a = 0;
            std::memcpy(&a, answer.data.data() + i, 4);
            names.push_back(r.atom_name(a));
        }
        EXPECT_EQ(names, c.targets);
    }
    // After a release CLIPBOARD has no owner at all, so the refusal that follows comes from the
    // server.
    ASSERT_TRUE(owner_->request(OwnerRelease{}));
    EXPECT_EQ(r.owner(), XCB_NONE);
    EXPECT_TRUE(r.convert("TARGETS").refused);
}

TEST_F(ClipOwner, LocalFilesPayloads) {
    ASSERT_TRUE(owner_->request(OwnerSetFiles{{"/home/u/a b.txt", "/tmp/é"}}));
    Requestor r(x_.display());
    // A space becomes %20, and é, two bytes in UTF-8, becomes %C3%A9. Each entry of the URI list
    // ends in a newline, while the GNOME form starts with "copy" and puts a newline before each
    // entry, so it has none at the end. The plain text form keeps the paths unescaped.
    EXPECT_EQ(r.convert("text/uri-list").data, "file:///home/u/a%20b.txt\nfile:///tmp/%C3%A9\n");
    EXPECT_EQ(r.convert("x-special/gnome-copied-files").data, "copy\nfile:///home/u/a%20b.txt\nfile:///tmp/%C3%A9");
    EXPECT_EQ(r.convert("UTF8_STRING").data, "/home/u/a b.txt\n/tmp/é");
    // Property None: the answer goes to a property named like the target.
    const auto old_style = r.convert("text/uri-list", true);
    EXPECT_FALSE(old_style.refused);
    EXPECT_EQ(old_style.data, "file:///home/u/a%20b.txt\nfile:///tmp/%C3%A9\n");
    EXPECT_TRUE(r.convert("application/x-tandemdesk-promise").refused);
    // With no files there is no entry to bring a newline, so just the verb remains.
    EXPECT_EQ(build_gnome_copied_files({}), "copy");
}

TEST_F(ClipOwner, SelectionIsOursWhenTheRequestReturns) {
    ASSERT_TRUE(owner_->request(OwnerSetText{"mine"}));
    Requestor r(x_.display());
    // Checked without waiting: request returns after the selection was taken, and the published
    // window id already agrees with the server.
    EXPECT_EQ(r.owner(), owner_->window());
    EXPECT_EQ(clip_owner_window.load(), owner_->window());
    // Taken at a server time, not CurrentTime: TIMESTAMP names it.
    const auto stamp = r.convert("TIMESTAMP");
    ASSERT_FALSE(stamp.refused);
    ASSERT_EQ(stamp.data.size(), 4u);
    std::uint32_t t = 0;
    std::memcpy(&t, stamp.data.data(), 4);
    // XCB_CURRENT_TIME is 0, so any real server time differs from it.
    EXPECT_NE(t, XCB_CURRENT_TIME);
}

TEST_F(ClipOwner, TwentyMegabyteTextGoesIncrementallyInPiecesThatFit) {
    const std::string text = random_text(20'000'000);
    ASSERT_TRUE(owner_->request(OwnerSetText{text}));
    Requestor r(x_.display());
    // Preparing 20 MB may outlast the request's 2-s wait on a slow build: it then returns
    // unconfirmed, and the take follows.
    ASSERT_TRUE(wait_until([&] { return r.owner() == owner_->window(); }, 30s));
    // XCB gives the maximum in 4-byte units. A maximum of 4,194,303, for example, is 16,777,212
    // bytes, too little for this text in one request.
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(r.conn())) * 4;
    const auto answer = r.convert("UTF8_STRING");
    ASSERT_FALSE(answer.refused);
    EXPECT_TRUE(answer.incr);
    EXPECT_EQ(answer.type, "UTF8_STRING");
    EXPECT_EQ(answer.data.size(), text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MB twice; the sizes are
    // compared separately above.
    EXPECT_TRUE(answer.data == text);
    EXPECT_GT(answer.pieces.size(), 1u);
    // 24 bytes is the fixed part of a ChangeProperty request, which counts towards the limit along
    // with the piece. The server closes the connection of a client that sends more than the limit.
    for (const auto n : answer.pieces) EXPECT_LT(n + 24, limit);
    // xclip reads it too, and the owner's connection survived.
    const auto out = client_output(x_, {"xclip", "-o", "-selection", "clipboard"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == text);
    EXPECT_EQ(r.owner(), owner_->window());
}

TEST_F(ClipOwner, RequestorThatStopsMidTransferIsDroppedAndOthersServed) {
    rt::log::ScopedCapture logs;
    constexpr std::string_view dropped = "clipboard owner: requestor stalled — incremental transfer dropped";
    ClipOwnerOptions options;
    // In pieces of at most 4096 bytes, 100,000 bytes need at least 25, so the transfer is far from
    // done when the requestor stops after two.
    options.max_chunk = 4096;
    start(std::move(options));
    const std::string text = random_text(100'000);
    ASSERT_TRUE(owner_->request(OwnerSetText{text}));
    Requestor stalling(x_.display());
    const auto part = stalling.convert("UTF8_STRING", false, 2);
    ASSERT_TRUE(part.incr);
    const auto stalled_at = Clock::now();
    // Served meanwhile, and after.
    Requestor next(x_.display());
    // A second connection with its own window reads the full text while the first transfer may
    // still be open, so one stuck requestor must not block the others.
    EXPECT_TRUE(next.convert("UTF8_STRING").data == text);
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, dropped) == 1; }, 10s));
    // The owner gives up about 5 s after the last progress. The clock here starts slightly after
    // that progress, hence the 100 ms of slack.
    EXPECT_GE(Clock::now() - stalled_at, 4900ms);
    EXPECT_TRUE(next.convert("UTF8_STRING").data == text);
    EXPECT_EQ(client_output(x_, {"xsel", "--clipboard", "--output"}), text);
}

TEST_F(ClipOwner, SelectionLostKeepsTheFilesTreeUntilTheNextOffer) {
    auto folder = std::make_shared<RecordingFolder>();
    std::atomic<int> lost{0};
    ClipOwnerOptions options;
    // With a clip folder the offer names paths under its mount point, so a read is answered at
    // once, without a chord and without a pull. The tests below have no folder and go through
    // fetch instead.
    options.mount_clip_folder = [folder] { return folder; };
    options.on_event = [&](ClipOwnerEvent e) { lost += e == ClipOwnerEvent::SelectionLost; };
    start(std::move(options));
    auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{});
    ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"a.txt", 3}, {"b c", 1}}, {}, promise}));
    EXPECT_TRUE(promised_offer_active.load());
    Requestor r(x_.display());
    EXPECT_EQ(r.convert("text/uri-list").data,
              "file:///run/user/1000/tandemdesk/clip/a.txt\nfile:///run/user/1000/tandemdesk/clip/b%20c\n");

    // Another client (a clipboard manager) takes CLIPBOARD.
    xcb_set_selection_owner(r.conn(), r.window(), r.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(r.conn());
    ASSERT_TRUE(wait_until([&] { return lost.load() == 1; }, 5s));
    EXPECT_FALSE(promised_offer_active.load());
    // Losing the selection ends the offer but not the published tree: paths already handed out
    // stay in place until the next command.
    EXPECT_EQ(folder->cleared.load(), 0);
    EXPECT_EQ(promise->fetches.load(), 0);

    ASSERT_TRUE(owner_->request(OwnerSetText{"next"}));
    EXPECT_EQ(folder->cleared.load(), 1);
    EXPECT_EQ(r.owner(), owner_->window());
    ASSERT_TRUE(owner_->request(OwnerRelease{}));
    // The text offer published no tree, yet the release clears again: clearing goes with the
    // command, not with whether there is something to clear.
    EXPECT_EQ(folder->cleared.load(), 2);
}

TEST_F(ClipOwner, PromisedReadWaitsForAPasteChordThenFetchesOnce) {
    rt::log::ScopedCapture logs;
    // The stamps are shared by the whole process. A chord left by an earlier test would allow the
    // read that must be refused here, so they are cleared before and after.
    clear_injection_stamps();
    const auto dir = std::filesystem::temp_directory_path() / ("owner-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "file-0") << "abc"; }
    auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{{"report.pdf", dir / "file-0"}});
    ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"report.pdf", 3}}, {}, promise}));
    Requestor r(x_.display());
    // Right after the offer, without a chord: refused, nothing pulled.
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    EXPECT_EQ(promise->fetches.load(), 0);
    EXPECT_EQ(count_logged(logs, Level::Info, "promised-data read within the offer quiet window — refused (no pull)"),
              1u);
    stamp_paste_chord();
    const auto answer = r.convert("text/uri-list");
    ASSERT_FALSE(answer.refused);
    // The staged file is called file-0, but a paste must produce report.pdf. The owner therefore
    // offers a path with the promised name that leads to the same file.
    const auto linked = dir / "named" / "0" / "report.pdf";
    EXPECT_EQ(answer.data, build_uri_list({linked}));
    EXPECT_TRUE(std::filesystem::equivalent(linked, dir / "file-0"));
    EXPECT_EQ(r.convert("x-special/gnome-copied-files").data, build_gnome_copied_files({linked}));
    // The second format was served from the first pull.
    EXPECT_EQ(promise->fetches.load(), 1);
    std::filesystem::remove_all(dir);
    clear_injection_stamps();
}

// A chord lets reads through for 3 s, even within the offer's quiet window; one typed
// longer ago leaves them to the quiet window. Times count from the chord, so a slow
// request does not shift the read.
TEST_F(ClipOwner, APasteChordAllowsAReadFor3SecondsEvenRightAfterTheOffer) {
    const struct {
        const char* what;
        std::chrono::milliseconds chord_before_read;
        bool pulled;
    } cases[] = {
        {"chord 2.5 s before the read", 2500ms, true},
        {"chord 3.5 s before the read", 3500ms, false},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("owner-chord-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "a.txt") << "a"; }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case, so the count at the end covers this case's single read.
        rt::log::ScopedCapture logs;
        clear_injection_stamps();
        stamp_paste_chord();
        const auto chord = Clock::now();
        // The offer comes 1 s before the read.
        std::this_thread::sleep_until(chord + c.chord_before_read - 1s);
        auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{{"a.txt", dir / "a.txt"}});
        ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"a.txt", 1}}, {}, promise}));
        Requestor r(x_.display());
        std::this_thread::sleep_until(chord + c.chord_before_read);
        const auto answer = r.convert("text/uri-list");
        EXPECT_EQ(!answer.refused, c.pulled);
        EXPECT_EQ(promise->fetches.load(), c.pulled ? 1 : 0);
        if (c.pulled) {
            // The staged file already has the promised name, so its own path is offered, without
            // the "named" directory seen in the test above.
            EXPECT_EQ(answer.data, build_uri_list({dir / "a.txt"}));
        }
        EXPECT_EQ(count_logged(logs, Level::Info, "promised-data read within the offer quiet window — refused (no pull)"),
                  c.pulled ? 0u : 1u);
    }
    std::filesystem::remove_all(dir);
    clear_injection_stamps();
}

TEST_F(ClipOwner, AfterTheQuietWindowAControlledComputerNeedsAChordAndALocalUserDoesNot) {
    rt::log::ScopedCapture logs;
    constexpr std::string_view controlled = "unauthorized promised-data read while controlled — refused (no pull)";
    clear_injection_stamps();
    const auto dir = std::filesystem::temp_directory_path() / ("owner-quiet-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "a.txt") << "a"; }
    auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{{"a.txt", dir / "a.txt"}});
    ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"a.txt", 1}}, {}, promise}));
    Requestor r(x_.display());
    // Long enough for the quiet window to pass, so a refusal from here on must have another cause;
    // the message counted below tells the two apart.
    std::this_thread::sleep_for(5100ms);
    // A peer typed here moments ago, but no paste chord.
    stamp_injected_input();
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    EXPECT_TRUE(r.convert("x-special/gnome-copied-files").refused);
    EXPECT_EQ(count_logged(logs, Level::Info, controlled), 2u);
    EXPECT_EQ(promise->fetches.load(), 0);
    // Nobody controls the computer: the local user's read pulls.
    clear_injection_stamps();
    // Clearing the stamps removes the sign of remote input. The same offer that was refused twice
    // is now read without a chord.
    EXPECT_EQ(r.convert("text/uri-list").data, build_uri_list({dir / "a.txt"}));
    EXPECT_EQ(promise->fetches.load(), 1);
    std::filesystem::remove_all(dir);
}

TEST_F(ClipOwner, StaleSelectionClearKeepsTheOffer) {
    rt::log::ScopedCapture logs;
    std::atomic<int> lost{0};
    ClipOwnerOptions options;
    // Counts events of any kind: a stale clear must cause no report at all.
    options.on_event = [&](ClipOwnerEvent) { ++lost; };
    start(std::move(options));
    ASSERT_TRUE(owner_->request(OwnerSetText{"kept"}));
    Requestor r(x_.display());
    // A SelectionClear that does not match who owns CLIPBOARD now.
    xcb_selection_clear_event_t clear{};
    clear.response_type = XCB_SELECTION_CLEAR;
    clear.owner = owner_->window();
    clear.selection = r.atom("CLIPBOARD");
    // With an empty event mask the server delivers a sent event to the client that created the
    // window. The real ownership does not change, so the owner can find the clear stale by asking
    // who holds CLIPBOARD.
    xcb_send_event(r.conn(), 0, owner_->window(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&clear));
    xcb_flush(r.conn());
    // The message shows that the event has been handled. Reading earlier could succeed simply
    // because the clear had not arrived yet.
    ASSERT_TRUE(wait_until(
        [&] {
            return count_logged(logs, Level::Info,
                                "stale SelectionClear from a previous epoch — still the owner, ignored") == 1;
        },
        5s));
    EXPECT_EQ(r.convert("UTF8_STRING").data, "kept");
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(ClipOwner, SlowFetchRefusesThePasteOnceAndSaysWhenStaged) {
    rt::log::ScopedCapture logs;
    constexpr std::string_view transferring =
        "big file still transferring — refusing this paste, will notify when ready";
    clear_injection_stamps();
    const auto dir = std::filesystem::temp_directory_path() / ("owner-slow-" + std::to_string(::getpid()));
    // Made as a directory: the path has to exist under the promised name, but the test compares
    // just its URI.
    std::filesystem::create_directories(dir / "a.txt");
    auto promise = std::make_shared<GatedPromise>();
    ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"a.txt", 3}}, {}, promise}));
    Requestor r(x_.display());
    stamp_paste_chord();
    const auto start = Clock::now();
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    // The owner holds the request for about 4 s in the hope that the pull finishes, then refuses.
    // That is well within the 10 s convert waits, so the refusal is a real answer and not a
    // timeout.
    EXPECT_GE(Clock::now() - start, 3900ms);
    // A further allowed read waits again, and is refused without a second notice.
    stamp_paste_chord();
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    EXPECT_EQ(count_logged(logs, Level::Info, transferring), 1u);
    // The second read joined the pull already under way instead of starting another.
    EXPECT_EQ(promise->fetches.load(), 1);
    // No virtual keyboard here: the user is told to paste again.
    promise->answer(std::vector<PromisedEntry>{{"a.txt", dir / "a.txt"}});
    ASSERT_TRUE(wait_until(
        [&] { return count_logged(logs, Level::Info, "promised files staged — notifying 'paste again'") == 1; }, 5s));
    stamp_paste_chord();
    // The gate is empty again, so a new fetch would block. Getting the data shows that the staged
    // result was used.
    EXPECT_EQ(r.convert("text/uri-list").data, build_uri_list({dir / "a.txt"}));
    std::filesystem::remove_all(dir);
    clear_injection_stamps();
}

TEST_F(ClipOwner, FailedFetchRefusesItsReadAndTheNextReadFetchesAgain) {
    rt::log::ScopedCapture logs;
    clear_injection_stamps();
    auto promise = std::make_shared<GatedPromise>();
    ASSERT_TRUE(owner_->request(OwnerSetPromised{{{"a.txt", 3}}, {}, promise}));
    Requestor r(x_.display());
    stamp_paste_chord();
    // Answered ahead of the read, so the fetch fails at once instead of blocking for the owner's
    // whole wait.
    promise->answer(std::unexpected(PlatformError::api("the peer is gone")));
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    EXPECT_EQ(promise->fetches.load(), 1);
    EXPECT_TRUE(logs->contains(Level::Warn, "promised paste failed"));
    // The failure was taken in: the next allowed read pulls again.
    stamp_paste_chord();
    // The first failure was used up by the first fetch; the second one needs its own.
    promise->answer(std::unexpected(PlatformError::api("the peer is gone")));
    EXPECT_TRUE(r.convert("text/uri-list").refused);
    EXPECT_TRUE(wait_until([&] { return promise->fetches.load() == 2; }, 5s));
    clear_injection_stamps();
}

TEST_F(ClipOwner, AsleepWhenIdle) {
    ASSERT_TRUE(owner_->request(OwnerSetText{"idle"}));
    // Lets the work of the request die down, so that it is not counted as idle wakeups.
    std::this_thread::sleep_for(200ms);
    const auto before = owner_->wakeups();
    std::this_thread::sleep_for(2s);
    // Two wakeups are tolerated. A thread polling every 100 ms would make about 20 in these 2 s.
    EXPECT_LE(owner_->wakeups() - before, 2u);
}

TEST(ClipOwnerProcessWide, FirstRequestStartsTheOwnerAndLaterOnesReuseIt) {
    Xvfb x;
    ClipOwnerOptions options;
    options.display = x.display();
    ASSERT_TRUE(owner_request(OwnerSetText{"one"}, options));
    const std::uint32_t window = clip_owner_window.load();
    EXPECT_NE(window, 0u);
    // Later options are ignored: still the same owner on the same display.
    ASSERT_TRUE(owner_request(OwnerSetText{"two"}));
    EXPECT_EQ(clip_owner_window.load(), window);
    // The second request named no display, so finding its text on this one shows that it went to
    // the first owner.
    EXPECT_EQ(client_output(x, {"xsel", "--clipboard", "--output"}), "two");
}

TEST(ClipOwnerWithoutDisplay, ConfirmsAndDropsCommands) {
    rt::log::ScopedCapture logs;
    ClipOwnerOptions options;
    options.display = ":1999999";
    auto started = X11ClipboardOwner::start(std::move(options));
    // A display that cannot be opened does not make start fail. Requests succeed as well, so
    // callers need no special case for a machine without X.
    ASSERT_TRUE(started);
    auto promise = std::make_shared<FixedPromise>(std::vector<PromisedEntry>{});
    EXPECT_TRUE((*started)->request(OwnerSetPromised{{{"a", 1}}, {}, promise}));
    // The temporary command is gone by now, so a count of 1 means that the owner kept no reference
    // to the promise it dropped.
    EXPECT_EQ(promise.use_count(), 1);
    EXPECT_TRUE((*started)->request(OwnerSetText{"t"}));
    // Two commands were dropped but the warning came once.
    EXPECT_EQ(count_logged(logs, Level::Warn, "clipboard owner: no X display — file copies will not be shareable"), 1u);
}

TEST(ClipOwnerLost, ServerGoneEndsTheThreadAndLaterRequestsFail) {
    Xvfb x;
    ClipOwnerOptions options;
    options.display = x.display();
    auto started = X11ClipboardOwner::start(std::move(options));
    ASSERT_TRUE(started);
    ASSERT_TRUE((*started)->request(OwnerSetText{"t"}));
    x.kill();
    // The owner notices the lost server in its own time, so requests made right after the kill may
    // end differently. The loop repeats them until one fails with the error of a dead thread.
    EXPECT_TRUE(wait_until(
        [&] {
            auto r = (*started)->request(OwnerSetText{"u"});
            return !r && r.error().detail == "clipboard owner thread died";
        },
        5s));
}

}  // namespace
}  // namespace tandemdesk::platform
