"""The whole desktop program as a user meets it: on a private X server with a window manager and a session bus
with a tray host (the status-notifier mock), in a network namespace of its own, with mock devices.

- Without any display it ends at once with status 1 and an "Error: " line (Qt would abort instead).
- The main window comes up, painted in the light palette's background (#FAFAFA, read off a screenshot).
- A real close request (wmctrl -c) with the tray present hides it, and "main window released (tray idle)"
  follows 2 s later; the window is gone from the window manager's list.
- "Open Tandemdesk" in the tray menu (clicked through dbusmenu) builds a fresh window.
- "Quit Tandemdesk" ends the program with status 0.
- A hidden start at login with the tray present shows no window until the tray's open entry; SIGTERM ends
  the desktop run with status 0.
- The receiver demonstration opens the display window full screen, with the renderer choice logged.

The script runs itself again under dbus-run-session, so the program and the mock share a private bus."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402
from desktop_checks import TrayMock, check, failures, reopen_from_tray, wait_until  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
LIGHT_BACKGROUND = (0xFA, 0xFA, 0xFA)
INSIDE_SESSION = "TD_DESKTOP_RUN_SESSION"

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import")

preconditions.own_session_bus(__file__, INSIDE_SESSION)

# No display at all: the probe answers before Qt could abort.
with Sandbox(PROGRAM, headless=False) as box:
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
    run = box.run(env=env, timeout=30)
    check(run.proc.returncode == 1, f"no display: exit status {run.proc.returncode}, stderr {run.stderr()!r}")
    check(run.stderr().startswith("Error: no display"), f"no display: stderr {run.stderr()!r}")

x = Xvfb(*SCREEN)
openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
tray = TrayMock(x.env)
try:
    check(tray.wait_for("ready") is not None, "the tray mock owns the watcher name")
    wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
    blank = x.pixels_of(LIGHT_BACKGROUND)

    with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
        env = {
            "DISPLAY": x.display,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "TANDEMDESK_MOCK_DEVICES": "1",
            "XDG_RUNTIME_DIR": box.root,
        }
        run = box.start(env=env, wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            check(tray.wait_for("registered") is not None, "the tray item registers with the watcher")

            first = wait_until(lambda: x.windows("Tandemdesk"), 20)
            check(len(first) == 1, f"one main window is mapped: {first}")
            # Most of a 560 x 820 window is plain background.
            painted = wait_until(lambda: x.pixels_of(LIGHT_BACKGROUND) - blank > 560 * 820 // 3, 20, 0.5)
            check(painted, "the main window is painted in the light background #FAFAFA")

            x.run("wmctrl", "-c", "Tandemdesk")
            check(wait_until(lambda: not x.windows("Tandemdesk"), 10), "closed with a tray present, the window hides")
            check(x.pixels_of(LIGHT_BACKGROUND) - blank < 560 * 820 // 10, "the hidden window is off screen")
            check(run.proc.poll() is None, "closing to the tray does not end the program")
            closed_at = time.monotonic()
            released = box.wait_log(r"main window released \(tray idle\)", run=run, timeout=10)
            waited = time.monotonic() - closed_at
            check(len(released) == 1 and 1.0 < waited < 6.0,
                  f"one release line about 2 s after the close (after {waited:.1f} s)")

            reopen_from_tray(x, tray, first, blank, LIGHT_BACKGROUND)
            time.sleep(2.5)
            check(len(box.log_lines(r"main window released")) == 1, "a shown window is not released")

            tray.ask("click Quit Tandemdesk", "clicked")
            try:
                status = run.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 0, f"Quit Tandemdesk ends the program with status 0 (got {status}); "
                               f"stderr: {run.stderr()[-2000:]}")
        finally:
            run.kill()
            if failures:
                print(box.log_text()[-6000:])

    # A hidden start at login with a tray host builds no window until the tray opens one; SIGTERM ends
    # the desktop run as a quit would.
    with Sandbox(PROGRAM, config="launch_at_login = true\nauto_discover = false\n", headless=False) as box:
        env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_RUNTIME_DIR": box.root}
        run = box.start(args=["--autostart"], env=env, wrapper=("unshare", "-n", "--"))
        try:
            ready = box.wait_log(r"ui ready", run=run)
            check("autostart=true" in ready[0], f"the hidden start says so: {ready[0]}")
            check(tray.wait_for("registered") is not None, "the hidden start's tray item registers")
            time.sleep(1.0)
            check(not x.windows("Tandemdesk"), "a hidden start with a tray host shows no window")
            tray.ask("click Open Tandemdesk", "clicked")
            check(wait_until(lambda: x.windows("Tandemdesk"), 20), "the tray opens the first window")
            status = run.stop()
            check(status == 0, f"SIGTERM ends the desktop run with status 0 (got {status}, stderr "
                               f"{run.stderr()[-3000:]!r})")
            check(len(box.log_lines(r"stop requested signal=TERM")) == 1, "the stop signal is logged once")
        finally:
            run.kill()
            if failures:
                print(box.log_text()[-6000:])

    # The receiver demonstration: the display window full screen; the GPU back end is asked for unless the
    # variable says "shared", and then either chosen or refused with a warning, never both.
    for demo in ("1", "shared"):
        with Sandbox(PROGRAM, config="auto_discover = false\n", headless=False) as box:
            env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                   "XDG_RUNTIME_DIR": box.root, "TANDEMDESK_RECEIVER_DEMO": demo}
            run = box.start(env=env, wrapper=("unshare", "-n", "--"))
            try:
                box.wait_log(r"receiver window open", run=run)
                shown = wait_until(lambda: x.windows("Tandemdesk display"), 10)
                geometry = x.run("wmctrl", "-lG", check_status=False)
                full = [line for line in geometry.splitlines() if line.endswith(" Tandemdesk display")
                        and line.split()[4:6] == [str(SCREEN[0]), str(SCREEN[1])]]
                check(shown and full, f"demo {demo}: the display window covers the screen:\n{geometry}")
                chosen = box.log_lines(r"tandemdesk::receiver: GPU render back end selected")
                refused = box.log_lines(r"WARN tandemdesk::receiver: GPU back end unavailable")
                if demo == "shared":
                    check(not chosen and not refused, f"demo shared: the GPU is not asked for: {chosen + refused}")
                else:
                    check(len(chosen) + len(refused) == 1, f"demo {demo}: one renderer line: {chosen + refused}")
                status = run.stop()
                check(status == 0, f"demo {demo}: SIGTERM ends it with status 0 (got {status}, stderr "
                                   f"{run.stderr()[-2000:]!r})")
            finally:
                run.kill()
                if failures:
                    print(box.log_text()[-4000:])
finally:
    tray.stop()
    openbox.terminate()
    openbox.wait()
    x.stop()

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("ok")
