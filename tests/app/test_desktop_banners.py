"""The crash-report banner as a user and a screen reader meet it, in both schemes: the whole program on a
private X server with a window manager and a session bus with the accessibility bus, in a network namespace of
its own, started after a run that left a crash record behind.

- The record is shown as written, markup and line break included (it is plain text, never rich text).
- The banner's tint on screen is #F59E0B at alpha 0.15 over the window background (#FAFAFA light, #1C1C1C
  dark), starting 16 px from the window's left edge; its title sits 10 px inside it.
- "Send report" and "Dismiss" reach a screen reader as push buttons. Tab reaches "Dismiss" and Space hides
  the banner; "Press" on "Send report" hides it too, and with no way to the report server here the failure
  is told and the banner comes back.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
INSIDE_SESSION = "TD_DESKTOP_BANNERS_SESSION"
TITLE = "Tandemdesk quit unexpectedly last session"
RECORD = "panic: <img src=http://127.0.0.1:9/x> index out of range\n  at <b>core</b>"
# The tint over the window background, as the scheme draws it.
TINTS = {"light": (249, 236, 214), "dark": (60, 47, 25)}

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import", "xdotool")
try:
    import pyatspi  # noqa: F401
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, finish, start_window_manager, wait_until, window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def pixel(x, px, py):
    raw = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{px}+{py}", "-depth", "8", "rgb:-"],
                         env=x.env, capture_output=True, timeout=20, check=True).stdout
    return tuple(raw[:3])


def near(a, b, slack=1):
    return all(abs(p - q) <= slack for p, q in zip(a, b))


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height



def run_scheme(x, scheme):
    with Sandbox(PROGRAM, config=f'auto_discover = false\ntheme = "{scheme}"\n', headless=False) as box:
        os.makedirs(box.logs_dir, exist_ok=True)
        with open(os.path.join(box.logs_dir, "last-crash.txt"), "w") as f:
            f.write(RECORD + "\n")
        env = {
            "DISPLAY": x.display,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "XDG_RUNTIME_DIR": box.root,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        }
        run = box.start(env=env, wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), f"{scheme}: the main window is mapped")
            app = a11y.application()
            a11y.close_guide_if_open(x, app)
            titles = a11y.wait_for(app, TITLE)
            if not check(titles, f"{scheme}: the crash banner is shown"):
                return
            check(a11y.find_all(app, name=RECORD), f"{scheme}: the record reads as written")

            window = a11y.find_all(app, name="Tandemdesk", roles=("frame",))
            tx, ty, _, _ = extents(titles[0])
            if check(window, f"{scheme}: the window is in the tree"):
                wx = extents(window[0])[0]
                check(tx - wx == 26, f"{scheme}: the title is 26 px from the window's edge, not {tx - wx}")
                seen = pixel(x, wx + 16 + 4, ty)
                check(near(seen, TINTS[scheme]), f"{scheme}: the tint is {TINTS[scheme]}, not {seen}")
                outside = pixel(x, wx + 16 - 4, ty)
                check(not near(outside, TINTS[scheme]), f"{scheme}: the tint starts at 16 px ({outside} at 12)")

            for name in ("Send report", "Dismiss"):
                found = a11y.find_all(app, name=name, roles=("push button",))
                if check(found, f"{scheme}: {name!r} is a push button"):
                    check("Press" in a11y.action_names(found[0]), f"{scheme}: {name!r} can be pressed")
            if scheme == "light":
                # By keyboard: Tab reaches "Dismiss" and Space presses it.
                dismiss = a11y.find_all(app, name="Dismiss", roles=("push button",))
                focused = lambda: dismiss and dismiss[0].getState().contains(pyatspi.STATE_FOCUSED)
                x.run("xdotool", "search", "--name", "^Tandemdesk$", "windowactivate", "--sync", check_status=False)
                for _ in range(30):
                    if focused():
                        break
                    x.run("xdotool", "key", "Tab")
                    wait_until(focused, 0.3)
                if check(focused(), "light: Tab reaches Dismiss"):
                    x.run("xdotool", "key", "space")
                    check(a11y.gone(app, TITLE), "light: Space on Dismiss hides the banner")
            else:
                # As a screen reader presses: the upload cannot reach the server here, so the banner hides,
                # the failure is told, and the banner comes back with the report still pending.
                send = a11y.find_all(app, name="Send report", roles=("push button",))
                if send:
                    a11y.do_action(send[0], "Press")
                    check(a11y.wait_for(app, test=lambda n: n.startswith("The crash report could not be sent")),
                          "dark: the failed upload is told")
                    check(a11y.wait_for(app, TITLE), "dark: the banner comes back after the failed upload")
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-4000:])


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
try:
    for scheme in ("light", "dark"):
        run_scheme(x, scheme)
finally:
    openbox.terminate()
    x.stop()
finish("banner")
