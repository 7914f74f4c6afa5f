// The clipboard watcher against a clipboard in memory, with and without a change counter:
// what it reports, what it places, and what it must leave alone.

#include <gtest/gtest.h>

#include <png.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "app/messages/core_sources.hpp"
#include "app/shell/clipboard_watcher.hpp"
#include "core/packet_helpers.hpp"
#include "platform/null_clipboard.hpp"
#include "platform/x11/x11_selection_reader.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"
#include "support/clip_test_files.hpp"

namespace {

using namespace tandemdesk;
using namespace std::chrono_literals;
using platform::ClipboardImage;
using platform::PlatformError;
using rt::log::Level;
using Paths = std::vector<std::filesystem::path>;

// The clipboard as the X11 backend shows it: what this program placed reads back as
// nothing while it stays the owner; every owner change moves the counter (when there is
// one) and calls the hook.
struct FakeState {
    // The test thread and the watcher's thread both use this state. The same mutex also guards the
    // fixture's notices, because the notify callback locks it.
    std::mutex mutex;
    bool counter = true;
    std::uint64_t count = 0;
    std::function<void()> hook;
    std::optional<std::string> text;
    std::optional<ClipboardImage> image;
    bool image_too_large = false;
    std::optional<Paths> files;
    // Set by place() and cleared by the fixture's copy(). While it is true the three getters
    // answer nothing, even where set_text has just stored a text.
    bool ours = false;
    std::vector<std::string> journal;  // "set_text:…", "set_image:WxH", "set_files:N", "set_promised:N"
    // Kept apart from image, which place() clears and which the getters hide while we own the
    // clipboard, so a test can still compare the pixels and PNG bytes that were placed.
    ClipboardImage placed_image;
    // Rises on each counter read, also when there is no counter and also through
    // change_count_now(). A test uses it to show that an idle watcher does not look.
    std::size_t count_reads = 0;
    std::uint64_t in_flight = 0;  // owner changes whose events the counter has not read yet
};

// How far the news of another program's copy got when the watcher next looks.
enum class Seen { woken, counted, in_flight };

// The watcher owns this object, while the state behind it is shared with the test. That is how a
// test can change the clipboard and read its journal while the watcher runs.
class FakeClipboard final : public platform::ClipboardBackend {
public:
    explicit FakeClipboard(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

    std::expected<std::optional<std::string>, PlatformError> get_text() override {
        std::lock_guard lock(s_->mutex);
        if (s_->ours) return std::nullopt;
        return s_->text;
    }
    platform::PlatformResult set_text(const std::string& text) override {
        // The lambda runs after place() has emptied the old contents, so the text stored here
        // survives. It stays hidden from get_text() until another owner takes over.
        place([&] {
            s_->journal.push_back("set_text:" + text);
            s_->text = text;
        });
        return {};
    }
    std::expected<std::optional<ClipboardImage>, PlatformError> get_image() override {
        std::lock_guard lock(s_->mutex);
        if (s_->ours) return std::nullopt;
        // The error stands in place of an image, so it comes up only when the caller gets as far
        // as asking for one. copy() clears the flag again.
        if (s_->image_too_large) {
            return std::unexpected(PlatformError::unsupported(std::string(platform::k_image_too_large)));
        }
        return s_->image;
    }
    platform::PlatformResult set_image(const ClipboardImage& image) override {
        place([&] {
            s_->journal.push_back(fmt::format("set_image:{}x{}", image.width, image.height));
            s_->placed_image = image;
        });
        return {};
    }
    std::expected<std::optional<Paths>, PlatformError> get_files() override {
        std::lock_guard lock(s_->mutex);
        if (s_->ours) return std::nullopt;
        return s_->files;
    }
    platform::PlatformResult set_files(const Paths& paths) override {
        place([&] { s_->journal.push_back(fmt::format("set_files:{}", paths.size())); });
        return {};
    }
    platform::PlatformResult set_promised_files(const std::vector<platform::PromisedFile>& files,
                                                const std::vector<std::string>&,
                                                std::shared_ptr<platform::FilePromise>) override {
        place([&] { s_->journal.push_back(fmt::format("set_promised:{}", files.size())); });
        return {};
    }
    // Leaves in_flight alone: a copy whose event has not been read yet keeps the old number here
    // and shows up only through change_count_now().
    std::optional<std::uint64_t> change_count() override {
        std::lock_guard lock(s_->mutex);
        ++s_->count_reads;
        if (!s_->counter) return std::nullopt;
        return s_->count;
    }
    std::optional<std::uint64_t> change_count_now() override {
        {
            std::lock_guard lock(s_->mutex);
            // The exchange empties in_flight, so an event is counted once: with count 3 and
            // in_flight 1 the first call gives 4, and so does the second. The lock must end before
            // change_count(), which takes the same non-recursive mutex.
            s_->count += std::exchange(s_->in_flight, 0);
        }
        return change_count();
    }
    void set_change_hook(std::function<void()> hook) override {
        std::lock_guard lock(s_->mutex);
        s_->hook = std::move(hook);
    }

private:
    // This program becomes the owner: the counter moves and wakes as for any owner.
    template <typename F>
    void place(F&& f) {
        // The hook is copied under the lock and called after it is released. A hook that came back
        // into the clipboard would otherwise block on a mutex its own thread holds.
        std::function<void()> hook;
        {
            std::lock_guard lock(s_->mutex);
            s_->text.reset();
            s_->image.reset();
            s_->files.reset();
            // Runs with the mutex held, so the lambdas passed in touch the state directly and must
            // not lock. It comes after the resets, which would otherwise wipe what it stores.
            f();
            s_->ours = true;
            ++s_->count;
            hook = s_->hook;
        }
        if (hook) hook();
    }
    std::shared_ptr<FakeState> s_;
};


const core::DeviceId k_peer{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// A watcher on its thread over a FakeClipboard. `copy_*` act as another program copying.
class WatcherFixture : public ::testing::Test {
protected:
    // The before callback fills the clipboard while no watcher thread exists yet, so it needs no
    // lock, and what it puts there counts as content from before the start.
    void start(bool counter, const std::function<void(FakeState&)>& before = {}) {
        clip->counter = counter;
        if (before) before(*clip);
        app::ClipboardWatcherOptions options;
        // Joins both parts as "title | body", the form the tests compare. Tests lock the same
        // mutex to read notices, and must let it go before they wait for the watcher, or this
        // callback would hold it up.
        options.notify = [this](std::string_view title, std::string_view body) {
            std::lock_guard lock(clip->mutex);
            notices.emplace_back(std::string(title) + " | " + std::string(body));
        };
        // Short, so that the cases without a counter find a copy soon, and so that a 300 ms sleep
        // spans several intervals.
        options.poll = 50ms;
        options.clip_folder = dir / "clip";
        // The watcher gets the receiving end of the commands and the sending end of the events.
        // The opposite ends stay in the fixture.
        auto started = app::start_clipboard_watcher(std::move(commands.receiver), dir / "drop",
                                                    std::make_unique<FakeClipboard>(clip), std::move(events.sender),
                                                    options);
        // A failed assertion returns from start() only, not from the test, and leaves thread
        // empty. TearDown checks for that.
        ASSERT_TRUE(started) << started.error();
        thread.emplace(std::move(*started));
        // Past its start-up look: what is copied from here on is new.
        ASSERT_TRUE(settle().empty());
    }

    void TearDown() override {
        // Dropping the fixture's sender closes the command channel, which lets the watcher end.
        // Joining first would wait for a thread that is itself still waiting for commands.
        commands.sender = rt::Sender<app::ClipboardWatcherCommand>();
        if (thread) thread->join();
    }

    // Another program takes the clipboard; the counter moves and wakes the watcher, or has
    // moved but not woken it yet, or has not even read the event yet.
    void copy(const std::function<void(FakeState&)>& what, Seen seen = Seen::woken) {
        std::function<void()> hook;
        {
            std::lock_guard lock(clip->mutex);
            // A new owner replaces every format at once, so a callback sets only what its program
            // offers. A copied image, for example, leaves no text from the copy before.
            clip->text.reset();
            clip->image.reset();
            clip->files.reset();
            clip->image_too_large = false;
            clip->ours = false;
            what(*clip);
            // The conditional picks which counter is raised. For in_flight the visible count stays
            // as it was, so a plain change_count() still sees nothing new.
            ++(seen == Seen::in_flight ? clip->in_flight : clip->count);
            hook = clip->hook;
        }
        // Called outside the lock, as in place(). For counted and in_flight the watcher gets no
        // wake-up and learns of the copy only when something else makes it look.
        if (seen == Seen::woken && hook) hook();
    }
    void copy_text(const std::string& text, Seen seen = Seen::woken) {
        copy([&](FakeState& s) { s.text = text; }, seen);
    }

    void command(app::ClipboardWatcherCommand c) { ASSERT_TRUE(commands.sender.try_send(std::move(c))); }

    // Returns once the watcher ran a whole pass after everything done so far (each pass
    // looks at the clipboard before its commands), with the events it sent by then.
    std::vector<app::ClipboardWatcherEvent> settle() {
        auto landed = rt::make_channel<app::LandedFiles>(1);
        // A request to land no files serves as a marker: commands are handled in order, so its
        // answer means that those sent earlier are done.
        command(app::clipcmd::LandFiles{{}, std::move(landed.sender)});
        // An expectation rather than an assertion, because assertions that return early work only
        // in void functions. The limit turns a stuck watcher into a failed test instead of a hang.
        EXPECT_TRUE(landed.receiver.blocking_recv_for(10s)) << "the watcher did not answer";
        std::vector<app::ClipboardWatcherEvent> got;
        while (auto e = events.receiver.try_recv()) got.push_back(std::move(*e));
        return got;
    }

    // Returns a copy made under the lock, so a test can compare it while the watcher goes on
    // writing.
    std::vector<std::string> journal() {
        std::lock_guard lock(clip->mutex);
        return clip->journal;
    }

    store_test::TempDir dir;
    std::shared_ptr<FakeState> clip = std::make_shared<FakeState>();
    rt::Channel<app::ClipboardWatcherCommand> commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
    rt::Channel<app::ClipboardWatcherEvent> events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    std::vector<std::string> notices;
    // Empty before start() and after a test that joined the thread itself. TearDown joins only
    // when it holds a thread, since joining twice would throw.
    std::optional<std::jthread> thread;
};

// Reduces events to strings that compare in one line, with a placeholder for images and files. For
// texts it also checks the hash, so a test comparing texts checks the hashes on the way.
std::vector<std::string> texts_of(const std::vector<app::ClipboardWatcherEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* t = std::get_if<app::clip::Text>(&e.content)) {
            out.push_back(t->text);
            EXPECT_EQ(e.hash, core::content_hash(t->text));
        } else {
            out.push_back(std::holds_alternative<app::clip::Image>(e.content) ? "<image>" : "<files>");
        }
    }
    return out;
}

// The name becomes the last part of the test's name, so a failure shows which kind of backend it
// was.
struct CounterCase {
    const char* name;
    bool counter;
};
const CounterCase k_both[] = {{"counter", true}, {"polled", false}};

class WatcherBoth : public WatcherFixture, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(WatcherBoth, ReportsEachNewCopyOnceAndTheSameTextAgainOnlyWhenTheCounterSawIt) {
    start(GetParam().counter);
    copy_text("one");
    EXPECT_EQ(texts_of(settle()), std::vector<std::string>{"one"});
    EXPECT_TRUE(settle().empty()) << "an unchanged clipboard is not reported again";
    // Same text, new owner: the count goes up by one while the content hash stays the same. Only a
    // watcher that has a counter can notice this.
    copy_text("one");
    const auto again = texts_of(settle());
    if (GetParam().counter) {
        EXPECT_EQ(again, std::vector<std::string>{"one"}) << "copied again: the count advanced";
    } else {
        EXPECT_TRUE(again.empty()) << "without a counter the same text cannot be told apart";
    }
    // The content differs from the last one seen, so both kinds of backend must report it.
    copy_text("two");
    EXPECT_EQ(texts_of(settle()), std::vector<std::string>{"two"});
}

TEST_P(WatcherBoth, LeavesWhatWasThereAtStartAloneUntilSomethingNewIsCopied) {
    start(GetParam().counter, [](FakeState& s) { s.text = "before start"; });
    // Nothing has been reported yet, so there is nothing to offer again. The text from before the
    // start must not slip out this way.
    command(app::clipcmd::Reannounce{k_peer});
    EXPECT_TRUE(settle().empty());

    copy_text("fresh");
    auto fresh = settle();
    ASSERT_EQ(texts_of(fresh), std::vector<std::string>{"fresh"});
    EXPECT_EQ(fresh[0].only_to, std::nullopt) << "a new copy goes to every peer";

    // Offered again to the peer that connected, and to it alone; nothing else changes.
    command(app::clipcmd::Reannounce{k_peer});
    auto again = settle();
    ASSERT_EQ(texts_of(again), std::vector<std::string>{"fresh"});
    EXPECT_EQ(again[0].only_to, k_peer);
    EXPECT_TRUE(settle().empty());
    // The re-announcement was no new copy: the same text copied again without a counter
    // still reads as seen.
    if (!GetParam().counter) {
        copy_text("fresh");
        EXPECT_TRUE(settle().empty());
    }
}

TEST_P(WatcherBoth, PlacesPeerTextsHashedHereAndNeverReportsThemBack) {
    start(GetParam().counter);
    // One claimed hash for different texts: each is still placed.
    command(app::clipcmd::SetText{"from peer", 7, {}});
    command(app::clipcmd::SetText{"second", 7, {}});
    EXPECT_TRUE(settle().empty());
    // Both placements happened, in the order sent. Neither came back as an event, as the clipboard
    // shows nothing while this program owns it.
    EXPECT_EQ(journal(), (std::vector<std::string>{"set_text:from peer", "set_text:second"}));

    // A clipboard manager takes the placed text over: same content, another owner.
    copy_text("second");
    EXPECT_TRUE(settle().empty()) << "the text last placed is no copy";
    // Already shown: the clipboard is not touched again, and the answer is yes.
    auto answer = rt::make_channel<app::ClipboardAnswer>(1);
    // The claimed hash is 0 where it was 7 before, so the match has to come from the text itself.
    command(app::clipcmd::SetText{"second", 0, std::move(answer.sender)});
    auto answered = answer.receiver.blocking_recv_for(10s);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    // Still the two placements from above: the yes was given without a third.
    EXPECT_EQ(journal().size(), 2u);

    copy_text("typed here");
    EXPECT_EQ(texts_of(settle()), std::vector<std::string>{"typed here"});
    // A local copy equal to one reported last is not placed over itself.
    command(app::clipcmd::SetText{"typed here", 0, {}});
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(journal().size(), 2u);
}

TEST_P(WatcherBoth, LooksAtFilesFirstAndAtTheImageOnlyWithoutText) {
    const auto file = dir / "report.txt";
    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before the watcher looks at the file.
    std::ofstream(file) << "12345";
    // Two pixels of four bytes each, which is what an image of 2 by 1 needs.
    const std::vector<std::uint8_t> rgba{1, 2, 3, 255, 4, 5, 6, 255};
    start(GetParam().counter);

    // Offers the path as text beside the file itself. A single event holding files shows that the
    // text was passed over and not reported as a second copy.
    copy([&](FakeState& s) {
        s.files = Paths{file};
        s.text = file.string();
    });
    auto files = settle();
    ASSERT_EQ(files.size(), 1u);
    const auto* walked = std::get_if<app::clip::Files>(&files[0].content);
    ASSERT_NE(walked, nullptr);
    EXPECT_EQ(walked->paths, std::vector<std::string>{file.string()});
    EXPECT_EQ(walked->names, std::vector<std::string>{"report.txt"});
    EXPECT_EQ(walked->sizes, std::vector<std::uint64_t>{5});
    ASSERT_EQ(walked->sources.size(), 1u);
    EXPECT_EQ(walked->sources[0].first, file);
    EXPECT_EQ(walked->total_bytes, 5u);
    // The hash of a file copy comes from its list of paths, not from what the files contain.
    EXPECT_EQ(files[0].hash, app::path_list_fingerprint({file}));

    // An empty text counts as none: the image is reported, encoded here as PNG.
    copy([&](FakeState& s) {
        s.text = "";
        // The PNG field is empty, so the watcher has to encode the pixels itself.
        s.image = ClipboardImage{2, 1, rgba, {}};
    });
    auto image = settle();
    ASSERT_EQ(image.size(), 1u);
    const auto* shown = std::get_if<app::clip::Image>(&image[0].content);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width, 2u);
    EXPECT_EQ(shown->height, 1u);
    EXPECT_EQ(image[0].hash, core::image_hash(2, 1, rgba));
    // Compares decoded pixels instead of PNG bytes, since different encoders may write the same
    // picture in different bytes.
    const auto decoded = platform::decode_png_rgba(shown->png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba, rgba);

    // The copying program's own PNG goes out as it is.
    const auto theirs = tandemdesk::testing::encode_png(2, 1, rgba);
    // The hash covers size and pixels but not the PNG bytes, so this copy hashes like the one
    // before. Only the advanced count marks it as new.
    copy([&](FakeState& s) { s.image = ClipboardImage{2, 1, rgba, theirs}; });
    auto same = settle();
    if (GetParam().counter) {
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(std::get<app::clip::Image>(same[0].content).png, theirs);
    } else {
        EXPECT_TRUE(same.empty()) << "the same pixels, unseen without a counter";
    }
}

TEST_P(WatcherBoth, KeepsCopiesItCannotShareLocalAndSaysWhyOnce) {
    start(GetParam().counter);
    copy([](FakeState& s) { s.image_too_large = true; });
    EXPECT_TRUE(settle().empty());
    // Another pass over the unchanged clipboard. The notice must not come a second time, even
    // where the watcher polls and can meet the same error again.
    EXPECT_TRUE(settle().empty());
    {
        // The block ends the lock before the next settle(). Holding it there would stop the
        // watcher at its first clipboard read, and the answer would not come.
        std::lock_guard lock(clip->mutex);
        EXPECT_EQ(notices, std::vector<std::string>{"Tandemdesk — copy stays local | the image is too large to share"});
        notices.clear();
    }
    // Capturing starts after the image case, so the single line counted below belongs to the
    // missing file.
    rt::log::ScopedCapture logs;
    // No such file was created in the folder, so it cannot be walked and the copy stays local.
    copy([&](FakeState& s) { s.files = Paths{dir / "gone"}; });
    EXPECT_TRUE(settle().empty());
    EXPECT_TRUE(settle().empty());
    std::lock_guard lock(clip->mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("Tandemdesk — copy stays local | ")) << notices[0];
    std::size_t lines = 0;
    for (const auto& r : logs->records()) {
        if (r.message != "copy not announced") continue;
        ++lines;
        EXPECT_EQ(r.level, Level::Info);
        EXPECT_EQ(r.target, "tandemdesk_app::clipboard_sync::land");
        EXPECT_FALSE(r.get("reason").empty());
    }
    EXPECT_EQ(lines, 1u);
}

TEST_P(WatcherBoth, OwnPromisedFilesComingBackThroughAClipboardManagerAreNoCopy) {
    start(GetParam().counter);
    // Both paths lie under the clip_folder given in start(), and neither exists. Walking them
    // would fail with a notice as in the test above, so empty notices show they were recognised
    // first.
    copy([&](FakeState& s) { s.files = Paths{dir / "clip" / "a.txt", dir / "clip" / "sub"}; });
    EXPECT_TRUE(settle().empty());
    EXPECT_TRUE(notices.empty()) << "not even walked";
}

INSTANTIATE_TEST_SUITE_P(Watcher, WatcherBoth, ::testing::ValuesIn(k_both),
                         [](const ::testing::TestParamInfo<CounterCase>& p) { return std::string(p.param.name); });

// The peer's text arrives before the counter's wake-up, or before the counter has even
// read the copy's event.
class WatcherLate : public WatcherFixture, public ::testing::WithParamInterface<Seen> {};

TEST_P(WatcherLate, ACopyMadeJustBeforeAPeersTextIsReportedBeforeItIsReplaced) {
    start(true);
    // No hook runs here, so the command that follows is what wakes the watcher. With in_flight
    // even change_count() shows the old number, and only change_count_now() reveals the copy.
    copy_text("mine, fresh", GetParam());
    command(app::clipcmd::SetText{"peer's", 0, {}});
    EXPECT_EQ(texts_of(settle()), std::vector<std::string>{"mine, fresh"});
    // place() wipes the clipboard, so the local text had to be read before this placement. Looking
    // afterwards would have lost it.
    EXPECT_EQ(journal(), std::vector<std::string>{"set_text:peer's"});
}

// The woken case is left out because the other tests copy that way by default.
INSTANTIATE_TEST_SUITE_P(Watcher, WatcherLate, ::testing::Values(Seen::counted, Seen::in_flight),
                         [](const ::testing::TestParamInfo<Seen>& p) {
                             return std::string(p.param == Seen::counted ? "CountedNotWoken" : "EventInFlight");
                         });

// Our copied files go back on the clipboard once a peer's copy went over them; while
// they are still there nothing is placed, and their coming back is no new copy.
TEST_F(WatcherFixture, PutsOurCopiedFilesBackUnlessTheyAreThereStill) {
    start(true);
    const auto file = dir / "mine.txt";
    std::ofstream(file) << "abc";
    copy([&](FakeState& s) { s.files = Paths{file}; });
    ASSERT_EQ(settle().size(), 1u);
    // The files are still there under the other program's ownership, so the watcher must compare
    // them with the request and place nothing.
    command(app::clipcmd::SetFiles{{file}});
    EXPECT_TRUE(settle().empty());
    EXPECT_TRUE(journal().empty());

    // Placing the peer's text removes the files, so the same request now has something to put
    // back. The journal shows both placements in that order.
    command(app::clipcmd::SetText{"peer's", 0, {}});
    command(app::clipcmd::SetFiles{{file}});
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(journal(), (std::vector<std::string>{"set_text:peer's", "set_files:1"}));
}

TEST_F(WatcherFixture, PlacesReceivedImagesAsReceivedAndDropsWhatDoesNotDecode) {
    // Four pixels with differing alpha. The third has colour 3, 2, 1 under alpha 0, so the exact
    // comparison below would fail if colours were scaled by alpha or dropped where transparent.
    const std::vector<std::uint8_t> rgba{9, 8, 7, 255, 6, 5, 4, 128, 3, 2, 1, 0, 0, 0, 0, 255};
    const auto png = tandemdesk::testing::encode_png(2, 2, rgba);
    start(true);
    rt::log::ScopedCapture logs;
    const auto shared = std::make_shared<const core::Bytes>(png);
    command(app::clipcmd::SetImage{shared, 1});
    command(app::clipcmd::SetImage{shared, 2});  // the same picture: shown already
    // Only the start of a PNG signature with no image after it, so decoding must fail. The failure
    // must not end the watcher, which still answers settle().
    command(app::clipcmd::SetImage{std::make_shared<const core::Bytes>(core::Bytes{0x89, 'P', 'N', 'G'}), 3});
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(journal(), std::vector<std::string>{"set_image:2x2"});
    {
        std::lock_guard lock(clip->mutex);
        EXPECT_EQ(clip->placed_image.rgba, rgba);
        EXPECT_EQ(clip->placed_image.png, png) << "not encoded a second time";
    }
    std::size_t dropped = 0;
    // Each matching record adds one, so the sum shows that just the broken image was dropped.
    for (const auto& r : logs->records()) dropped += r.level == Level::Warn && r.message == "received image failed to decode — dropped";
    EXPECT_EQ(dropped, 1u);
    // The placed picture back under another owner is no copy.
    copy([&](FakeState& s) { s.image = ClipboardImage{2, 2, rgba, {}}; });
    EXPECT_TRUE(settle().empty());
}

TEST_F(WatcherFixture, PromisedFilesAreOfferedOrRefusedWithTheBackendsReason) {
    start(true);
    rt::log::ScopedCapture logs;
    // The promise gets an empty sender, as this test places the files but pastes none of them.
    auto promise = std::make_shared<app::PastePromise>(rt::Sender<app::PullRequest>(), k_peer, 1);
    command(app::clipcmd::SetPromisedFiles{{{"a.txt", 3}, {"d/b.txt", 4}}, {"d"}, promise, 42});
    EXPECT_TRUE(settle().empty());
    // Counts the two files and not the folder "d", which is passed in a list of its own.
    EXPECT_EQ(journal(), std::vector<std::string>{"set_promised:2"});
    bool placed = false;
    for (const auto& r : logs->records()) {
        placed |= r.level == Level::Info && r.message == "promised files placed on the clipboard" && r.get("count") == "2";
    }
    EXPECT_TRUE(placed);
}

TEST(ClipboardWatcherNull, RefusesPromisedFilesLettingThePromiseGo) {
    auto commands = rt::make_unbounded_channel<app::ClipboardWatcherCommand>();
    auto events = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
    rt::log::ScopedCapture logs;
    auto promise = std::make_shared<app::PastePromise>(rt::Sender<app::PullRequest>(), k_peer, 1);
    // Watches the promise without keeping it alive. The only strong reference then moves into the
    // command.
    std::weak_ptr<app::PastePromise> watched = promise;
    ASSERT_TRUE(commands.sender.try_send(app::clipcmd::SetPromisedFiles{{{"a.txt", 3}}, {}, std::move(promise), 1}));
    // With the command queued and its sender gone, the watcher can run on this very thread: it
    // handles the one command, finds the channel closed and returns.
    commands.sender = rt::Sender<app::ClipboardWatcherCommand>();
    app::run_clipboard_watcher(std::move(commands.receiver), "/nonexistent/drop",
                               std::make_unique<platform::NullClipboard>(), std::move(events.sender));
    // The refused announcement must not leave the promise held anywhere once the watcher has
    // returned.
    EXPECT_TRUE(watched.expired());
    bool warned = false;
    for (const auto& r : logs->records()) {
        warned |= r.level == Level::Warn &&
                  r.message == "promised files unsupported here — announcement dropped: unsupported platform: promised "
                               "clipboard files on this platform";
    }
    EXPECT_TRUE(warned);
}

TEST_F(WatcherFixture, SleepsUntilTheCounterMovesAndPollsOnlyWithoutOne) {
    start(true);
    settle();
    std::size_t before = 0;
    {
        std::lock_guard lock(clip->mutex);
        before = clip->count_reads;
    }
    // Six poll intervals of 50 ms. A watcher that polled in spite of its counter would have raised
    // count_reads by now.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(clip->mutex);
        EXPECT_EQ(clip->count_reads, before) << "an idle watcher with a counter does not look";
    }
    copy_text("woken");
    // No command is sent after the copy, so the event can come only from the hook.
    ASSERT_TRUE(events.receiver.blocking_recv_for(10s)) << "the counter's wake-up alone starts a look";
}

TEST_F(WatcherFixture, PollsABackendWithoutACounter) {
    start(false);
    settle();
    // No command, no wake-up: only the poll can find it.
    copy_text("found by polling");
    auto got = events.receiver.blocking_recv_for(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<app::clip::Text>(got->content).text, "found by polling");
}

TEST_F(WatcherFixture, EndsWhenTheCoreStopsListening) {
    start(true);
    // Replacing the receiver closes the event channel, so the next report cannot be delivered.
    events.receiver = rt::Receiver<app::ClipboardWatcherEvent>();
    copy_text("nobody hears this");
    // The command sender is still held: only the failed send can end it.
    thread->join();
    // Leaves nothing for TearDown to join a second time.
    thread.reset();
}

TEST(PathListFingerprint, IgnoresOrderDoubledSeparatorsAndDotComponents) {
    const auto base = app::path_list_fingerprint({"/home/u/a.txt", "/home/u/b"});
    // Each row is compared with the base list. "Split differently" turns the components u and b
    // into ub, so their boundary has to count, and "relative" differs only by the leading slash.
    const struct {
        const char* what;
        Paths paths;
        bool equal;
    } cases[] = {
        {"other order", {"/home/u/b", "/home/u/a.txt"}, true},
        {"doubled separator", {"/home//u/a.txt", "/home/u/b"}, true},
        {"dot component", {"/home/./u/a.txt", "/home/u/b/."}, true},
        {"one path fewer", {"/home/u/a.txt"}, false},
        {"another name", {"/home/u/a.txt", "/home/u/c"}, false},
        {"split differently", {"/home/u/a.txt", "/home/ub"}, false},
        {"relative", {"home/u/a.txt", "home/u/b"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::path_list_fingerprint(c.paths) == base, c.equal) << c.what;
    }
}

}  // namespace
