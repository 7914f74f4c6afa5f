"""What the desktop program holds while it waits in the tray, on a private X server with a window manager and a
session bus with a tray host (the status-notifier mock), in a network namespace of its own.

- Started hidden at login: no QML engine is made (Qt's type loader thread, "QQmlThread", never runs), and a few
  seconds after "ui ready" the resident file pages fall to less than half of what start-up left mapped.
- Shown, then closed into the tray: after "main window released (tray idle)" the engine is gone (no
  "QQmlThread") and the resident file pages are less than half of what the shown window had; "Open Tandemdesk"
  then builds a fresh window on a fresh engine, which is painted.

The readings are relative (the same process before and after), so they hold for a sanitizer build too. The
script runs itself again under dbus-run-session, so the program and the mock share a private bus."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402
from desktop_checks import TrayMock, check, failures, finish, reopen_from_tray, wait_until  # noqa: E402

PROGRAM = preconditions.built("tandemdesk", "tandemdesk-ui.so")[0]
SCREEN = (1280, 1024)
LIGHT_BACKGROUND = (0xFA, 0xFA, 0xFA)
INSIDE_SESSION = "TD_DESKTOP_MEMORY_SESSION"
ENGINE_THREAD = "QQmlThread"

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import")

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def rss_file_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssFile:"):
                return int(line.split()[1])
    return 0


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return names


def engine_running(pid):
    return ENGINE_THREAD in thread_names(pid)


x = Xvfb(*SCREEN)
openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
tray = TrayMock(x.env)
try:
    check(tray.wait_for("ready") is not None, "the tray mock owns the watcher name")
    wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
    blank = x.pixels_of(LIGHT_BACKGROUND)

    def env_of(box):
        return {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                "XDG_RUNTIME_DIR": box.root}

    with Sandbox(PROGRAM, config="launch_at_login = true\nauto_discover = false\n", headless=False) as box:
        run = box.start(args=["--autostart"], env=env_of(box), wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            started = rss_file_kib(run.pid)
            check(tray.wait_for("registered") is not None, "the hidden start's tray item registers")
            fell = wait_until(lambda: rss_file_kib(run.pid) < started // 2, 15, 0.25)
            check(fell, f"hidden start: resident file pages fall below half of {started} KiB "
                        f"(now {rss_file_kib(run.pid)} KiB)")
            check(not engine_running(run.pid), f"hidden start: no QML engine runs: {sorted(thread_names(run.pid))}")
            status = run.stop()
            check(status == 0, f"hidden start: SIGTERM ends it with status 0 (got {status})")
        finally:
            run.kill()
            if failures:
                print(box.log_text()[-4000:])

    with Sandbox(PROGRAM, headless=False) as box:
        run = box.start(env=env_of(box), wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            check(tray.wait_for("registered") is not None, "the tray item registers")
            first = wait_until(lambda: x.windows("Tandemdesk"), 20)
            check(len(first) == 1, f"one main window is mapped: {first}")
            check(wait_until(lambda: x.pixels_of(LIGHT_BACKGROUND) - blank > 560 * 820 // 3, 20, 0.5),
                  "the main window is painted")
            check(engine_running(run.pid), f"a shown window has its engine: {sorted(thread_names(run.pid))}")
            shown = rss_file_kib(run.pid)

            x.run("wmctrl", "-c", "Tandemdesk")
            box.wait_log(r"main window released \(tray idle\)", run=run, timeout=15)
            gone = wait_until(lambda: not engine_running(run.pid), 10, 0.1)
            check(gone, f"released into the tray, the engine goes: {sorted(thread_names(run.pid))}")
            fell = wait_until(lambda: rss_file_kib(run.pid) < shown // 2, 10, 0.25)
            check(fell, f"released into the tray: resident file pages fall below half of {shown} KiB "
                        f"(now {rss_file_kib(run.pid)} KiB)")

            reopen_from_tray(x, tray, first, blank, LIGHT_BACKGROUND)
            check(engine_running(run.pid), "the fresh window has an engine again")
            status = run.stop()
            check(status == 0, f"SIGTERM ends it with status 0 (got {status}, stderr {run.stderr()[-2000:]!r})")
        finally:
            run.kill()
            if failures:
                print(box.log_text()[-6000:])
finally:
    tray.stop()
    openbox.terminate()
    openbox.wait()
    x.stop()

finish("desktop memory")
