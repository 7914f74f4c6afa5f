"""The program's tray icon as a tray host sees it: tray_peer (the real TrayIcon on Qt's xcb platform)
on a private X server, against tests/peers/mock_status_notifier.py on a private session bus.

The host reads the menu through dbusmenu GetLayout and clicks entries with Event("clicked"):
- the four entries, their texts and enabled flags, and the hover text;
- the status line and the lock entry follow the properties the shell writes;
- each entry calls its handler (the status line none), a click on the icon opens;
- whether the item is registered with a host follows the watcher leaving and coming back; a host that
  comes after the item, or a watcher without a host, does not count;
- "Quit Tandemdesk" ends the peer with status 0.
And the whole program started hidden at login with no host: after the wait it shows its window, and a
close request then leaves the window there (no tray to come back from).

The script runs itself again under dbus-run-session, so the peer and the mock share a private bus."""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

MOCK = os.path.join(HERE, os.pardir, "peers", "mock_status_notifier.py")
INSIDE = "TD_DESKTOP_TRAY_SESSION"
WAIT = 20.0  # seconds; only ever reached when something is broken

OPEN = "Open Tandemdesk"
LOCK = "Lock input to this screen  (Ctrl+Alt+L)"
UNLOCK = "Unlock input  (Ctrl+Alt+L)"
QUIT = "Quit Tandemdesk"


class Lines:
    """A child spoken to through its stdin, its JSON lines collected by a reader thread."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(json.loads(line))

    def next(self, key, timeout=WAIT):
        """The next line holding `key`; the lines before it are returned too (as `skipped`)."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {key!r} line; got {skipped}")
            try:
                message = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if key in message:
                return message, skipped
            skipped.append(message)

    def ask(self, command, key):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next(key)[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass


def eventually(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"never: {what}")
        time.sleep(0.05)


class TrayOverTheBus(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb(1024, 768)
        self.addCleanup(self.x.stop)
        self.env = dict(os.environ, DISPLAY=self.x.display, QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software")
        if self._testMethodName in LATE_HOST_TESTS:
            return
        self.host = self.start_host()
        self.start_peer()
        self.host.next("registered")

    def start_peer(self):
        self.peer = Lines([PEER], self.env)
        self.addCleanup(self.peer.stop)
        self.peer.next("ready")

    def start_host(self, *args):
        host = Lines(["/usr/bin/python3", MOCK, *args], self.env)
        self.addCleanup(host.stop)
        host.next("ready")
        return host

    def menu(self):
        answer = self.host.ask("menu", "menu")
        return [(e["label"], e["enabled"]) for e in answer["menu"] if e["visible"]], answer["tooltip"]

    def wait_for_menu(self, entries, tooltip):
        eventually(lambda: self.menu() == (entries, tooltip), f"menu {entries} with hover text {tooltip!r}")

    def click(self, label):
        answer = self.host.ask(f"click {label}", "clicked")
        self.assertEqual(answer["clicked"], label)

    def tell(self, command):
        self.peer.proc.stdin.write(command + "\n")
        self.peer.proc.stdin.flush()

    def registered(self):
        return self.peer.ask("registered", "registered")["registered"]

    def test_menu_follows_the_properties_and_calls_the_handlers(self):
        self.assertEqual(self.menu(), ([(OPEN, True), ("Ready", False), (LOCK, True), (QUIT, True)],
                                       "Tandemdesk — Ready"))

        for status in ("1 computer connected", "3 computers connected", "Controlling Laptop"):
            self.tell(f"status {status}")
            self.wait_for_menu([(OPEN, True), (status, False), (LOCK, True), (QUIT, True)], f"Tandemdesk — {status}")

        # The lock entry asks for the opposite of what it shows; the shell's answer flips it.
        self.click(LOCK)
        self.assertEqual(self.peer.next("lock")[0], {"lock": True})
        self.tell("locked 1")
        self.wait_for_menu([(OPEN, True), ("Controlling Laptop", False), (UNLOCK, True), (QUIT, True)],
                           "Tandemdesk — Controlling Laptop")
        self.click(UNLOCK)
        self.assertEqual(self.peer.next("lock")[0], {"lock": False})

        self.click(OPEN)
        self.peer.next("open")
        self.host.ask("activate", "activated")
        self.peer.next("open")

        # The status line calls nothing: the next line the peer prints is the answer to a question.
        self.click("Controlling Laptop")
        self.tell("registered")
        self.assertEqual(self.peer.next("registered")[1], [])

        self.click(QUIT)
        self.peer.next("quit")
        self.assertEqual(self.peer.proc.wait(timeout=WAIT), 0)

    def test_registration_follows_the_watcher(self):
        eventually(self.registered, "registered with the host")
        self.host.stop()
        eventually(lambda: not self.registered(), "unregistered once the watcher left")

        # A watcher that comes back gets the item again.
        self.host = self.start_host()
        self.host.next("registered")
        eventually(self.registered, "registered again")
        self.assertEqual(self.menu()[0][0], (OPEN, True))


    def test_a_host_that_comes_after_the_item_does_not_count(self):
        # Qt decides once, when the item is made, whether to publish it on the bus: a host that
        # arrives later never gets it, and the main window must not hide into a tray it is not in.
        self.start_peer()
        self.assertFalse(self.registered())
        self.host = self.start_host()
        time.sleep(1.0)  # time for a registration that must not come
        self.assertFalse(self.registered())
        self.assertEqual(self.host.ask("items", "items")["items"], [])

    def test_a_watcher_without_a_host_does_not_count(self):
        # A watcher is running but no panel shows items: there is still no tray to hide into.
        self.host = self.start_host("--no-host")
        self.start_peer()
        self.assertFalse(self.registered())


class HiddenStartWithoutAHost(unittest.TestCase):
    """The whole program started at login with no tray host on the bus."""

    def test_keeps_the_window_and_never_hides_it_into_nowhere(self):
        x = Xvfb(1280, 1024)
        self.addCleanup(x.stop)
        openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(openbox.wait)
        self.addCleanup(openbox.terminate)
        with Sandbox(PROGRAM, config="launch_at_login = true\nauto_discover = false\n", headless=False) as box:
            env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                   "XDG_RUNTIME_DIR": box.root}
            run = box.start(args=["--autostart"], env=env, wrapper=("unshare", "-n", "--"))
            self.addCleanup(run.kill)
            # The wait's full 15 s, then the line, then the window.
            box.wait_log(r"INFO tandemdesk_platform::tray: no system-tray host appeared — keeping the window visible",
                         timeout=40, run=run)
            self.assertIn("autostart=true", box.wait_log(r"ui ready", run=run)[0])
            first = eventually(lambda: x.windows("Tandemdesk"), "the main window is shown")

            # A close request with close-to-tray on: no tray to come back from, so it must stay.
            x.run("wmctrl", "-c", "Tandemdesk")
            time.sleep(3.0)  # past the 2 s after which a hidden window would be released
            self.assertEqual(x.windows("Tandemdesk"), first, "the window is still there (minimised at most)")
            self.assertEqual(box.log_lines(r"main window released"), [])
            self.assertIsNone(run.proc.poll(), "the program still runs")
            self.assertEqual(run.stop(), 0)


LATE_HOST_TESTS = ("test_a_host_that_comes_after_the_item_does_not_count",
                   "test_a_watcher_without_a_host_does_not_count")


def main():
    global PEER, PROGRAM
    if os.environ.get(INSIDE) != "1":
        preconditions.built("tray_peer", "tandemdesk")
        for tool in ("Xvfb", "dbus-run-session", "openbox", "wmctrl", "unshare"):
            if shutil.which(tool) is None:
                preconditions.unavailable(f"needs {tool}")
        env = dict(os.environ, **{INSIDE: "1"})
        sys.stdout.flush()
        done = subprocess.run(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__)], env=env)
        sys.exit(done.returncode)
    PEER, PROGRAM = preconditions.built("tray_peer", "tandemdesk")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)


PEER = None
PROGRAM = None

if __name__ == "__main__":
    main()
