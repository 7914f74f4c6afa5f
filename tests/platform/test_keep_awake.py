"""Keep-awake on a real session bus: power_peer (the program's keep-awake code) against
tests/peers/mock_screensaver.py, on a private bus of dbus-run-session. The script starts
that bus itself and runs again inside it."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import preconditions  # noqa: E402

MOCK = os.path.join(HERE, os.pardir, "peers", "mock_screensaver.py")
PEER = os.path.join(os.environ.get("TD_BIN_DIR", ""), "power_peer")
INSIDE = "TD_KEEP_AWAKE_PRIVATE_BUS"
WAIT = 15.0  # seconds; only ever reached when something is broken

ACQUIRED = ("INFO", "tandemdesk_platform::power", "keep-awake inhibitor acquired")
RELEASED = ("INFO", "tandemdesk_platform::power", "keep-awake inhibitor released")
IMP = "tandemdesk_platform::power::imp"
INHIBIT_ARGS = ["Tandemdesk", "Linked to another computer"]
# The kernel keeps 15 bytes of "tandemdesk-power".
POWER_THREAD = "tandemdesk-powe"


class JsonLines:
    """Every JSON line a child prints, collected by a reader thread."""

    def __init__(self, proc, name):
        self.proc = proc
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(json.loads(raw))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pred, what, start=0):
        """The index of the first line from `start` on that matches."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise AssertionError(f"{self.name}: no {what}; got {self.lines}")
                self.cond.wait(left)

    def snapshot(self):
        with self.cond:
            return list(self.lines)

    def finish(self):
        """After the child ended: the last lines read, the pipes closed."""
        self.reader.join(WAIT)
        self.proc.stdout.close()
        if self.proc.stdin:
            self.proc.stdin.close()


class Mock:
    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", MOCK, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.out = JsonLines(self.proc, "mock_screensaver")
        self.out.wait_for(lambda r: r.get("ready"), "ready line")
        self.marks = 0

    def calls(self):
        """Every call that reached the service so far (a mark makes that certain)."""
        self.marks += 1
        n = self.marks
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.ScreenSaver",
                        "/org/freedesktop/ScreenSaver", "org.tandemdesk.Test.Mark", f"uint32:{n}"],
                       check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        end = self.out.wait_for(lambda r: r.get("mark") == n, f"mark {n}")
        return [r for r in self.out.snapshot()[:end] if "call" in r]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
            self.out.finish()


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = JsonLines(self.proc, "power_peer")
        self.answered = 0  # lines up to here belong to earlier commands

    def command(self, line, key):
        """Sends a command; its answer and the log lines printed while it ran."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        start = self.answered
        end = self.out.wait_for(lambda r: key in r, f"answer to {line!r}", start)
        self.answered = end + 1
        return self.out.snapshot()[end], self.logs(start, end)

    def logs(self, start=0, end=None):
        lines = self.out.snapshot()[start:end]
        return [(r["log"]["level"], r["log"]["target"], r["log"]["message"]) for r in lines if "log" in r]

    def wait_log(self, wanted, start=0):
        return self.out.wait_for(lambda r: "log" in r and wanted(r["log"]), "log line", start)

    def threads(self):
        return self.command("threads", "threads")[0]["threads"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
            self.out.finish()


def is_line(entry):
    level, target, message = entry
    return lambda log: (log["level"], log["target"], log["message"]) == (level, target, message)


def warn_starting(text):
    return lambda log: log["level"] == "WARN" and log["target"] == IMP and log["message"].startswith(text)


def bus_pids():
    """The process id behind every connection on the bus."""
    names = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                           check=True, capture_output=True, text=True, timeout=WAIT).stdout
    pids = set()
    for token in names.split('"')[1::2]:
        if not token.startswith(":"):
            continue
        reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                f"string:{token}"], capture_output=True, text=True, timeout=WAIT)
        if reply.returncode == 0:
            pids.add(int(reply.stdout.split()[-1]))
    return pids


class Children(unittest.TestCase):
    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in reversed(self.children):
            child.stop()

    def mock(self, *args):
        m = Mock(*args)
        self.children.append(m)
        return m

    def peer(self):
        p = Peer()
        self.children.append(p)
        return p


class ThroughTheThread(Children):
    """The process-wide set_keep_awake and its thread tandemdesk-power."""

    def test_no_request_for_on_starts_no_thread_and_no_connection(self):
        mock = self.mock()
        peer = self.peer()
        for _ in range(3):
            self.assertEqual(peer.command("want off", "want")[1], [])
        self.assertEqual(peer.threads(), ["power_peer"])
        self.assertNotIn(peer.proc.pid, bus_pids())
        self.assertEqual(mock.calls(), [])
        self.assertEqual(peer.logs(), [])

    def test_on_takes_the_inhibition_and_off_returns_its_cookie(self):
        mock = self.mock("--first-cookie", "7000")
        peer = self.peer()
        peer.command("want on", "want")
        peer.wait_log(is_line(ACQUIRED))
        self.assertEqual(peer.threads().count(POWER_THREAD), 1)
        self.assertIn(peer.proc.pid, bus_pids())
        [inhibit] = mock.calls()
        self.assertEqual((inhibit["call"], inhibit["args"], inhibit["cookie"]), ("Inhibit", INHIBIT_ARGS, 7000))

        # Asked again and again while held: nothing more reaches the bus or the log.
        for _ in range(3):
            peer.command("want on", "want")
        peer.command("want off", "want")
        peer.wait_log(is_line(RELEASED))
        calls = mock.calls()
        self.assertEqual([(c["call"], c["args"]) for c in calls], [("Inhibit", INHIBIT_ARGS), ("UnInhibit", [7000])])
        self.assertTrue(calls[1]["known"])
        self.assertEqual(calls[0]["sender"], calls[1]["sender"], "one connection for the thread's lifetime")
        self.assertEqual(peer.logs(), [ACQUIRED, RELEASED])
        self.assertEqual(peer.threads().count(POWER_THREAD), 1)

    def test_no_service_warns_then_a_later_change_to_on_takes_the_inhibition(self):
        peer = self.peer()
        peer.command("want on", "want")
        peer.wait_log(warn_starting("ScreenSaver.Inhibit unavailable: "))

        # Off then on until the thread has seen them apart (the newest of a pile-up wins).
        mock = self.mock("--first-cookie", "31")
        deadline = time.monotonic() + WAIT
        while not any(c["call"] == "Inhibit" for c in mock.calls()):
            self.assertLess(time.monotonic(), deadline, "the later change to on never reached the service")
            peer.command("want off", "want")
            peer.command("want on", "want")
            time.sleep(0.05)
        peer.wait_log(is_line(ACQUIRED))
        calls = mock.calls()
        self.assertEqual((calls[0]["call"], calls[0]["args"], calls[0]["cookie"]), ("Inhibit", INHIBIT_ARGS, 31))
        logs = peer.logs()
        self.assertEqual(logs[0][:2], ("WARN", IMP))
        # Acquired once per inhibition the service granted, released once per cookie returned:
        # the failed start acquired nothing, so its off released nothing.
        self.assertEqual(logs.count(ACQUIRED), [c["call"] for c in calls].count("Inhibit"), logs)
        self.assertEqual(logs.count(RELEASED), [c["call"] for c in calls].count("UnInhibit"), logs)
        self.assertEqual(logs[1], ACQUIRED)
        self.assertEqual(peer.threads().count(POWER_THREAD), 1)


class TheLoop(Children):
    """The thread's loop run on the peer's own thread, a batch of queued requests at a time."""

    def test_queued_requests_collapse_to_the_newest(self):
        mock = self.mock("--first-cookie", "5")
        cases = [
            # (batches, answers as (current, cookie), log lines, Inhibit calls)
            ([["on", "off", "on"]], [(True, 5)], [ACQUIRED], 1),
            ([["on", "off"]], [(False, None)], [], 0),
            ([["off", "off"]], [(False, None)], [], 0),
            ([["on"], ["off", "on", "on"], ["on", "off"]], [(True, 6), (True, 6), (False, None)],
             [ACQUIRED, RELEASED], 1),
        ]
        seen = 0
        for batches, answers, logs, inhibits in cases:
            with self.subTest(batches=batches):
                peer = self.peer()
                got = []
                for batch in batches:
                    answer, _ = peer.command("batch " + " ".join(batch), "batch")
                    got.append((answer["current"], answer["cookie"]))
                calls = mock.calls()[seen:]
                seen += len(calls)
                self.assertEqual(got, answers)
                self.assertEqual(peer.logs(), logs)
                self.assertEqual([c["call"] for c in calls].count("Inhibit"), inhibits)
                for c in calls:
                    if c["call"] == "Inhibit":
                        self.assertEqual(c["args"], INHIBIT_ARGS)
                peer.stop()

    def test_a_failed_inhibit_is_tried_again_only_after_off(self):
        peer = self.peer()
        answer, logs = peer.command("batch on", "batch")
        self.assertEqual((answer["current"], answer["cookie"]), (True, None))
        self.assertEqual(len(logs), 1, "no inhibitor acquired after the failure")
        self.assertEqual(logs[0][:2], ("WARN", IMP))
        self.assertTrue(logs[0][2].startswith("ScreenSaver.Inhibit unavailable: "), logs[0])

        mock = self.mock("--first-cookie", "90")
        self.assertEqual(peer.command("batch on", "batch")[1], [])
        self.assertEqual(mock.calls(), [])
        self.assertEqual(peer.command("batch off", "batch")[1], [], "nothing held, nothing released")
        self.assertEqual(mock.calls(), [])
        answer, logs = peer.command("batch on", "batch")
        self.assertEqual((answer["current"], answer["cookie"], logs), (True, 90, [ACQUIRED]))
        self.assertEqual([(c["call"], c["args"]) for c in mock.calls()], [("Inhibit", INHIBIT_ARGS)])

    def test_a_restarted_service_rejects_the_old_cookie(self):
        first = self.mock("--first-cookie", "1000")
        peer = self.peer()
        answer, _ = peer.command("batch on", "batch")
        self.assertEqual(answer["cookie"], 1000)
        first.stop()
        second = self.mock("--first-cookie", "5000")
        answer, logs = peer.command("batch off", "batch")
        self.assertEqual((answer["current"], answer["cookie"]), (False, None))
        self.assertEqual(len(logs), 2)
        self.assertEqual(logs[0][:2], ("WARN", IMP))
        self.assertTrue(logs[0][2].startswith("ScreenSaver.UnInhibit failed: "), logs[0])
        self.assertEqual(logs[1], RELEASED)
        [uninhibit] = second.calls()
        self.assertEqual((uninhibit["call"], uninhibit["args"], uninhibit["known"]), ("UnInhibit", [1000], False))

    def test_a_reply_that_is_not_a_cookie_is_no_inhibition(self):
        for signature in ["s", ""]:
            with self.subTest(signature=signature):
                mock = Mock("--reply-signature", signature)
                peer = Peer()
                try:
                    answer, logs = peer.command("batch on", "batch")
                    self.assertEqual((answer["current"], answer["cookie"]), (True, None))
                    self.assertEqual(logs, [("WARN", IMP, "ScreenSaver.Inhibit unavailable: "
                                             "the reply is not an unsigned 32-bit cookie")])
                    self.assertEqual(peer.command("batch off", "batch")[1], [])
                    self.assertEqual([c["call"] for c in mock.calls()], ["Inhibit"], "no cookie, no UnInhibit")
                finally:
                    peer.stop()
                    mock.stop()


def main():
    if os.environ.get(INSIDE) != "1":
        preconditions.built("power_peer")
        if shutil.which("dbus-run-session") is None or shutil.which("dbus-send") is None:
            preconditions.unavailable("needs dbus-run-session and dbus-send (package dbus)")
        try:
            import dbus  # noqa: F401
            from gi.repository import GLib  # noqa: F401
        except ImportError as e:
            preconditions.unavailable(f"needs python3-dbus and python3-gi: {e}")
        env = dict(os.environ, **{INSIDE: "1"})
        sys.stdout.flush()
        done = subprocess.run(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__)], env=env)
        sys.exit(done.returncode)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
