"""The shared clipboard between two real cores (core_peer --display :N --clipboard) over a Noise session on
loopback, each on an Xvfb of its own with its real clipboard watcher, and its clip folder mounted in a private
XDG_RUNTIME_DIR. Other programs copy and paste as users' programs do: xclip on the display, and
tests/peers/clip_paste.py, which pastes copied files the way a file manager does.
Arrangement: A (0, 0, 1600 x 900) with B (1600, 100, 1920 x 1080) on its right, as in test_core_peer.py."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
import x_display  # noqa: E402
from test_core_peer import A_PLACE, B_PLACE, Computer, CorePeer, session_up_with  # noqa: E402

CLIP_PASTE = os.path.join(HERE, "..", "peers", "clip_paste.py")


def start_clip_peer(program, computer, display, runtime_dir, connect=None):
    """A core_peer on its own display with the real clipboard and a runtime folder of its own."""
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime_dir)
    return CorePeer(program, computer, display=display, connect=connect, env=env, extra_args=["--clipboard"])


def xclip_in(display, data, target=None, timeout=10):
    argv = ["xclip", "-selection", "clipboard", "-i"]
    if target:
        argv += ["-t", target]
    # xclip stays behind to serve the selection; it ends when another program takes it.
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, env=dict(os.environ, DISPLAY=display),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(data)
    p.stdin.close()
    p.wait(timeout=timeout)


def xclip_out(display, target=None, timeout=3):
    argv = ["xclip", "-selection", "clipboard", "-o"]
    if target:
        argv += ["-t", target]
    r = subprocess.run(argv, env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=timeout)
    return r.stdout if r.returncode == 0 else None


def wait_clipboard(display, expected, target=None, timeout=10):
    """The display's clipboard once it holds `expected`; the last thing read when it never does."""
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = xclip_out(display, target)
        if got == expected:
            return got
        time.sleep(0.1)
    return got


def wait_files_offered(display, timeout=10):
    """Once the display's clipboard offers a file list: the core's command reaches the watcher before the
    clipboard holds it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if b"x-special/gnome-copied-files" in (xclip_out(display, "TARGETS") or b""):
            return True
        time.sleep(0.05)
    return False


def mounts_at(path):
    with open("/proc/self/mounts") as f:
        return [line for line in f if line.split()[1] == path]


def clip_mount_point(runtime_dir):
    return os.path.join(runtime_dir, f"tandemdesk-{os.getuid()}", "clip")


def png_pixels(png):
    """RGBA bytes of a PNG, decoded by ImageMagick."""
    return subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png, capture_output=True,
                          check=True).stdout


def stored_png(width, height, seed=0):
    """An RGBA PNG of stored (uncompressed) deflate blocks: quick to make, as large as its pixels; each seed
    gives other pixels."""
    row = b"\0" + bytes([seed & 255, 40, 200, 255]) * width
    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(row * height, 0)) +
            chunk(b"IEND", b""))


def main():
    preconditions.tools("xclip", "Xvfb", "convert", "diff")
    program, session_peer = preconditions.built("core_peer", "session_peer")
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        fuse = True
    except OSError as e:
        fuse = False
        fuse_reason = f"cannot open /dev/fuse ({e.strerror})"

    class SharedClipboard(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="core-peer-clip-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.xa = x_display.Xvfb(1600, 900)
            self.addCleanup(self.xa.stop)
            self.xb = x_display.Xvfb(1920, 1080)
            self.addCleanup(self.xb.stop)
            self.start_pair()

        def runtime_dir(self, name):
            path = os.path.join(self.root, f"run-{name}")
            os.makedirs(path, mode=0o700, exist_ok=True)
            return path

        def start_pair(self, b_runtime=None):
            folder = tempfile.mkdtemp(dir=self.root)
            a = Computer(folder, "A", session_peer)
            b = Computer(folder, "B", session_peer)
            places = {a.uuid: A_PLACE, b.uuid: B_PLACE}
            a.write_stores([b], places, edited_by=a.uuid)
            b.write_stores([a], places, edited_by=a.uuid)
            self.a_computer, self.b_computer = a, b
            self.b_runtime = b_runtime or self.runtime_dir("B")
            self.b = start_clip_peer(program, b, self.xb.display, self.b_runtime)
            self.addCleanup(self.b.stop)
            self.a = start_clip_peer(program, a, self.xa.display, self.runtime_dir("A"),
                                     connect=f"127.0.0.1:{self.b.port}")
            self.addCleanup(self.a.stop)
            self.a.wait(session_up_with(b), timeout=20)
            self.b.wait(session_up_with(a), timeout=20)

        def paste_files(self, into, timeout=30):
            r = subprocess.run([sys.executable, CLIP_PASTE, "--display", self.xb.display, "--into", into,
                                "--timeout", str(timeout)], capture_output=True, text=True, timeout=timeout + 10)
            return r.returncode, r.stdout.strip()

        def test_text_and_long_text_reach_the_other_clipboard(self):
            for text in ("hello from A ✓".encode(), ("0123456789abcdef" * 6250).encode()):  # 100,000 bytes
                with self.subTest(bytes=len(text)):
                    mark = self.b.mark()
                    xclip_in(self.xa.display, text)
                    self.assertEqual(wait_clipboard(self.xb.display, text), text)
                    self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_text", since=mark)
                    # What B placed is not sent back as a copy of B's.
                    time.sleep(1.0)
                    self.assertEqual(self.a.events("clip", since=0), [])

        def test_an_image_arrives_with_the_same_pixels(self):
            png = subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", "png:-"], capture_output=True,
                                 check=True).stdout
            xclip_in(self.xa.display, png, target="image/png")
            self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_image", timeout=10)
            end = time.monotonic() + 5
            got = None
            while time.monotonic() < end and not got:
                got = xclip_out(self.xb.display, target="image/png")
                time.sleep(0.1)
            self.assertTrue(got)
            self.assertEqual(png_pixels(got), png_pixels(png))

        def test_a_text_copied_while_an_image_is_on_its_way_stays(self):
            png = stored_png(4000, 4000)  # 64 MB: still on its way when the text follows
            mark = self.b.mark()
            xclip_in(self.xa.display, png, target="image/png")
            self.b.wait(lambda e: e["event"] == "transfer" and e["status"] == "progress", since=mark, timeout=30)
            xclip_in(self.xa.display, b"copied after the image")
            self.b.wait(lambda e: e["event"] == "transfer" and e["status"] != "progress", since=mark, timeout=60)
            time.sleep(1)
            self.assertEqual(xclip_out(self.xb.display), b"copied after the image")
            self.assertEqual([e["call"] for e in self.b.events("clip", since=mark)], ["set_text"])

        def copy_tree_on_a(self):
            src = os.path.join(self.root, "src")
            os.makedirs(os.path.join(src, "folder", "inner"))
            with open(os.path.join(src, "report.txt"), "w") as f:
                f.write("quarterly\n")
            with open(os.path.join(src, "folder", "inner", "data.bin"), "wb") as f:
                f.write(os.urandom(300_000))
            with open(os.path.join(src, "folder", "empty.txt"), "w"):
                pass
            listing = "copy\nfile://" + os.path.join(src, "report.txt") + "\nfile://" + os.path.join(src, "folder")
            mark = self.b.mark()
            xclip_in(self.xa.display, listing.encode(), target="x-special/gnome-copied-files")
            self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_promised", since=mark, timeout=10)
            self.assertTrue(wait_files_offered(self.xb.display))
            return src

        def test_copied_files_are_pasted_through_the_clip_folder(self):
            if not fuse:
                preconditions.unavailable(fuse_reason)
            src = self.copy_tree_on_a()
            out = os.path.join(self.root, "pasted")
            code, line = self.paste_files(out)
            self.assertEqual(code, 0, line)
            self.assertIn(clip_mount_point(self.b_runtime), line)
            self.assertEqual(subprocess.run(["diff", "-r", src, out]).returncode, 0)

        def test_b_killed_mid_paste_leaves_no_mount_and_a_restart_mounts_again(self):
            if not fuse:
                preconditions.unavailable(fuse_reason)
            src = os.path.join(self.root, "src")
            os.makedirs(src)
            with open(os.path.join(src, "report.txt"), "w") as f:
                f.write("quarterly\n")
            # Large enough that the pull is still under way when B dies.
            with open(os.path.join(src, "big.bin"), "wb") as f:
                f.truncate(512 << 20)
            mark = self.b.mark()
            listing = "copy\nfile://" + os.path.join(src, "big.bin")
            xclip_in(self.xa.display, listing.encode(), target="x-special/gnome-copied-files")
            self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_promised", since=mark, timeout=10)
            self.assertTrue(wait_files_offered(self.xb.display))
            mount = clip_mount_point(self.b_runtime)
            # The line comes as the core hands the offer to the watcher; the mount follows.
            end = time.monotonic() + 5
            while not mounts_at(mount) and time.monotonic() < end:
                time.sleep(0.05)
            self.assertTrue(mounts_at(mount))
            mark = self.b.mark()
            paste = subprocess.Popen([sys.executable, CLIP_PASTE, "--display", self.xb.display, "--into",
                                      os.path.join(self.root, "half"), "--timeout", "20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.b.wait(lambda e: e["event"] == "transfer" and e["status"] == "progress" and 0 < e["bytes"] < e["total"],
                        since=mark, timeout=20)
            os.kill(self.b.proc.pid, signal.SIGKILL)
            self.b.proc.wait()
            out, _ = paste.communicate(timeout=30)
            self.assertNotEqual(paste.returncode, 0, out)
            end = time.monotonic() + 5
            while mounts_at(mount) and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(mounts_at(mount), [])
            # A fresh B mounts at its first promised offer, and the paste works.
            # The new B listens on another port: it dials A.
            self.b = start_clip_peer(program, self.b_computer, self.xb.display, self.b_runtime,
                                     connect=f"127.0.0.1:{self.a.port}")
            self.addCleanup(self.b.stop)
            self.b.wait(lambda e: e["event"] == "session_up", timeout=30)
            mark = self.b.mark()
            listing = "copy\nfile://" + os.path.join(src, "report.txt")
            xclip_in(self.xa.display, listing.encode(), target="x-special/gnome-copied-files")
            self.b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_promised", since=mark, timeout=10)
            self.assertTrue(wait_files_offered(self.xb.display))
            out = os.path.join(self.root, "again")
            code, line = self.paste_files(out)
            self.assertEqual(code, 0, line)
            self.assertTrue(mounts_at(mount))

        def test_copies_made_on_both_at_once_end_equal(self):
            # Both xclips have their text before either is let go: each takes its selection as
            # its input ends, so the two copies are made within a few milliseconds.
            copies = {self.xa.display: b"copied on A", self.xb.display: b"copied on B"}
            owners = [subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                       env=dict(os.environ, DISPLAY=d), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL) for d in copies]
            for p, text in zip(owners, copies.values()):
                p.stdin.write(text)
                p.stdin.flush()
            for p in owners:
                p.stdin.close()
            for p in owners:
                p.wait(timeout=10)
            # The copy of the computer with the higher device id stays on both.
            a_id, b_id = (bytes.fromhex(c.uuid.replace("-", "")) for c in (self.a_computer, self.b_computer))
            kept = b"copied on A" if a_id > b_id else b"copied on B"
            end = time.monotonic() + 10
            a = b = None
            while time.monotonic() < end:
                a, b = xclip_out(self.xa.display), xclip_out(self.xb.display)
                if a == b == kept:
                    break
                time.sleep(0.2)
            self.assertEqual((a, b), (kept, kept))
            # And they stay equal: no ping-pong.
            time.sleep(2)
            self.assertEqual((xclip_out(self.xa.display), xclip_out(self.xb.display)), (kept, kept))

    class SharedClipboardWithoutTheFolder(unittest.TestCase):
        """B's runtime folder cannot hold the clip folder: the promised files go through the clipboard."""

        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="core-peer-clip-nofolder-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.xa = x_display.Xvfb(1600, 900)
            self.addCleanup(self.xa.stop)
            self.xb = x_display.Xvfb(1920, 1080)
            self.addCleanup(self.xb.stop)
            b_runtime = os.path.join(self.root, "run-B")
            os.makedirs(b_runtime, mode=0o700)
            # A file where the mount point's folder would go.
            with open(os.path.dirname(clip_mount_point(b_runtime)), "w") as f:
                f.write("in the way\n")
            self.b_runtime = b_runtime
            SharedClipboard.start_pair(self, b_runtime=b_runtime)

        runtime_dir = SharedClipboard.runtime_dir
        copy_tree_on_a = SharedClipboard.copy_tree_on_a
        paste_files = SharedClipboard.paste_files

        def test_copied_files_are_pasted_from_staged_copies(self):
            src = self.copy_tree_on_a()
            # With no paste chord the owner holds the files back for 5 s after the offer.
            time.sleep(5.5)
            out = os.path.join(self.root, "pasted")
            code, line = self.paste_files(out)
            self.assertEqual(code, 0, line)
            self.assertNotIn(f"tandemdesk-{os.getuid()}", line)
            self.assertEqual(subprocess.run(["diff", "-r", src, out]).returncode, 0)

    suite = unittest.TestSuite()
    for case in (SharedClipboard, SharedClipboardWithoutTheFolder):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
