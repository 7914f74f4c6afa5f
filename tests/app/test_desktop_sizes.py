"""The main window at its smallest and at twice the scale, as a user sees it: the whole program on a private X
server with a window manager, a session bus with the accessibility bus, in a network namespace of its own, with
the demonstration computers. Screenshots are kept (TD_SCREENSHOT_DIR, else a folder in /tmp).

- At 360 x 480 the arrangement page's buttons are all inside the window, none cut by its edges.
- With QT_SCALE_FACTOR=2 on a 1600 x 1000 screen the first size fits the screen: the window, its frame
  included, is inside the screen. The accessibility tree gives places in the screen's pixels: the window's
  box is the one X has, the object it finds at the centre it gives the "Settings" button is that button, and a
  click there opens the settings page.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
INSIDE_SESSION = "TD_DESKTOP_SIZES_SESSION"
SMALLEST = (360, 480)

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "xdotool", "xwininfo", "import")
try:
    import pyatspi
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, screenshot, start_window_manager, wait_until  # noqa: E402
from desktop_checks import window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def inside(inner, outer):
    ix, iy, iw, ih = inner
    ox, oy, ow, oh = outer
    return ix >= ox and iy >= oy and ix + iw <= ox + ow and iy + ih <= oy + oh


def frame_box(x, window_id):
    """The window's outermost frame on screen (the window manager's decoration included), from xwininfo."""
    out = x.run("xwininfo", "-frame", "-id", window_id, check_status=False)
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))
    except (KeyError, ValueError):
        return None


def client_box(x, window_id):
    """The window's own area on screen, without the decoration (xwininfo)."""
    out = x.run("xwininfo", "-id", window_id, check_status=False)
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))
    except (KeyError, ValueError):
        return None


def start(x, box, extra=None):
    env = demo_env(x, box)
    env.update(extra or {})
    run = box.start(env=env, wrapper=("unshare", "-n", "--"))
    box.wait_log(r"ui ready", run=run)
    check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), "the main window is mapped")
    app = a11y.application()
    a11y.close_guide_if_open(x, app)
    return run, app


def smallest_arrangement(shots):
    x = Xvfb(1280, 1024)
    openbox = start_window_manager(x)
    try:
        with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
            run, app = start(x, box)
            try:
                window_id = window_geometry(x, "Tandemdesk")[0]
                x.run("xdotool", "windowsize", "--sync", window_id, *map(str, SMALLEST), check_status=False)
                check(wait_until(lambda: window_geometry(x, "Tandemdesk")[1:] == SMALLEST, 5),
                      f"the window takes {SMALLEST}: {window_geometry(x, 'Tandemdesk')}")
                label = a11y.wait_for(app, "Design MacBook")
                if not check(label, "the devices page shows its rows"):
                    return
                cx, cy = a11y.centre(label[0])
                x.run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
                opener = a11y.wait_for(app, "Open Arrangement", roles=("push button",))
                if not check(opener, "the panel has \"Open Arrangement\""):
                    return
                a11y.press(x, opener[0])
                check(a11y.wait_for(app, "Arrangement"), "the arrangement page opens")
                wait_until(lambda: a11y.find_all(app, "Done", roles=("push button",)), 5)
                window = a11y.find_all(app, "Tandemdesk", roles=("frame",))
                area = extents(window[0])
                buttons = [(b.name, extents(b)) for b in a11y.find_all(app, roles=("push button",))]
                check(any(name == "Done" for name, _ in buttons), f"the page has \"Done\": {buttons}")
                outside = [(name, e) for name, e in buttons if not inside(e, area)]
                check(not outside, f"every button of the arrangement page is inside the {SMALLEST} window {area}: "
                                   f"{outside}")
                path = os.path.join(shots, "arrangement-360x480.png")
                screenshot(x, window_id, path)
                print(f"screenshot: {path}; buttons: {buttons}")
            finally:
                run.kill()
                if desktop_checks.failures:
                    print(box.log_text()[-4000:])
    finally:
        openbox.terminate()
        x.stop()


def scale_two(shots):
    screen = (1600, 1000)
    x = Xvfb(*screen)
    openbox = start_window_manager(x)
    try:
        with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
            run, app = start(x, box, {"QT_SCALE_FACTOR": "2"})
            try:
                window_id = window_geometry(x, "Tandemdesk")[0]
                frame = wait_until(lambda: frame_box(x, window_id), 5)
                check(frame is not None and inside(frame, (0, 0) + screen),
                      f"at scale 2 the window with its frame {frame} is inside the {screen} screen")
                # The tree gives places in the screen's pixels: the window where X has it, and a click at
                # the centre the tree gives a button presses it.
                window = a11y.find_all(app, "Tandemdesk", roles=("frame",))
                client = client_box(x, window_id)
                # Within a pixel: Qt keeps the window's place in halves, so an odd one rounds.
                check(window and client and all(abs(a - b) <= 1 for a, b in zip(extents(window[0]), client)),
                      f"at scale 2 the tree places the window where X has it: "
                      f"{window and extents(window[0])} and {client}")
                settings = a11y.wait_for(app, "Settings", roles=("push button",))
                if check(settings, "the top bar has \"Settings\""):
                    cx, cy = a11y.centre(settings[0])
                    # A screen reader's look at what is under the pointer takes the same pixels.
                    under = window[0].queryComponent().getAccessibleAtPoint(cx, cy, pyatspi.DESKTOP_COORDS)
                    check(under is not None and under.name == "Settings",
                          f"the tree finds \"Settings\" at its centre ({cx}, {cy}): {under and under.name!r}")
                    x.run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
                    check(a11y.wait_for(app, "Discover Automatically", timeout=5),
                          f"a click at the centre the tree gives \"Settings\" ({cx}, {cy}) opens the settings page")
                path = os.path.join(shots, "scale2-1600x1000.png")
                screenshot(x, "root", path)
                print(f"screenshot: {path}; frame {frame}")
            finally:
                run.kill()
                if desktop_checks.failures:
                    print(box.log_text()[-4000:])
    finally:
        openbox.terminate()
        x.stop()


shots = os.environ.get("TD_SCREENSHOT_DIR") or os.path.join("/tmp", f"td-sizes-{os.getpid()}")
os.makedirs(shots, exist_ok=True)
smallest_arrangement(shots)
scale_two(shots)
finish("desktop sizes")
