"""The transfer toast dragged at twice the scale, as a user moves it: the toast window as the shell builds it
(tests/peers/qt/toast_peer.cpp) on a private 1600 x 1000 X server with a window manager, QT_SCALE_FACTOR=2.
Screenshots before and after are kept (TD_SCREENSHOT_DIR, else a folder in /tmp).

- The toast is 680 x 168 screen pixels (340 x 84 at scale 2) and inside the screen.
- Pressed on its body and dragged by (+200, +120) screen pixels in steps, it follows the pointer: it ends
  (+200, +120) away, within a pixel; not twice or half that, as a step taken in the wrong pixels would.
- Dragged back by (-200, -120), it is where it started; the screenshot shows its card there."""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from x_display import Xvfb  # noqa: E402

PEER = preconditions.built("toast_peer")[0]
SCREEN = (1600, 1000)
TITLE = "Tandemdesk transfer"
MOVES = ((200, 120), (-200, -120))

preconditions.tools("Xvfb", "openbox", "wmctrl", "xdotool", "xwininfo", "import")
import desktop_checks  # noqa: E402
from desktop_checks import check, finish, screenshot, start_window_manager, wait_until  # noqa: E402


def toast_box(x):
    """(id, x, y, width, height) of the toast on screen, from xwininfo, or None."""
    ids = x.windows(TITLE)
    if len(ids) != 1:
        return None
    out = x.run("xwininfo", "-id", ids[0], check_status=False)
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (ids[0], int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))
    except (KeyError, ValueError):
        return None


def pixel(x, px, py):
    raw = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{px}+{py}", "-depth", "8", "rgb:-"],
                         env=x.env, capture_output=True, timeout=20, check=True).stdout
    return tuple(raw[:3])


def drag(x, start, by, steps=10):
    sx, sy = start
    x.run("xdotool", "mousemove", str(sx), str(sy), "mousedown", "1")
    for i in range(1, steps + 1):
        x.run("xdotool", "mousemove", str(sx + by[0] * i // steps), str(sy + by[1] * i // steps))
        time.sleep(0.05)
    x.run("xdotool", "mouseup", "1")


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
shots = os.environ.get("TD_SCREENSHOT_DIR") or os.path.join("/tmp", f"td-toast-{os.getpid()}")
os.makedirs(shots, exist_ok=True)
peer = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                        env=dict(x.env, QT_SCALE_FACTOR="2", QT_QPA_PLATFORM="xcb"))
try:
    ready = json.loads(peer.stdout.readline() or "{}")
    check(ready.get("ready"), f"the toast peer shows its toast: {ready}")
    box = wait_until(lambda: toast_box(x), 10)
    if check(box is not None, "the toast window is mapped"):
        window_id, left, top, width, height = box
        check((width, height) == (680, 168), f"the toast is 680 x 168 screen pixels at scale 2: {width} x {height}")
        check(left >= 0 and top >= 0 and left + width <= SCREEN[0] and top + height <= SCREEN[1],
              f"the toast is inside the screen: {box[1:]}")
        # Painted: the card, not the black of the empty screen, under its middle.
        check(wait_until(lambda: pixel(x, left + width // 2, top + height // 2) != (0, 0, 0), 10),
              "the toast is painted")
        screenshot(x, "root", os.path.join(shots, "toast-scale2-before.png"))
        # On its body: left of the button, below the label.
        at = (left + 40, top + height - 30)
        place = (left, top)
        for n, by in enumerate(MOVES, 1):
            drag(x, at, by)
            wanted = (place[0] + by[0], place[1] + by[1])
            moved = wait_until(lambda: (b := toast_box(x)) and all(abs(p - q) <= 1 for p, q in zip(b[1:3], wanted))
                               and b, 5)
            now = toast_box(x)
            check(moved, f"drag {n} by {by}: the toast goes from {place} to {wanted}, not {now and now[1:3]}")
            screenshot(x, "root", os.path.join(shots, f"toast-scale2-after{n}.png"))
            if now:
                place = now[1:3]
                at = (at[0] + by[0], at[1] + by[1])
        print(f"screenshots in {shots}")
finally:
    peer.stdin.close()
    try:
        peer.wait(timeout=10)
    except subprocess.TimeoutExpired:
        peer.kill()
    openbox.terminate()
    x.stop()
finish("desktop toast")
