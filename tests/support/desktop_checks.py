"""What the black-box desktop tests share: soft checks that collect failures, polling, a window manager, the
program's environment, the geometry of a mapped window, and the status-notifier mock
(tests/peers/mock_status_notifier.py) as a tray host."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

MOCK_TRAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "mock_status_notifier.py")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")
    return ok


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def settled(read, quiet, timeout, step=0.1):
    """What `read()` gives once it has given the same for `quiet` seconds (a banner that comes or goes moves
    what lies under it); the last reading when `timeout` runs out first."""
    deadline = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(step)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def start_window_manager(x):
    """openbox on the display, once it answers as the window manager."""
    wm = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
    return wm


def demo_env(x, box):
    """The program's environment on the display and session bus, with the demonstration computers and the
    accessibility bridge on."""
    return {
        "DISPLAY": x.display,
        "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
        "TANDEMDESK_MOCK_DEVICES": "1",
        "XDG_RUNTIME_DIR": box.root,
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    }


def reopen_from_tray(x, tray, first, blank, background):
    """Clicks the tray's "Open Tandemdesk" and checks that a fresh main window (not `first`) is mapped and
    painted: more than a third of 560 x 820 pixels of `background` beyond the `blank` screen's count."""
    clicked = tray.ask("click Open Tandemdesk", "clicked")
    check(clicked is not None and "error" not in clicked, f"the tray's open entry is clicked: {clicked}")
    again = wait_until(lambda: x.windows("Tandemdesk"), 20)
    check(len(again) == 1 and again != first, f"a fresh main window is mapped: {first} then {again}")
    check(wait_until(lambda: x.pixels_of(background) - blank > 560 * 820 // 3, 20, 0.5),
          "the fresh window is painted")
    return again


def window_geometry(x, title):
    """(window id, width, height) of the mapped window with exactly this title, or None (wmctrl)."""
    for line in x.run("wmctrl", "-lG", check_status=False).splitlines():
        parts = line.split(None, 7)
        if len(parts) == 8 and parts[7] == title:
            return parts[0], int(parts[4]), int(parts[5])
    return None


def window_pixels(x, window_id):
    """The window's content as 8-bit RGB bytes, row by row (ImageMagick's import)."""
    return subprocess.run(["import", "-silent", "-window", window_id, "-depth", "8", "rgb:-"], env=x.env,
                          capture_output=True, timeout=20, check=True).stdout


def root_pixels(x, width):
    """The whole screen's RGB bytes, and a look-up of the pixel at (px, py) in them."""
    raw = window_pixels(x, "root")

    def at(px, py):
        i = (py * width + px) * 3
        return tuple(raw[i:i + 3])
    return raw, at


def screenshot(x, window_id, path):
    subprocess.run(["import", "-silent", "-window", window_id, path], env=x.env, check=False)


def finish(name):
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print(f"all {name} checks passed")


class TrayMock:
    """The status-notifier watcher and host; its JSON lines are read in the background."""

    def __init__(self, env):
        self.proc = subprocess.Popen([sys.executable, MOCK_TRAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def wait_for(self, key, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if key in message:
                return message
        return None

    def ask(self, command, key):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait_for(key)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
