"""Room on the receiving disk: core_peer B runs in a mount namespace of its own (unshare -m) whose drop
folder is a tmpfs of an exact size, and a trusted Python peer (tests/peers/pair_peer.py) offers files to
it. An empty tmpfs of N bytes reports exactly N bytes free (folders take no blocks), so the 1 GiB margin
can be met to the byte; shrinking the tmpfs after the offer was taken fills it mid-stream."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
from test_core_peer_transfer import CHUNK, MiB, final_row  # noqa: E402
from test_transfer_hostile import ProgramAndPeer  # noqa: E402
from pair_peer import cancel, drag_files, drag_start, offer, text_kind  # noqa: E402

GiB = 1 << 30
ROOM = GiB + 8 * MiB  # the tmpfs: an 8 MiB transfer plus the margin, exactly
BIG_FILE = 64 * GiB  # the largest file transfer taken
BIG_ROOM = BIG_FILE + 2 * GiB  # a limit only: a tmpfs takes memory for what is written
MEMORY_SLACK = 128 * MiB
MOUNT = 'mount -t tmpfs -o size="$1" tmpfs "$0" && exec "${@:2}"'


def namespaces_usable():
    """Why a tmpfs in a mount namespace cannot be had here, or None."""
    for tool in ("unshare", "nsenter", "bash"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    probe = tempfile.mkdtemp(prefix="tmpfs-probe-")
    try:
        r = subprocess.run(["unshare", "-m", "bash", "-c", 'mount -t tmpfs -o size=1M tmpfs "$0" && stat -f -c %a "$0"',
                            probe], capture_output=True, text=True, timeout=10)
    finally:
        os.rmdir(probe)
    if r.returncode != 0:
        return f"a tmpfs in a mount namespace is not permitted here (unshare -m: {r.stderr.strip()})"
    return None


def main():
    why = namespaces_usable()
    if why:
        preconditions.unavailable(why)
    program, session_peer = preconditions.built("core_peer", "session_peer")

    class DropFolderRoom(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="transfer-space-")
            self.addCleanup(shutil.rmtree, self.root, True)
            drop = os.path.join(self.root, "landing", "drop")
            os.makedirs(drop)
            room = BIG_ROOM if self._testMethodName == "test_memory_follows_the_bytes_received_not_the_offer" else ROOM
            prefix = ["unshare", "-m", "bash", "-c", MOUNT, drop, str(room)]
            self.b = ProgramAndPeer(self.root, program, session_peer, prefix=prefix, drop_dir=drop)
            self.addCleanup(self.b.stop)

        def in_namespace(self, *argv):
            subprocess.run(["nsenter", "-t", str(self.b.program.proc.pid), "-m", *argv], check=True, timeout=10)

        def test_offer_passes_with_exactly_the_margin_free_and_fails_one_byte_over(self):
            mark = self.b.program.mark()
            over = self.b.offer_files(1, ["f"], [8 * MiB + 1], 8 * MiB + 1)
            self.assertEqual(over, {"TransferReject": [
                1, "not enough disk space: needs 8 MB plus a 1024 MB safety margin, but only 1032 MB is free"]})
            row = final_row(self.b.program, 1, timeout=5, since=mark)
            self.assertEqual(row["status"], "failed", row)
            self.assertEqual(self.b.offer_files(2, ["f"], [8 * MiB], 8 * MiB), {"TransferAccept": [2]})
            self.b.peer.send(cancel(2, "enough"))

        def test_a_drop_folder_filled_mid_stream_fails_the_row_with_the_write_error(self):
            mark = self.b.program.mark()
            self.assertEqual(self.b.offer_files(3, ["f"], [8 * MiB], 8 * MiB), {"TransferAccept": [3]})
            # Another program takes the room meanwhile: 1 MiB is left.
            self.in_namespace("mount", "-o", "remount,size=1M", self.b.drop_dir)
            self.assertFalse(self.b.stream(3, os.urandom(8 * MiB)))
            reason = "cannot write a received file: No space left on device"
            cancel = self.b.peer.wait_packet(lambda p: isinstance(p, dict) and "TransferCancel" in p, timeout=5)
            self.assertEqual(cancel, {"TransferCancel": [3, reason]})
            row = final_row(self.b.program, 3, timeout=5, since=mark)
            self.assertEqual((row["status"], row["reason"]), ("failed", reason), row)

        def memory(self):
            """B's address space and resident memory, in bytes."""
            with open(f"/proc/{self.b.program.proc.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            return tuple(int(fields[k].split()[0]) * 1024 for k in ("VmSize", "VmRSS"))

        def test_memory_follows_the_bytes_received_not_the_offer(self):
            # A first transfer brings up the threads and allocator arenas that every transfer uses.
            self.assertEqual(self.b.offer_files(4, ["warm"], [CHUNK * 4], CHUNK * 4), {"TransferAccept": [4]})
            self.assertTrue(self.b.stream(4, os.urandom(CHUNK * 4)))
            self.b.peer.send(cancel(4, "enough"))
            time.sleep(0.5)
            cases = [
                # what, the offer, then three chunks
                ("the largest file", lambda i: (drag_start(i), offer(i, drag_files(["f"], [BIG_FILE]), BIG_FILE))),
                ("the largest text", lambda i: (offer(i, text_kind(), 256 * MiB, 7),)),
            ]
            for n, (what, packets) in enumerate(cases):
                with self.subTest(what):
                    transfer_id = 10 + n
                    before = self.memory()
                    mark = self.b.peer.mark()
                    for packet in packets(transfer_id):
                        self.b.peer.send(packet)
                    self.assertEqual(self.b.reply(transfer_id, ("TransferAccept", "TransferReject"), mark),
                                     {"TransferAccept": [transfer_id]})
                    self.assertTrue(self.b.stream(transfer_id, os.urandom(3 * CHUNK)))
                    after = self.memory()
                    self.assertLess(after[0] - before[0], MEMORY_SLACK, (before, after))
                    self.assertLess(after[1] - before[1], MEMORY_SLACK, (before, after))
                    self.b.peer.send(cancel(transfer_id, "enough"))

        def tearDown(self):
            # The tmpfs is B's alone: what is left in it is seen from inside.
            end = time.monotonic() + 5
            while True:
                left = subprocess.run(["nsenter", "-t", str(self.b.program.proc.pid), "-m", "find",
                                       os.path.join(self.b.drop_dir, ".partial"), "-mindepth", "1"],
                                      capture_output=True, text=True, timeout=10)
                if left.stdout == "" or time.monotonic() > end:
                    break
                time.sleep(0.1)
            self.assertEqual(left.stdout, "")

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(DropFolderRoom)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
