// Transfers between real cores: offers checked and answered, chunks and digests, the rows
// they post, drops landing at the release, and what the core does when it gives up on a
// transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "app/arrangement/arrangement.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/transfer/transfer.hpp"
#include "app/transfer/transfer_start.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::of;
using Kind = core::TransferKind;

// The limits are powers of two, and the refusal messages divide by this same unit although they
// print MB: 10 GiB appears as 10240 MB.
constexpr std::uint64_t k_mib = 1ull << 20;
constexpr std::uint64_t k_gib = 1ull << 30;

// Makes the missing parent folders first, since opening a stream doesn't. The stream is a
// temporary, so the file is flushed and closed before the function returns.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the same bytes for the same seed, so a test can rebuild what it expects. `i * 31` alone
// repeats after 256 bytes, and swapped chunks of 49,152 bytes would then look equal; `i >> 8`
// prevents that. With seed 3, byte 0 is 21 and byte 256 is 22.
std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
    return out;
}

// The buffer is sized to the 32 bytes of a SHA-256 beforehand, because EVP_Digest writes into it
// and doesn't allocate.
core::Bytes sha256(const std::string& bytes) {
    core::Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

core::Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The pointer first rests in the middle of the screen, away from the edges, so the edge is armed
// again. Put straight at the edge, a pointer that was already resting there wouldn't cross.
void push_pointer(Mesh& m, int i, double x, double y) {
    m.core(i).geometry->pointer = {960, 540};
    m.advance(600ms, 10ms);
    m.core(i).geometry->pointer = {x, y};
    m.advance(600ms, 10ms);
}

// A (0) and B (1), side by side and linked.
struct Pair {
    // The places are set before the link, and the queues are drained last, so a test that counts
    // packets, rows or clipboard commands starts from none.
    Pair() {
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 0, 1920, 1080});
        m.link(0, 1);
        drain();
    }
    CoreState& a() { return m.core(0).state(); }
    CoreState& b() { return m.core(1).state(); }
    // B is controlled by A as after a crossing, so A's drag markers count on B.
    void a_controls_b() {
        push_pointer(m, 0, 1919.5, 540);
        // An ASSERT in a helper leaves only the helper, not the test that called it. If the
        // crossing fails, the test still runs on with A not in control.
        ASSERT_EQ(m.controls(0), 1);
        drain();
    }
    // A's drag 6 crossed onto B and its 10-byte file is 4 bytes under way: B stages it and
    // A has taken B's answers. B's staging folder.
    std::filesystem::path start_drop_stream() {
        // Needs `a_controls_b()` first, since a drag marker from a peer that isn't in control is
        // ignored. Marker, offer and chunk share the id 6, which ties the files to the drop.
        m.send_raw(0, 1, core::FileDragStart{6});
        m.send_raw(0, 1, core::TransferOffer{6, core::TransferKind::DragFiles{{"f"}, {10}, {}}, 10, 0});
        m.send_raw(0, 1, core::TransferChunk{6, 0, core::Bytes(4, 'z')});
        auto staging = partial_path(m.drop_dir(1), m.id(0), 6);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a path.
        EXPECT_TRUE(std::filesystem::exists(staging));
        // The acceptance, the acknowledgement and the rows so far are taken away here, so a test
        // sees just the packets and rows that the end of the transfer causes.
        m.wire(1, 0);
        rows(1, 6);
        return staging;
    }
    void drain() {
        m.wire(0, 1);
        m.wire(1, 0);
        m.core(0).take_ui();
        m.core(1).take_ui();
        m.core(0).take_clipboard();
        m.core(1).take_clipboard();
    }
    // The rows core `i` posted for transfer `id` since the last look at its UI (rows of
    // other transfers are kept for a later look).
    std::vector<ui::Transfer> rows(int i, std::uint64_t id) {
        // Taking rows from a core's UI removes them, so those of other transfers are kept here per
        // core. Without this, looking at one transfer would lose the rows of another.
        auto& seen = unread[i];
        for (auto& r : m.core(i).take_ui_of<ui::Transfer>()) seen.push_back(std::move(r));
        std::vector<ui::Transfer> out;
        // The predicate moves a matching row out before it reports it for removal; the moved-from
        // row is then erased and not read again.
        std::erase_if(seen, [&](ui::Transfer& r) {
            if (r.transfer_id != id) return false;
            out.push_back(std::move(r));
            return true;
        });
        return out;
    }
    std::map<int, std::vector<ui::Transfer>> unread;
    // Empties the core's clipboard commands and keeps only the LandFiles among them. Commands of
    // other kinds are lost, so a test that needs those has to take them itself.
    std::vector<clipcmd::LandFiles> landings(int i) {
        std::vector<clipcmd::LandFiles> out;
        for (auto& c : m.core(i).take_clipboard()) {
            if (auto* l = std::get_if<clipcmd::LandFiles>(&c)) out.push_back(std::move(*l));
        }
        return out;
    }
    Mesh m{2};
};

ui::TransferStatus failed(std::string reason) { return ui::TransferFailed{std::move(reason)}; }

// ---- offers -------------------------------------------------------------------------

TEST(CoreTransferOffers, SizeAndRoomDecideAtTheLimits) {
    // A third computer that has no session here. It serves as the owner of the transfer that
    // already claims disk space.
    const auto other = testing::id_above(core::DeviceId{}, 7);
    const struct {
        const char* what;
        Kind kind;
        // A total equal to the limit is accepted and one byte more is refused: 256 MiB for text
        // and images, 64 GiB for files.
        std::uint64_t total;
        // Files need their size plus a margin of 1 GiB: 10 GiB fit on 11 GiB free, but not on one
        // byte less.
        std::optional<std::uint64_t> free;  // none: the real disk
        // Bytes that running transfers have yet to write are taken off the free space. With 40 GiB
        // owed on 60 GiB free, 20 GiB or 20480 MB remain, too little for another 40 GiB that would
        // fit alone.
        std::uint64_t owed_elsewhere;       // by a running file transfer of another peer
        // Sizes in the messages are whole MB rounded down. That is why 256 MiB and a byte still
        // reads 256 MB, and 11 GiB less a byte reads 11263 MB.
        std::optional<std::string> refusal;
    } cases[] = {
        {"text of 256 MiB", Kind::Text{}, 256 * k_mib, std::nullopt, 0, std::nullopt},
        {"text of 256 MiB and a byte", Kind::Text{}, 256 * k_mib + 1, std::nullopt, 0,
         "too big: 256 MB > the 256 MB limit on this computer"},
        {"an image of 256 MiB and a byte", Kind::ImagePng{2, 2}, 256 * k_mib + 1, std::nullopt, 0,
         "too big: 256 MB > the 256 MB limit on this computer"},
        {"files of 64 GiB", Kind::PulledFiles{7, {"big"}, {64 * k_gib}, {}}, 64 * k_gib, 1000 * k_gib, 0, std::nullopt},
        {"files of 64 GiB and a byte", Kind::PulledFiles{7, {"big"}, {64 * k_gib + 1}, {}}, 64 * k_gib + 1, 1000 * k_gib, 0,
         "too big: 65536 MB is over the 65536 MB limit for a single transfer on this computer"},
        {"room for the margin exactly", Kind::PulledFiles{7, {"f"}, {10 * k_gib}, {}}, 10 * k_gib, 11 * k_gib, 0, std::nullopt},
        {"a byte short of the margin", Kind::PulledFiles{7, {"f"}, {10 * k_gib}, {}}, 10 * k_gib, 11 * k_gib - 1, 0,
         "not enough disk space: needs 10240 MB plus a 1024 MB safety margin, but only 11263 MB is free"},
        {"two 40 GiB transfers on 60 GiB", Kind::PulledFiles{7, {"f"}, {40 * k_gib}, {}}, 40 * k_gib, 60 * k_gib, 40 * k_gib,
         "not enough disk space: needs 40960 MB plus a 1024 MB safety margin, but only 20480 MB is free"},
        {"one 40 GiB transfer on 60 GiB", Kind::PulledFiles{7, {"f"}, {40 * k_gib}, {}}, 40 * k_gib, 60 * k_gib, 0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        auto& a = p.a();
        if (c.free) a.services.free_space = [free = *c.free](const std::filesystem::path&) { return std::optional(free); };
        auto reply = rt::make_unbounded_channel<PullReply>();
        // The waiting paste names B and copy 7, the same number as in the PulledFiles rows.
        // Without it those offers would be refused because no paste waits, before size or room
        // could matter.
        a.clipboard.pending_paste = PendingPaste{p.m.id(1), 7, a.now(), reply.sender};
        if (c.owed_elsewhere) {
            // This transfer has received 0 bytes, so the core has to count its whole size as still
            // owed.
            a.transfer.incoming[{other, 1}] = IncomingTransfer{
                IncomingTransfer::Streamed{0, {}, std::make_shared<std::atomic<std::uint64_t>>(0)},
                Kind::DragFiles{{"x"}, {c.owed_elsewhere}, {}}, a.now(), a.now(), 0, c.owed_elsewhere};
        }
        p.m.send_raw(1, 0, core::TransferOffer{5, c.kind, c.total, 0});
        const auto wire = p.m.wire(0, 1);
        const auto rows = p.rows(0, 5);
        if (!c.refusal) {
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(of<core::TransferAccept>(wire), (std::vector<core::TransferAccept>{{5}}));
            EXPECT_TRUE(a.transfer.incoming.contains({p.m.id(1), 5}));
            EXPECT_EQ(rows.back().status, ui::TransferStatus{ui::TransferInProgress{}});
            continue;
        }
        EXPECT_EQ(of<core::TransferReject>(wire), (std::vector<core::TransferReject>{{5, *c.refusal}}));
        EXPECT_FALSE(a.transfer.incoming.contains({p.m.id(1), 5}));
        // For text and images the refusal is checked on the wire alone; a file offer also has a
        // row and a waiting paste that must both learn the reason.
        if (c.kind.is<Kind::PulledFiles>()) {
            // A refused file offer fails its row and the paste that waited for it.
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back().status, failed(*c.refusal));
            EXPECT_FALSE(a.clipboard.pending_paste);
            auto answer = reply.receiver.try_recv();
            ASSERT_TRUE(answer);
            // The caller of the paste gets the same text as the sender and the row, as an error in
            // the reply channel.
            EXPECT_EQ(*answer, PullReply(std::unexpected(*c.refusal)));
        }
    }
}

TEST(CoreTransferOffers, AManifestThatCannotBeBuiltAsOfferedIsRefusedAtTheOffer) {
    std::string seventeen = "a";
    // The string starts with one part and gains 16, which makes 17 parts in all.
    for (int i = 1; i < 17; ++i) seventeen += "/a";
    std::vector<std::string> many(50'000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "f" + std::to_string(i);
    // 32,768 names of 128 bytes: 4 MiB of names exactly.
    std::vector<std::string> long_names(32'768);
    // Each name is its number padded in front to 128 characters, so the names differ and 32,768 *
    // 128 gives 4,194,304 bytes. One more character on the last name goes over the limit.
    for (std::size_t i = 0; i < long_names.size(); ++i) {
        auto n = std::to_string(i);
        long_names[i] = std::string(128 - n.size(), 'n') + n;
    }
    auto longer = long_names;
    longer.back() += "x";
    auto many_more = many;
    many_more.push_back("one-more");
    // The largest value plus 2 wraps around to 1, which equals the total offered in that row. A
    // plain sum would accept it, so the check has to notice the overflow.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Files of zero bytes keep the total at 0, so in the large rows the number of entries or the
    // length of the names decides and not the size.
    const auto zeros = [](std::size_t n) { return std::vector<std::uint64_t>(n, 0); };
    const struct {
        const char* what;
        // Names are compared after cleaning, which is why `a:b` and `a_b` clash. A name may not be
        // both a file and a folder, but a folder listed beside a file inside it is accepted.
        std::vector<std::string> names;
        std::vector<std::uint64_t> sizes;
        std::vector<std::string> dirs;
        std::uint64_t total;
        bool accepted;
    } cases[] = {
        {"a plain tree", {"a/b.txt", "a/c.txt"}, {1, 2}, {"d/e"}, 3, true},
        {"a name above the folder", {"../x"}, {1}, {}, 1, false},
        {"an absolute name", {"/a"}, {1}, {}, 1, false},
        {"a backslash", {"a\\b"}, {1}, {}, 1, false},
        {"an empty part", {"a//b"}, {1}, {}, 1, false},
        {"17 parts", {seventeen}, {1}, {}, 1, false},
        {"an unsafe folder", {"a"}, {1}, {"../d"}, 1, false},
        {"a name twice", {"a", "a"}, {1, 1}, {}, 2, false},
        {"names equal once cleaned", {"a:b", "a_b"}, {1, 1}, {}, 2, false},
        {"a file where a folder must be", {"a", "a/b"}, {1, 1}, {}, 2, false},
        {"a folder named like a file", {"a"}, {1}, {"a"}, 1, false},
        {"a folder above a file is fine", {"a/b"}, {1}, {"a"}, 1, true},
        {"sizes whose sum wraps", {"a", "b"}, {max, 2}, {}, 1, false},
        {"sizes a byte over the total", {"a"}, {2}, {}, 1, false},
        {"sizes a byte under the total", {"a"}, {1}, {}, 2, false},
        {"more names than sizes", {"a", "b"}, {1}, {}, 1, false},
        {"nothing at all", {}, {}, {}, 0, false},
        {"50,000 entries", many, zeros(many.size()), {}, 0, true},
        {"50,001 entries", many_more, zeros(many_more.size()), {}, 0, false},
        {"4 MiB of names", long_names, zeros(long_names.size()), {}, 0, true},
        {"4 MiB and a byte of names", longer, zeros(longer.size()), {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.a_controls_b();
        auto& b = p.b();
        // The marker comes first so that a drop is waiting. Otherwise the offer would be refused
        // for having no drag, and the manifest would not be what is tested.
        p.m.send_raw(0, 1, core::FileDragStart{9});
        ASSERT_TRUE(b.transfer.pending_drop);
        // Straight into the core: a manifest this large fits no frame of a real session.
        handle_transfer_packet(b, p.m.id(0), core::TransferOffer{9, Kind::DragFiles{c.names, c.sizes, c.dirs}, c.total, 0});
        p.m.settle();
        const auto wire = p.m.wire(1, 0);
        if (c.accepted) {
            EXPECT_EQ(of<core::TransferAccept>(wire).size(), 1u);
            EXPECT_TRUE(b.transfer.incoming.contains({p.m.id(0), 9}));
            continue;
        }
        // All the bad manifests get the same reason, on the wire and in the row, and the waiting
        // drop is given up with the offer.
        EXPECT_EQ(of<core::TransferReject>(wire), (std::vector<core::TransferReject>{{9, "inconsistent file list"}}));
        EXPECT_FALSE(b.transfer.pending_drop);
        EXPECT_TRUE(b.transfer.incoming.empty());
        const auto rows = p.rows(1, 9);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().status, failed("inconsistent file list"));
    }
}

// File offers need something here that waits for them, a drag or a paste. The last row lists no
// files at all: it is answered as a pull whose manifest isn't held.
TEST(CoreTransferOffers, OffersNobodyWaitsForAreRefused) {
    const struct {
        const char* what;
        Kind kind;
        std::string refusal;
    } cases[] = {
        {"dragged files without a drag", Kind::DragFiles{{"a"}, {1}, {}}, "no drag crossing is in progress here"},
        {"pasted files without a paste", Kind::PulledFiles{3, {"a"}, {1}, {}}, "no paste is waiting for this transfer"},
        {"a pull of a manifest not held", Kind::PulledFiles{3, {}, {}, {}}, "no manifest held for this pull"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.m.send_raw(1, 0, core::TransferOffer{4, c.kind, 1, 0});
        EXPECT_EQ(of<core::TransferReject>(p.m.wire(0, 1)), (std::vector<core::TransferReject>{{4, c.refusal}}));
        EXPECT_TRUE(p.a().transfer.incoming.empty());
    }
    Pair p;
    // Set directly in the running config, so it applies to the very next offer. With sync on, the
    // same text offer would need no waiting paste.
    p.a().config().clipboard_sync = false;
    p.m.send_raw(1, 0, core::TransferOffer{4, Kind::Text{}, 1, 0});
    EXPECT_EQ(of<core::TransferReject>(p.m.wire(0, 1)),
              (std::vector<core::TransferReject>{{4, "clipboard sync is off on this computer"}}));
}

TEST(CoreTransferOffers, ALaterOfferOfThePeerSupersedesItsEarlierTransfer) {
    // The second offer comes once under a new id, 4, and once under the id already running, 3. In
    // both cases one transfer must remain.
    for (const std::uint64_t second : {4u, 3u}) {
        SCOPED_TRACE(second == 3 ? "the same id again" : "a new id");
        Pair p;
        p.m.send_raw(1, 0, core::TransferOffer{3, Kind::Text{}, 10, 0});
        p.m.send_raw(1, 0, core::TransferChunk{3, 0, bytes_of("01234")});
        p.m.wire(0, 1);
        p.rows(0, 3);
        p.m.send_raw(1, 0, core::TransferOffer{second, Kind::Text{}, 10, 0});
        const auto wire = p.m.wire(0, 1);
        EXPECT_EQ(of<core::TransferAccept>(wire), (std::vector<core::TransferAccept>{{second}}));
        std::vector<core::TransferCancel> told;
        // With a new id the sender is told that transfer 3 is over. With the same id nothing is
        // sent, since a cancel for 3 would name the new transfer as well.
        if (second != 3) told.push_back({3, "superseded by a newer transfer"});
        EXPECT_EQ(of<core::TransferCancel>(wire), told);
        ASSERT_EQ(p.a().transfer.incoming.size(), 1u);
        // The record must start again at 0 bytes. If the 5 bytes of the old stream were kept, the
        // new stream's chunk 0 would no longer fit.
        EXPECT_EQ(p.a().transfer.incoming.begin()->second.bytes_so_far(), 0u);
        const auto rows = p.rows(0, 3);
        ASSERT_FALSE(rows.empty());
        // The first row is the one that matters: when the id is used again, the new transfer posts
        // its own rows under the same id after the failure.
        EXPECT_EQ(rows.front().status, failed("superseded by a newer transfer"));
    }
}

// ---- in-memory transfers ------------------------------------------------------------

TEST(CoreTransferMemory, TextCrossesInChunksAndLandsOnTheClipboard) {
    const struct {
        const char* what;
        std::string text;
        // A chunk carries up to 49,152 bytes, so 49,153 bytes go as one full chunk and one of a
        // single byte.
        std::vector<std::size_t> chunks;
        bool applied;
    } cases[] = {
        {"one full chunk", std::string(49'152, 'x'), {49'152}, true},
        {"a byte more", std::string(49'153, 'y'), {49'152, 1}, true},
        {"not UTF-8", std::string("ab\xff\xfe", 4), {4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        start_transfer_with_new_id(p.a(), p.m.id(1), TransferSource{TransferSource::Bytes{bytes_of(c.text), Kind::Text{}, 77}});
        p.m.settle();
        // After a start, `next_id` holds the id just given out, so it has to be read before
        // another transfer starts.
        const auto id = p.a().transfer.next_id;
        std::vector<std::size_t> sizes;
        for (const auto& chunk : of<core::TransferChunk>(p.m.wire(0, 1))) sizes.push_back(chunk.data.size());
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(of<core::TransferAck>(p.m.wire(1, 0)).size(), c.chunks.size());
        std::vector<clipcmd::SetText> set;
        for (auto& cmd : p.m.core(1).take_clipboard()) {
            if (auto* t = std::get_if<clipcmd::SetText>(&cmd)) set.push_back(std::move(*t));
        }
        const auto rows = p.rows(1, id);
        ASSERT_FALSE(rows.empty());
        if (c.applied) {
            ASSERT_EQ(set.size(), 1u);
            EXPECT_EQ(set[0].text, c.text);
            // The hash given at the start, 77, must arrive with the text unchanged. It is not
            // computed from the received bytes here.
            EXPECT_EQ(set[0].hash, 77u);
            EXPECT_EQ(rows.back().status, ui::TransferStatus{ui::TransferDone{}});
        } else {
            // Text that isn't valid UTF-8 arrives whole and is acknowledged, but it must not reach
            // the clipboard, so the receiver's row fails while the sender's ends done.
            EXPECT_TRUE(set.empty());
            EXPECT_EQ(rows.back().status, failed("the text is not valid UTF-8"));
        }
        EXPECT_EQ(rows.back().label, "Receiving text from A");
        // The sender's row ends done either way: its bytes arrived intact.
        const auto sent = p.rows(0, id);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().label, "Sending text (" + format_size(c.text.size()) + ") to B");
        EXPECT_EQ(sent.back().status, ui::TransferStatus{ui::TransferDone{}});
        EXPECT_TRUE(p.a().transfer.outgoing.empty());
    }
}

TEST(CoreTransferMemory, AnImageGoesToTheClipboardAsTheBytesReceived) {
    Pair p;
    // These bytes are no valid image on purpose: the receiver must pass them on as they are,
    // without decoding or re-encoding them.
    const std::string png = "\x89PNG not really, but bytes to hand over";
    start_transfer_with_new_id(p.a(), p.m.id(1),
                               TransferSource{TransferSource::Bytes{bytes_of(png), Kind::ImagePng{4, 3}, 91}});
    p.m.settle();
    const auto id = p.a().transfer.next_id;
    p.m.wire(0, 1);
    p.m.wire(1, 0);
    std::vector<clipcmd::SetImage> set;
    for (auto& cmd : p.m.core(1).take_clipboard()) {
        if (auto* i = std::get_if<clipcmd::SetImage>(&cmd)) set.push_back(std::move(*i));
    }
    ASSERT_EQ(set.size(), 1u);
    ASSERT_TRUE(set[0].png);
    EXPECT_EQ(*set[0].png, bytes_of(png));
    EXPECT_EQ(set[0].hash, 91u);
    const auto rows = p.rows(1, id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().label, "Receiving an image from A");
    EXPECT_EQ(rows.back().status, ui::TransferStatus{ui::TransferDone{}});
}

TEST(CoreTransferMemory, AStreamOutOfTurnIsCancelled) {
    const std::string text = "0123456789";
    const struct {
        const char* what;
        // The packets B sends after offering 10 bytes of text as transfer 3. Chunk numbers have to
        // start at 0 and rise by one, and the data may not be empty or exceed the total.
        std::vector<core::Packet> after_offer;
        // A broken stream, or a digest that comes after too few bytes, is answered with a cancel.
        // A wrong digest after the full size fails the row here, but nothing is sent back.
        std::optional<core::TransferCancel> cancel;
        // None means that the last row isn't checked: in the row `in order` all bytes are there,
        // but no digest has come to end the transfer.
        std::optional<ui::TransferStatus> last_row;
        // Only a chunk that was taken is acknowledged. A repeated chunk 0 therefore gives one
        // acknowledgement, for its first arrival.
        std::size_t acks;
    } cases[] = {
        {"in order", {core::TransferChunk{3, 0, bytes_of("01234")}, core::TransferChunk{3, 1, bytes_of("56789")}}, std::nullopt,
         std::nullopt, 2},
        {"a chunk ahead", {core::TransferChunk{3, 1, bytes_of("01234")}}, core::TransferCancel{3, "stream inconsistent"},
         failed("stream inconsistent"), 0},
        {"a chunk again", {core::TransferChunk{3, 0, bytes_of("01234")}, core::TransferChunk{3, 0, bytes_of("01234")}},
         core::TransferCancel{3, "stream inconsistent"}, failed("stream inconsistent"), 1},
        {"an empty chunk", {core::TransferChunk{3, 0, {}}}, core::TransferCancel{3, "stream inconsistent"},
         failed("stream inconsistent"), 0},
        {"past the total", {core::TransferChunk{3, 0, bytes_of("0123456789A")}}, core::TransferCancel{3, "stream inconsistent"},
         failed("stream inconsistent"), 0},
        {"a short digest", {core::TransferChunk{3, 0, bytes_of(text)}, core::TransferDone{3, core::Bytes(31, 0)}}, std::nullopt,
         failed("failed the integrity check"), 1},
        {"another stream's digest", {core::TransferChunk{3, 0, bytes_of(text)}, core::TransferDone{3, sha256("x")}},
         std::nullopt, failed("failed the integrity check"), 1},
        {"done early", {core::TransferChunk{3, 0, bytes_of("01234")}, core::TransferDone{3, sha256(text)}},
         core::TransferCancel{3, "the transfer ended with the wrong size"}, failed("the transfer ended with the wrong size"), 1},
        {"done", {core::TransferChunk{3, 0, bytes_of(text)}, core::TransferDone{3, sha256(text)}}, std::nullopt,
         ui::TransferStatus{ui::TransferDone{}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.m.send_raw(1, 0, core::TransferOffer{3, Kind::Text{}, text.size(), 0});
        // Takes away the acceptance, so what is read after the loop answers the chunks and the
        // digest.
        p.m.wire(0, 1);
        for (const auto& packet : c.after_offer) p.m.send_raw(1, 0, packet);
        const auto wire = p.m.wire(0, 1);
        EXPECT_EQ(of<core::TransferAck>(wire).size(), c.acks);
        EXPECT_EQ(of<core::TransferCancel>(wire),
                  c.cancel ? std::vector<core::TransferCancel>{*c.cancel} : std::vector<core::TransferCancel>{});
        const auto rows = p.rows(0, 3);
        ASSERT_FALSE(rows.empty());
        if (c.last_row) {
            EXPECT_EQ(rows.back().status, *c.last_row);
        }
        if (c.cancel) {
            EXPECT_TRUE(p.a().transfer.incoming.empty());
        }
    }
}

TEST(CoreTransferMemory, IncomingIdleFor30sIsKeptAndOneMoreMillisecondDropsIt) {
    for (const auto idle : {Duration(30s), Duration(30s + 1ms)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(idle).count());
        Pair p;
        p.m.send_raw(1, 0, core::TransferOffer{3, Kind::Text{}, 10, 0});
        auto& a = p.a();
        // The activity time is set back instead of running the clock, and the upkeep is called
        // directly. The housekeeping tick is too coarse to tell 30 s from 30 s and 1 ms.
        a.transfer.incoming.at({p.m.id(1), 3}).last_activity = a.now() - idle;
        transfer_housekeeping(a);
        p.m.settle();
        const bool dropped = idle > 30s;
        EXPECT_EQ(a.transfer.incoming.contains({p.m.id(1), 3}), !dropped);
        std::vector<core::TransferCancel> told;
        if (dropped) told.push_back({3, "the transfer stalled"});
        // The limit is strict. At exactly 30 s nothing is sent and the row stays in progress; 1 ms
        // later the sender is told and the row fails with the same words.
        EXPECT_EQ(of<core::TransferCancel>(p.m.wire(0, 1)), told);
        const auto rows = p.rows(0, 3);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().status, dropped ? failed("the transfer stalled") : ui::TransferStatus{ui::TransferInProgress{}});
    }
}

TEST(CoreTransferOutgoing, ANewTransferToThePeerCancelsTheOneInFlight) {
    Pair p;
    auto& m = p.m;
    m.stall(1, 0);  // B's answers wait, so the first transfer is still offered
    start_transfer_with_new_id(p.a(), m.id(1), TransferSource{TransferSource::Bytes{bytes_of("first"), Kind::Text{}, 0}});
    // Read before the second start, which moves `next_id` on to the id of the second transfer.
    const auto first = p.a().transfer.next_id;
    m.settle();
    start_transfer_with_new_id(p.a(), m.id(1), TransferSource{TransferSource::Bytes{bytes_of("second"), Kind::Text{}, 0}});
    const auto second = p.a().transfer.next_id;
    m.settle();
    ASSERT_EQ(p.a().transfer.outgoing.size(), 1u);
    EXPECT_TRUE(p.a().transfer.outgoing.contains({m.id(1), second}));
    const auto wire = m.wire(0, 1);
    EXPECT_EQ(of<core::TransferCancel>(wire), (std::vector<core::TransferCancel>{{first, "cancelled by the sender"}}));
    std::set<std::uint64_t> offered;
    // The offers are collected in a set because what counts is that both went out, not their
    // order. The cancel is checked separately and must name the first transfer alone.
    for (const auto& o : of<core::TransferOffer>(wire)) offered.insert(o.id);
    EXPECT_EQ(offered, (std::set<std::uint64_t>{first, second}));
    const auto rows = p.rows(0, first);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, failed("cancelled"));
    EXPECT_EQ(rows.back().label, "Sending transfer to B");  // its record was gone when it ended

    // The user's cancel of the one left only tells its task, which ends it.
    m.core(0).command(cmd::CancelTransfer{m.id(1), second});
    m.settle();
    EXPECT_TRUE(p.a().transfer.outgoing.empty());
    EXPECT_EQ(of<core::TransferCancel>(m.wire(0, 1)), (std::vector<core::TransferCancel>{{second, "cancelled by the sender"}}));
    const auto last = p.rows(0, second);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().status, failed("cancelled"));
}

TEST(CoreTransferDrop, ADropIdleFor60sIsKeptAndOneMoreMillisecondAbandonsIt) {
    for (const auto idle : {Duration(60s), Duration(60s + 1ms)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(idle).count());
        Pair p;
        p.a_controls_b();
        p.m.send_raw(0, 1, core::FileDragStart{6});
        auto& b = p.b();
        // Sets the drop's age without running the clock, so the limit can be met to the
        // millisecond: 60 s keeps the drop and 60 s + 1 ms gives it up with one log line.
        b.transfer.pending_drop->stamp = b.now() - idle;
        transfer_housekeeping(b);
        p.m.settle();
        EXPECT_EQ(b.transfer.pending_drop.has_value(), idle <= 60s);
        EXPECT_EQ(p.m.records("dropping abandoned drag (never dropped)").size(), idle <= 60s ? 0u : 1u);
    }
}

// ---- ids ----------------------------------------------------------------------------

TEST(CoreTransferIds, EachRunStartsItsCounterAtARandomValueBelow2To62) {
    std::set<std::uint64_t> starts;
    // Four runs with two cores each give the eight draws. A counter seeded per process or per run
    // instead of per core would produce equal values.
    for (int run = 0; run < 4; ++run) {
        Mesh m{2};
        for (int i = 0; i < 2; ++i) {
            const auto start = m.core(i).state().transfer.next_id;
            // A start below 2^62 leaves at least three quarters of the 64-bit range above it, so
            // counting up from there doesn't wrap.
            EXPECT_LT(start, std::uint64_t{1} << 62);
            starts.insert(start);
        }
    }
    // Eight draws of 62 bits: equal ones would mean the counter is not random.
    EXPECT_EQ(starts.size(), 8u);
}

TEST(CoreTransferIds, APeerCancellingItsTransferLeavesOursRunning) {
    Pair p;
    p.m.stall(0, 1);  // our offer waits unread, so our transfer stays in flight
    start_transfer_with_new_id(p.a(), p.m.id(1), TransferSource{TransferSource::Bytes{bytes_of("ours"), Kind::Text{}, 0}});
    const auto ours = p.a().transfer.next_id;
    // B's own transfer to A, which B then cancels.
    const auto theirs = ours + 1;
    p.m.send_raw(1, 0, core::TransferOffer{theirs, Kind::Text{}, 10, 0});
    p.m.send_raw(1, 0, core::TransferCancel{theirs, "cancelled by the sender"});
    // The cancel ends the incoming transfer that B owned. Ours to the same peer must still be
    // listed, as its offer is waiting unread.
    EXPECT_TRUE(p.a().transfer.outgoing.contains({p.m.id(1), ours}));
    EXPECT_FALSE(p.a().transfer.incoming.contains({p.m.id(1), theirs}));
    const auto rows = p.rows(0, theirs);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, failed("cancelled by the sender"));
}

// ---- drops --------------------------------------------------------------------------

struct DragFixture {
    DragFixture() {
        src = p.m.core(0).dir() / "src";
        write_file(src / "a.txt", "alpha");
        write_file(src / "dir" / "b.bin", pattern(100'000, 3));
        // An empty folder holds no bytes and no file names, so it arrives only if the offer lists
        // folders as well.
        std::filesystem::create_directories(src / "empty");
        // A has to control B before a drag can start, since B ignores the marker of a peer that
        // isn't in control.
        p.a_controls_b();
    }
    // A starts the drag's transfer to B, as at a reverse crossing.
    std::uint64_t start() {
        const auto id = start_drag_transfer(p.a(), p.m.id(1),
                                            std::vector<std::filesystem::path>{src / "a.txt", src / "dir", src / "empty"});
        EXPECT_TRUE(id.has_value());
        p.m.settle();
        return id.value_or(0);
    }
    void release() {
        // A release on B is the left button going up, sent by A as the controller. It goes the
        // same way as a real click and is what lets the files land.
        p.m.send(0, 1, core::MouseButton{0, core::PointerButton::left(), false, 0});
    }
    void expect_landed(const std::vector<clipcmd::LandFiles>& landed) {
        ASSERT_EQ(landed.size(), 1u);
        std::map<std::string, std::filesystem::path> entries(landed[0].files.begin(), landed[0].files.end());
        // One entry for each item that was dragged, not for each file: `b.bin` is found inside the
        // entry `dir`.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(read_file(entries.at("a.txt")), "alpha");
        EXPECT_EQ(read_file(entries.at("dir") / "b.bin"), pattern(100'000, 3));
        EXPECT_TRUE(std::filesystem::is_directory(entries.at("empty")));
        EXPECT_TRUE(std::filesystem::is_empty(entries.at("empty")));
    }
    Pair p;
    std::filesystem::path src;
};

TEST(CoreTransferDrop, TheFilesLandAtTheReleaseOrAtTheCompletionWhicheverComesLast) {
    for (const bool release_first : {true, false}) {
        SCOPED_TRACE(release_first ? "released before the transfer completed" : "completed before the release");
        DragFixture f;
        auto& m = f.p.m;
        // While B's acceptance is held back A sends no chunks, so the release is certain to come
        // before the transfer completes.
        if (release_first) m.stall(1, 0);  // B's acceptance waits
        const auto id = f.start();
        ASSERT_TRUE(f.p.b().transfer.pending_drop);
        if (release_first) {
            f.release();
            EXPECT_TRUE(f.p.landings(1).empty());
            // A release that comes too early is remembered in the drop, so the files land by
            // themselves when the held answers go out and the transfer completes.
            EXPECT_TRUE(f.p.b().transfer.pending_drop->already_dropped);
            m.stall(1, 0, false);
        } else {
            EXPECT_TRUE(f.p.landings(1).empty());
            // In the other order the staged entries wait in the drop. Nothing may be handed over
            // until the button goes up.
            EXPECT_TRUE(f.p.b().transfer.pending_drop->entries);
            f.release();
        }
        f.expect_landed(f.p.landings(1));
        EXPECT_FALSE(f.p.b().transfer.pending_drop);
        const auto rows = f.p.rows(1, id);
        ASSERT_FALSE(rows.empty());
        // The label counts the files `a.txt` and `b.bin`, not the empty folder. The bytes are 5
        // for `alpha` plus 100,000, so 100,005.
        EXPECT_EQ(rows.back().label, "Receiving 2 dragged file(s) from A");
        EXPECT_EQ(rows.back().status, ui::TransferStatus{ui::TransferDone{}});
        EXPECT_EQ(rows.back().bytes_done, 100'005u);
        // A second release finds nothing to land.
        f.release();
        EXPECT_TRUE(f.p.landings(1).empty());
    }
}

TEST(CoreTransferDrop, ADragMarkerCountsOnlyFromThePeersInControl) {
    // The third core is linked to B but never crosses onto it. It shows that a session alone
    // doesn't give a peer the right to start a drop.
    Mesh m{3};
    m.place(0, {0, 0, 1920, 1080});
    m.place(1, {1920, 0, 1920, 1080});
    m.link(0, 1);
    m.link(2, 1);
    push_pointer(m, 0, 1919.5, 540);
    ASSERT_EQ(m.controls(0), 1);
    m.send_raw(2, 1, core::FileDragStart{4});
    EXPECT_FALSE(m.core(1).state().transfer.pending_drop);
    m.send_raw(0, 1, core::FileDragStart{4});
    ASSERT_TRUE(m.core(1).state().transfer.pending_drop);
    // B is the controlled computer, so the release it waits for comes from the controller over the
    // wire and not from its own mouse.
    EXPECT_EQ(m.core(1).state().transfer.pending_drop->trigger, DropTrigger::RemoteRelease);
    // C's marker was the unrelated one.
    EXPECT_EQ(m.records("drag marker from an unrelated device — ignored").size(), 1u);
}

TEST(CoreTransferDrop, AnIdleDropIsAbandonedAfter60sWhileChunksKeepItAlive) {
    for (const bool chunks : {false, true}) {
        SCOPED_TRACE(chunks ? "chunks every 20 s" : "nothing after the marker");
        Pair p;
        p.a_controls_b();
        auto& m = p.m;
        m.send_raw(0, 1, core::FileDragStart{6});
        if (chunks) m.send_raw(0, 1, core::TransferOffer{6, Kind::DragFiles{{"f"}, {100}, {}}, 100, 0});
        for (std::uint32_t i = 0; i < 4; ++i) {
            // Gaps of 20 s stay under both limits, 30 s for a silent transfer and 60 s for an idle
            // drop. The four of them add up to 80 s, past the 60 s, so without chunks the drop is
            // given up.
            m.advance(20s, 100ms);
            // Four chunks of 5 bytes are 20 of the 100 offered. The transfer is still unfinished
            // at the end, so it is the chunks that keep the drop alive and not its completion.
            if (chunks) m.send_raw(0, 1, core::TransferChunk{6, i, core::Bytes(5, 'z')});
        }
        // 80 s after the marker.
        EXPECT_EQ(p.b().transfer.pending_drop.has_value(), chunks);
        EXPECT_EQ(m.records("dropping abandoned drag (never dropped)").size(), chunks ? 0u : 1u);
        if (chunks) {
            EXPECT_TRUE(p.b().transfer.incoming.contains({m.id(0), 6}));
        }
    }
}

TEST(CoreTransferDrop, ASecondMarkerSupersedesTheFirstDropAndItsStaging) {
    Pair p;
    p.a_controls_b();
    auto& m = p.m;
    const auto staging = p.start_drop_stream();
    // The new marker alone ends the old drop, before any offer under id 7. The old transfer, its
    // staging folder and its row go with it, and A is told.
    m.send_raw(0, 1, core::FileDragStart{7});
    ASSERT_TRUE(p.b().transfer.pending_drop);
    EXPECT_EQ(p.b().transfer.pending_drop->id, 7u);
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(of<core::TransferCancel>(m.wire(1, 0)), (std::vector<core::TransferCancel>{{6, "superseded by a newer drag"}}));
    const auto rows = p.rows(1, 6);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, failed("superseded by a newer drag"));
    const auto torn = m.records("pending drop torn down");
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(torn[0].get("reason"), "superseded by a newer drag");
}

TEST(CoreTransferDrop, EveryWayOfGivingUpOnADragTransferEndsItsRowItsSenderAndItsDrop) {
    const struct {
        const char* what;
        // Runs against a transfer with 4 of its 10 bytes staged, so something is left to clean up
        // in all the cases.
        std::function<void(Pair&)> give_up;
        std::string row;
        // None where the sender ended the transfer itself or its session is gone, so nobody is
        // left to tell. For the user's cancel the two texts differ: the row says `cancelled`, the
        // sender learns that the receiver did it.
        std::optional<std::string> told;  // TransferCancel to the sender
    } cases[] = {
        {"a superseding offer", [](Pair& p) { p.m.send_raw(0, 1, core::TransferOffer{8, Kind::DragFiles{{"g"}, {1}, {}}, 1, 0}); },
         "superseded by a newer transfer", "superseded by a newer transfer"},
        {"a superseding marker", [](Pair& p) { p.m.send_raw(0, 1, core::FileDragStart{8}); }, "superseded by a newer drag",
         "superseded by a newer drag"},
        {"a digest after too few bytes", [](Pair& p) { p.m.send_raw(0, 1, core::TransferDone{6, core::Bytes(32, 0)}); },
         "the transfer ended with the wrong size", "the transfer ended with the wrong size"},
        {"a stall",
         [](Pair& p) { p.m.advance(34s, 100ms); },
         "the transfer stalled", "the transfer stalled"},
        {"the user's cancel",
         [](Pair& p) {
             p.m.core(1).command(cmd::CancelTransfer{p.m.id(0), 6});
             p.m.settle();
         },
         "cancelled", "cancelled by the receiver"},
        {"the sender's cancel", [](Pair& p) { p.m.send_raw(0, 1, core::TransferCancel{6, "cancelled by the sender"}); },
         "cancelled by the sender", std::nullopt},
        {"the session's end", [](Pair& p) { p.m.cut(0, 1); }, "the peer disconnected", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.a_controls_b();
        auto& m = p.m;
        const auto staging = p.start_drop_stream();
        ASSERT_TRUE(std::filesystem::exists(staging));
        c.give_up(p);
        const auto& b = p.b();
        EXPECT_FALSE(b.transfer.incoming.contains({m.id(0), 6}));
        // A superseding marker leaves a new drop in place, so the check is that no drop with id 6
        // remains and not that there is none.
        EXPECT_FALSE(b.transfer.pending_drop && b.transfer.pending_drop->id == 6);
        EXPECT_FALSE(std::filesystem::exists(staging));
        const auto rows = p.rows(1, 6);
        // Exactly one row, as `start_drop_stream` took the earlier ones. A transfer ended by two
        // paths at once would show up here as two failures.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, failed(c.row));
        // After the cut there is no session whose packets could be read, so the wire is checked
        // only where one remains.
        if (m.core(1).state().sessions.contains(m.id(0))) {
            const auto cancels = of<core::TransferCancel>(m.wire(1, 0));
            std::vector<core::TransferCancel> told;
            if (c.told) told.push_back({6, *c.told});
            EXPECT_EQ(cancels, told);
        }
    }
}

TEST(CoreTransferDrop, ReleasedAtHomeTheDragStopsOnBothSides) {
    DragFixture f;
    auto& m = f.p.m;
    // Back home with the drag's transfer still offered: B's answer is held up.
    m.core(0).geometry->pointer = {960, 540};
    f.p.a().control.focus.reset();
    m.core(0).capture->left_held = true;
    m.stall(1, 0);
    // Starts the crossing directly, since A's focus was just reset. With B's answer held back the
    // transfer stays offered, the state in which a send task could wait for a long time.
    begin_drag_crossing(f.p.a(), m.id(1), std::vector<std::filesystem::path>{f.src / "a.txt"});
    const auto id = f.p.a().transfer.drag_crossing->id;
    m.advance(50ms);
    ASSERT_TRUE(f.p.a().transfer.outgoing.contains({m.id(1), id}));
    m.core(0).capture->left_held = false;
    // The core learns of the release by polling the button, so the clock has to run for a moment.
    // The 50 ms before it show that a held button leaves the crossing alone.
    m.advance(50ms);
    EXPECT_FALSE(f.p.a().transfer.drag_crossing);
    // Our send task ended at once instead of waiting for an answer.
    EXPECT_FALSE(f.p.a().transfer.outgoing.contains({m.id(1), id}));
    const auto rows = f.p.rows(0, id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, failed("cancelled"));
    const auto cancels = of<core::TransferCancel>(m.wire(0, 1));
    ASSERT_FALSE(cancels.empty());
    // The first cancel must carry the reason of the ended drag. More may follow from the send
    // task, so the list isn't compared as a whole.
    EXPECT_EQ(cancels[0], (core::TransferCancel{id, "the drag ended on the source machine"}));
    m.stall(1, 0, false);
    // B had already opened a drop for this drag. The cancel has to close it, or a later release
    // there would find it still waiting.
    EXPECT_FALSE(f.p.b().transfer.pending_drop);
}

TEST(CoreTransferDrop, DisconnectEndsEverythingOfThePeer) {
    DragFixture f;
    auto& m = f.p.m;
    auto& b = f.p.b();
    m.send_raw(0, 1, core::FileDragStart{6});
    m.send_raw(0, 1, core::TransferOffer{6, Kind::DragFiles{{"f"}, {10}, {}}, 10, 0});
    m.stall(0, 1);  // B's own transfer to A stays offered
    start_transfer_with_new_id(b, m.id(0), TransferSource{TransferSource::Bytes{bytes_of("hi"), Kind::Text{}, 0}});
    const auto outgoing = b.transfer.next_id;
    auto reply = rt::make_unbounded_channel<PullReply>();
    // Together with the drag from A and B's own text this makes one of each kind that can hang on
    // a peer: a drop, an incoming and an outgoing transfer, and a paste.
    b.clipboard.pending_paste = PendingPaste{m.id(0), 2, b.now(), reply.sender};
    m.settle();
    f.p.rows(1, 6);
    m.core(1).command(cmd::Disconnect{m.id(0)});
    m.settle();
    EXPECT_FALSE(b.transfer.pending_drop);
    EXPECT_TRUE(b.transfer.incoming.empty());
    EXPECT_TRUE(b.transfer.outgoing.empty());
    EXPECT_FALSE(b.clipboard.pending_paste);
    auto answer = reply.receiver.try_recv();
    ASSERT_TRUE(answer);
    // The waiting paste has its own wording, different from the transfer row's `the peer
    // disconnected`. What matters is that it is answered at all, or its caller would wait on.
    EXPECT_EQ(*answer, PullReply(std::unexpected(std::string("the copying machine disconnected"))));
    const auto in_rows = f.p.rows(1, 6);
    ASSERT_FALSE(in_rows.empty());
    EXPECT_EQ(in_rows.back().status, failed("the peer disconnected"));
    EXPECT_FALSE(std::filesystem::exists(partial_path(m.drop_dir(1), m.id(0), 6)));
    const auto out_rows = f.p.rows(1, outgoing);
    ASSERT_FALSE(out_rows.empty());
    EXPECT_EQ(out_rows.back().status, failed("cancelled"));
}

TEST(CoreTransferDrop, AReverseDragLandsAtThisComputersOwnRelease) {
    const struct {
        const char* what;
        // None stands for a button whose state can't be read. It counts as released, so the files
        // land on completion instead of waiting for a release that can't be seen.
        std::optional<bool> held;  // A's left button while the files come
        bool lands_on_completion;
    } cases[] = {
        {"held until after the completion", true, false},
        {"released before the completion", false, true},
        {"a button that cannot be polled", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.a_controls_b();
        auto& m = p.m;
        const auto src = m.core(1).dir() / "back";
        write_file(src / "r.txt", "reverse");
        m.core(0).capture->left_held = c.held;
        // A's acceptance is held up until A's core has looked at its button.
        if (c.lands_on_completion) m.stall(0, 1);
        // B's drag crosses back to A, which controls B.
        ASSERT_TRUE(start_drag_transfer(p.b(), m.id(0), std::vector<std::filesystem::path>{src / "r.txt"}));
        m.settle();
        if (c.lands_on_completion) {
            m.advance(30ms);
            ASSERT_TRUE(p.a().transfer.pending_drop);
            // The poll has marked the drop as released, but the files haven't come yet, so nothing
            // may land until the answers are let through.
            EXPECT_TRUE(p.a().transfer.pending_drop->already_dropped);
            EXPECT_TRUE(p.landings(0).empty());
            m.stall(0, 1, false);
        }
        auto landed = p.landings(0);
        if (!c.lands_on_completion) {
            EXPECT_TRUE(landed.empty());
            ASSERT_TRUE(p.a().transfer.pending_drop);
            // A controls B here, so the files arrive at the computer whose own mouse is used. Its
            // local button ends the drag, not a packet from the peer.
            EXPECT_EQ(p.a().transfer.pending_drop->trigger, DropTrigger::LocalRelease);
            m.core(0).capture->left_held = false;
            m.advance(30ms);
            landed = p.landings(0);
        }
        ASSERT_EQ(landed.size(), 1u);
        ASSERT_EQ(landed[0].files.size(), 1u);
        EXPECT_EQ(landed[0].files[0].first, "r.txt");
        EXPECT_EQ(read_file(landed[0].files[0].second), "reverse");
        EXPECT_FALSE(p.a().transfer.pending_drop);
    }
}

TEST(CoreTransferPaste, AStalledPullEndsItsPaste) {
    Pair p;
    auto& a = p.a();
    auto reply = rt::make_unbounded_channel<PullReply>();
    // The paste asks for copy 7 of B, and the offer below names the same number. That link is what
    // lets the stall reach the caller of the paste.
    a.clipboard.pending_paste = PendingPaste{p.m.id(1), 7, a.now(), reply.sender};
    p.m.send_raw(1, 0, core::TransferOffer{5, Kind::PulledFiles{7, {"f"}, {10}, {}}, 10, 0});
    p.m.send_raw(1, 0, core::TransferChunk{5, 0, core::Bytes(3, 'q')});
    p.m.wire(0, 1);
    // The limit is 30 s without a chunk, and it is looked at on the housekeeping tick; the extra 4
    // s leave time for a tick to come after it.
    p.m.advance(34s, 100ms);
    EXPECT_TRUE(a.transfer.incoming.empty());
    EXPECT_EQ(of<core::TransferCancel>(p.m.wire(0, 1)), (std::vector<core::TransferCancel>{{5, "the transfer stalled"}}));
    auto answer = reply.receiver.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PullReply(std::unexpected(std::string("the transfer stalled"))));
    const auto rows = p.rows(0, 5);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, failed("the transfer stalled"));
    // The 3 bytes already staged must go too, since the failed pull won't be continued from them.
    EXPECT_FALSE(std::filesystem::exists(partial_path(p.m.drop_dir(0), p.m.id(1), 5)));
}

// ---- pasted files -------------------------------------------------------------------

TEST(CoreTransferPaste, PulledFilesArriveStagedByteForByte) {
    Pair p;
    auto& m = p.m;
    const auto src = m.core(0).dir() / "copied";
    // An empty file that sends no data, a short one, and one of 200,000 bytes, too large for a
    // single chunk.
    const std::vector<std::pair<std::string, std::string>> files{
        {"report.txt", "quarterly"}, {"empty.bin", ""}, {"big.bin", pattern(200'000, 9)}};
    LocalClipCopy copy{4, {}};
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    for (const auto& [name, bytes] : files) {
        write_file(src / name, bytes);
        copy.files.emplace_back(src / name, bytes.size());
        names.push_back(name);
        sizes.push_back(bytes.size());
    }
    p.a().clipboard.records.local_copy = copy;
    // The two records are written by hand in place of a real copy on A. Copy number, names and
    // sizes have to agree on both sides, since B asks for copy 4 and A serves it from its own
    // list.
    p.b().clipboard.records.peer_offer = PeerClipOffer{m.id(0), 4, names, sizes, {}, 0};
    auto reply = rt::make_unbounded_channel<PullReply>();
    handle_pull_request(p.b(), PullRequest{m.id(0), 4, reply.sender});
    m.settle();
    auto answer = reply.receiver.try_recv();
    ASSERT_TRUE(answer);
    // Two layers are checked in turn: that a reply came at all, and that it holds files and not an
    // error. The double dereference below relies on both.
    ASSERT_TRUE(answer->has_value()) << answer->error();
    std::map<std::string, std::filesystem::path> entries;
    for (const auto& e : **answer) entries[e.name] = e.path;
    ASSERT_EQ(entries.size(), files.size());
    for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(entries.at(name)), bytes) << name;
    ASSERT_TRUE(p.b().clipboard.records.pulled);
    EXPECT_EQ(p.b().clipboard.records.pulled->clip_seq, 4u);
    EXPECT_FALSE(p.b().clipboard.pending_paste);
    // A second fetch of the same copy is answered from what landed.
    auto again = rt::make_unbounded_channel<PullReply>();
    handle_pull_request(p.b(), PullRequest{m.id(0), 4, again.sender});
    // The wire is read for the first time here, after both requests, so a single pull means that
    // the second request didn't go to A. It gets the same entries from the `pulled` record.
    EXPECT_TRUE(of<core::ClipFilesPull>(m.wire(1, 0)).size() == 1u);
    auto second = again.receiver.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *answer);
}

// ---- crossings ----------------------------------------------------------------------

TEST(CoreTransferCrossing, TheLocalDragEndsBeforeTheCaptureGrabsAndOnlyAHeldDragCrosses) {
    const struct {
        const char* what;
        // Here an unknown button counts as held, so the files cross. At a landing it is the other
        // way round: unknown counts as released.
        std::optional<bool> left_held;
        bool crosses_with_files;
    } cases[] = {
        {"the button held", true, true},
        {"the button not known", std::nullopt, true},
        {"the button up", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        auto& m = p.m;
        m.core(0).capture->drag_files = std::vector<std::filesystem::path>{m.core(0).dir() / "x"};
        m.core(0).capture->left_held = c.left_held;
        // Cleared before the push, so the calls found below belong to this crossing.
        m.core(0).journal.clear();
        push_pointer(m, 0, 1919.5, 540);
        ASSERT_EQ(m.controls(0), 1);
        std::vector<std::string> calls;
        for (const auto& j : m.core(0).journal) {
            if (j == "capture.start" || j == "capture.cancel_local_drag") calls.push_back(j);
        }
        if (c.crosses_with_files) {
            // The local drag has to end first. Once the capture has grabbed the pointer, the
            // application under it would no longer see how its drag ends.
            EXPECT_EQ(calls, (std::vector<std::string>{"capture.cancel_local_drag", "capture.start"}));
        } else {
            EXPECT_EQ(calls, (std::vector<std::string>{"capture.start"}));
        }
        // The marker goes out only with a drag that is still held. Files from a drag that ended
        // earlier must not travel with a plain crossing.
        EXPECT_EQ(of<core::FileDragStart>(m.wire(0, 1)).size(), c.crosses_with_files ? 1u : 0u);
    }
}

TEST(CoreTransferConfig, ANewDropFolderIsMadeAndHandedToTheWatcher) {
    Pair p;
    auto& h = p.m.core(0);
    auto next = h.state().config();
    // Neither `new` nor `drops` exists yet, so the core has to make both levels.
    const auto folder = h.dir() / "new" / "drops";
    next.drop_folder = folder.string();
    h.command(cmd::UpdateConfig{next});
    p.m.settle();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(h.state().transfer.drop_dir, folder);
    bool told = false;
    for (auto& c : h.take_clipboard()) {
        // The watcher has to be told as well as the transfer state, or it would go on with the old
        // folder while files land in the new one.
        if (auto* d = std::get_if<clipcmd::SetDropFolder>(&c)) told = d->folder == folder;
    }
    EXPECT_TRUE(told);

    // A folder that cannot be made keeps the old one.
    write_file(h.dir() / "plain", "a file");
    next.drop_folder = (h.dir() / "plain" / "sub").string();
    h.command(cmd::UpdateConfig{next});
    p.m.settle();
    EXPECT_EQ(h.state().transfer.drop_dir, folder);
    bool error = false;
    // Just the start of the message is compared, since the rest depends on the path.
    for (const auto& e : h.take_ui_of<ui::Error>()) error |= e.text.starts_with("can't use \"");
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace tandemdesk::app
