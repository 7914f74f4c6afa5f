// A peer's clipboard packets: texts for the local clipboard, file manifests gathered
// from parts and refused over the caps or with unsafe paths, promised files, pulls of
// this computer's copy and refused pulls of ours; and the promise itself.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clipboard/clipboard_packets.hpp"
#include "app/clipboard/clipboard_state.hpp"
#include "app/state/core_state.hpp"
#include "app/transfer/send.hpp"
#include "core/packet.hpp"
#include "core/packet_helpers.hpp"
#include "support/core_harness.hpp"
#include "controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;

using Files = std::vector<std::pair<std::string, std::uint64_t>>;

// Builds the service override handed to Link. Both flags are captured by value because the
// returned function, and the lambda it installs, run after this call has ended. With `platform`
// false the core gets an empty PlatformSet; otherwise make_platform is left as the harness set it.
std::function<void(CoreServices&)> promises_possible(bool possible = true, bool platform = true) {
    return [=](CoreServices& s) {
        s.file_clipboard_available = [possible] { return possible; };
        if (!platform) s.make_platform = [] { return platform::PlatformSet{}; };
    };
}

// Takes the whole queue of clipboard commands and keeps the promised files, so commands of other
// kinds are lost with it. A second call sees only what was queued since the first, which tests use
// to clear the queue between steps.
std::vector<clipcmd::SetPromisedFiles> promised(CoreHarness& h) {
    std::vector<clipcmd::SetPromisedFiles> out;
    for (auto& c : h.take_clipboard()) {
        if (auto* p = std::get_if<clipcmd::SetPromisedFiles>(&c)) out.push_back(std::move(*p));
    }
    return out;
}

// Names of one byte count "a0", "a1", … across every part made (a manifest names no file
// twice); a given name is used as it is.
core::ClipFilesOfferPart part(std::uint64_t clip_seq, std::size_t names, std::size_t dirs = 0, std::string name = "") {
    // Static, so the count runs on across calls: two parts of one case get "a0"… and "a30000"…,
    // and the second does not start again at "a0".
    static std::size_t made = 0;
    std::vector<std::string> listed;
    // The counter moves only for generated names. A given name is repeated `names` times, so
    // callers that pass one ask for a single name.
    for (std::size_t i = 0; i < names; ++i) listed.push_back(name.empty() ? "a" + std::to_string(made++) : name);
    // Each file has the size 1, keeping sizes parallel to names. Each folder is the same "d":
    // repeated folders are allowed in a manifest but still count one by one toward the entry cap.
    return core::ClipFilesOfferPart{0, clip_seq, std::move(listed), std::vector<std::uint64_t>(names, 1),
                                    std::vector<std::string>(dirs, "d")};
}

// The closing packet of a manifest. Nothing here checks that names and sizes have equal length,
// which lets a case send a mismatch on purpose.
core::ClipFilesOffer offer(std::uint64_t clip_seq, std::vector<std::string> names, std::vector<std::uint64_t> sizes,
                           std::vector<std::string> dirs = {}, std::uint64_t hash = 77) {
    return core::ClipFilesOffer{0, clip_seq, std::move(names), std::move(sizes), hash, std::move(dirs)};
}

TEST(CoreClipboardPackets, ReceivedTextGoesToTheWatcherAndTheTextWatch) {
    // One byte over the limit for published text; edge_text below sits exactly on it, so the pair
    // pins the comparison as inclusive.
    const std::string long_text(k_published_text_max_bytes + 1, 'x');
    const std::string edge_text(k_published_text_max_bytes, 'y');
    const struct {
        const char* name;
        bool sync;
        bool platform;
        std::string text;
        bool to_watcher;
        bool published;
    } cases[] = {
        {"a short text", true, true, "hello", true, true},
        {"without a platform layer", true, false, "hello", true, true},
        {"65,536 bytes are still published", true, true, edge_text, true, true},
        {"65,537 bytes are placed but not published", true, true, long_text, true, false},
        {"sharing off", false, true, "hello", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options options;
        options.config.clipboard_sync = c.sync;
        Link link(options, 1, promises_possible(true, c.platform));
        // Without this the count of exactly one command below would include those from the start
        // of the session.
        link.h.take_clipboard();  // what the session's start asked for
        const auto hash = core::content_hash(c.text);
        link.send(core::ClipboardText{0, hash, c.text});
        const auto commands = link.h.take_clipboard();
        if (c.to_watcher) {
            // Must be an ASSERT: the next line indexes commands[0].
            ASSERT_EQ(commands.size(), 1u);
            const auto& set = std::get<clipcmd::SetText>(commands[0]);
            EXPECT_EQ(set.text, c.text);
            EXPECT_EQ(set.hash, hash);
        } else {
            EXPECT_TRUE(commands.empty());
        }
        // The watcher and the published text are checked apart because the size limit applies only
        // to the latter: at 65,537 bytes the command above still carries the full text while
        // nothing is published.
        EXPECT_EQ(link.h.state().clipboard.text_tx.get(), c.published ? c.text : "");
        // Holds for every case: neither switched-off sharing nor a text too long to publish leaves
        // a log record.
        EXPECT_TRUE(link.h.logs->records().empty());
    }
}

// Two caps are probed from both sides. Entries: 30,000 + 30,000 = 60,000 trips, 25,000 + 24,999 +
// 1 folder = 50,000 passes. Name bytes: half + (half + 1) trips, half + half passes. Both are
// totals over the parts, since no single part here exceeds either cap.
TEST(CoreClipboardPackets, ManifestPartsOverTheCapsGetTheFinalOfferIgnored) {
    // The final offer adds nothing of its own.
    const std::string half(k_manifest_max_name_bytes / 2, 'n');
    const struct {
        const char* name;
        std::vector<core::ClipFilesOfferPart> parts;
        bool tripped;  // else the whole manifest sits exactly at a cap and is promised
    } cases[] = {
        {"30,000 and 30,000 names", {part(4, 30'000), part(4, 30'000)}, true},
        {"names and folders count together", {part(4, 30'000), part(4, 10'000, 10'001)}, true},
        {"exactly 50,000 entries", {part(4, 25'000), part(4, 24'999, 1)}, false},
        {"over 4 MiB of names", {part(4, 1, 0, half), part(4, 1, 0, half + "n")}, true},
        {"exactly 4 MiB of names", {part(4, 1, 0, half), part(4, 1, 0, std::string(half.size(), 'm'))}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link for each case, so no gathered parts or log records carry over although all
        // cases use the generation 4.
        Link link({}, 1, promises_possible());
        std::size_t entries = 0;
        for (const auto& p : c.parts) {
            link.send(p);
            entries += p.names.size() + p.dirs.size();
        }
        // Checked before the final offer goes out: the drop is logged when the total is first
        // exceeded, not when the manifest is closed.
        EXPECT_EQ(link.logged("manifest exceeds the total caps — announcement dropped"), c.tripped ? 1 : 0);
        link.send(offer(4, {}, {}));
        EXPECT_EQ(link.logged("announcement over the total caps — ignored"), c.tripped ? 1 : 0);
        // Shows that a tripped manifest is turned away by the caps alone and never reaches the
        // path checks, which have their own log line.
        EXPECT_EQ(link.logged("invalid clipboard file manifest — ignored"), 0);
        const auto placed = promised(link.h);
        ASSERT_EQ(placed.size(), c.tripped ? 0u : 1u);
        EXPECT_EQ(link.h.state().clipboard.records.peer_offer.has_value(), !c.tripped);
        if (!c.tripped) {
            // Counts the entries sent against those promised, so a part lost or merged on the way
            // would show even though the promise was made.
            EXPECT_EQ(placed[0].files.size() + placed[0].dirs.size(), entries);
        }
        // The gathered parts are used up either way.
        EXPECT_FALSE(link.h.state().clipboard.records.partial_offer);
    }
}

// After tripping, the record itself stays with over_cap set while its lists are freed. The flag
// has to outlive the lists, because the final offer still to come is recognised by it as belonging
// to a dropped manifest.
TEST(CoreClipboardPackets, TrippedCapsEmptyTheGatheredLists) {
    Link link({}, 1, promises_possible());
    link.send(part(4, 30'000));
    link.send(part(4, 30'000));
    const auto& partial = link.h.state().clipboard.records.partial_offer;
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->over_cap);
    EXPECT_TRUE(partial->names.empty());
    EXPECT_TRUE(partial->sizes.empty());
    // The logged count includes the part that tripped the cap, 30,000 + 30,000, so it is taken
    // before the lists are emptied.
    EXPECT_EQ(link.field_of("manifest exceeds the total caps — announcement dropped", "items"), (Lines{"60000"}));
}

// The cases fall into three groups: lists that are empty, mismatched or too long; paths with a
// forbidden form; and entries that collide after cleaning. Cleaning turns ':' into '_' and drops a
// trailing dot, so "a:b" meets "a_b" and "notes." meets "notes". A path also cannot be both a file
// and a folder: "d:x" becomes "d_x", which "d_x/sub" needs as a folder.
TEST(CoreClipboardPackets, AManifestIsRefusedWholeForOneUnsafePath) {
    std::string seventeen_deep = "a";
    // Starts from one component and adds sixteen, giving seventeen, one more than allowed.
    for (int i = 1; i < 17; ++i) seventeen_deep += "/a";
    const struct {
        const char* name;
        core::ClipFilesOffer packet;
    } cases[] = {
        {"no names and no folders", offer(1, {}, {})},
        {"a parent component", offer(1, {"ok.txt", "a/../../etc/passwd"}, {1, 2})},
        {"only a parent", offer(1, {".."}, {1})},
        {"an absolute path", offer(1, {"/etc/passwd"}, {1})},
        {"an empty component", offer(1, {"a//b"}, {1})},
        {"an empty name", offer(1, {""}, {1})},
        {"a dot component", offer(1, {"./a"}, {1})},
        {"a backslash", offer(1, {"a\\..\\b"}, {1})},
        {"more than 16 components", offer(1, {seventeen_deep}, {1})},
        {"an unsafe folder", offer(1, {"a.txt"}, {1}, {"../up"})},
        {"fewer sizes than names", offer(1, {"a.txt", "b.txt"}, {1})},
        {"over 50,000 names in one offer", offer(1, std::vector<std::string>(50'001, "a"),
                                                 std::vector<std::uint64_t>(50'001, 1))},
        {"a name twice", offer(1, {"a.txt", "b", "a.txt"}, {1, 2, 3})},
        {"names equal once cleaned", offer(1, {"a:b", "a_b"}, {1, 2})},
        {"a trailing dot cleaned away", offer(1, {"notes", "notes."}, {1, 2})},
        {"a file also listed as a folder", offer(1, {"d"}, {1}, {"d"})},
        {"a file on the way to another file", offer(1, {"d", "d/e.txt"}, {1, 2})},
        {"a file on the way to a folder", offer(1, {"d"}, {1}, {"d/sub"})},
        {"a file that cleans to a folder's name", offer(1, {"d:x"}, {1}, {"d_x/sub"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        link.send(c.packet);
        // The single-element list also proves that the refusal is logged exactly once, and it
        // names the sender.
        EXPECT_EQ(link.field_of("invalid clipboard file manifest — ignored", "from"), (Lines{link.peer().to_string()}));
        EXPECT_TRUE(promised(link.h).empty());
        // No remains of the manifest are kept, even where it also held good entries such as
        // "ok.txt".
        EXPECT_FALSE(link.h.state().clipboard.records.peer_offer);
        EXPECT_FALSE(link.h.state().clipboard.records.promise);
    }
}

// The limits of the collision rule. "a:b" cleans to "a_b", which differs from "A_b" by case only,
// and that is enough to keep them apart. A folder may be repeated or contain listed files, and a
// manifest without files is valid as long as it has a folder.
TEST(CoreClipboardPackets, NamesThatStayApartOnceCleanedArePromised) {
    const struct {
        const char* name;
        core::ClipFilesOffer packet;
    } cases[] = {
        {"alike but not equal", offer(1, {"a:b", "a-b", "A_b"}, {1, 2, 3})},
        {"a folder listed twice and with files in it", offer(1, {"d/e.txt"}, {1}, {"d", "d", "d/f"})},
        {"only folders", offer(1, {}, {}, {"empty"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        link.send(c.packet);
        EXPECT_EQ(link.logged("invalid clipboard file manifest — ignored"), 0);
        EXPECT_EQ(promised(link.h).size(), 1u);
    }
}

// Follows one manifest from its part to the clipboard. Entries of the part come before those of
// the final offer, in files and folders alike, and the hash is the one in the final offer, as
// parts carry none.
TEST(CoreClipboardPackets, AValidManifestBecomesPromisedFiles) {
    Link link({}, 1, promises_possible());
    link.send(core::ClipFilesOfferPart{0, 9, {"photos/a.png"}, {10}, {"photos"}});
    link.send(offer(9, {"notes.txt", ".hidden"}, {20, 0}, {"empty"}, 1234));

    const auto placed = promised(link.h);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].files, (Files{{"photos/a.png", 10}, {"notes.txt", 20}, {".hidden", 0}}));
    EXPECT_EQ(placed[0].dirs, (std::vector<std::string>{"photos", "empty"}));
    EXPECT_EQ(placed[0].hash, 1234u);
    const auto& clip = link.h.state().clipboard.records;
    ASSERT_TRUE(clip.promise);
    // The command and the state must refer to the same promise; otherwise settling or revoking it
    // from the core would not reach the paste that waits on it.
    EXPECT_EQ(placed[0].promise, clip.promise);
    EXPECT_EQ(clip.promise->from(), link.peer());
    EXPECT_EQ(clip.promise->clip_seq(), 9u);
    EXPECT_TRUE(std::holds_alternative<PastePromise::Armed>(clip.promise->state()));
    EXPECT_EQ(clip.promise_hash, 1234u);
    ASSERT_TRUE(clip.peer_offer);
    EXPECT_EQ(clip.peer_offer->from, link.peer());
    EXPECT_EQ(clip.peer_offer->clip_seq, 9u);
    // Only files are counted here: three of them, with the two folders left out.
    EXPECT_EQ(link.field_of("peer clipboard holds files — promising", "files"), (Lines{"3"}));
}

// A new offer first ends what hangs on the old one: its promise is revoked and the paste waiting
// for it fails with the same reason, which reaches the log and the user. Then the new promise
// takes its place.
TEST(CoreClipboardPackets, ANewerOfferRevokesTheOlderPromiseAndItsPaste) {
    Link link({}, 1, promises_possible());
    link.send(offer(1, {"old.txt"}, {1}));
    // Held as a copy because the state replaces its own with the newer promise, and the old one is
    // inspected afterwards.
    const auto old_promise = link.h.state().clipboard.records.promise;
    ASSERT_TRUE(old_promise);
    // Set by hand to stand for a paste already under way on generation 1.
    link.h.state().clipboard.pending_paste = PendingPaste{link.peer(), 1, link.h.clock.now()};

    link.send(offer(2, {"new.txt"}, {1}));
    EXPECT_EQ(std::get<PastePromise::Revoked>(old_promise->state()).reason, "superseded by a newer copy");
    EXPECT_FALSE(link.h.state().clipboard.pending_paste);
    EXPECT_EQ(link.field_of("paste failed", "reason"), (Lines{"superseded by a newer copy"}));
    EXPECT_EQ(link.h.notices, (std::vector<std::string>{"Tandemdesk — paste failed / superseded by a newer copy"}));
    ASSERT_NE(link.h.state().clipboard.records.promise, old_promise);
    EXPECT_EQ(link.h.state().clipboard.records.peer_offer->clip_seq, 2u);
}

// There is one gathering slot for all peers. Peer 0's part of generation 5 is displaced by peer
// 1's part of generation 8, so peer 0's final offer finds nothing of its own and is promised with
// "final.txt" alone.
TEST(CoreClipboardPackets, APartOfAnotherPeerRestartsTheGathering) {
    Link link({}, 2, promises_possible());
    link.send(core::ClipFilesOfferPart{0, 5, {"first-part.txt"}, {1}, {}}, 0);
    link.send(core::ClipFilesOfferPart{0, 8, {"other.txt"}, {1}, {}}, 1);
    link.send(offer(5, {"final.txt"}, {2}), 0);
    const auto placed = promised(link.h);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].files, (Files{{"final.txt", 2}}));
    // The other peer's part is still gathering for its own offer.
    ASSERT_TRUE(link.h.state().clipboard.records.partial_offer);
    EXPECT_EQ(link.h.state().clipboard.records.partial_offer->from, link.peer(1));
}

// The two reasons for dropping differ in what they log: a missing file clipboard is reported,
// switched-off sharing is silent.
TEST(CoreClipboardPackets, OffersAreDroppedWhereTheyCannotBePromised) {
    const struct {
        const char* name;
        bool sync;
        bool possible;
        int not_supported_logs;
    } cases[] = {
        {"no X display for promised files", true, false, 1},
        {"sharing off", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options options;
        options.config.clipboard_sync = c.sync;
        Link link(options, 1, promises_possible(c.possible));
        // Clears the commands from the session's start, so that the check for an empty queue below
        // speaks only of the offer.
        link.h.take_clipboard();
        link.send(core::ClipFilesOfferPart{0, 3, {"a"}, {1}, {}});
        link.send(offer(3, {"b"}, {1}));
        EXPECT_EQ(link.logged("peer announced clipboard files, but promised pastes are not supported here yet — ignored"),
                  c.not_supported_logs);
        if (c.not_supported_logs) {
            // One file from the part and one from the final offer: the parts are joined before the
            // offer is turned down.
            EXPECT_EQ(link.field_of("peer announced clipboard files, but promised pastes are not supported here yet — ignored",
                                    "files"),
                      (Lines{"2"}));
        }
        EXPECT_TRUE(link.h.take_clipboard().empty());
        EXPECT_FALSE(link.h.state().clipboard.records.peer_offer);
        EXPECT_FALSE(link.h.state().clipboard.records.partial_offer);
    }
}

// A pull names the generation it wants, and only an exact match with the local copy is streamed.
// An older number and no copy at all get the same answer.
TEST(CoreClipboardPackets, PullsOfOurCopyStartATransferOrAreRefused) {
    const LocalClipCopy copy{6, {{"/home/u/a.txt", 100}, {"/home/u/b.bin", 23}}};
    const struct {
        const char* name;
        std::optional<LocalClipCopy> local;
        std::uint64_t pulled;
        bool streamed;
    } cases[] = {
        {"the current copy", copy, 6, true},
        {"an older generation", copy, 5, false},
        {"nothing copied here", std::nullopt, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, promises_possible());
        link.h.state().clipboard.records.local_copy = c.local;
        // Read before the pull. The transfer gets this value plus one, so next_id holds the last
        // id given out, despite its name.
        const auto last_id = link.h.state().transfer.next_id;
        link.send(core::ClipFilesPull{c.pulled});
        const auto sent = link.to_peer();
        auto& transfers = link.h.state().transfer.outgoing;
        if (c.streamed) {
            EXPECT_TRUE(of<core::ClipFilesPullNack>(sent).empty());
            ASSERT_EQ(transfers.size(), 1u);
            const auto& [key, record] = *transfers.begin();
            EXPECT_EQ(key, (TransferKey{link.peer(), last_id + 1}));
            // The expected label comes from an equivalent source: generation 6, the two files, and
            // their total of 100 + 23 = 123 bytes.
            EXPECT_EQ(record.label, transfer_label(TransferSource{TransferSource::Files{6, copy.files, 123}}));
        } else {
            // The refusal echoes the pulled generation, not the local one, so the asking side can
            // match it to its own paste.
            EXPECT_EQ(of<core::ClipFilesPullNack>(sent),
                      (std::vector<core::ClipFilesPullNack>{{c.pulled, "clipboard changed on the copying machine"}}));
            EXPECT_EQ(link.field_of("pull for a stale clipboard generation — nack", "clip_seq"),
                      (Lines{std::to_string(c.pulled)}));
            EXPECT_TRUE(transfers.empty());
        }
    }
}

// With next_id at n, the first pull runs as n + 1 and the second as n + 2. The first is removed,
// not left beside the second, and the id is not reused, so packets of the two cannot be confused.
TEST(CoreClipboardPackets, ASecondPullSupersedesTheFirstUnderTheNextId) {
    Link link({}, 1, promises_possible());
    link.h.state().clipboard.records.local_copy = LocalClipCopy{6, {{"/tmp/a", 1}}};
    const auto last = link.h.state().transfer.next_id;
    const auto first = std::to_string(last + 1);
    const auto second = std::to_string(last + 2);
    link.send(core::ClipFilesPull{6});
    link.send(core::ClipFilesPull{6});
    const auto& transfers = link.h.state().transfer.outgoing;
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers.begin()->first.second, last + 2);
    EXPECT_EQ(link.field_of("superseding in-flight transfer", "id"), (Lines{first}));
    EXPECT_EQ(link.field_of("starting transfer", "id"), (Lines{first, second}));
}

// Peer and generation must both match the pending paste; each of the two failing cases changes
// just one of them.
TEST(CoreClipboardPackets, ARefusedPullEndsOnlyTheMatchingPaste) {
    const struct {
        const char* name;
        bool other_peer;
        std::uint64_t clip_seq;
        bool ends;
    } cases[] = {
        {"the pending paste", false, 3, true},
        {"another generation", false, 2, false},
        {"another peer", true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2, promises_possible());
        link.send(offer(3, {"a.txt"}, {1}, {}, 55));
        // The result is dropped on purpose: this clears the first promise from the queue, so that
        // later calls show only what the refusal caused.
        promised(link.h);
        const auto first = link.h.state().clipboard.records.promise;
        link.h.state().clipboard.pending_paste = PendingPaste{link.peer(), 3, link.h.clock.now()};

        link.send(core::ClipFilesPullNack{c.clip_seq, "disk full"}, c.other_peer ? 1 : 0);
        EXPECT_EQ(link.h.state().clipboard.pending_paste.has_value(), !c.ends);
        // A refusal that does not match must leave no trace: same promise, still armed, nothing
        // placed, no notice.
        if (!c.ends) {
            EXPECT_EQ(link.h.state().clipboard.records.promise, first);
            EXPECT_TRUE(std::holds_alternative<PastePromise::Armed>(first->state()));
            EXPECT_TRUE(promised(link.h).empty());
            EXPECT_TRUE(link.h.notices.empty());
            continue;
        }
        EXPECT_EQ(std::get<PastePromise::Revoked>(first->state()).reason, "disk full");
        EXPECT_EQ(link.h.notices, (std::vector<std::string>{"Tandemdesk — paste failed / disk full"}));
        // The offer stands: a fresh promise goes to the clipboard so that the user can paste again.
        const auto placed = promised(link.h);
        ASSERT_EQ(placed.size(), 1u);
        // It has to be a new promise because a revoked one stays revoked; files and hash are taken
        // over from the offer unchanged.
        EXPECT_NE(placed[0].promise, first);
        EXPECT_EQ(placed[0].promise, link.h.state().clipboard.records.promise);
        EXPECT_EQ(placed[0].files, (Files{{"a.txt", 1}}));
        EXPECT_EQ(placed[0].hash, 55u);
        EXPECT_TRUE(std::holds_alternative<PastePromise::Armed>(placed[0].promise->state()));
    }
}

// Unlike a refusal by the peer, a cancel also drops the offer, so no fresh promise follows. Of the
// two incoming transfers only 11 is a pull of generation 3; the drag, 12, comes from the same peer
// and must survive.
TEST(CoreClipboardPackets, CancellingThePullStopsItsTransfersAndRevokesThePromise) {
    Link link({}, 1, promises_possible());
    link.send(offer(3, {"a.txt"}, {1}));
    // Copied before the cancel, which clears the one in the state.
    const auto promise = link.h.state().clipboard.records.promise;
    auto& state = link.h.state();
    state.clipboard.pending_paste = PendingPaste{link.peer(), 3, link.h.clock.now()};
    state.transfer.incoming[{link.peer(), 11}] =
        IncomingTransfer{IncomingTransfer::Memory{}, core::TransferKind::PulledFiles{3, {}, {}, {}}, link.h.clock.now()};
    state.transfer.incoming[{link.peer(), 12}] =
        IncomingTransfer{IncomingTransfer::Memory{}, core::TransferKind::DragFiles{}, link.h.clock.now()};  // a drag

    cancel_paste_pull(state, "cancelled");
    EXPECT_EQ(of<core::TransferCancel>(link.to_peer()), (std::vector<core::TransferCancel>{{11, "cancelled"}}));
    EXPECT_EQ(state.transfer.incoming.size(), 1u);
    EXPECT_TRUE(state.transfer.incoming.contains({link.peer(), 12}));
    EXPECT_EQ(std::get<PastePromise::Revoked>(promise->state()).reason, "cancelled");
    EXPECT_FALSE(state.clipboard.records.promise);
    EXPECT_FALSE(state.clipboard.records.peer_offer);
    EXPECT_EQ(state.clipboard.records.promise_hash, 0u);
    // A cancelled paste is the user's own doing: no notification.
    EXPECT_EQ(link.logged("paste failed"), 1);
    EXPECT_TRUE(link.h.notices.empty());
}

// Each case feeds two outcomes, and the second must change nothing. Revoking then overrides even a
// settled promise, and no later outcome undoes it.
TEST(PastePromise, TheFirstOutcomeWinsUntilTheCoreRevokesIt) {
    const std::vector<PromisedEntry> entries{{"a.txt", "/staging/a.txt"}};
    const struct {
        const char* name;
        std::vector<PromiseOutcome> outcomes;
        std::function<bool(const PastePromise::State&)> expect;
        bool pull_started;
    } cases[] = {
        {"entries", {entries, std::unexpected("late")},
         [&](const auto& s) { return std::get<PastePromise::Ready>(s).entries == entries; }, true},
        {"a failure", {std::unexpected("the copying machine disconnected"), entries},
         [](const auto& s) { return std::get<PastePromise::PullFailed>(s).reason == "the copying machine disconnected"; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto promise = new_clipboard_promise({}, core::DeviceId{}, 1);
        EXPECT_FALSE(promise->pull_started());
        for (const auto& o : c.outcomes) settle_promise(*promise, o);
        EXPECT_TRUE(c.expect(promise->state()));
        EXPECT_EQ(promise->pull_started(), c.pull_started);
        // Still false after a failed pull: failed() reports revocation only, while PullFailed has
        // to be read from the state.
        EXPECT_FALSE(promise->failed());
        fail_promise(*promise, "clipboard changed");
        EXPECT_EQ(std::get<PastePromise::Revoked>(promise->state()).reason, "clipboard changed");
        EXPECT_TRUE(promise->failed());
        // Goes back to false even where entries had arrived, since it follows the current state
        // and not the past.
        EXPECT_FALSE(promise->pull_started());
        settle_promise(*promise, entries);
        EXPECT_TRUE(std::holds_alternative<PastePromise::Revoked>(promise->state()));
    }
}

TEST(PastePromise, SettlingWakesEveryWaiter) {
    auto promise = new_clipboard_promise({}, core::DeviceId{}, 1);
    // Sized up front, as each thread keeps a reference to its element and growth would move them.
    std::vector<PastePromise::State> seen(2);
    // Declared after the promise and the results, so on an early exit the threads are joined
    // before what they refer to is destroyed.
    std::vector<std::jthread> waiters;
    // The ten seconds are a bound for failure: a waiter that is never woken returns an unsettled
    // state and fails the comparison instead of hanging the run.
    for (auto& s : seen) waiters.emplace_back([&promise, &s] { s = promise->wait_settled(10s); });
    // Gives both threads time to block, so that the settling below has waiters to wake.
    std::this_thread::sleep_for(20ms);
    const std::vector<PromisedEntry> entries{{"a", "/x/a"}};
    settle_promise(*promise, entries);
    // Joining has to come before `seen` is read, because the threads write to it without a lock.
    waiters.clear();  // joins
    for (const auto& s : seen) EXPECT_EQ(s, PastePromise::State(PastePromise::Ready{entries}));
    // Nothing pending: a wait answers at once.
    EXPECT_TRUE(std::holds_alternative<PastePromise::Armed>(new_clipboard_promise({}, {}, 2)->wait_settled(1ms)));
}

}  // namespace
}  // namespace tandemdesk::app
