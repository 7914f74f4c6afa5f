#!/usr/bin/python3
"""The shared clipboard's costs, measured between real cores (core_peer --clipboard), each on an Xvfb of its
own, beside a reference measured in the same run:

  bench/clipboard_bench.py [--bin build/default/bin] [--crossings 500] [--folder-mib 1024] [--dir /dev/shm]
                           [--parts crossing,copy,folder,idle]

- crossing with an image in flight: A's pointer pushed onto its right edge (XTest) until B's injector
  warps its pointer in, p99 over at least --crossings crossings made while 200 MB images copied on A are
  read, hashed, sent to B and placed there (each image's whole way, from xclip until a second after B's
  core placed it), beside --crossings crossings with an empty clipboard. Aim: at most 2 ms more. A p99 of a
  few hundred crossings: over 150 it is the second slowest, and one stall moves it by milliseconds.
- a 60,000-byte copy: from xclip taking it on A until B's clipboard has a new owner (XFixes), beside a
  session round trip (a ping's, as B's core measures it, is not printed: the loopback TCP round trip of two
  Python ends stands in) plus the same hand-over from xclip to a reader on one display. Aim: at most 3x.
- the clip folder: a file pasted on B read through the folder once its pull has landed, beside `cat` of the
  staged copy it serves, the best of three reads each. Aim: at least 30 %.
- idle clipboard threads: wake-ups per second of the watcher, the owner, the change counter and the folder
  threads of an idle linked pair (voluntary context switches over 10 s), before anything was copied and
  again once copies went both ways and the folder served a paste. Aim: at most 1 each.

--parts runs only the named figures (all four by default), in the order above.

Not a test: it prints figures and asserts nothing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import remote_bench  # noqa: E402
import test_core_peer as peers  # noqa: E402
from test_core_peer_clipboard import stored_png, xclip_in  # noqa: E402
import x_display  # noqa: E402
from Xlib import display as xdisplay  # noqa: E402
from Xlib.ext import xfixes  # noqa: E402,F401 - registers the extension

# Thread names as /proc shows them (15 characters): the watcher, its command mover, the owner, the
# folder and their fetch threads all read "tandemdesk-clip"; the counter is "tdx-clip-count".
CLIP_THREADS = ("tandemdesk-clip", "tdx-clip-count")
PARTS = ("crossing", "copy", "folder", "idle")


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))] if s else float("nan")


class OwnerWatch:
    """XFixes owner changes of CLIPBOARD on a display, each with its CLOCK_MONOTONIC time in µs."""

    def __init__(self, display):
        self.d = xdisplay.Display(display)
        root = self.d.screen().root
        self.d.xfixes_query_version()
        self.d.xfixes_select_selection_input(root, self.d.intern_atom("CLIPBOARD"),
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.d.flush()
        self.times = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                self.d.next_event()
            except Exception:  # noqa: BLE001 - the display went away at the end of the run
                return
            with self.cond:
                self.times.append(time.monotonic_ns() // 1000)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.times)

    def wait(self, since, timeout=10):
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.times) <= since:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no owner change")
                self.cond.wait(left)
            return self.times[since]


# The motion that starts a crossing is made and stamped by a process of its own: in this one the peers'
# line readers and the image feeder hold the interpreter's lock for up to its 5-ms switch interval, and
# a wait for it between the stamp and the request would count as the crossing's.
MOTION_PROCESS = """
import sys, time
from Xlib import X, display
from Xlib.ext import xtest
d = display.Display(sys.argv[1])
for line in sys.stdin:
    x, y = map(int, line.split())
    t0 = time.monotonic_ns() // 1000
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.flush()
    print(t0, flush=True)
    d.sync()
"""


class Motion:
    """XTest motions on a display, each stamped (CLOCK_MONOTONIC µs) just before its request went out."""

    def __init__(self, display):
        self.proc = subprocess.Popen([sys.executable, "-c", MOTION_PROCESS, display], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def move(self, x, y):
        self.proc.stdin.write(f"{x} {y}\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def crossings(x, motion, a, b, count):
    """Latencies (ms) of `count` crossings A → B, each followed by a return to A: from the motion that
    puts A's pointer on its right edge until B's injector warps its own in."""
    out = []
    for _ in range(count):
        x.run("xdotool", "mousemove", "800", "450")
        time.sleep(0.05)
        mark = b.mark()
        # XTest motion, as a mouse's: the capture wakes on raw motion, which a warp does not make.
        t0 = motion.move(peers.A_SCREEN[0] - 1, 450)
        warp = b.wait(lambda e: e["event"] == "inject" and e["call"] == "warp", since=mark, timeout=10)
        out.append((warp["t_us"] - t0) / 1000.0)
        mark_a = a.mark()
        x.run("xdotool", "mousemove_relative", "--", "-300", "0")
        a.wait(lambda e: e["event"] == "control" and e["controlled"] is None, since=mark_a, timeout=10)
    return out


def crossing_figure(xa, a, b, count):
    """Crossings with an empty clipboard, then as many or more while 200 MB images are copied on A: each
    image's whole way, from xclip taking it on A (A reads and hashes it) through its transfer to B until a
    second after B's core handed it to B's clipboard, and images one after another until there were at
    least as many crossings as with the empty clipboard."""
    motion = Motion(xa.display)
    empty = crossings(xa, motion, a, b, count)
    loaded = []
    reading = []  # those made before A's first transfer row of the image: A still reads and hashes it
    later = []  # the rest: the image on its way to B, then placed there
    seed = 1
    images = 0
    while len(loaded) < count:
        image = stored_png(8000, 6250, seed)
        seed += 1
        mark_a, mark_b = a.mark(), b.mark()
        threading.Thread(target=xclip_in, args=(xa.display, image, "image/png", 60), daemon=True).start()
        end = time.monotonic() + 120
        placed_at = None
        while time.monotonic() < end:
            sending = bool(a.events("transfer", mark_a))
            made = crossings(xa, motion, a, b, 1)
            loaded += made
            (later if sending else reading).extend(made)
            if placed_at is None:
                ended = [e for e in b.events("transfer", mark_b) if e["status"] in ("done", "failed")]
                placed = [e for e in b.events("clip", mark_b) if e["call"] == "set_image"]
                if placed or (ended and ended[0]["status"] == "failed"):
                    placed_at = time.monotonic()
            elif time.monotonic() > placed_at + 1:
                break
        images += 1
        if placed_at is None:
            print("  an image did not reach B within 120 s")
            break
        time.sleep(1)
    motion.close()
    e99, l99 = pct(empty, 0.99), pct(loaded, 0.99)
    print(f"crossing p99, empty clipboard:        {e99:7.2f} ms (p50 {pct(empty, 0.5):.2f}, {len(empty)} crossings)")
    print(f"crossing p99, 200 MB image in flight: {l99:7.2f} ms (p50 {pct(loaded, 0.5):.2f}, {len(loaded)} crossings, "
          f"{images} images)")
    print(f"  difference {l99 - e99:+.2f} ms ({'meets' if l99 - e99 <= 2 else 'misses'} the aim of <= +2 ms)")
    # A's X server carries the owner's INCR chunks while A reads the image: the same server
    # handles the crossing's input, so that part is shown apart.
    print(f"  of which while A reads it: p99 {pct(reading, 0.99):.2f} ms ({len(reading)} crossings); "
          f"while it is sent and placed: p99 {pct(later, 0.99):.2f} ms ({len(later)} crossings)")


def copy_figure(xa, xb):
    """A 60,000-byte copy A → B, against the hand-over on one display plus a round trip."""
    watch_a, watch_b = OwnerWatch(xa.display), OwnerWatch(xb.display)
    shared, local = [], []
    for i in range(10):
        text = (f"{i:05d}" * 12_000).encode()  # 60,000 bytes
        mark = watch_b.mark()
        t0 = peers.now_us()
        xclip_in(xa.display, text)
        shared.append((watch_b.wait(mark) - t0) / 1000.0)
        time.sleep(0.5)
    for i in range(10):
        text = (f"{i:05d}" * 12_000).encode()
        mark = watch_a.mark()
        t0 = peers.now_us()
        xclip_in(xa.display, text)
        local.append((watch_a.wait(mark) - t0) / 1000.0)
        time.sleep(0.5)
    rtt_ms = 2 * pct(remote_bench.half_tcp_round_trip(count=500), 0.5) / 1000.0
    reference = pct(local, 0.5) + rtt_ms
    print(f"60,000-byte copy to B's clipboard:    {pct(shared, 0.5):7.2f} ms median")
    print(f"reference, hand-over on one display:  {pct(local, 0.5):7.2f} ms + round trip {rtt_ms:.3f} ms")
    ratio = pct(shared, 0.5) / reference
    print(f"  ratio {ratio:.2f}x ({'meets' if ratio <= 3 else 'misses'} the aim of <= 3x)")


def folder_figure(xa, b, b_c, root, run_b, folder_mib):
    """A big file pasted on B, read through the clip folder once pulled, beside the staged copy."""
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        for _ in range(folder_mib):
            f.write(os.urandom(1 << 20))
    mark = b.mark()
    xclip_in(xa.display, f"copy\nfile://{big}".encode(), "x-special/gnome-copied-files")
    b.wait(lambda e: e["event"] == "clip" and e["call"] == "set_promised", since=mark, timeout=20)
    mount = os.path.join(run_b, f"tandemdesk-{os.getuid()}", "clip")
    in_folder = os.path.join(mount, "big.bin")
    end = time.monotonic() + 10
    while not os.path.exists(in_folder) and time.monotonic() < end:
        time.sleep(0.05)
    subprocess.run(["head", "-c", "1", in_folder], stdout=subprocess.DEVNULL, check=True, timeout=600)
    staged = None
    for dirpath, _, files in os.walk(os.path.join(b_c.dir, "received")):
        for name in files:
            p = os.path.join(dirpath, name)
            if os.path.getsize(p) == os.path.getsize(big):
                staged = p
    if staged is None:
        print("clip folder: the staged copy was not found; no figure")
        return

    def read_all(path):
        t0 = time.monotonic()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        return os.path.getsize(path) / (time.monotonic() - t0) / 1e6
    # Best of three each, taken in turns, so that a busy moment of the machine counts for neither.
    reads = [(read_all(in_folder), read_all(staged)) for _ in range(3)]
    through, direct = max(r[0] for r in reads), max(r[1] for r in reads)
    print(f"clip folder read:                     {through:7.1f} MB/s")
    print(f"reference, cat of the staged copy:    {direct:7.1f} MB/s")
    print(f"  ratio {through / direct:.1%} ({'meets' if through / direct >= 0.3 else 'misses'} the aim "
          "of >= 30 %)")


def clip_threads(pid):
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            if name.startswith(CLIP_THREADS):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt"))
                found[f"{name}/{tid}"] = switches
        except (OSError, StopIteration):
            pass
    return found


def idle_wakeups(a, b, when):
    """Voluntary context switches per second of each clipboard thread of A and B over 10 s."""
    before = {"A": clip_threads(a.proc.pid), "B": clip_threads(b.proc.pid)}
    time.sleep(10)
    after = {"A": clip_threads(a.proc.pid), "B": clip_threads(b.proc.pid)}
    print(f"idle clipboard threads {when}, wake-ups per second (aim <= 1 each):")
    for name in ("A", "B"):
        for thread, n in sorted(after[name].items()):
            print(f"  {name} {thread:28s} {(n - before[name].get(thread, n)) / 10:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
    parser.add_argument("--crossings", type=int, default=500)
    parser.add_argument("--folder-mib", type=int, default=1024)
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help=f"comma-separated, of {', '.join(PARTS)}")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    if not parts or not parts <= set(PARTS):
        parser.error(f"--parts takes {', '.join(PARTS)}")
    program, session_peer = (os.path.join(args.bin, p) for p in ("core_peer", "session_peer"))
    root = tempfile.mkdtemp(prefix="clipboard-bench-", dir=args.dir)
    xa = x_display.Xvfb(*peers.A_SCREEN)
    xb = x_display.Xvfb(1920, 1080)
    procs = []
    try:
        a_c = peers.Computer(root, "A", session_peer)
        b_c = peers.Computer(root, "B", session_peer)
        places = {a_c.uuid: peers.A_PLACE, b_c.uuid: peers.B_PLACE}
        a_c.write_stores([b_c], places, edited_by=a_c.uuid)
        b_c.write_stores([a_c], places, edited_by=a_c.uuid)
        runs = {}
        for name in ("A", "B"):
            runs[name] = os.path.join(root, f"run-{name}")
            os.makedirs(runs[name], mode=0o700)
        b = peers.CorePeer(program, b_c, display=xb.display, extra_args=["--clipboard"],
                           env=dict(os.environ, DISPLAY=xb.display, XDG_RUNTIME_DIR=runs["B"]))
        procs.append(b)
        a = peers.CorePeer(program, a_c, display=xa.display, connect=f"127.0.0.1:{b.port}",
                           extra_args=["--clipboard"],
                           env=dict(os.environ, DISPLAY=xa.display, XDG_RUNTIME_DIR=runs["A"]))
        procs.append(a)
        a.wait(peers.session_up_with(b_c), timeout=20)
        xa.run("xset", "r", "off")
        time.sleep(1)

        if "idle" in parts:
            # Idle threads first, before anything was copied.
            idle_wakeups(a, b, "before any copy")
        if "crossing" in parts:
            crossing_figure(xa, a, b, args.crossings)
        if "copy" in parts:
            copy_figure(xa, xb)
        if "folder" in parts:
            folder_figure(xa, b, b_c, root, runs["B"], args.folder_mib)
        if "idle" in parts:
            # Idle again once every thread has work behind it: B's owner and folder serve A's copies,
            # and A's owner holds a text copied on B.
            mark = a.mark()
            xclip_in(xb.display, b"copied on B")
            a.wait(lambda e: e["event"] == "clip" and e["call"] == "set_text", since=mark, timeout=10)
            time.sleep(1)
            idle_wakeups(a, b, "after copies both ways")
    finally:
        for p in reversed(procs):
            p.stop()
        xa.stop()
        xb.stop()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
