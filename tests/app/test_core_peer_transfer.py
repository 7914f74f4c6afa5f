"""Files dragged across the shared edge between two real cores (core_peer) over a Noise session on
loopback, both without a display: A's captured input and its local drag come from its standard input,
B lands what it receives in its own drop folder (--drop-dir) through its clipboard watcher.
Arrangement: A (0, 0, 1600 x 900) with B (1600, 100, 1920 x 1080) on its right, as in test_core_peer.py.

The helpers here (TransferPeer, make_transfer_pair, rows_of, final_row, staging_left) are used by the
other transfer tests and bench/transfer_bench.py too."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
from test_core_peer import A_PLACE, B_PLACE, Computer, CorePeer, is_control, session_up_with  # noqa: E402

MiB = 1 << 20
CHUNK = 49_152


class TransferPeer(CorePeer):
    """A core_peer with its own drop folder; `prefix` runs it through another program first (unshare)."""

    def __init__(self, program, computer, drop_dir, connect=None, prefix=()):
        argv = list(prefix) + [program, "--config-dir", computer.dir, "--drop-dir", drop_dir]
        if connect:
            argv += ["--connect", connect]
        self.computer = computer
        self.drop_dir = drop_dir
        self.stderr = open(os.path.join(computer.dir, "stderr.log"), "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.listening = self.wait(lambda e: e["event"] == "listening", timeout=20)

    @property
    def uuid(self):
        return self.listening["uuid"]


def make_transfer_pair(root, program, session_peer):
    """A connected to B, each with a drop folder of its own under `root`; returns (a, b) once both report the
    session and A has armed its edge towards B."""
    a = Computer(root, "A", session_peer)
    b = Computer(root, "B", session_peer)
    places = {a.uuid: A_PLACE, b.uuid: B_PLACE}
    a.write_stores([b], places, edited_by=a.uuid)
    b.write_stores([a], places, edited_by=a.uuid)
    b_peer = TransferPeer(program, b, os.path.join(root, "B-drop"))
    a_peer = TransferPeer(program, a, os.path.join(root, "A-drop"), connect=f"127.0.0.1:{b_peer.port}")
    a_peer.wait(session_up_with(b))
    b_peer.wait(session_up_with(a))
    a_peer.wait(lambda e: e["event"] == "capture" and e["call"] == "arm_edges" and "right" in e["edges"])
    return a_peer, b_peer


def rows_of(peer, transfer_id, since=0):
    return [e for e in peer.events("transfer", since) if e["id"] == transfer_id]


def final_row(peer, transfer_id, timeout, since=0):
    """The first row of the transfer that is done or failed."""
    return peer.wait(lambda e: e["event"] == "transfer" and e["id"] == transfer_id
                     and e["status"] in ("done", "failed"), timeout=timeout, since=since)


def staging_left(drop_dir):
    """What is left in the staging folder of a drop folder (none when it does not exist)."""
    partial = os.path.join(drop_dir, ".partial")
    if not os.path.isdir(partial):
        return []
    return sorted(os.listdir(partial))


def wait_staging_empty(drop_dir, timeout=5.0):
    end = time.monotonic() + timeout
    while staging_left(drop_dir) and time.monotonic() < end:
        time.sleep(0.05)
    return staging_left(drop_dir)


def drag_across(a, b, paths):
    """A's user drags `paths` over A's right edge onto B; the transfer's id once B shows its row."""
    mark_a, mark_b = a.mark(), b.mark()
    a.send({"drag": [str(p) for p in paths]})
    a.send({"edge": "right", "at": 0.5})
    a.wait(is_control(a.uuid, b.uuid), since=mark_a)
    a.wait(lambda e: e["event"] == "drag" and e["call"] == "taken", since=mark_a)
    row = b.wait(lambda e: e["event"] == "transfer" and e["peer"] == a.uuid, since=mark_b, timeout=15)
    return row["id"]


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


def main():
    if shutil.which("diff") is None:
        preconditions.unavailable("needs diff")
    program, session_peer = preconditions.built("core_peer", "session_peer")

    class DragTransfer(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="core-peer-transfer-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.fresh_pair()

        def fresh_pair(self):
            """A and B started anew in a folder of their own under the test's root."""
            folder = tempfile.mkdtemp(dir=self.root)
            self.a, self.b = make_transfer_pair(folder, program, session_peer)
            self.addCleanup(self.b.stop)
            self.addCleanup(self.a.stop)

        def big_sparse_file(self):
            """A file that takes far longer to send than the checks here wait, and no room on A's disk."""
            path = os.path.join(self.root, "big.img")
            with open(path, "wb") as f:
                f.truncate(8 << 30)
            return path

        def test_tree_with_an_empty_folder_lands_identical_at_the_release(self):
            tree = os.path.join(self.root, "src", "tree")
            for folder in ("empty", "nested/deeper", "nested/small", "nested/also-empty"):
                os.makedirs(os.path.join(tree, folder))
            write_random(os.path.join(tree, "big-1.bin"), 120 * MiB)
            write_random(os.path.join(tree, "big-2.bin"), 60 * MiB + 7)
            write_random(os.path.join(tree, "nested", "deeper", "c.bin"), 20 * MiB - 7 - 300 * 1000)
            for i in range(300):
                write_random(os.path.join(tree, "nested", "small", f"s{i:03}.txt"), 1000)
            open(os.path.join(tree, "nested", "zero"), "wb").close()
            total = 200 * MiB

            mark_a, mark_b = self.a.mark(), self.b.mark()
            transfer_id = drag_across(self.a, self.b, [tree])
            # The release over B: the drop lands once the transfer is complete.
            self.a.send({"button": "left", "down": False})
            landed = self.b.wait(lambda e: e["event"] == "landed", since=mark_b, timeout=90)
            self.assertEqual(landed["paths"], [os.path.join(self.b.drop_dir, "tree")], landed)
            self.assertIsNone(landed["error"])
            diff = subprocess.run(["diff", "-r", tree, landed["paths"][0]], capture_output=True, text=True)
            self.assertEqual((diff.returncode, diff.stdout, diff.stderr), (0, "", ""))

            done_b = final_row(self.b, transfer_id, timeout=5, since=mark_b)
            self.assertEqual((done_b["status"], done_b["bytes"], done_b["total"]), ("done", total, total))
            done_a = final_row(self.a, transfer_id, timeout=5, since=mark_a)
            self.assertEqual(done_a["status"], "done", done_a)
            # B showed the bytes coming in on the way.
            partway = [r for r in rows_of(self.b, transfer_id, mark_b) if r["status"] == "progress"
                       and 0 < r["bytes"] < total]
            self.assertTrue(partway, rows_of(self.b, transfer_id, mark_b))
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])
            self.assertEqual(sorted(os.listdir(self.b.drop_dir)), [".partial", "tree"])

        def test_a_drag_of_no_bytes_lands_too(self):
            # An empty file and an empty folder: the offer of 0 bytes is answered, then only the digest follows.
            src = os.path.join(self.root, "nothing")
            os.makedirs(os.path.join(src, "hollow"))
            open(os.path.join(src, "void.txt"), "wb").close()
            mark_a, mark_b = self.a.mark(), self.b.mark()
            transfer_id = drag_across(self.a, self.b, [os.path.join(src, "void.txt"), os.path.join(src, "hollow")])
            self.a.send({"button": "left", "down": False})
            landed = self.b.wait(lambda e: e["event"] == "landed", since=mark_b, timeout=15)
            self.assertEqual(sorted(landed["paths"]),
                             [os.path.join(self.b.drop_dir, "hollow"), os.path.join(self.b.drop_dir, "void.txt")])
            self.assertEqual(os.listdir(os.path.join(self.b.drop_dir, "hollow")), [])
            self.assertEqual(os.path.getsize(os.path.join(self.b.drop_dir, "void.txt")), 0)
            self.assertEqual(final_row(self.b, transfer_id, timeout=5, since=mark_b)["status"], "done")
            self.assertEqual(final_row(self.a, transfer_id, timeout=5, since=mark_a)["status"], "done")
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])

        def test_cancel_from_either_side_fails_both_rows_with_the_reason_and_clears_staging(self):
            big = self.big_sparse_file()
            cases = [
                # who cancels, A's reason, B's reason
                ("receiver", "cancelled", "cancelled"),
                ("sender", "cancelled", "cancelled by the sender"),
            ]
            ids = []
            for i, (side, reason_a, reason_b) in enumerate(cases):
                with self.subTest(side=side):
                    if i:
                        self.fresh_pair()
                    mark_a, mark_b = self.a.mark(), self.b.mark()
                    transfer_id = drag_across(self.a, self.b, [big])
                    ids.append(transfer_id)
                    self.b.wait(lambda e: e["event"] == "transfer" and e["id"] == transfer_id
                                and e["status"] == "progress" and e["bytes"] > 0, since=mark_b, timeout=15)
                    if side == "receiver":
                        self.b.send({"cancel": {"peer": self.a.uuid, "id": transfer_id}})
                    else:
                        self.a.send({"cancel": {"peer": self.b.uuid, "id": transfer_id}})
                    end_a = final_row(self.a, transfer_id, timeout=10, since=mark_a)
                    end_b = final_row(self.b, transfer_id, timeout=10, since=mark_b)
                    self.assertEqual((end_a["status"], end_a["reason"]), ("failed", reason_a), end_a)
                    self.assertEqual((end_b["status"], end_b["reason"]), ("failed", reason_b), end_b)
                    self.assertEqual(wait_staging_empty(self.b.drop_dir), [])
                    self.assertEqual(self.b.events("landed", mark_b), [])
            # Each run of a computer counts its transfers from a random start, so a restarted sender's
            # first transfer is not taken for the previous run's.
            self.assertEqual(len(set(ids)), len(cases), ids)
            self.assertTrue(all(i < 1 << 62 for i in ids), ids)

        def test_release_at_home_ends_the_drag_on_both_sides_at_once(self):
            big = self.big_sparse_file()
            mark_a, mark_b = self.a.mark(), self.b.mark()
            transfer_id = drag_across(self.a, self.b, [big])
            # The pointer comes back over B's left edge with the button still held, and is let go at home.
            self.a.send({"move": [-3000, 0]})
            self.a.wait(is_control(None, None), since=mark_a)
            released = time.monotonic()
            self.a.send({"button": "left", "down": False})
            end_a = final_row(self.a, transfer_id, timeout=10, since=mark_a)
            end_b = final_row(self.b, transfer_id, timeout=10, since=mark_b)
            self.assertLess(time.monotonic() - released, 5.0)
            self.assertEqual((end_a["status"], end_a["reason"]), ("failed", "cancelled"), end_a)
            self.assertEqual((end_b["status"], end_b["reason"]), ("failed", "cancelled by the sender"), end_b)
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])
            self.assertEqual(self.b.events("landed", mark_b), [])

        def test_stopped_sender_fails_the_receiving_row_within_20_s(self):
            big = self.big_sparse_file()
            mark_b = self.b.mark()
            transfer_id = drag_across(self.a, self.b, [big])
            self.b.wait(lambda e: e["event"] == "transfer" and e["id"] == transfer_id
                        and e["status"] == "progress" and e["bytes"] > 0, since=mark_b, timeout=15)
            stopped = time.monotonic_ns() // 1000
            os.kill(self.a.proc.pid, signal.SIGSTOP)
            end = final_row(self.b, transfer_id, timeout=25, since=mark_b)
            took = (end["t_us"] - stopped) / 1e6
            self.assertEqual(end["status"], "failed", end)
            self.assertLessEqual(took, 20.0, end)
            # The silent session is lost (15 s without a packet) before the transfer would count as
            # stalled (30 s without a chunk).
            self.assertEqual(end["reason"], "the peer disconnected", end)
            self.assertEqual(wait_staging_empty(self.b.drop_dir), [])
            self.assertEqual(self.b.events("landed", mark_b), [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(DragTransfer)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
