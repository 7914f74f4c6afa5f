// The selection reader against a private Xvfb: xclip and xsel as ordinary owners, and a
// small owner of our own for INCR and for owners that misbehave.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/x11/clipboard_owner_id.hpp"
#include "support/clip_test_files.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_selection_reader.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::wait_until;
using testing::encode_png;
using testing::png_header_only;
using testing::ScratchDir;
using testing::Xvfb;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;
using Bytes = std::vector<std::uint8_t>;







// A clipboard owner on its own connection: what each target answers is set per test.
struct Offer {
    // Refuse answers with a notify that names no property, while Silent sends no notify at all, so
    // the requestor can only time out. Incr sends the data in chunks, one for each delete of the
    // property, and IncrForever does the same without an end. IncrStall announces a transfer and
    // then ignores the deletes, so its first chunk does not come.
    enum class Mode { Reply, Refuse, Silent, Incr, IncrForever, IncrStall };
    Mode mode = Mode::Reply;
    std::string data;
    // Bits per item as X counts them: 8, 16 or 32. The item count is the byte count divided by
    // format / 8, so a value under 8 would divide by zero. INCR chunks go out as 8 whatever is set
    // here.
    std::uint8_t format = 8;
    // For Incr: bytes a chunk; the announced size (default: the data's).
    std::size_t chunk = 4096;
    // Changes only the number in the INCR property, not what is sent afterwards. One case
    // announces 10 and sends 100,000 bytes, so a reader that trusts the announcement would miss
    // its cap.
    std::optional<std::uint32_t> announced;
    // Delay before each INCR chunk.
    std::chrono::milliseconds pace{0};
};

// The constructor uses the connection alone; once the thread runs, only the thread does. Tests see
// its work through requests_, under the mutex, and chunks_, which is atomic.
class TestOwner {
public:
    // `targets`: the TARGETS answer as raw data (none: the offers' names, as atoms).
    TestOwner(const Xvfb& x, std::map<std::string, Offer> offers, std::optional<Offer> targets = std::nullopt)
        : offers_(std::move(offers)), targets_(std::move(targets)) {
        auto d = open_x11_display(x.display());
        if (!d) throw std::runtime_error("no display");
        d_ = std::move(*d);
        c_ = d_.conn.get();
        window_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, 0, window_, d_.root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &mask);
        clipboard_ = atom("CLIPBOARD");
        targets_atom_ = atom("TARGETS");
        incr_ = atom("INCR");
        // Requests carry atoms, so the way back to the offer's name is built here. Neither map
        // changes after the constructor, which lets the thread read them without a lock and lets a
        // Transfer keep a pointer into offers_.
        for (const auto& [name, offer] : offers_) by_atom_[atom(name)] = name;
        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        // Setting the owner has no reply. This round trip sends it, waits until the server has
        // handled it and confirms the claim; without it a reader on another connection could ask
        // before the selection is ours.
        XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
        if (!owner || owner->owner != window_) throw std::runtime_error("no selection");
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // Started last, because run() uses the atoms, the maps and the stop descriptor from its
        // first pass.
        thread_ = std::jthread([this] { run(); });
    }
    ~TestOwner() {
        // An eventfd takes an eight-byte integer, and a value above zero makes it readable. That
        // wakes the thread even from a poll without timeout. The join comes before the close so
        // the thread cannot poll a closed descriptor.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }
    xcb_window_t window() const { return window_; }
    // The targets asked for, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts the empty chunk that ends a transfer too: 10 bytes in chunks of 4 are written as 4,
    // 4, 2 and 0, which makes four.
    std::size_t chunks_written() const { return chunks_; }

private:
    xcb_atom_t atom(std::string_view name) {
        XcbPtr<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        return r ? r->atom : XCB_NONE;
    }

    // One running INCR answer. A delete of the property sets due, and writing the chunk clears it
    // again. A finished transfer stays in the list, where done keeps the requestor's last delete
    // from starting another chunk.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        const Offer* offer;
        std::size_t offset = 0;
        bool done = false;
        std::optional<Clock::time_point> due;
    };

    // Echoes the request's fields so the requestor can match the answer to what it asked. XCB_NONE
    // as property means refused; otherwise the property must have been written before this call,
    // since the requestor reads it as soon as the event arrives. With an event mask of 0 the event
    // goes to the client that created the window.
    void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r.time;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.property = property;
        xcb_send_event(c_, 0, r.requestor, 0, reinterpret_cast<const char*>(&n));
    }

    void on_request(const xcb_selection_request_event_t& r) {
        // An old-style requestor may name no property; the convention is then to use the target
        // atom as the property.
        const xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
        if (r.target == targets_atom_) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the mode is looked at, so a TARGETS request that stays
                // unanswered still shows in requests().
                requests_.push_back("TARGETS");
            }
            if (targets_ && targets_->mode == Offer::Mode::Silent) return;
            if (targets_) {
                const auto& t = *targets_;
                // The type is ATOM whatever the format, so a test can send a list that claims
                // atoms but holds bytes. The division rounds down: nine bytes at format 32 give 9
                // / 4 = 2 items, and the ninth byte is not sent.
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, t.format,
                                    static_cast<std::uint32_t>(t.data.size() / (t.format / 8)), t.data.data());
            } else {
                std::vector<xcb_atom_t> list{targets_atom_};
                for (const auto& [a, name] : by_atom_) list.push_back(a);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
            }
            notify(r, property);
            return;
        }
        const auto found = by_atom_.find(r.target);
        // A target that is not on offer is refused and left out of requests(), which therefore
        // lists TARGETS and offered names only.
        if (found == by_atom_.end()) {
            notify(r, XCB_NONE);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(found->second);
        }
        const Offer& offer = offers_.at(found->second);
        using Mode = Offer::Mode;
        switch (offer.mode) {
            case Mode::Silent:
                return;
            case Mode::Refuse:
                notify(r, XCB_NONE);
                return;
            case Mode::Reply:
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, offer.format,
                                    static_cast<std::uint32_t>(offer.data.size() / (offer.format / 8)),
                                    offer.data.data());
                notify(r, property);
                return;
            case Mode::Incr:
            case Mode::IncrForever:
            case Mode::IncrStall: {
                // The deletes on the requestor's window drive the transfer, so they must be
                // selected before the notify goes out. A delete that came earlier would go unseen
                // and the first chunk would never be written. Event masks are kept per client, so
                // the reader's own selection on that window stays as it is.
                const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c_, r.requestor, XCB_CW_EVENT_MASK, &events);
                const std::uint32_t size = offer.announced.value_or(static_cast<std::uint32_t>(offer.data.size()));
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, incr_, 32, 1, &size);
                notify(r, property);
                // Adding the transfer after the notify loses nothing: the delete that starts it is
                // handled by this same thread, in a later step of run().
                transfers_.push_back(Transfer{r.requestor, property, r.target, &offer});
                return;
            }
        }
    }

    void write_chunk(Transfer& t) {
        std::string chunk;
        if (t.offer->mode == Offer::Mode::IncrForever) {
            chunk.assign(t.offer->chunk, 'x');
        } else {
            // substr throws when its start lies past the end, but a start equal to the size gives
            // an empty string. That empty chunk is needed: a property of length zero is how INCR
            // tells the requestor that the data is complete.
            chunk = t.offer->data.substr(std::min(t.offset, t.offer->data.size()), t.offer->chunk);
            t.offset += chunk.size();
            if (chunk.empty()) t.done = true;
        }
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                            static_cast<std::uint32_t>(chunk.size()), chunk.data());
        ++chunks_;
    }

    // Each pass drains the events, writes the chunks that are due, flushes and then sleeps. Events
    // come first because one that xcb has already read from the socket would no longer wake the
    // poll.
    void run() {
        for (;;) {
            while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(c_)}) {
                // The top bit only marks events that came through SendEvent; masking it leaves the
                // plain event type.
                const auto type = e->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) {
                    on_request(reinterpret_cast<const xcb_selection_request_event_t&>(*e));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(*e);
                    // The owner's own writes raise this event as well, with the state for a new
                    // value. Only a delete says that the requestor has taken the last piece and is
                    // ready for the next.
                    if (p.state != XCB_PROPERTY_DELETE) continue;
                    for (auto& t : transfers_) {
                        if (t.requestor == p.window && t.property == p.atom && !t.done &&
                            t.offer->mode != Offer::Mode::IncrStall) {
                            // With a pace of zero the chunk is due at once and is written further
                            // down in this same pass. IncrStall is kept out above, so its due is
                            // never set.
                            t.due = Clock::now() + t.offer->pace;
                        }
                    }
                }
            }
            // Without a waiting chunk the thread sleeps until an event or the stop. While one is
            // paced it looks again about every millisecond.
            int timeout = -1;
            for (auto& t : transfers_) {
                if (!t.due) continue;
                if (Clock::now() >= *t.due) {
                    t.due.reset();
                    write_chunk(t);
                } else {
                    timeout = 1;
                }
            }
            // Properties and notifies are only buffered until here. Sleeping without the flush
            // could leave the reader waiting for an answer that was never sent.
            xcb_flush(c_);
            if (xcb_connection_has_error(c_) != 0) return;
            std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c_), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
            ::poll(fds.data(), fds.size(), timeout);
            if ((fds[1].revents & POLLIN) != 0) return;
        }
    }

    X11Display d_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_NONE, targets_atom_ = XCB_NONE, incr_ = XCB_NONE;
    std::map<std::string, Offer> offers_;
    std::optional<Offer> targets_;
    std::map<xcb_atom_t, std::string> by_atom_;
    std::vector<Transfer> transfers_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<std::size_t> chunks_{0};
    int stop_ = -1;
    // Declared last so that it is destroyed before the members its body uses; the connection in d_
    // goes last of all.
    std::jthread thread_;
};

TEST(SelectionReader, ReadsTextFromXclipAsUtf8AndLatin1) {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    SelectionReader reader(x.display());
    EXPECT_EQ(reader.read_text(), std::nullopt) << "no owner yet";
    {
        auto owner = xclip_owner(x, "UTF8_STRING", dir.write("utf8", "Grüße — 1"));
        EXPECT_EQ(reader.read_text(), "Grüße — 1");
        EXPECT_EQ(reader.read_image(), std::nullopt);
        EXPECT_EQ(reader.read_files(), std::nullopt);
    }
    {
        auto owner = xclip_owner(x, "STRING", dir.write("latin1", "\xe9"));
        // One Latin-1 byte, 0xE9, must come back as the two UTF-8 bytes 0xC3 0xA9. Passing the
        // byte through unchanged would fail here.
        EXPECT_EQ(reader.read_text(), "\u00e9");
    }
    // The same reader served every read above, so the empty results in between must not have cost
    // it its connection.
    EXPECT_TRUE(reader.connected());
}

TEST(SelectionReader, ReadsLongTextsByIncrFromXclipAndXsel) {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    SelectionReader reader(x.display());
    {
        std::string big(20'000'000, '\0');
        // The repeating alphabet makes a shifted or swapped piece visible, unless the shift is a
        // multiple of 26; a missing piece of that length still shows in the size.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        auto owner = xclip_owner(x, "UTF8_STRING", dir.write("big", big));
        const auto got = reader.read_text();
        EXPECT_EQ(got ? got->size() : 0, big.size());
        // Compared as a bool, so a mismatch does not print two strings of 20 million characters.
        EXPECT_TRUE(got && *got == big);
    }
    {
        std::string text(60'000, 'q');
        text.back() = 'Z';
        const auto file = dir.write("sixty", text);
        // With exec the shell becomes xsel, and --nodetach keeps it in the foreground, so the
        // spawned child is the owner itself. Nothing tells when it has taken the selection, hence
        // the repeated reads below.
        auto owner = x.spawn({"sh", "-c", "exec xsel --clipboard --input --nodetach < " + file});
        ASSERT_TRUE(owner.has_value());
        std::optional<std::string> got;
        EXPECT_TRUE(wait_until([&] { return (got = reader.read_text()).has_value(); }));
        EXPECT_EQ(got, text);
    }
}

TEST(SelectionReader, ReadsAPngImageFromXclip) {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    // Six pixels with differing alpha, among them blue at alpha 0. A decoder that premultiplied or
    // dropped alpha would change these bytes.
    const Bytes rgba{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4, 250, 251, 252, 253, 9, 8, 7, 6};
    const Bytes png = encode_png(3, 2, rgba);
    auto owner = xclip_owner(x, "image/png", dir.write("img.png", {reinterpret_cast<const char*>(png.data()), png.size()}));
    SelectionReader reader(x.display());
    const auto image = reader.read_image();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->png, png);
    EXPECT_EQ(image->decoded.width, 3u);
    EXPECT_EQ(image->decoded.height, 2u);
    EXPECT_EQ(image->decoded.rgba, rgba);
    EXPECT_EQ(reader.read_text(), std::nullopt);
}

TEST(SelectionReader, ReadsCopiedFilesFromGnomeListsAndUriLists) {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    SelectionReader reader(x.display());
    {
        auto owner = xclip_owner(x, "x-special/gnome-copied-files",
                                 dir.write("gnome", "copy\nfile:///tmp/a%20b.txt\nfile:///home/u/caf%C3%A9"));
        EXPECT_EQ(reader.read_files(), (Paths{"/tmp/a b.txt", "/home/u/caf\xc3\xa9"}));
    }
    const struct {
        const char* what;
        std::map<std::string, Offer> offers;
        std::optional<Paths> want;
        std::vector<std::string> asked;
    } cases[] = {
        {"both listed: only the gnome list is read",
         {{"x-special/gnome-copied-files", {.data = "cut\nfile:///tmp/a"}},
          {"text/uri-list", {.data = "file:///tmp/other\r\n"}}},
         Paths{"/tmp/a"},
         {"TARGETS", "x-special/gnome-copied-files"}},
        {"gnome list with another operation",
         {{"x-special/gnome-copied-files", {.data = "move\nfile:///tmp/a"}}},
         std::nullopt,
         {"TARGETS", "x-special/gnome-copied-files"}},
        {"uri-list with a comment, an escape and another scheme",
         {{"text/uri-list", {.data = "# c\r\nfile:///home/u/My%20File.txt\r\nhttp://x/y\r\n"}}},
         Paths{"/home/u/My File.txt"},
         {"TARGETS", "text/uri-list"}},
        {"uri-list without a file line", {{"text/uri-list", {.data = "https://a/b\n"}}}, std::nullopt,
         {"TARGETS", "text/uri-list"}},
        {"this program's promised files", {{"application/x-tandemdesk-promise", {}}, {"text/uri-list", {.data = "file:///a"}}},
         std::nullopt, {"TARGETS"}},
        {"text only", {{"UTF8_STRING", {.data = "file:///tmp/a"}}}, std::nullopt, {"TARGETS"}},
    };
    for (const auto& c : cases) {
        TestOwner owner(x, c.offers);
        EXPECT_EQ(reader.read_files(), c.want) << c.what;
        // The paths alone cannot show which lists were fetched. The recorded requests prove that
        // the second list was left alone, and that an offer marked as a promise was given up after
        // TARGETS.
        EXPECT_EQ(owner.requests(), c.asked) << c.what;
    }
}

// GTK 3 offers copied files as a file manager does and sends a list past 256 KiB by INCR.
TEST(SelectionReader, ReadsTenThousandPathsFromAGtkOwnerByIncr) {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    // Each line is 63 bytes, so 10,000 of them make 630,000, well past 256 KiB (262,144). The
    // gnome list loses its last line end, so the final path has to be taken without one.
    const auto script = dir.write("owner.py", R"(import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk

uris = "".join(f"file:///tmp/gtk-owner/{i:05d}-{'x' * 30}.txt\n" for i in range(int(sys.argv[1])))
targets = {1: ("text/uri-list", uris), 2: ("x-special/gnome-copied-files", "copy\n" + uris.rstrip("\n"))}
window = Gtk.Invisible()
clipboard = Gdk.Atom.intern("CLIPBOARD", False)
for info, (name, _) in targets.items():
    Gtk.selection_add_target(window, clipboard, Gdk.Atom.intern(name, False), info)
window.connect("selection-get", lambda w, data, info, t: data.set(Gdk.Atom.intern(targets[info][0], False), 8,
                                                                   targets[info][1].encode()))
Gtk.selection_owner_set(window, clipboard, Gdk.CURRENT_TIME)
Gtk.main()
)");
    auto owner = x.spawn({"/usr/bin/python3", script, "10000"});
    ASSERT_TRUE(owner.has_value());
    ASSERT_TRUE(wait_until([&] {
        // Asks with xclip so that the reader under test starts fresh. The pipeline's exit code is
        // grep's, so it is 0 only once the target is listed.
        return x.run({"sh", "-c", "xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -q gnome-copied"}) == 0;
    }));
    SelectionReader reader(x.display());
    const auto got = reader.read_files();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 10'000u);
    EXPECT_EQ(got->front(), "/tmp/gtk-owner/00000-" + std::string(30, 'x') + ".txt");
    EXPECT_EQ(got->back(), "/tmp/gtk-owner/09999-" + std::string(30, 'x') + ".txt");
}

TEST(SelectionReader, NeverReadsThisProgramsOwnOffer) {
    Xvfb x;
    SelectionReader reader(x.display());
    TestOwner owner(x, {{"UTF8_STRING", {.data = "ours"}}, {"text/uri-list", {.data = "file:///tmp/ours"}}});
    EXPECT_EQ(reader.read_text(), "ours");

    // Makes the owner's window count as this program's own. The flag has to be cleared again
    // before the later reads, which expect the same offer to be readable.
    clip_owner_window = owner.window();
    EXPECT_EQ(reader.read_text(), std::nullopt);
    EXPECT_EQ(reader.read_files(), std::nullopt);
    EXPECT_EQ(reader.read_image(), std::nullopt);
    clip_owner_window = 0;
    // The two are TARGETS and UTF8_STRING from the first read. No more may follow, so the reader
    // has to decide before it asks the owner for anything.
    EXPECT_EQ(owner.requests().size(), 2u) << "nothing asked while the window was ours";

    promised_offer_active = true;
    EXPECT_EQ(reader.read_files(), std::nullopt);
    promised_offer_active = false;
    EXPECT_EQ(owner.requests().size(), 2u);
    EXPECT_EQ(reader.read_files(), (Paths{"/tmp/ours"}));
}

TEST(SelectionReader, IncrFromOurOwnerArrivesWhole) {
    Xvfb x;
    std::string data;
    // Counting numbers keep the text from repeating, so a chunk that is lost, doubled or out of
    // order changes the result.
    for (int i = 0; data.size() < 300'000; ++i) data += std::to_string(i) + ",";
    TestOwner owner(x, {{"UTF8_STRING", {.mode = Offer::Mode::Incr, .data = data, .chunk = 4000}}});
    SelectionReader reader(x.display());
    EXPECT_EQ(reader.read_text(), data);
    // At least 300,000 / 4000 = 75 chunks, which shows that the text really came in pieces.
    EXPECT_GE(owner.chunks_written(), data.size() / 4000);
}

// Owners that misbehave: no data, within the step and whole-read bounds, and the reader
// works again for the next owner.
TEST(SelectionReader, HostileOwnersGiveNothingInBoundedTime) {
    Xvfb x;
    // Small caps let modest data cross them: 100,000 bytes against 65,536 for a file list, and one
    // byte over 1,048,576 for text. The 64 x 64 image needs only 16,384 bytes of RGBA, so it fails
    // for being cut short and not for its size.
    const SelectionReaderLimits limits{.step = 150ms, .whole = 2s, .file_list_bytes = 64 * 1024,
                                       .data_bytes = 1 << 20, .image_rgba_bytes = 1 << 20};
    using Mode = Offer::Mode;
    const std::string truncated_png = [] {
        Bytes rgba(64 * 64 * 4, 7);
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31);
        const Bytes png = encode_png(64, 64, rgba);
        return std::string(reinterpret_cast<const char*>(png.data()), png.size() / 2);
    }();
    enum class Read { Text, Image, Files };
    struct Case {
        const char* what;
        std::map<std::string, Offer> offers;
        std::optional<Offer> targets;
        Read read;
        // True where the owner leaves the exchange unfinished, by silence or by an INCR transfer
        // that is cut off: the reader is then expected to drop its connection. Where the answer
        // was complete but useless, the connection must survive.
        bool reconnects;
    };
    const Case cases[] = {
        {"never answers", {{"UTF8_STRING", {.mode = Mode::Silent}}}, {}, Read::Text, true},
        {"refuses", {{"UTF8_STRING", {.mode = Mode::Refuse}}}, {}, Read::Text, false},
        {"TARGETS of bytes", {{"UTF8_STRING", {.data = "x"}}}, Offer{.data = "\x01\x02\x03garbage", .format = 8},
         Read::Text, false},
        {"TARGETS of unknown atoms", {{"UTF8_STRING", {.data = "x"}}},
         Offer{.data = std::string("\xff\xff\xff\x7f\x01\x00\x00\x00\x00", 9), .format = 32}, Read::Text, false},
        {"TARGETS never answered", {{"UTF8_STRING", {.data = "x"}}}, Offer{.mode = Mode::Silent}, Read::Text, true},
        {"invalid UTF-8", {{"UTF8_STRING", {.data = "ok \xc3\x28 \xed\xa0\x80"}}}, {}, Read::Text, false},
        {"overlong UTF-8", {{"UTF8_STRING", {.data = "\xc0\xaf"}}}, {}, Read::Text, false},
        {"INCR for ever", {{"UTF8_STRING", {.mode = Mode::IncrForever, .chunk = 65536}}}, {}, Read::Text, true},
        {"INCR for ever, slowly",
         {{"UTF8_STRING", {.mode = Mode::IncrForever, .chunk = 16, .pace = 20ms}}}, {}, Read::Text, true},
        {"INCR that stalls", {{"UTF8_STRING", {.mode = Mode::IncrStall, .data = "abc"}}}, {}, Read::Text, true},
        {"INCR announcing more than the cap",
         {{"UTF8_STRING", {.mode = Mode::Incr, .data = "abc", .announced = 2u << 20}}}, {}, Read::Text, true},
        {"INCR file list past its cap",
         {{"text/uri-list", {.mode = Mode::Incr, .data = std::string(100'000, '/'), .chunk = 8192, .announced = 10}}},
         {}, Read::Files, true},
        {"one property past the cap", {{"UTF8_STRING", {.data = std::string((1 << 20) + 1, 'a')}}}, {}, Read::Text,
         false},
        {"truncated PNG", {{"image/png", {.data = truncated_png}}}, {}, Read::Image, false},
        {"100,000 x 100,000 PNG", {{"image/png", {.data = png_header_only(100'000, 100'000)}}}, {}, Read::Image,
         false},
        {"not a PNG", {{"image/png", {.data = "GIF89a...."}}}, {}, Read::Image, false},
    };
    ScratchDir dir{"td-reader"};
    for (const auto& c : cases) {
        SelectionReader reader(x.display(), limits);
        // Connect first, so the connection's fate is this owner's doing.
        EXPECT_EQ(reader.read_text(), std::nullopt) << c.what;
        ASSERT_TRUE(reader.connected()) << c.what;
        {
            // Lives until the end of the block, so the reader's own limits have to end the wait
            // and not the owner's disappearance.
            TestOwner owner(x, c.offers, c.targets);
            const auto start = Clock::now();
            switch (c.read) {
                case Read::Text:
                    EXPECT_EQ(reader.read_text(), std::nullopt) << c.what;
                    break;
                case Read::Image:
                    EXPECT_EQ(reader.read_image(), std::nullopt) << c.what;
                    break;
                case Read::Files:
                    EXPECT_EQ(reader.read_files(), std::nullopt) << c.what;
                    break;
            }
            const auto took = Clock::now() - start;
            EXPECT_LT(took, limits.whole + 1s) << c.what;
            // The tighter bound goes by the label: a reconnecting case is held to it only if its
            // label lacks the letters "ever". Renaming a case can therefore change what it is
            // checked for.
            if (c.reconnects && std::string_view(c.what).find("ever") == std::string_view::npos) {
                EXPECT_LT(took, 1s) << c.what;
            }
            EXPECT_EQ(reader.connected(), !c.reconnects) << c.what;
        }
        // The next owner is read as usual.
        auto owner = xclip_owner(x, "UTF8_STRING", dir.write("after", "after"));
        EXPECT_EQ(reader.read_text(), "after") << c.what;
    }
}

// The process-wide reader works on $DISPLAY as it is at the first call: checked in a
// fresh process of its own, with a display of its own.
int process_reader_checks() {
    Xvfb x;
    ScratchDir dir{"td-reader"};
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto owner = xclip_owner(x, "x-special/gnome-copied-files", dir.write("gnome", "copy\nfile:///srv/a\n"));
    // Each check returns its own number, which becomes the exit status and tells which one failed.
    if (!x11_file_clipboard_available()) return 1;
    if (read_copied_files() != Paths{"/srv/a"}) return 2;
    if (read_clipboard_text() || read_clipboard_image()) return 3;
    return 0;
}

TEST(SelectionReader, TheProcessWideReaderUsesTheDefaultDisplay) {
    // This style runs the test binary anew for the child, so no earlier test can have fixed the
    // process-wide reader to another display.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The function's server and owner are destroyed when it returns; _Exit then ends the child
    // without running static destructors.
    EXPECT_EXIT(std::_Exit(process_reader_checks()), ::testing::ExitedWithCode(0), "");
}

TEST(DecodePng, ConvertsToRgbaAndKeepsToThePixelLimit) {
    const Bytes rgba{10, 20, 30, 40, 50, 60, 70, 80};
    const Bytes png = encode_png(2, 1, rgba);
    const auto decoded = decode_png_rgba(png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->rgba, rgba);
    // The limit counts RGBA bytes: 2 x 1 pixels of 4 bytes are 8.
    EXPECT_TRUE(decode_png_rgba(png, 8).has_value()) << "exactly at the limit";
    EXPECT_FALSE(decode_png_rgba(png, 7).has_value()) << "one byte over";

    // A grey image comes out as RGBA too.
    png_image grey{};
    grey.version = PNG_IMAGE_VERSION;
    grey.width = 2;
    grey.height = 1;
    grey.format = PNG_FORMAT_GRAY;
    const Bytes grey_pixels{0, 200};
    png_alloc_size_t size = 0;
    // With no buffer libpng only works out the size; the second call writes into a buffer of that
    // size.
    ASSERT_TRUE(png_image_write_to_memory(&grey, nullptr, &size, 0, grey_pixels.data(), 0, nullptr));
    Bytes grey_png(size);
    ASSERT_TRUE(png_image_write_to_memory(&grey, grey_png.data(), &size, 0, grey_pixels.data(), 0, nullptr));
    const auto from_grey = decode_png_rgba(grey_png);
    ASSERT_TRUE(from_grey.has_value());
    // The grey value is repeated in all three colours, and the missing alpha becomes 255.
    EXPECT_EQ(from_grey->rgba, (Bytes{0, 0, 0, 255, 200, 200, 200, 255}));

    // 8192 x 8192 is exactly 256 MiB of RGBA, one row more is over: refused from the
    // header, before any pixel is allocated.
    const auto header = [](std::uint32_t w, std::uint32_t h) {
        const std::string s = png_header_only(w, h);
        return Bytes(s.begin(), s.end());
    };
    EXPECT_FALSE(decode_png_rgba(header(8192, 8193)).has_value());
    EXPECT_FALSE(decode_png_rgba(header(100'000, 100'000)).has_value());
    EXPECT_FALSE(decode_png_rgba(Bytes{}).has_value());
}

}  // namespace
}  // namespace tandemdesk::platform
