// A local copy in the core: texts inline or as transfers, images as transfers sharing
// one buffer, files announced as a manifest in parts; the read-back of promised files;
// the paste pulls of branch 6 and their time-out; the copy offered again to a peer that
// connects; copies of two computers that cross.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clipboard/clipboard_packets.hpp"
#include "app/clipboard/clipboard_state.hpp"
#include "app/clipboard/clipboard_sync.hpp"
#include "app/state/core_state.hpp"
#include "app/transfer/transfer_start.hpp"
#include "controlled_fixture.hpp"
#include "core/packet.hpp"
#include "core/packet_helpers.hpp"
#include "platform/fuse/clip_folder_fuse.hpp"
#include "support/core_harness.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;
using Kind = core::TransferKind;

// A setup hook for tests in which the core has to promise files on its clipboard. It replaces the
// availability service with one that answers true, and the tests that read records.promise after a
// peer's offer all pass it to their Link.
std::function<void(CoreServices&)> promises_possible() {
    return [](CoreServices& s) { s.file_clipboard_available = [] { return true; }; };
}

// The hash is computed from the text itself, so a test can work out the same value and compare it
// with what a peer receives. An empty only_to makes a fresh copy for every peer; a set one makes
// the copy an offer to that peer alone.
ClipboardWatcherEvent text_copy(const std::string& text, std::optional<core::DeviceId> only_to = std::nullopt) {
    return ClipboardWatcherEvent{clip::Text{text}, core::content_hash(text), only_to};
}

// The bytes are filler, and neither the hash nor the 640 by 480 size is derived from them. A test
// that expects a certain hash passes it in, and one that compares the transfer kind must use the
// same two dimensions.
ClipboardWatcherEvent image_copy(std::size_t bytes, std::uint64_t hash = 4242,
                                 std::optional<core::DeviceId> only_to = std::nullopt) {
    return ClipboardWatcherEvent{clip::Image{std::vector<std::uint8_t>(bytes, 0x89), 640, 480}, hash, only_to};
}

// Files copied from /home/u: each name is a file there of `size` bytes.
ClipboardWatcherEvent files_copy(std::vector<std::string> paths, std::vector<std::string> names,
                                 std::vector<std::string> dirs = {}, std::uint64_t hash = 515) {
    clip::Files files;
    files.paths = std::move(paths);
    for (const auto& n : names) {
        // The size of a file is the length of its own name, so expected values can be read off the
        // test: "a.txt" counts 5 bytes and "pics/b.png" counts 10. Nothing is created on disk, so
        // an event from here is good for announcing files but not for sending their bytes.
        files.sizes.push_back(n.size());
        files.sources.emplace_back("/home/u/" + n, n.size());
        files.total_bytes += n.size();
    }
    // Moved only now, because the loop above still reads the names.
    files.names = std::move(names);
    files.dirs = std::move(dirs);
    return ClipboardWatcherEvent{std::move(files), hash, std::nullopt};
}

// Counts from zero, so numbered(2500) runs from f0 to f2499 and the name at index 1000 is f1000.
// The manifest tests rely on this to tell which entries ended up in which packet.
std::vector<std::string> numbered(std::size_t n, const std::string& prefix = "f") {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// The smallest offer that counts as files: one name with its one size, and no folders. Only the
// generation varies, because the paste tests turn on whether a pull names the generation that is
// currently offered.
core::ClipFilesOffer peer_offer(std::uint64_t clip_seq) {
    return core::ClipFilesOffer{0, clip_seq, {"a.txt"}, {1}, 77, {}};
}

// The reply end of a paste's pull, and the request that carries its sending end.
struct Pull {
    // The two ends of the channel part here: the sending end travels inside the request and the
    // receiving end stays. A test can therefore move the request away and still read the answer
    // from this object.
    explicit Pull(const core::DeviceId& from, std::uint64_t clip_seq) {
        auto ch = rt::make_unbounded_channel<PullReply>();
        reply = std::move(ch.receiver);
        request = PullRequest{from, clip_seq, std::move(ch.sender)};
    }
    // The answer, when one came.
    std::optional<PullReply> answer() {
        // Takes the reply out of the channel without waiting for one. The core must have been
        // driven far enough beforehand, and an answer that was read once is not there for a second
        // call.
        auto got = reply.try_recv();
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    rt::Receiver<PullReply> reply;
    PullRequest request;
};

// Hands the request to the core through the channel it takes pastes from, then lets the core run
// until it is idle. When this returns, the pull has been refused, answered or sent on, and the
// test can check which.
void post(Link& link, PullRequest request) {
    (void)link.h.state().pull_tx.try_send(std::move(request));
    link.h.settle();
}

std::vector<core::TransferOffer> offers(const std::vector<core::Packet>& second) { return of<core::TransferOffer>(second); }

TEST(CoreClipboardSync, ALocalTextGoesInlineUpTo60000BytesElseAsATransferPerPeer) {
    // The sizes sit on both sides of two separate limits. At 60,000 bytes a text is still inline
    // and at 60,001 it becomes a transfer; at 65,536 it is still published on text_tx and at
    // 65,537 it no longer is. The last case shows that the second limit does not stop the text
    // from going to the peers.
    const struct {
        std::size_t bytes;
        bool inline_text;
        bool published;
    } cases[] = {
        {1, true, true},
        {60'000, true, true},
        {60'001, false, true},
        {65'536, false, true},
        {65'537, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Link link({}, 2);
        const std::string text(c.bytes, 't');
        link.h.copied(text_copy(text));
        const auto hash = core::content_hash(text);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto texts = of<core::ClipboardText>(link.to_peer(i));
            const auto sent = offers(link.second_to_peer(i));
            if (c.inline_text) {
                ASSERT_EQ(texts.size(), 1u);
                EXPECT_EQ(texts[0].text, text);
                EXPECT_EQ(texts[0].hash, hash);
                EXPECT_TRUE(sent.empty());
            } else {
                EXPECT_TRUE(texts.empty());
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_TRUE(sent[0].kind.is<Kind::Text>());
                EXPECT_EQ(sent[0].total_bytes, c.bytes);
                EXPECT_EQ(sent[0].hash, hash);
            }
        }
        // An inline text leaves no transfer record behind, while a long one leaves one for each of
        // the two peers.
        EXPECT_EQ(link.h.state().transfer.outgoing.size(), c.inline_text ? 0u : 2u);
        // When the text is over the publishing limit the channel keeps its initial empty value,
        // rather than a shortened text.
        EXPECT_EQ(link.h.state().clipboard.text_tx.get(), c.published ? text : "");
    }
}

TEST(CoreClipboardSync, TheTransfersToEveryPeerShareOneBuffer) {
    const struct {
        const char* name;
        ClipboardWatcherEvent event;
    } cases[] = {
        {"a long text", text_copy(std::string(100'000, 'x'))},
        {"an image", image_copy(300'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 3);
        link.h.copied(c.event);
        ASSERT_EQ(link.h.state().transfer.outgoing.size(), 3u);
        const auto& sent = link.h.state().clipboard.sent_copy;
        ASSERT_TRUE(sent);
        // Bound by reference on purpose: a copy of this object would hold the buffer too and raise
        // the count checked below from 4 to 5.
        const auto& bytes = std::get<TransferSource::Bytes>(sent->content);
        // The core's own hold on it and one per send task: never a copy each.
        EXPECT_EQ(bytes.data.use_count(), 4);
    }
}

// Freeing a copy of hundreds of megabytes stops a thread for tens of milliseconds: the
// core's thread (the test's, here) never does it, whoever lets go of the buffer last.
TEST(CoreClipboardSync, ACopysBufferIsNeverFreedOnTheCoresThread) {
    // Notes the thread of each release. The mutex is needed because the deleter may run on a
    // thread other than the test's, and the deleter's own share of this record keeps it alive for
    // as long as the buffer can still be freed.
    struct Freed {
        std::mutex mutex;
        std::vector<std::thread::id> on;
    };
    // Builds a buffer with a custom deleter, which writes down the current thread before it
    // deletes the bytes. Whoever drops the last reference runs that deleter, so the recorded id is
    // the thread that paid for the release.
    const auto tracked = [](const std::shared_ptr<Freed>& freed) {
        return TransferSource::Bytes::Buffer(new std::vector<std::uint8_t>(300'000, 0x89),
                                             [freed](const std::vector<std::uint8_t>* bytes) {
                                                 {
                                                     std::lock_guard lock(freed->mutex);
                                                     freed->on.push_back(std::this_thread::get_id());
                                                 }
                                                 delete bytes;
                                             });
    };
    const Kind image = Kind::ImagePng{640, 480};
    const struct {
        const char* what;
        // Each case must pass its reference on with a move and keep none. If the lambda or the
        // test still held one, the last release would happen on the test's own thread and the
        // check would fail for the wrong reason.
        std::function<void(testing::Mesh&, TransferSource::Bytes::Buffer)> hand_over;
    } cases[] = {
        {"the copy sent before, replaced by a new copy",
         [&](testing::Mesh& m, TransferSource::Bytes::Buffer buffer) {
             // The old copy is placed straight into the state with no transfer attached, so
             // sent_copy is the only holder. The text copied next replaces it, and that
             // replacement is what lets go of the buffer.
             m.core(0).state().clipboard.sent_copy =
                 SentCopy{m.core(0).state().now(), 1, TransferSource::Bytes(std::move(buffer), image, 1), {}};
             m.core(0).copied(text_copy("the next copy"));
         }},
        {"a transfer that ran to its end, holding it last",
         [&](testing::Mesh& m, TransferSource::Bytes::Buffer buffer) {
             start_transfer_with_new_id(m.core(0).state(), m.id(1),
                                        TransferSource{TransferSource::Bytes(std::move(buffer), image, 1)});
             // Gives the transfer time to finish. The empty outgoing map then shows that its
             // record is gone, so the buffer has lost its last holder.
             m.advance(2s);
             ASSERT_TRUE(m.core(0).state().transfer.outgoing.empty());
         }},
        {"a transfer cancelled on its way, holding it last",
         [&](testing::Mesh& m, TransferSource::Bytes::Buffer buffer) {
             // Holding back what core 1 sends to core 0 keeps the transfer from completing, so the
             // cancel below meets one that is still under way.
             m.stall(1, 0);
             start_transfer_with_new_id(m.core(0).state(), m.id(1),
                                        TransferSource{TransferSource::Bytes(std::move(buffer), image, 1)});
             m.settle();
             for (const auto& [key, transfer] : m.core(0).state().transfer.outgoing) cancel_transfer_task(transfer);
             m.advance(100ms);
             ASSERT_TRUE(m.core(0).state().transfer.outgoing.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Mesh m(2);
        m.link(0, 1);
        auto freed = std::make_shared<Freed>();
        // The buffer is passed as a temporary, so this scope holds only the log of releases and
        // never the buffer itself.
        c.hand_over(m, tracked(freed));
        m.settle();
        std::lock_guard lock(freed->mutex);
        // Exactly one release is expected. None would mean that something still holds the buffer,
        // and then the thread comparison below would have nothing to look at.
        ASSERT_EQ(freed->on.size(), 1u);
        EXPECT_NE(freed->on[0], std::this_thread::get_id());
    }
}

TEST(CoreClipboardSync, AnImageGoesAsAnImageTransferToEachPeer) {
    Link link({}, 2);
    // Size and hash are values that occur nowhere else in the event, so finding them in the offer
    // shows that each was carried over from the copy and not computed anew or mixed up.
    link.h.copied(image_copy(1234, 99));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto sent = offers(link.second_to_peer(i));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, Kind(Kind::ImagePng{640, 480}));
        EXPECT_EQ(sent[0].total_bytes, 1234u);
        EXPECT_EQ(sent[0].hash, 99u);
    }
}

TEST(CoreClipboardSync, WithSharingOffATextIsOnlyPublishedAndImagesAndFilesAreIgnored) {
    // With sharing off a text still reaches text_tx, which is a channel within the core, but no
    // packet, transfer or record comes of it. Images and files have no such local use here, so
    // they leave no trace at all.
    const struct {
        const char* name;
        ClipboardWatcherEvent event;
        std::string published;
    } cases[] = {
        {"a text", text_copy("local only"), "local only"},
        {"an image", image_copy(100), ""},
        {"files", files_copy({"/home/u/a.txt"}, {"a.txt"}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options options;
        options.config.clipboard_sync = false;
        Link link(options, 1);
        link.h.copied(c.event);
        EXPECT_TRUE(link.to_peer().empty());
        EXPECT_TRUE(link.second_to_peer().empty());
        EXPECT_TRUE(link.h.state().transfer.outgoing.empty());
        EXPECT_FALSE(link.h.state().clipboard.records.local_copy);
        EXPECT_EQ(link.h.state().clipboard.text_tx.get(), c.published);
    }
}

TEST(CoreClipboardSync, CopiedFilesAreAnnouncedAsAManifestToEachPeer) {
    Link link({}, 2);
    // The two paths are what was copied, while the names list the files inside them, relative to
    // the copied folder's parent. A folder appears in the dirs only if the names would not imply
    // it: pics follows from pics/b.png, but pics/empty has to be listed.
    link.h.copied(files_copy({"/home/u/a.txt", "/home/u/pics"}, {"a.txt", "pics/b.png"}, {"pics/empty"}, 515));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto sent = link.to_peer(i);
        // Two files and one folder stay far below the limits of a part, so the whole manifest fits
        // in the closing offer.
        EXPECT_TRUE(of<core::ClipFilesOfferPart>(sent).empty());
        const auto offered = of<core::ClipFilesOffer>(sent);
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0].clip_seq, 1u);
        EXPECT_EQ(offered[0].names, (std::vector<std::string>{"a.txt", "pics/b.png"}));
        EXPECT_EQ(offered[0].sizes, (std::vector<std::uint64_t>{5, 10}));
        EXPECT_EQ(offered[0].dirs, (std::vector<std::string>{"pics/empty"}));
        EXPECT_EQ(offered[0].hash, 515u);
    }
    const auto& copy = link.h.state().clipboard.records.local_copy;
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->clip_seq, 1u);
    EXPECT_EQ(copy->files.size(), 2u);
    EXPECT_EQ(link.field_of("files copied — announcing manifest (bytes move on paste)", "files"), (Lines{"2"}));
    EXPECT_EQ(link.field_of("files copied — announcing manifest (bytes move on paste)", "dirs"), (Lines{"1"}));

    // The next copy takes the next generation; a pull of the old one is refused.
    link.h.copied(files_copy({"/home/u/c"}, {"c"}));
    // Reading a peer's queue also empties it, so the offer found here is that of the second copy
    // and the queue is clear for the refusal checked below.
    EXPECT_EQ(of<core::ClipFilesOffer>(link.to_peer(0)).at(0).clip_seq, 2u);
    // Generation 1 was valid until the copy above took generation 2. The answer must be a refusal,
    // since sending the current files would give the peer something other than what it was
    // offered.
    link.send(core::ClipFilesPull{1});
    EXPECT_EQ(of<core::ClipFilesPullNack>(link.to_peer(0)).size(), 1u);
}

// With 1,000 entries to a packet, 2,500 names split into 1,000, 1,000 and 500. The second part
// begins at f1000, and the remainder travels in the offer itself, which closes the manifest.
TEST(CoreClipboardSync, A2500FileManifestGoesAsTwoPartsAndTheOffer) {
    Link link({}, 1);
    const auto names = numbered(2'500);
    link.h.copied(files_copy({"/home/u/many"}, names));
    const auto sent = link.to_peer();
    const auto parts = of<core::ClipFilesOfferPart>(sent);
    const auto last = of<core::ClipFilesOffer>(sent);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(parts[0].names.size(), 1'000u);
    EXPECT_EQ(parts[1].names.size(), 1'000u);
    EXPECT_EQ(last[0].names.size(), 500u);
    EXPECT_EQ(parts[1].names.front(), "f1000");
    EXPECT_EQ(last[0].names.back(), "f2499");
    EXPECT_EQ(parts[0].clip_seq, last[0].clip_seq);
    // The parts come first, in order, each with its own number.
    ASSERT_TRUE(std::holds_alternative<core::ClipFilesOffer>(sent.back()));
    EXPECT_LT(parts[0].seq, parts[1].seq);
    EXPECT_LT(parts[1].seq, last[0].seq);
    // The logged number counts the closing offer as well: two parts and one offer make 3.
    EXPECT_EQ(link.field_of("manifest split across packets", "parts"), (Lines{"3"}));
}

TEST(ManifestCut, PartsCloseAtAThousandEntriesOr40000BytesOfNames) {
    // Both limits are inclusive, and folders count towards each. 999 files and d1 fill a packet to
    // 1,000, so d2 opens the next. Names of 20,000 and 20,000 bytes share a packet, while 20,000
    // and 20,001 do not. A single name over the limit still gets a packet of its own, and an empty
    // manifest still yields one empty offer.
    const struct {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> dirs;
        std::vector<std::size_t> entries;  // per packet, the last being the offer
    } cases[] = {
        {"2,500 files", numbered(2'500), {}, {1'000, 1'000, 500}},
        {"exactly 1,000", numbered(1'000), {}, {1'000}},
        {"a folder counts as an entry", numbered(999), {"d1", "d2"}, {1'000, 1}},
        {"names at exactly 40,000 bytes", {std::string(20'000, 'a'), std::string(20'000, 'b')}, {}, {2}},
        {"one byte more opens a part", {std::string(20'000, 'a'), std::string(20'001, 'b')}, {}, {1, 1}},
        {"a folder name counts its bytes", {std::string(30'000, 'a')}, {std::string(10'001, 'd')}, {1, 1}},
        {"an over-long name still goes, alone", {std::string(50'000, 'a'), "b"}, {}, {1, 1}},
        {"nothing", {}, {}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One size for each name, because the two lists run side by side and have to be cut at the
        // same places.
        const std::vector<std::uint64_t> sizes(c.names.size(), 7);
        const auto cut = cut_manifest(9, c.names, sizes, c.dirs, 1234);
        std::vector<std::size_t> entries;
        std::vector<std::string> names;
        std::vector<std::string> dirs;
        // Joins the packets together again in sending order. Comparing the result with the input
        // shows that no entry is lost, doubled or moved by the cut, which the entry counts alone
        // would not reveal.
        for (const auto& p : cut.parts) {
            entries.push_back(p.names.size() + p.dirs.size());
            EXPECT_EQ(p.sizes.size(), p.names.size());
            EXPECT_EQ(p.clip_seq, 9u);
            names.insert(names.end(), p.names.begin(), p.names.end());
            dirs.insert(dirs.end(), p.dirs.begin(), p.dirs.end());
        }
        entries.push_back(cut.last.names.size() + cut.last.dirs.size());
        names.insert(names.end(), cut.last.names.begin(), cut.last.names.end());
        dirs.insert(dirs.end(), cut.last.dirs.begin(), cut.last.dirs.end());
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(dirs, c.dirs);
        EXPECT_EQ(cut.last.hash, 1234u);
        EXPECT_EQ(cut.last.clip_seq, 9u);
    }
}

TEST(CoreClipboardSync, PromisedFilesReadBackFromTheClipboardChangeNothing) {
    const auto clip = platform::clip_mountpoint();
    // A read-back is ignored only if a peer's offer is held and every path lies in the clip folder
    // or in the staging folder. One path outside makes it a real copy. The "-other" case begins
    // with the same characters as the clip folder but is a different folder, so comparing plain
    // text prefixes would get it wrong.
    const struct {
        const char* name;
        bool offer_held;
        std::vector<std::string> paths;
        bool ignored;
    } cases[] = {
        {"in the clip folder", true, {(clip / "a.txt").string(), (clip / "pics").string()}, true},
        {"in the pull's staging", true, {"STAGING/1b4e28ba-7/a.txt"}, true},
        {"in both", true, {(clip / "a.txt").string(), "STAGING/x/b"}, true},
        {"one path outside", true, {(clip / "a.txt").string(), "/home/u/b.txt"}, false},
        {"a folder beside the clip folder", true, {clip.string() + "-other/a.txt"}, false},
        {"no peer offer held", false, {(clip / "a.txt").string()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        if (c.offer_held) link.send(peer_offer(3));
        auto& state = link.h.state();
        // A reference of its own, because the core's records let go of the promise when a real
        // copy ends the peer's offer, and the checks below still need to read its final state.
        const auto promise = state.clipboard.records.promise;
        // The waiting paste is set directly, without a reply channel. This test only asks whether
        // it survives the copy; that the paste gets an answer is checked in the test after this
        // one.
        if (c.offer_held) state.clipboard.pending_paste = PendingPaste{link.peer(), 3, link.h.clock.now()};
        link.h.take_clipboard();
        link.to_peer();
        std::vector<std::string> paths;
        for (const auto& p : c.paths) {
            // The drop folder is known only once the link exists, so the table uses a placeholder
            // that is filled in here. The placeholder with its slash is 8 characters long, hence
            // the substr(8).
            paths.push_back(p.starts_with("STAGING/") ? (link.h.drop_dir() / ".partial" / p.substr(8)).string() : p);
        }
        std::vector<std::string> names;
        for (const auto& p : paths) names.push_back(std::filesystem::path(p).filename().string());
        link.h.copied(files_copy(paths, names));

        EXPECT_EQ(link.logged("ignoring clipboard read-back of our own promised files"), c.ignored ? 1 : 0);
        EXPECT_EQ(of<core::ClipFilesOffer>(link.to_peer()).size(), c.ignored ? 0u : 1u);
        EXPECT_EQ(state.clipboard.records.local_copy.has_value(), !c.ignored);
        // Without an offer there was never a promise or a paste to look at, and the promise
        // pointer must not be followed below.
        if (!c.offer_held) continue;
        EXPECT_EQ(state.clipboard.records.peer_offer.has_value(), c.ignored);
        EXPECT_EQ(state.clipboard.pending_paste.has_value(), c.ignored);
        // An ignored read-back leaves the promise usable, while a real copy revokes it. If our own
        // files read back were taken for a new copy, every promise would be revoked by the very
        // act of placing it.
        EXPECT_EQ(promise->failed(), !c.ignored);
        if (!c.ignored) {
            EXPECT_EQ(std::get<PastePromise::Revoked>(promise->state()).reason, "clipboard changed");
        }
    }
}

TEST(CoreClipboardSync, ALocalCopyEndsThePeersOfferAndItsWaitingPaste) {
    Link link({}, 1, promises_possible());
    link.send(peer_offer(3));
    // Held here because the copy below removes the offer from the records, and the reason for the
    // revocation is read from the promise afterwards.
    const auto promise = link.h.state().clipboard.records.promise;
    Pull paste(link.peer(), 3);
    post(link, std::move(paste.request));
    ASSERT_TRUE(link.h.state().clipboard.pending_paste);

    link.h.copied(text_copy("something else"));
    // The waiting paste is answered with an error as soon as the copy is handled. Otherwise the
    // program that asked for the files would keep waiting for an offer that no longer exists.
    const auto answer = paste.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "clipboard changed");
    EXPECT_EQ(std::get<PastePromise::Revoked>(promise->state()).reason, "clipboard changed");
    EXPECT_FALSE(link.h.state().clipboard.records.peer_offer);
    EXPECT_EQ(link.h.notices, (std::vector<std::string>{"Tandemdesk — paste failed / clipboard changed"}));
}

TEST(CoreClipboardSync, PullRequestsAreRefusedAnsweredOrSentOn) {
    // The first two cases give the pasting side a short reason and the user a longer notice, while
    // a copier that has gone gives the reason alone. In every failing case no paste is left
    // waiting.
    const struct {
        const char* name;
        std::uint64_t offered;  // 0: nothing offered
        std::uint64_t pulled;
        bool peer_connected;
        std::optional<std::string> failure;  // none: sent on as ClipFilesPull
        std::vector<std::string> notices;
    } cases[] = {
        {"nothing promised", 0, 3, true, "clipboard changed",
         {"Tandemdesk — paste failed / the clipboard changed since that copy — copy it again"}},
        {"an older generation", 4, 3, true, "clipboard changed",
         {"Tandemdesk — paste failed / the clipboard changed since that copy — copy it again"}},
        {"the copier is gone", 3, 3, false, "the copying machine is no longer connected", {}},
        {"the current offer", 3, 3, true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        if (c.offered) link.send(peer_offer(c.offered));
        // The session is erased straight from the state, so the offer stays held while its peer is
        // missing. The request then fails for the missing connection and not for a missing offer.
        if (!c.peer_connected) link.h.state().sessions.erase(link.peer());
        link.to_peer();
        Pull paste(link.peer(), c.pulled);
        post(link, std::move(paste.request));
        const auto answer = paste.answer();
        EXPECT_EQ(link.h.notices, c.notices);
        if (c.failure) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->error(), *c.failure);
            EXPECT_FALSE(link.h.state().clipboard.pending_paste);
            if (c.peer_connected) {
                EXPECT_TRUE(of<core::ClipFilesPull>(link.to_peer()).empty());
            }
            continue;
        }
        EXPECT_FALSE(answer);
        EXPECT_EQ(of<core::ClipFilesPull>(link.to_peer()), (std::vector<core::ClipFilesPull>{{c.pulled}}));
        EXPECT_EQ(link.field_of("paste — pulling clipboard files", "clip_seq"), (Lines{"3"}));
        ASSERT_TRUE(link.h.state().clipboard.pending_paste);
    }
}

TEST(CoreClipboardSync, ASecondPasteAfterTheLandingIsAnsweredAtOnceWithTheSamePaths) {
    Link link({}, 1, promises_possible());
    link.send(peer_offer(3));
    Pull first(link.peer(), 3);
    post(link, std::move(first.request));
    EXPECT_EQ(of<core::ClipFilesPull>(link.to_peer()).size(), 1u);
    const std::vector<ReceivedEntry> entries{{"a.txt", "/drop/.partial/x/a.txt"}};
    // Reports the files as landed without running a transfer, which keeps the test to the answer
    // of the first paste and what is remembered for the next one.
    complete_paste_pull(link.h.state(), PulledClipFiles{"/drop/.partial/x", entries, link.peer(), 3});
    ASSERT_TRUE(first.answer().value());

    Pull second(link.peer(), 3);
    post(link, std::move(second.request));
    const auto again = second.answer();
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    EXPECT_EQ(**again, entries);
    // Nothing more goes to the copying computer: the second paste is served from the entries kept
    // from the first pull, so it costs no transfer and never has to wait.
    EXPECT_TRUE(link.to_peer().empty());
    EXPECT_FALSE(link.h.state().clipboard.pending_paste);
}

// Both pastes ask for the same generation, yet the second does not share the first one's pull: it
// ends the first with an error and sends a pull of its own. Only the log mentions this, since the
// user has just asked for the new paste and has nothing to be told.
TEST(CoreClipboardSync, ANewerPasteSupersedesTheWaitingOneWithoutANotice) {
    Link link({}, 1, promises_possible());
    link.send(peer_offer(3));
    Pull first(link.peer(), 3);
    Pull second(link.peer(), 3);
    post(link, std::move(first.request));
    post(link, std::move(second.request));
    const auto answer = first.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "superseded by a newer paste");
    EXPECT_FALSE(second.answer());
    EXPECT_TRUE(link.h.notices.empty());
    EXPECT_EQ(link.field_of("paste failed", "reason"), (Lines{"superseded by a newer paste"}));
    EXPECT_EQ(of<core::ClipFilesPull>(link.to_peer()).size(), 2u);
}

TEST(CoreClipboardSync, AnUnansweredPasteEnds15SecondsAfterItsLastProgress) {
    // The limit runs from the last progress, not from the request. Without progress it falls at 15
    // s, between the checks at 14 s and 19 s; with progress at 10 s it moves to 25 s, between 24 s
    // and 28 s. The later check leaves some seconds of room, so the exact moment of the time-out
    // is not fixed here.
    const struct {
        const char* name;
        std::optional<std::chrono::seconds> progress_at;
        std::chrono::seconds still_waiting_at;
        std::chrono::seconds ended_by;
    } cases[] = {
        {"no progress", std::nullopt, 14s, 19s},
        {"progress at 10 s", 10s, 24s, 28s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        link.send(peer_offer(3));
        const auto promise = link.h.state().clipboard.records.promise;
        Pull paste(link.peer(), 3);
        post(link, std::move(paste.request));
        const auto start = link.h.clock.now();
        if (c.progress_at) {
            link.h.advance(*c.progress_at, 100ms);
            // Read before the progress is noted, so the comparison shows that the promise is told
            // of it as well as the core's own record of the waiting paste.
            const auto before = promise->last_progress();
            note_paste_progress(link.h.state(), link.peer(), 3);
            EXPECT_NE(promise->last_progress(), before);
            EXPECT_EQ(link.h.state().clipboard.pending_paste->last_progress, link.h.clock.now());
        }
        // The advance takes a length of time, not a moment, so what has already passed is taken
        // off. With progress at 10 s and a check at 24 s, this moves the clock by 14 s.
        link.h.advance(start + c.still_waiting_at - link.h.clock.now(), 100ms);
        EXPECT_FALSE(paste.answer());
        link.h.advance(start + c.ended_by - link.h.clock.now(), 100ms);
        const auto answer = paste.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), "the copying machine did not answer the paste");
        EXPECT_EQ(link.h.notices,
                  (std::vector<std::string>{"Tandemdesk — paste failed / the copying machine did not answer the paste"}));
        // The offer stands: a fresh promise for another try.
        EXPECT_NE(link.h.state().clipboard.records.promise, promise);
        EXPECT_TRUE(link.h.state().clipboard.records.peer_offer);
    }
}

TEST(CoreClipboardSync, DataOfThePullMovesThePastesProgressAndNothingElseDoes) {
    Link link({}, 2, promises_possible());
    link.send(peer_offer(3));
    Pull paste(link.peer(), 3);
    post(link, std::move(paste.request));
    // A reference, so that the later checks read the paste as the core has changed it and not as
    // it was at this point.
    const auto& pending = link.h.state().clipboard.pending_paste;
    const auto started = pending->started;

    link.h.advance(2s, 100ms);
    // An older generation from the right peer, then the right generation from another peer.
    // Neither may count, or unrelated traffic could keep a dead paste waiting.
    note_paste_progress(link.h.state(), link.peer(), 2);
    note_paste_progress(link.h.state(), link.peer(1), 3);
    EXPECT_EQ(pending->last_progress, started);

    // The pull's transfer: its offer and each chunk count as progress.
    link.send(core::TransferOffer{21, Kind::PulledFiles{3, {}, {}, {}}, 1, 0});
    ASSERT_EQ(of<core::TransferAccept>(link.to_peer()).size(), 1u);
    EXPECT_EQ(pending->last_progress, link.h.clock.now());
    // The clock has to move between the two packets. Otherwise the time set by the offer would
    // still equal the current time, and the check after the chunk would pass even if chunks were
    // not counted.
    link.h.advance(5s, 100ms);
    link.send_as(core::TransferChunk{21, 0, core::Bytes(1, 'z')}, 0);  // the chunk's own number
    EXPECT_EQ(pending->last_progress, link.h.clock.now());
}

TEST(CoreClipboardSync, ACopyOfferedAgainGoesToTheNewPeerAloneAndChangesNothing) {
    // The event is built by a function because the peer's id exists only after the link is made. A
    // text under the inline limit goes out even while a transfer to the peer runs, whereas an
    // image is left out then. Files give nothing here, since their offer was already sent when the
    // session was admitted.
    const struct {
        const char* name;
        std::function<ClipboardWatcherEvent(const core::DeviceId&)> event;
        std::size_t texts;
        std::size_t transfers;
        bool transfer_running = false;
    } cases[] = {
        {"a short text", [](const auto& to) { return text_copy("again", to); }, 1, 0},
        {"a long text", [](const auto& to) { return text_copy(std::string(70'000, 'l'), to); }, 0, 1},
        {"an image", [](const auto& to) { return image_copy(500, 1, to); }, 0, 1},
        {"an image while a transfer to the peer runs", [](const auto& to) { return image_copy(500, 1, to); }, 0, 0,
         true},
        {"a short text while a transfer to the peer runs", [](const auto& to) { return text_copy("again", to); }, 1,
         0, true},
        {"files (announced at admission)",
         [](const auto& to) {
             auto e = files_copy({"/home/u/z"}, {"z"});
             e.only_to = to;
             return e;
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 3, promises_possible());
        // State that a fresh copy would change: a held local copy, a transfer in flight
        // to peer 1, a promised offer from peer 2 with its waiting paste.
        link.h.copied(image_copy(900));
        link.h.copied(files_copy({"/home/u/a.txt"}, {"a.txt"}));
        link.h.advance(2s, 100ms);
        link.send(peer_offer(3), 2);
        Pull paste(link.peer(2), 3);
        post(link, std::move(paste.request));
        auto& state = link.h.state();
        // The image went to every peer; the new peer refuses it unless a transfer to it
        // is to be running.
        if (!c.transfer_running) {
            // Walks over a copy of the map, because each refusal makes the core remove a record
            // from the real one, which would invalidate the iterator of a loop over it.
            for (const auto& [key, record] : std::map(state.transfer.outgoing)) {
                if (key.first == link.peer(0)) link.send(core::TransferReject{key.second, "not now"}, 0);
            }
            ASSERT_EQ(std::ranges::count_if(state.transfer.outgoing, [&](const auto& kv) { return kv.first.first == link.peer(0); }),
                      0);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            link.to_peer(i);
            link.second_to_peer(i);
        }
        const auto seq = state.clipboard.clip_seq;
        const auto sent_at = state.clipboard.sent_copy->at;
        const auto promise = state.clipboard.records.promise;
        // A copy of the map, so the transfers known before the event can be looked up afterwards
        // in whatever the live map has become.
        const auto outgoing = state.transfer.outgoing;
        // A marker that no case uses as its text. If the offered copy were published like a fresh
        // one, the marker would be gone.
        state.clipboard.text_tx.set("before");
        // Moves the clock away from the time of the first copy, so a sent_copy stamped anew would
        // show a different time below.
        link.h.advance(5s, 100ms);

        link.h.copied(c.event(link.peer(0)));
        EXPECT_EQ(of<core::ClipboardText>(link.to_peer(0)).size(), c.texts);
        EXPECT_EQ(offers(link.second_to_peer(0)).size(), c.transfers);
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_TRUE(link.to_peer(i).empty());
            EXPECT_TRUE(link.second_to_peer(i).empty());
        }
        EXPECT_EQ(state.clipboard.clip_seq, seq);
        EXPECT_EQ(state.clipboard.sent_copy->at, sent_at);
        EXPECT_EQ(state.clipboard.records.promise, promise);
        EXPECT_FALSE(promise->failed());
        EXPECT_TRUE(state.clipboard.pending_paste);
        EXPECT_FALSE(paste.answer());
        EXPECT_TRUE(state.clipboard.records.local_copy);
        EXPECT_EQ(state.clipboard.text_tx.get(), "before");
        // Each earlier transfer must still be there, but extra ones are allowed, since some cases
        // start one to the new peer.
        for (const auto& [key, record] : outgoing) EXPECT_TRUE(state.transfer.outgoing.contains(key));
    }
}

TEST(CoreClipboardSync, AnAdmittedSessionGetsTheHeldFilesOfferAndTheWatcherOffersTheRest) {
    const struct {
        const char* name;
        bool sync;
        bool files;
    } cases[] = {
        {"files held", true, true},
        {"nothing held", true, false},
        {"sharing off", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options options;
        options.config.clipboard_sync = true;
        CoreHarness h(options);
        const auto first = testing::id_above(h.self(), 0);
        const auto later = testing::id_above(h.self(), 1);
        h.trust(first);
        h.trust(later);
        h.start();
        auto first_peer = h.establish(first);
        if (c.files) h.copied(files_copy({"/home/u/a.txt"}, {"a.txt"}));
        // Sharing is switched only after the copy was made with it on. In the last case the files
        // are therefore really held, and it is the setting at the time of admission that keeps
        // them from being offered.
        h.state().config().clipboard_sync = c.sync;
        h.take_clipboard();
        first_peer.take_priority();

        auto peer = h.establish(later);
        const auto offered = of<core::ClipFilesOffer>(peer.take_priority());
        // Texts and images are not sent from the core's own records at admission. The core asks
        // the watcher to report the current clipboard for this one peer, and it does so whether or
        // not files are held.
        const auto asked = h.take_clipboard();
        if (!c.sync) {
            EXPECT_TRUE(offered.empty());
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_EQ(offered.size(), c.files ? 1u : 0u);
        if (c.files) {
            EXPECT_EQ(offered[0].clip_seq, h.state().clipboard.records.local_copy->clip_seq);
            EXPECT_EQ(offered[0].names, (std::vector<std::string>{"a.txt"}));
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(std::get<clipcmd::Reannounce>(asked[0]).peer, later);
        // The first peer hears nothing of it.
        EXPECT_TRUE(of<core::ClipFilesOffer>(first_peer.take_priority()).empty());
    }
}

// ---- copies that cross --------------------------------------------------------------

std::vector<std::string> texts_placed(CoreHarness& h) {
    std::vector<std::string> out;
    for (auto& c : h.take_clipboard()) {
        if (auto* t = std::get_if<clipcmd::SetText>(&c)) out.push_back(t->text);
    }
    return out;
}

// Two linked cores whose clipboard journals start empty; `high` has the higher device id.
struct LinkedPair {
    testing::Mesh m{2};
    int high = 0;
    LinkedPair() {
        m.link(0, 1);
        m.core(0).take_clipboard();
        m.core(1).take_clipboard();
        // Either of the two may have the higher id, so the tests work with this index and never
        // assume that core 0 wins.
        high = m.id(0).bytes > m.id(1).bytes ? 0 : 1;
    }
};

TEST(CoreClipboardCrossing, CopiesWithinASecondEndEqualOnTheHigherDeviceIdsCopy) {
    const struct {
        const char* name;
        std::chrono::milliseconds delay;  // both ways
        std::size_t text_bytes;
    } cases[] = {
        {"at the same moment", 0ms, 10},
        {"900 ms apart on the wire", 900ms, 10},
        {"long texts, as transfers", 0ms, 70'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPair pair;
        auto& m = pair.m;
        const int high = pair.high;
        const int low = 1 - high;
        const std::string texts[] = {std::string(c.text_bytes, 'A'), std::string(c.text_bytes, 'B')};
        // Both directions are held before either copy is made, so each core makes its own copy
        // without knowing of the other's. Releasing them after the delay lets the two copies
        // cross.
        m.stall(0, 1);
        m.stall(1, 0);
        m.core(0).copied(text_copy(texts[0]));
        m.core(1).copied(text_copy(texts[1]));
        m.advance(c.delay);
        m.stall(0, 1, false);
        m.stall(1, 0, false);
        m.advance(100ms);

        // The lower computer takes the higher one's copy; the higher keeps its own.
        const auto on_low = texts_placed(m.core(low));
        ASSERT_FALSE(on_low.empty());
        for (const auto& t : on_low) EXPECT_EQ(t, texts[high]);
        EXPECT_TRUE(texts_placed(m.core(high)).empty());
        EXPECT_EQ(m.records("copies crossed — ours stays").size(), 1u);
        // The lower computer may place the winning text more than once, because the higher one
        // sends its copy again when it notices the crossing. So the number of log records is tied
        // to the number of placements and not to a fixed count.
        EXPECT_EQ(m.records("copies crossed — the peer's stays").size(), on_low.size());
    }
}

// The higher computer's watcher reports its copy only after its core placed the lower one's
// (the watcher reports before it carries out that command): its own copy goes back on its
// clipboard after the peer's, so both end with it. The lower computer needs no such thing.
TEST(CoreClipboardCrossing, AReportLateOnTheHigherComputerPutsItsCopyBackAfterThePeers) {
    // Both orders are run, so one of them has the higher computer reporting late and the other the
    // lower one, whichever index holds the higher id.
    for (const int late : {0, 1}) {
        SCOPED_TRACE(late);
        LinkedPair pair;
        auto& m = pair.m;
        const int high = pair.high;
        const int early = 1 - late;
        const std::string texts[] = {"copied on 0", "copied on 1"};
        m.core(early).copied(text_copy(texts[early]));
        // Enough time for the early copy to arrive and be placed, so the late core has already
        // acted on it when its own report comes in.
        m.advance(10ms);
        m.core(late).copied(text_copy(texts[late]));
        m.advance(100ms);

        const auto on_high = texts_placed(m.core(high));
        const auto on_low = texts_placed(m.core(1 - high));
        ASSERT_FALSE(on_low.empty());
        EXPECT_EQ(on_low.back(), texts[high]);
        if (late == high) {
            // The order matters: the peer's text first, then its own. The last one placed is what
            // stays on the clipboard, so the reverse order would leave the two computers with
            // different contents.
            EXPECT_EQ(on_high, (std::vector<std::string>{texts[1 - high], texts[high]}));
            EXPECT_EQ(m.records("copies crossed — ours placed again").size(), 1u);
        } else {
            EXPECT_TRUE(on_high.empty());
            EXPECT_TRUE(m.records("copies crossed — ours placed again").empty());
        }
    }
}

// Copied files win a crossing as a text or image does: the higher computer puts its own
// files back over the peer's copy that its watcher placed before reporting them.
TEST(CoreClipboardCrossing, FilesReportedLateOnTheHigherComputerGoBackOnItsClipboard) {
    LinkedPair pair;
    auto& m = pair.m;
    const int high = pair.high;
    m.core(1 - high).copied(text_copy("copied on the lower computer"));
    m.advance(10ms);
    m.core(high).copied(files_copy({"/home/u/a.txt", "/home/u/pics"}, {"a.txt", "pics/b.png"}));
    m.advance(100ms);

    std::vector<std::vector<std::filesystem::path>> again;
    for (auto& c : m.core(high).take_clipboard()) {
        if (auto* f = std::get_if<clipcmd::SetFiles>(&c)) again.push_back(f->paths);
    }
    ASSERT_EQ(again.size(), 1u);
    // What goes back is the list of copied paths, with the folder as one entry, and not the
    // flattened names of the manifest. A paste on this computer then gives the same items as
    // before the crossing.
    EXPECT_EQ(again[0], (std::vector<std::filesystem::path>{"/home/u/a.txt", "/home/u/pics"}));
    EXPECT_EQ(m.records("copies crossed — ours placed again").size(), 1u);
    EXPECT_TRUE(texts_placed(m.core(1 - high)).empty()) << "the lower computer keeps no text of its own over them";
}

// Ours placed again is the very buffer that went to the peer, not a copy the core made.
TEST(CoreClipboardCrossing, AnImagePlacedAgainIsTheBufferSent) {
    LinkedPair pair;
    auto& m = pair.m;
    const int high = pair.high;
    m.core(1 - high).copied(text_copy("copied on the lower computer"));
    m.advance(10ms);
    m.core(high).copied(image_copy(300'000, 4242));
    m.advance(100ms);
    std::vector<clipcmd::SetImage> again;
    for (auto& c : m.core(high).take_clipboard()) {
        if (auto* i = std::get_if<clipcmd::SetImage>(&c)) again.push_back(std::move(*i));
    }
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].hash, 4242u);
    const auto& sent = m.core(high).state().clipboard.sent_copy;
    ASSERT_TRUE(sent);
    const auto* bytes = std::get_if<TransferSource::Bytes>(&sent->content);
    ASSERT_NE(bytes, nullptr);
    // Compares addresses and not contents, since an equal copy of the bytes would pass a
    // comparison by value while taking up the memory a second time.
    EXPECT_EQ(again[0].png.get(), bytes->data.get());
}

TEST(CoreClipboardCrossing, APeerCopyMoreThanASecondApartIsNoCrossing) {
    // The gap is the peer's copy time less ours. At plus 1.5 s the peer's copy is simply the newer
    // one and is placed; at minus 1.5 s it is older and is turned away, even though it arrives
    // after ours.
    const struct {
        const char* name;
        std::chrono::milliseconds gap;
        bool placed;
    } cases[] = {
        {"the peer's, 1.5 s after ours", 1'500ms, true},
        {"the peer's offered 1.5 s before ours, landing after", -1'500ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1);
        auto& state = link.h.state();
        link.h.copied(text_copy("ours"));
        const auto ours = state.clipboard.sent_copy->at;
        // Moves the clock past both of the times used below, so the peer's copy at 1.5 s after
        // ours does not lie in the future.
        link.h.advance(2s, 100ms);
        link.h.take_clipboard();
        link.to_peer();
        EXPECT_EQ(take_peer_copy(state, link.peer(), ours + c.gap), c.placed);
        // Neither is a crossing: nothing goes out again.
        EXPECT_TRUE(link.to_peer().empty());
        EXPECT_EQ(link.logged("copies crossed — ours stays") + link.logged("copies crossed — the peer's stays"), 0);
    }
}

TEST(CoreClipboardCrossing, OursIsSentOnceMoreOnly) {
    // Our id is below the peers' (id_above), so take a peer below ours.
    CoreHarness h;
    const auto lower = testing::id_below(h.self(), 0);
    h.trust(lower);
    h.start();
    auto peer = h.establish(lower);
    h.copied(text_copy("ours"));
    peer.take_priority();
    const auto at = h.state().clipboard.sent_copy->at;
    // The same time as ours, then 10 ms later: both lie within the second that makes a crossing,
    // and both are lost by the peer, whose id is lower. Only the first makes the core send its
    // copy again; answering each one could keep two computers sending to each other.
    EXPECT_FALSE(take_peer_copy(h.state(), lower, at));
    EXPECT_FALSE(take_peer_copy(h.state(), lower, at + 10ms));
    h.settle();
    const auto again = of<core::ClipboardText>(peer.take_priority());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, "ours");
    EXPECT_EQ(again[0].hash, core::content_hash("ours"));
}

// A text copied while the image copied before it is still on its way overtakes it (inline,
// on the first queue); the image landing after it must not replace it.
TEST(CoreClipboardSync, AnImageStillInTransferWhenALaterTextLandsStaysOut) {
    testing::Mesh m(2);
    m.link(0, 1);
    m.core(1).take_clipboard();
    // No acknowledgements back: the image stops after its first window of chunks.
    m.stall(1, 0);
    m.core(0).copied(image_copy(2'000'000));
    m.advance(100ms);
    // Checks that the image really is stuck halfway. Had it landed already, the text would follow
    // it in the ordinary order and the test would show nothing.
    ASSERT_EQ(m.core(1).state().transfer.incoming.size(), 1u);
    m.advance(1s);
    m.core(0).copied(text_copy("copied after the image"));
    m.advance(100ms);
    m.stall(1, 0, false);
    m.advance(2s);
    EXPECT_TRUE(m.core(1).state().transfer.incoming.empty()) << "the image transfer ran to its end";

    // Collects texts and images in one list, so an image placed before or after the text would
    // show up as an extra entry in its position.
    std::vector<std::string> placed;
    for (auto& c : m.core(1).take_clipboard()) {
        if (auto* t = std::get_if<clipcmd::SetText>(&c)) placed.push_back(t->text);
        if (std::holds_alternative<clipcmd::SetImage>(c)) placed.emplace_back("an image");
    }
    EXPECT_EQ(placed, (std::vector<std::string>{"copied after the image"}));
    EXPECT_EQ(m.records("peer copy older than the one placed — not placed").size(), 1u);
}

// ---- end to end ------------------------------------------------------------------------

TEST(CoreClipboardSync, FilesCopiedOnOneComputerArePastedOnTheOther) {
    testing::Mesh m(2);
    m.core(1).state().services.file_clipboard_available = [] { return true; };
    m.link(0, 1);
    // Here the files must exist on disk, because the paste at the end reads their bytes. That is
    // why the event is built by hand below and not with files_copy.
    const auto src = m.core(0).dir() / "src";
    std::filesystem::create_directories(src / "pics");
    const std::string a(70'000, 'a');
    const std::string b = "bee";
    std::ofstream(src / "a.txt", std::ios::binary) << a;
    std::ofstream(src / "pics" / "b.png", std::ios::binary) << b;

    clip::Files files;
    files.paths = {(src / "a.txt").string(), (src / "pics").string()};
    files.names = {"a.txt", "pics/b.png"};
    files.sizes = {a.size(), b.size()};
    files.sources = {{src / "a.txt", a.size()}, {src / "pics" / "b.png", b.size()}};
    files.total_bytes = a.size() + b.size();
    m.core(1).take_clipboard();
    m.core(0).copied(ClipboardWatcherEvent{std::move(files), 31, std::nullopt});
    m.settle();

    std::shared_ptr<PastePromise> promise;
    // The promise reaches the clipboard inside this command. Taking it from there puts the test in
    // the place of the program that pastes.
    for (auto& c : m.core(1).take_clipboard()) {
        if (auto* p = std::get_if<clipcmd::SetPromisedFiles>(&c)) promise = p->promise;
    }
    ASSERT_TRUE(promise);

    std::optional<std::expected<std::vector<PromisedEntry>, platform::PlatformError>> fetched;
    // The fetch blocks until the files have landed, so it needs its own thread, while this one
    // goes on driving both cores. On a single thread the fetch would wait for packets that nobody
    // moves.
    std::jthread paste([&] { fetched = promise->fetch(); });
    // The loop below runs only as long as the promise is being pulled. Without waiting for the
    // pull to begin, it could find the promise still idle and stop before any packet has moved.
    for (int i = 0; i < 5'000 && !promise->pull_started(); ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5'000 && std::holds_alternative<PastePromise::Pulling>(promise->state()); ++i) {
        // The mesh advances only when told to, while the fetching thread runs in real time. Each
        // round therefore moves the simulated clock and also sleeps, and the number of rounds is
        // bounded so that a stuck pull ends the loop.
        m.advance(1ms);
        std::this_thread::sleep_for(1ms);
    }
    // The result is written by the other thread, so it may be read only after the join.
    paste.join();
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(*fetched) << (*fetched).error().text();
    std::map<std::string, std::filesystem::path> landed;
    for (const auto& e : **fetched) landed[e.name] = e.path;
    // The entries are the copied items, not the files in the manifest: a.txt and the folder pics.
    // The picture is therefore looked for inside the folder that landed.
    ASSERT_EQ(landed.size(), 2u);
    std::ifstream in(landed.at("a.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), a);
    std::ifstream pic(landed.at("pics") / "b.png", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pic), {}), b);
    EXPECT_TRUE(promise->last_progress());
}

}  // namespace
}  // namespace tandemdesk::app
