"""A hostile computer against one real core: a Python peer (tests/peers/pair_peer.py) that the program
trusts dials core_peer B over Noise on loopback, takes control of B (EdgeEnter), and speaks transfer
packets by hand: unsafe and colliding manifests, chunks out of order, acknowledgements for chunks never
sent, text that is not UTF-8, a transfer that goes silent. Each case checks the exact reply on the wire
and B's transfer row, and that nothing changed outside B's drop folder.

The helpers here (ProgramAndPeer) are used by test_core_peer_transfer_space.py too."""
import hashlib
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
from pair_peer import (PairPeer, accept, ack, cancel, chunk, done, drag_files, drag_start,  # noqa: E402
                       edge_enter, mouse_move, offer, packet_of, text_kind)
from test_core_peer import Computer, is_control  # noqa: E402
from test_core_peer_transfer import CHUNK, TransferPeer, final_row, wait_staging_empty  # noqa: E402

INCONSISTENT = "inconsistent file list"


def listing(folder, skip):
    """Every path under `folder` with its size, except those under `skip`."""
    seen = []
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.join(top, d) != skip]
        for name in dirs + files:
            path = os.path.join(top, name)
            seen.append((os.path.relpath(path, folder), os.lstat(path).st_size if name in files else None))
    return sorted(seen)


class ProgramAndPeer:
    """core_peer B, which trusts the Python peer P, with P dialled in and controlling B. B's drop folder is
    the only entry of its parent folder, `landing`."""

    def __init__(self, root, program, session_peer, prefix=(), drop_dir=None):
        self.peer = PairPeer("Hostile")
        self.computer = Computer(root, "B", session_peer)
        with open(os.path.join(self.computer.dir, "trusted_devices.toml"), "w") as f:
            f.write(self.peer.trusted_entry())
        with open(os.path.join(self.computer.dir, "config.toml"), "w") as f:
            f.write('device_name = "B"\nauto_discover = false\nauto_connect = false\nclipboard_sync = true\n')
        self.landing = os.path.join(root, "landing")
        self.drop_dir = drop_dir or os.path.join(self.landing, "drop")
        os.makedirs(self.drop_dir, exist_ok=True)
        self.program = TransferPeer(program, self.computer, self.drop_dir, prefix=prefix)
        self.seq = 0
        self.peer.dial(("127.0.0.1", self.program.port))
        self.program.wait(lambda e: e["event"] == "session_up" and e["peer"] == self.peer.uuid)
        self.take_control()

    def next_seq(self):
        self.seq += 1
        return self.seq

    def take_control(self):
        mark = self.program.mark()
        self.peer.send(edge_enter(self.next_seq(), "Right", 0.5))
        self.program.wait(is_control(self.peer.uuid, self.program.uuid), since=mark)

    def stop(self):
        self.peer.close()
        self.program.stop()

    def reply(self, transfer_id, names, since, timeout=10.0):
        return self.peer.wait_packet(lambda p: packet_of(p, transfer_id, names) is not None, timeout=timeout,
                                     since=since)

    def offer_files(self, transfer_id, names, sizes, total, dirs=()):
        """A drag marker and a DragFiles offer; the reply ({"TransferAccept": ...} or {"TransferReject": ...})."""
        mark = self.peer.mark()
        self.peer.send(drag_start(transfer_id))
        self.peer.send(offer(transfer_id, drag_files(names, sizes, dirs), total))
        return self.reply(transfer_id, ("TransferAccept", "TransferReject"), mark)

    def stream(self, transfer_id, data, seq=0):
        """Sends `data` in chunks from `seq`, waiting for each acknowledgement; False once one is missing."""
        for i in range(0, len(data), CHUNK):
            mark = self.peer.mark()
            self.peer.send(chunk(transfer_id, seq, data[i:i + CHUNK]))
            answer = self.peer.wait_packet(lambda p: packet_of(p, transfer_id, ("TransferAck", "TransferCancel"))
                                           is not None, since=mark, timeout=5)
            if not answer or "TransferAck" not in answer:
                return False
            seq += 1
        return True


def main():
    program, session_peer = preconditions.built("core_peer", "session_peer")

    class HostilePeer(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="transfer-hostile-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.b = ProgramAndPeer(self.root, program, session_peer)
            self.addCleanup(self.b.stop)
            self.outside = listing(self.b.landing, self.b.drop_dir)
            self.at_root = os.path.exists("/a")
            self.next_id = 1000

        def tearDown(self):
            self.assertEqual(listing(self.b.landing, self.b.drop_dir), self.outside)
            self.assertEqual(os.path.exists("/a"), self.at_root)

        def new_id(self):
            self.next_id += 1
            return self.next_id

        def test_unsafe_colliding_and_inconsistent_manifests_are_refused_at_the_offer(self):
            wraps = (1 << 64) - 1
            cases = [
                # what, names, sizes, dirs, total
                ("parent step", ["../x"], [3], [], 3),
                ("absolute", ["/a"], [3], [], 3),
                ("backslash", ["a\\b"], [3], [], 3),
                ("empty component", ["a//b"], [3], [], 3),
                ("17 parts", ["/".join(["p"] * 17)], [3], [], 3),
                ("unsafe folder", ["f"], [3], ["../d"], 3),
                ("a name twice", ["a", "a"], [1, 2], [], 3),
                ("equal once cleaned", ["a:b", "a_b"], [1, 2], [], 3),
                ("file under a file", ["a", "a/b"], [1, 2], [], 3),
                ("sizes whose sum wraps", ["a", "b"], [wraps, 4], [], 3),
                ("a size missing", ["a", "b"], [3], [], 3),
                ("sizes short of the total", ["a"], [3], [], 4),
                ("nothing at all", [], [], [], 0),
            ]
            for what, names, sizes, dirs, total in cases:
                with self.subTest(what):
                    transfer_id = self.new_id()
                    mark = self.b.program.mark()
                    answer = self.b.offer_files(transfer_id, names, sizes, total, dirs)
                    if answer and "TransferAccept" in answer:
                        # Taken: give it the bytes, so that whatever it would write shows in the listings.
                        self.b.stream(transfer_id, b"w" * total)
                        self.b.peer.send(done(transfer_id, b"w" * total))
                    self.assertEqual(answer, {"TransferReject": [transfer_id, INCONSISTENT]})
                    # The refused offer fails the row on B too.
                    row = final_row(self.b.program, transfer_id, timeout=5, since=mark)
                    self.assertEqual((row["status"], row["reason"]), ("failed", INCONSISTENT), row)
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

        def test_an_offer_too_big_for_one_packet_reaches_no_check_and_ends_the_session(self):
            # 50,001 entries (or 4 MiB and a byte of names) cannot travel in one Noise message of at most
            # 65,535 bytes: the offer never gets to the transfer checks; the session ends and nothing is written.
            names = [f"n{i}" for i in range(50_001)]
            mark = self.b.program.mark()
            self.b.peer.send(drag_start(self.new_id()))
            try:
                self.b.peer.send(offer(self.next_id, drag_files(names, [0] * len(names)), 0))
            except Exception as e:  # the Noise library refuses to seal it at all
                self.skipTest(f"the Noise library will not seal a message that big: {e}")
            self.b.program.wait(lambda e: e["event"] == "session_down", since=mark, timeout=10)
            self.assertEqual(self.b.program.events("transfer", mark), [])
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

        def test_chunks_out_of_order_empty_or_past_the_total_cancel_the_stream(self):
            cases = [
                # what, bytes taken first (one chunk, acknowledged), then the bad chunk (seq, data);
                # the offer is of 100 bytes
                ("ahead of its turn", b"", (1, b"x" * 10)),
                ("empty", b"", (0, b"")),
                ("past the total", b"", (0, b"x" * 101)),
                ("past the total in the second", b"x" * 60, (1, b"x" * 41)),
                ("a seq again", b"x" * 10, (0, b"x" * 10)),
            ]
            for what, first, (seq, data) in cases:
                with self.subTest(what):
                    transfer_id = self.new_id()
                    answer = self.b.offer_files(transfer_id, ["f"], [100], 100)
                    self.assertEqual(answer, {"TransferAccept": [transfer_id]})
                    self.assertTrue(self.b.stream(transfer_id, first))
                    mark = self.b.peer.mark()
                    self.b.peer.send(chunk(transfer_id, seq, data))
                    cancel = self.b.reply(transfer_id, ("TransferCancel", "TransferAck"), mark)
                    self.assertEqual(cancel, {"TransferCancel": [transfer_id, "stream inconsistent"]})
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

        def test_a_transfer_the_core_drops_fails_its_row_and_tells_the_sender(self):
            cases = [
                # what, what P sends once 10 bytes of a 100-byte drag were taken (given the drag's id and a
                # new one), the reason when it is a fixed text
                ("a newer drag marker", lambda now, later: drag_start(later), "superseded by a newer drag"),
                ("a newer offer", lambda now, later: offer(later, drag_files(["g"], [1]), 1), None),
                ("a digest after too few bytes", lambda now, later: done(now, b"x" * 10), None),
            ]
            for what, act, fixed_reason in cases:
                with self.subTest(what):
                    transfer_id = self.new_id()
                    mark_b = self.b.program.mark()
                    self.assertEqual(self.b.offer_files(transfer_id, ["f"], [100], 100),
                                     {"TransferAccept": [transfer_id]})
                    self.assertTrue(self.b.stream(transfer_id, b"x" * 10))
                    mark_p = self.b.peer.mark()
                    self.b.peer.send(act(transfer_id, self.new_id()))
                    row = final_row(self.b.program, transfer_id, timeout=5, since=mark_b)
                    self.assertEqual(row["status"], "failed", row)
                    if fixed_reason:
                        self.assertEqual(row["reason"], fixed_reason)
                    self.assertEqual(self.b.reply(transfer_id, ("TransferCancel",), mark_p),
                                     {"TransferCancel": [transfer_id, row["reason"]]})
                    time.sleep(0.3)
                    cancels = [c for c in self.b.peer.received("TransferCancel", mark_p) if c[0] == transfer_id]
                    self.assertEqual(len(cancels), 1, cancels)
                    # What P offered last is not B's to keep waiting for.
                    self.b.peer.send(cancel(self.next_id, "enough"))
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

        def test_text_that_is_not_utf8_fails_its_row(self):
            transfer_id = self.new_id()
            data = b"ok \xff\xfe not text"
            mark_p, mark_b = self.b.peer.mark(), self.b.program.mark()
            self.b.peer.send(offer(transfer_id, text_kind(), len(data), 5))
            self.assertEqual(self.b.reply(transfer_id, ("TransferAccept", "TransferReject"), mark_p),
                             {"TransferAccept": [transfer_id]})
            self.assertTrue(self.b.stream(transfer_id, data))
            self.b.peer.send(done(transfer_id, data))
            row = final_row(self.b.program, transfer_id, timeout=5, since=mark_b)
            self.assertEqual(row["status"], "failed", row)

        def test_acks_for_chunks_never_sent_are_ignored(self):
            # B sends: a drag on B carried back across the edge P entered by.
            data = os.urandom(20 * CHUNK + 123)
            path = os.path.join(self.root, "back.bin")
            with open(path, "wb") as f:
                f.write(data)
            mark_p, mark_b = self.b.peer.mark(), self.b.program.mark()
            self.b.program.send({"drag": [path]})
            # The crossing comes over the network: the drag must be in place first.
            self.b.program.wait(lambda e: e["event"] == "drag" and e["call"] == "planted", since=mark_b)
            self.b.peer.send(mouse_move(self.b.next_seq(), -400, 0))
            start = self.b.peer.wait_packet(lambda p: isinstance(p, dict) and "FileDragStart" in p, since=mark_p)
            self.assertIsNotNone(start, self.b.peer.packets[mark_p:])
            transfer_id = start["FileDragStart"][0]
            the_offer = self.b.peer.wait_packet(lambda p: packet_of(p, transfer_id, ("TransferOffer",)), since=mark_p)
            self.assertEqual(the_offer["TransferOffer"][1:3], [drag_files(["back.bin"], [len(data)]), len(data)])
            self.b.peer.send(accept(transfer_id))

            def chunks_so_far():
                return [c for c in self.b.peer.received("TransferChunk", mark_p) if c[0] == transfer_id]

            def wait_chunks(n):
                end = time.monotonic() + 10
                while len(chunks_so_far()) < n and time.monotonic() < end:
                    time.sleep(0.01)
                return chunks_so_far()

            self.assertEqual(len(wait_chunks(16)), 16)
            # Acknowledging what was never sent opens no room: the window stays full.
            self.b.peer.send(ack(transfer_id, 100))
            self.b.peer.send(ack(transfer_id, 4_000_000_000))
            time.sleep(1.0)
            self.assertEqual([c[1] for c in chunks_so_far()], list(range(16)))
            for seq in range(16):
                self.b.peer.send(ack(transfer_id, seq))
            got = wait_chunks(21)
            for seq in range(16, 21):
                self.b.peer.send(ack(transfer_id, seq))
            closing = self.b.peer.wait_packet(lambda p: packet_of(p, transfer_id, ("TransferDone",)), since=mark_p)
            self.assertIsNotNone(closing)
            received = b"".join(bytes(c[2]) for c in got)
            self.assertEqual([c[1] for c in got], list(range(21)))
            self.assertEqual(received, data)
            self.assertEqual(bytes(closing["TransferDone"][1]), hashlib.sha256(data).digest())
            row = final_row(self.b.program, transfer_id, timeout=5, since=mark_b)
            self.assertEqual(row["status"], "done", row)

        def test_silent_after_chunk_3_is_stalled_with_one_cancel(self):
            transfer_id = self.new_id()
            mark_b = self.b.program.mark()
            self.assertEqual(self.b.offer_files(transfer_id, ["f"], [10 * CHUNK], 10 * CHUNK),
                             {"TransferAccept": [transfer_id]})
            mark_p = self.b.peer.mark()
            self.assertTrue(self.b.stream(transfer_id, os.urandom(3 * CHUNK)))
            silent = time.monotonic()
            # Only pings answered from now on: the transfer is stale after 30 s, seen at a 3-second tick.
            cancel = self.b.reply(transfer_id, ("TransferCancel",), mark_p, timeout=40)
            waited = time.monotonic() - silent
            self.assertEqual(cancel, {"TransferCancel": [transfer_id, "the transfer stalled"]})
            self.assertGreaterEqual(waited, 29.5)
            row = final_row(self.b.program, transfer_id, timeout=5, since=mark_b)
            self.assertEqual((row["status"], row["reason"]), ("failed", "the transfer stalled"), row)
            time.sleep(4)
            cancels = [c for c in self.b.peer.received("TransferCancel", mark_p) if c[0] == transfer_id]
            self.assertEqual(len(cancels), 1, cancels)
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostilePeer)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
