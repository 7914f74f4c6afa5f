"""Two real cores as two processes (core_peer) over a Noise session on loopback. A runs on a private Xvfb
with the X11 capture backend and is driven by xdotool; B has no display, and its recording injector
prints every call. Arrangement: A (0, 0, 1600 x 900) with B (1600, 100, 1920 x 1080) on its right.

The helpers here (Computer, CorePeer, Xvfb, make_pair) are used by bench/remote_bench.py too."""
import json
import os
import queue
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
import x_display  # noqa: E402

A_SCREEN = (1600, 900)
A_PLACE = (0.0, 0.0, 1600.0, 900.0)
B_PLACE = (1600.0, 100.0, 1920.0, 1080.0)
ENTRY_INSET = 12


def now_us():
    return time.monotonic_ns() // 1000


class Computer:
    """A configuration folder with its own identity, made by the session_peer program."""

    def __init__(self, root, name, session_peer):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        out = subprocess.run([session_peer, "--config-dir", self.dir, "identity"], capture_output=True, text=True,
                             check=True, timeout=30)
        ident = json.loads(out.stdout.splitlines()[0])
        self.uuid = ident["uuid"]
        self.public_key = ident["public_key"]

    def write_stores(self, peers, places, revision=1, edited_by=None):
        """Trusts `peers` and writes the arrangement `places` ({uuid: (x, y, w, h)}); each peer's pointer
        runs at gain 1 without acceleration, so forwarded motion keeps its size."""
        with open(os.path.join(self.dir, "trusted_devices.toml"), "w") as f:
            for peer in peers:
                f.write(f'[devices."{peer.uuid}"]\nname = "{peer.name}"\npublic_key = "{peer.public_key}"\n'
                        "added_at_ms = 1\n\n")
        lines = [f'device_name = "{self.name}"', "auto_discover = false", "auto_connect = false", ""]
        for peer in peers:
            lines += [f'[devices."{peer.uuid}"]', 'edge = "auto"', "align = 0.0", "pointer_gain = 1.0",
                      "pointer_accel = 1.0", "scroll_speed = 1.0", "scroll_natural = false",
                      "translate_modifiers = false", ""]
        lines += ["[layout]", f"revision = {revision}", f'edited_by = "{edited_by or self.uuid}"', ""]
        for uuid, (x, y, w, h) in places.items():
            lines += [f'[layout.places."{uuid}"]', f"x = {x!r}", f"y = {y!r}", f"w = {w!r}", f"h = {h!r}", ""]
        with open(os.path.join(self.dir, "config.toml"), "w") as f:
            f.write("\n".join(lines))


class CorePeer:
    """One core_peer process; its JSON lines are collected as they come."""

    def __init__(self, program, computer, display=None, connect=None, env=None, extra_args=()):
        argv = [program, "--config-dir", computer.dir]
        if display:
            argv += ["--display", display]
        if connect:
            argv += ["--connect", connect]
        argv += list(extra_args)
        self.computer = computer
        self.stderr = open(os.path.join(computer.dir, "stderr.log"), "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=env or os.environ.copy(), text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.listening = self.wait(lambda e: e["event"] == "listening", timeout=20)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"event": "unparsable", "raw": raw}
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append({"event": "eof", "t_us": now_us()})
            self.cond.notify_all()

    @property
    def port(self):
        return self.listening["port"]

    def mark(self):
        """A position in the lines: waits after it see only what came later."""
        with self.cond:
            return len(self.lines)

    def wait(self, pred, timeout=10.0, since=0):
        """The first line at or after `since` for which `pred` holds; fails the caller on time-out."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[since:]:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    tail = "\n".join(json.dumps(x) for x in self.lines[-15:])
                    raise AssertionError(f"{self.computer.name}: no such line within {timeout} s; last lines:\n{tail}"
                                         f"\nstderr: {self.computer.dir}/stderr.log")
                self.cond.wait(left)

    def events(self, name, since=0):
        with self.cond:
            return [x for x in self.lines[since:] if x["event"] == name]

    def injected(self, call, since=0):
        return [x for x in self.events("inject", since) if x["call"] == call]

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGCONT)
                self.proc.terminate()
                self.proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        self.stderr.close()


def is_control(controller, controlled):
    def pred(line):
        return line["event"] == "control" and line["controller"] == controller and line["controlled"] == controlled
    return pred


def session_up_with(peer):
    return lambda line: line["event"] == "session_up" and line["peer"] == peer.uuid


def make_pair(root, program, session_peer, display=None, env=None):
    """A (on `display` when given) connected to B; returns (a_peer, b_peer) once both report the session."""
    a = Computer(root, "A", session_peer)
    b = Computer(root, "B", session_peer)
    places = {a.uuid: A_PLACE, b.uuid: B_PLACE}
    a.write_stores([b], places, edited_by=a.uuid)
    b.write_stores([a], places, edited_by=a.uuid)
    b_peer = CorePeer(program, b, env=env)
    a_peer = CorePeer(program, a, display=display, connect=f"127.0.0.1:{b_peer.port}", env=env)
    a_peer.wait(session_up_with(b))
    b_peer.wait(session_up_with(a))
    return a_peer, b_peer


class Xvfb(x_display.Xvfb):
    def pointer(self):
        fields = dict(part.split(":") for part in self.run("xdotool", "getmouselocation").split())
        return int(fields["x"]), int(fields["y"])


def main():
    for tool in ("Xvfb", "xdotool", "xset"):
        if shutil.which(tool) is None:
            preconditions.unavailable(f"needs {tool}")
    program, session_peer = preconditions.built("core_peer", "session_peer")

    def summed(lines):
        return sum(x["dx"] for x in lines), sum(x["dy"] for x in lines)

    class RemoteControl(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="core-peer-")
            self.x = Xvfb(*A_SCREEN)
            self.addCleanup(self.x.stop)
            # Held keys stay single presses: the server's autorepeat would send release and press pairs.
            self.x.run("xset", "r", "off")
            self.a, self.b = make_pair(self.root, program, session_peer, display=self.x.display)
            self.addCleanup(self.b.stop)
            self.addCleanup(self.a.stop)
            self.addCleanup(shutil.rmtree, self.root, True)

        def cross_to_b(self):
            """Pushes A's pointer over its right edge at y = 450; B's warp comes back."""
            a_id, b_id = self.a.computer.uuid, self.b.computer.uuid
            mark = self.b.mark()
            self.x.run("xdotool", "mousemove", "800", "450")
            time.sleep(0.1)  # a few polls away from every edge arm the crossing
            self.x.run("xdotool", "mousemove", str(A_SCREEN[0] - 1), "450")
            self.a.wait(is_control(a_id, b_id))
            self.b.wait(is_control(a_id, b_id), since=mark)
            return self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "warp", since=mark)

        def test_crossing_forwards_motion_and_keys_and_crossing_back_lands_at_the_converted_position(self):
            warp = self.cross_to_b()
            # y 450 of 900 on A is y 350 of B's 1080 (B starts 100 lower): 12 px inside B's left edge.
            self.assertEqual((warp["x"], warp["y"]), (ENTRY_INSET, 350))

            mark = self.b.mark()
            self.x.run("xdotool", "mousemove_relative", "--", "100", "50")
            self.b.wait(lambda e: summed(self.b.injected("move", mark)) == (100, 50), timeout=5)
            self.x.run("xdotool", "key", "a")
            self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4
                        and not e["pressed"], since=mark)
            keys = [(k["usage"], k["pressed"]) for k in self.b.injected("key", mark)]
            self.assertEqual(keys, [(4, True), (4, False)])

            # B's pointer is at (112, 400); 200 to the left leaves B across its left edge at 400 / 1080,
            # which is y 500 on A: A's pointer comes back 12 px inside its right edge there.
            mark_a, mark_b = self.a.mark(), self.b.mark()
            self.x.run("xdotool", "mousemove_relative", "--", "-200", "0")
            self.a.wait(is_control(None, None), since=mark_a)
            self.b.wait(is_control(None, None), since=mark_b)
            self.assertEqual(self.x.pointer(), (A_SCREEN[0] - ENTRY_INSET, 500))
            self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "release_held", since=mark_b)

            # Back home, xdotool's motion stays on A.
            mark_b = self.b.mark()
            self.x.run("xdotool", "mousemove_relative", "--", "-30", "0")
            time.sleep(0.2)
            self.assertEqual(self.x.pointer(), (A_SCREEN[0] - ENTRY_INSET - 30, 500))
            self.assertEqual(self.b.injected("move", mark_b), [])

        def test_ctrl_double_tap_returns_control_and_b_releases_everything(self):
            self.cross_to_b()
            mark_b = self.b.mark()
            self.x.run("xdotool", "keydown", "a")
            self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4
                        and e["pressed"], since=mark_b)
            mark_a = self.a.mark()
            self.x.run("xdotool", "key", "Control_L", "Control_L")
            self.a.wait(is_control(None, None), since=mark_a)
            ended = self.b.wait(is_control(None, None), since=mark_b)
            released = self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "release_held", since=mark_b)
            self.assertLess(released["t_us"] - ended["t_us"], 100_000)
            # A keeps its keyboard now: b (usage 5) stays on A.
            self.x.run("xdotool", "keyup", "a")
            self.x.run("xdotool", "key", "b")
            time.sleep(0.2)
            self.assertEqual([k for k in self.b.injected("key", mark_b) if k["usage"] == 5], [])

        def test_stopped_controller_key_is_released_by_b_within_400_ms(self):
            self.cross_to_b()
            mark_b = self.b.mark()
            self.x.run("xdotool", "keydown", "a")
            self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4
                        and e["pressed"], since=mark_b)
            # While A runs, its held-key reports keep the key down on B past the 340 ms guard.
            time.sleep(0.6)
            self.assertEqual([k for k in self.b.injected("key", mark_b) if not k["pressed"]], [])
            stopped = now_us()
            os.kill(self.a.proc.pid, signal.SIGSTOP)
            up = self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4
                             and not e["pressed"], since=mark_b, timeout=3)
            self.assertLessEqual(up["t_us"] - stopped, 400_000)

        def test_killed_controller_makes_b_release_all_held_input_at_once(self):
            self.cross_to_b()
            mark_b = self.b.mark()
            self.x.run("xdotool", "keydown", "a")
            self.x.run("xdotool", "mousedown", "1")
            self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "button" and e["pressed"], since=mark_b)
            self.assertTrue(any(k["usage"] == 4 and k["pressed"] for k in self.b.injected("key", mark_b)))
            killed = now_us()
            self.a.proc.kill()
            released = self.b.wait(lambda e: e["event"] == "inject" and e["call"] == "release_held", since=mark_b,
                                   timeout=3)
            # Well inside the 340 ms a held key alone would take: the session's end did it.
            self.assertLess(released["t_us"] - killed, 200_000)
            self.b.wait(lambda e: e["event"] == "session_down", since=mark_b)
            self.b.wait(is_control(None, None), since=mark_b)
            self.assertEqual([k for k in self.b.injected("key", mark_b) if not k["pressed"]
                              and k["t_us"] < released["t_us"]], [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(RemoteControl)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
