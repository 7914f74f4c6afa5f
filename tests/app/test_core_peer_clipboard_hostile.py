"""A hostile computer against one real core's shared clipboard: a Python peer (tests/peers/pair_peer.py) that
core_peer B trusts dials B, which runs with the real clipboard of an Xvfb of its own (core_peer --clipboard)
and its clip folder in a private XDG_RUNTIME_DIR, and speaks clipboard packets by hand: text that is not
UTF-8, manifests with unsafe or colliding names or past the caps, pulls of copies B never made. Each case
checks B's log line, that nothing reached B's clipboard or clip folder, and that nothing changed outside B's
folders."""
import os
import shutil
import sys
import tempfile
import time
import unittest

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
import x_display  # noqa: E402
from pair_peer import PairPeer  # noqa: E402
from session_frames import send_frame  # noqa: E402
from test_core_peer import Computer, CorePeer  # noqa: E402
from test_core_peer_clipboard import clip_mount_point, xclip_in, xclip_out  # noqa: E402
from test_transfer_hostile import listing  # noqa: E402

INVALID = "invalid clipboard file manifest — ignored"
OVER_CAPS = "announcement over the total caps — ignored"
STALE_PULL = "pull for a stale clipboard generation — nack"


def part(seq, clip_seq, names, dirs=()):
    return {"ClipFilesOfferPart": [seq, clip_seq, list(names), [1] * len(names), list(dirs)]}


def final(seq, clip_seq, names, dirs=()):
    return {"ClipFilesOffer": [seq, clip_seq, list(names), [1] * len(names), 77, list(dirs)]}


def main():
    preconditions.tools("xclip", "Xvfb")
    program, session_peer = preconditions.built("core_peer", "session_peer")

    class HostileClipboardPeer(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="clip-hostile-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.x = x_display.Xvfb(1600, 900)
            self.addCleanup(self.x.stop)
            self.peer = PairPeer("Hostile")
            self.addCleanup(self.peer.close)
            computer = Computer(self.root, "B", session_peer)
            with open(os.path.join(computer.dir, "trusted_devices.toml"), "w") as f:
                f.write(self.peer.trusted_entry())
            with open(os.path.join(computer.dir, "config.toml"), "w") as f:
                f.write('device_name = "B"\nauto_discover = false\nauto_connect = false\nclipboard_sync = true\n')
            self.log = os.path.join(computer.dir, "stderr.log")
            self.runtime = os.path.join(self.root, "run")
            os.makedirs(self.runtime, mode=0o700)
            self.b = CorePeer(program, computer, display=self.x.display, extra_args=["--clipboard"],
                              env=dict(os.environ, DISPLAY=self.x.display, XDG_RUNTIME_DIR=self.runtime))
            self.addCleanup(self.b.stop)
            self.peer.dial(("127.0.0.1", self.b.port))
            self.b.wait(lambda e: e["event"] == "session_up" and e["peer"] == self.peer.uuid)
            self.seq = 0
            self.outside = listing(self.root, self.runtime)
            self.at_root = os.path.exists("/a")

        def tearDown(self):
            # Nothing written anywhere but B's own folders (its configuration folder holds its logs).
            now = [e for e in listing(self.root, self.runtime) if not e[0].startswith("B")]
            self.assertEqual(now, [e for e in self.outside if not e[0].startswith("B")])
            self.assertEqual(os.path.exists("/a"), self.at_root)

        def next_seq(self):
            self.seq += 1
            return self.seq

        def logged(self, line):
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().count(line)

        def wait_logged(self, line, count, timeout=10):
            end = time.monotonic() + timeout
            while self.logged(line) < count and time.monotonic() < end:
                time.sleep(0.05)
            return self.logged(line)

        def promised(self, since):
            return [e for e in self.b.events("clip", since) if e["call"] == "set_promised"]

        def test_unsafe_colliding_and_oversized_manifests_place_nothing(self):
            many = [f"f{i:05d}" for i in range(50_001)]
            # 4 MiB + 1 byte of names: 104 parts of ten 4,000-byte names, then one of 34,305 bytes.
            long_parts = [[f"{p:03d}-{i}".ljust(4000, "n") for i in range(10)] for p in range(104)]
            long_parts.append(["last".ljust(4_194_305 - 104 * 40_000, "n")])
            cases = [
                ("a parent component", [], ["../x"], INVALID),
                ("an absolute path", [], ["/a"], INVALID),
                ("a parent inside the path", [], ["ok/../../x"], INVALID),
                ("an unsafe folder", [], ["ok.txt"], INVALID, ["/a"]),
                ("a name twice", [], ["a.txt", "a.txt"], INVALID),
                ("names equal once cleaned", [], ["a:b", "a_b"], INVALID),
                ("a file that is also a folder", [], ["d", "d/e.txt"], INVALID),
                ("50,001 entries, the last in the offer", [many[i:i + 1000] for i in range(0, 50_000, 1000)],
                 many[50_000:], INVALID),
                ("50,001 entries in the parts", [many[i:i + 1000] for i in range(0, 50_001, 1000)], [], OVER_CAPS),
                ("4 MiB + 1 of names in the parts", long_parts, [], OVER_CAPS),
            ]
            for clip_seq, (what, parts, names, line, *dirs) in enumerate(cases, start=1):
                with self.subTest(what):
                    mark, before = self.b.mark(), self.logged(line)
                    for p in parts:
                        self.peer.send(part(self.next_seq(), clip_seq, p))
                    self.peer.send(final(self.next_seq(), clip_seq, names, dirs[0] if dirs else ()))
                    self.assertEqual(self.wait_logged(line, before + 1), before + 1)
                    self.assertEqual(self.promised(mark), [])
            # Nothing was promised, so the clip folder was never even mounted; a sound manifest is.
            self.assertFalse(os.path.ismount(clip_mount_point(self.runtime)))
            mark = self.b.mark()
            self.peer.send(final(self.next_seq(), 99, ["sound.txt"]))
            self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_promised", since=mark)

        def test_text_that_is_not_utf8_ends_the_session_and_places_nothing(self):
            xclip_in(self.x.display, b"before")
            mark = self.b.mark()
            # Packed with a stand-in of the same length, whose bytes are then swapped for invalid UTF-8.
            raw = msgpack.packb({"ClipboardText": [self.next_seq(), 5, "ok XX text"]})
            raw = raw.replace(b"ok XX text", b"ok \xff\xfe text")
            with self.peer.send_lock:
                send_frame(self.peer.sock, self.peer.sending.encrypt_with_ad(b"", raw))
            self.assertTrue(self.peer.closed.wait(10), "B kept the session")
            self.assertEqual(self.wait_logged("packet decode failed, killing session", 1), 1)
            self.assertEqual(self.b.events("clip", mark), [])
            self.assertEqual(xclip_out(self.x.display), b"before")

        def test_pulls_of_copies_never_made_here_are_refused_every_time(self):
            mark = self.peer.mark()
            for _ in range(3):
                for clip_seq in (0, 1, 2**64 - 1):
                    self.peer.send({"ClipFilesPull": [clip_seq]})
            nacks = []
            end = time.monotonic() + 10
            while len(nacks) < 9 and time.monotonic() < end:
                nacks = self.peer.received("ClipFilesPullNack", mark)
                time.sleep(0.05)
            self.assertEqual(sorted(n[0] for n in nacks), sorted([0, 1, 2**64 - 1] * 3))
            self.assertEqual({n[1] for n in nacks}, {"clipboard changed on the copying machine"})
            self.assertEqual(self.logged(STALE_PULL), 9)
            self.assertEqual(self.peer.received("TransferOffer", mark), [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostileClipboardPeer)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
