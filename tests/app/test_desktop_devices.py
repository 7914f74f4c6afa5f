"""The devices page, the per-computer panel and its saving, as a user meets them: the whole program on a
private X server with a window manager, a session bus with the accessibility bus, in a network namespace of
its own, with the eleven demonstration computers.

- The rows come in the core's order (by name), 64 px apart, each dot in its state's colour (read off a
  screenshot and compared with the state in the row's accessible detail line).
- A trusted connected computer's panel reads "Pointer speed  (1.5×)", "Fast-move boost  (3×)" and
  "Scroll speed  (1×)", with its sliders' value, minimum and maximum and its checkable switches; the scroll
  slider at its left end reads "Scroll speed  (0.3×)", and "Done" saves [devices.<id>] with
  scroll_speed = 0.25, edge = "auto" and align = 0.0.
- A screen reader's Increase and Decrease on each slider step it and its label, each action offered once.
- "Open Arrangement" saves nothing; an untrusted computer's panel has no trust section.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
import subprocess
import sys
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
INSIDE_SESSION = "TD_DESKTOP_DEVICES_SESSION"
# By name as bytes, as the core sends them, with the demonstration states.
DEMO = [("Design MacBook", "connected"), ("Kiosk Pi", "offline"), ("QA Surface", "offline"),
        ("Reception PC", "discovered"), ("Render Node 01", "connected"), ("Render Node 02", "connected"),
        ("Studio Display Mac", "connected"), ("Test Bench Win11", "discovered"), ("Ubuntu Laptop", "connected"),
        ("Unknown Laptop", "discovered"), ("Windows Gaming PC", "connected")]
DOTS = {(0x30, 0xD1, 0x58): "connected", (0x98, 0x98, 0x9D): "offline", (0x34, 0xC7, 0x59): "discovered",
        (0xFF, 0x9F, 0x0A): "other"}

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import", "xdotool")
try:
    import pyatspi  # noqa: F401
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import (check, demo_env, finish, screenshot, start_window_manager, wait_until,  # noqa: E402
                            window_geometry, window_pixels)

preconditions.own_session_bus(__file__, INSIDE_SESSION)

def dot_centres(x, window_id, width, height, column):
    """(y, state) of each status dot crossing the window's pixel column `column`, top to bottom."""
    raw = window_pixels(x, window_id)
    if len(raw) != width * height * 3:
        return None
    runs = []
    for y in range(height):
        i = (y * width + column) * 3
        state = DOTS.get(tuple(raw[i:i + 3]))
        if state and runs and runs[-1][1] == state and runs[-1][2] == y - 1:
            runs[-1][2] = y
        elif state:
            runs.append([y, state, y])
    return [((first + last) / 2, state) for first, state, last in runs if last - first >= 4]


def rows_in_view(app):
    """(name, state) of the device rows the screen shows, top to bottom."""
    names = {name for name, _ in DEMO}
    labels = a11y.find_all(app, test=lambda n: n in names)
    labels.sort(key=lambda node: a11y.centre(node)[1])
    details = a11y.find_all(app, test=lambda n: n.count("  ·  ") >= 1)
    details.sort(key=lambda node: a11y.centre(node)[1])
    states = [node.name.split("  ·  ")[1] for node in details]
    return [(label.name, state) for label, state in zip(labels, states)]



def settled_centre(node, timeout=5.0):
    """The node's centre once it stays put for 0.3 s: a panel's cards can still be moving in."""
    end = time.monotonic() + timeout
    last = a11y.centre(node)
    while time.monotonic() < end:
        time.sleep(0.3)
        now = a11y.centre(node)
        if now == last:
            return now
        last = now
    return last


def open_panel(x, app, name):
    a11y.close_guide_if_open(x, app, timeout=0)
    label = a11y.wait_for(app, name)
    if not check(label, f"the row of {name} is shown"):
        return False
    cx, cy = a11y.centre(label[0])
    x.run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
    return check(a11y.wait_for(app, "POINTER"), f"{name}'s panel opens")


def check_slider_actions(app):
    """A screen reader's Increase and Decrease (AT-SPI doAction) move each slider a step, and its label
    follows; each action is offered once. Stepped back, nothing changes in the end."""
    for slider in a11y.find_all(app, roles=("slider",)):
        caption = slider.name.split("  (")[0]
        names = a11y.action_names(slider)
        check(names.count("Increase") == 1 and names.count("Decrease") == 1,
              f"{caption!r} offers Increase and Decrease once each: {names}")
        start, low, high = a11y.value(slider)
        for action, steps, wanted in (("Increase", 1, start + 0.1), ("Decrease", 2, start - 0.1),
                                      ("Increase", 1, start)):
            for _ in range(steps):
                check(a11y.do_action(slider, action), f"{caption!r} takes its {action} action")
            moved = wait_until(lambda: abs(a11y.value(slider)[0] - wanted) < 1e-3, 2)
            check(moved, f"{caption!r} after {action} x{steps} reads {wanted:.2f}: {a11y.value(slider)[0]:.4f}")
            check(a11y.wait_for(app, test=lambda n: n.startswith(caption + "  (")
                                and n == f"{caption}  ({round(wanted, 2):g}×)", timeout=2),
                  f"its label reads {wanted:.2f}: {slider.name!r}")


def config_devices(box):
    path = os.path.join(box.config_dir, "config.toml")
    with open(path, "rb") as f:
        return tomllib.load(f).get("devices", {})


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
try:
    with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
        env = demo_env(x, box)
        run = box.start(env=env, wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), "the main window is mapped")
            app = a11y.application()
            a11y.close_guide_if_open(x, app)
            a11y.wait_for(app, "AVAILABLE DEVICES")

            # Rows and dots, read until the screen and the tree agree (idle demonstration computers turn
            # offline after ten seconds, which may fall between the two readings).
            window_id, width, height = window_geometry(x, "Tandemdesk")
            seen = dots = None
            for _ in range(5):
                seen = rows_in_view(app)
                dots = dot_centres(x, window_id, width, height, 16 + 12 + 5)
                if seen and dots and seen == rows_in_view(app) and len(dots) == len(seen):
                    break
                time.sleep(0.5)
            names = [name for name, _ in seen]
            check(len(seen) >= 8, f"most of the eleven rows fit the window: {seen}")
            check(names == [name for name, _ in DEMO][:len(names)], f"the rows come in the core's order: {names}")
            check(dots is not None and len(dots) == len(seen), f"one dot per row: {dots} for {seen}")
            if dots and len(dots) == len(seen):
                gaps = [round(b[0] - a[0]) for a, b in zip(dots, dots[1:])]
                check(all(g == 64 for g in gaps), f"the rows are 64 px apart: {gaps}")
                wanted = [state if state in ("connected", "offline", "discovered") else "other" for _, state in seen]
                check([state for _, state in dots] == wanted, f"each dot has its state's colour: {dots} for {seen}")
            shot = os.path.join(os.environ.get("TD_SCREENSHOT_DIR", box.root), "devices.png")
            screenshot(x, window_id, shot)

            # A trusted connected computer's panel.
            if open_panel(x, app, "Design MacBook"):
                for text in ("Pointer speed  (1.5×)", "Fast-move boost  (3×)", "Scroll speed  (1×)",
                             "Placement is set in the Arrangement view.", "POINTER", "SCROLL", "KEYBOARD", "TRUST",
                             "Invert the scroll direction sent to Design MacBook."):
                    # The panel's lower cards may come a frame after its header.
                    check(a11y.wait_for(app, text, timeout=5), f"the panel shows {text!r}")
                check(a11y.find_all(app, "Forget this computer", roles=("push button",)),
                      "a trusted computer's panel has its forget button")
                sliders = a11y.find_all(app, roles=("slider",))
                ranges = sorted(tuple(round(v, 6) for v in a11y.value(s)) for s in sliders)
                check(ranges == [(1.0, 0.25, 4.0), (1.5, 0.2, 4.0), (3.0, 1.0, 6.0)],
                      f"the sliders expose value, minimum and maximum: {ranges}")
                # Switches are check boxes to a screen reader, whose checked state follows the switch.
                switches = a11y.find_all(app, roles=("check box",),
                                         test=lambda n: n in ("Natural scroll direction", "Swap Cmd ⇄ Ctrl shortcuts"))
                check(len(switches) == 2 and not any(a11y.checked(s) for s in switches),
                      f"the two switches are check boxes, both off: {[s.name for s in switches]}")
                if switches:
                    cx, cy = settled_centre(switches[0])
                    x.run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
                    check(wait_until(lambda: a11y.checked(switches[0]), 5), "a switched-on switch reads checked")

                scroll = [s for s in sliders if abs(a11y.value(s)[1] - 0.25) < 1e-6]
                if check(len(scroll) == 1, "the scroll slider is found by its range"):
                    # Dragged past its left end.
                    cx, cy = a11y.centre(scroll[0])
                    x.run("xdotool", "mousemove", str(cx), str(cy), "mousedown", "1")
                    for step in range(1, 6):
                        x.run("xdotool", "mousemove", str(cx - 50 * step), str(cy))
                    x.run("xdotool", "mouseup", "1")
                    check(a11y.wait_for(app, "Scroll speed  (0.3×)"), "the slider at its left end reads 0.3")
                a11y.press(x, a11y.wait_for(app, "Done", roles=("push button",))[0])
                check(a11y.wait_for(app, "AVAILABLE DEVICES"), "Done goes back to the devices page")
                saved = wait_until(lambda: config_devices(box), 10)
                check(len(saved) == 1, f"Done saves one computer's settings: {saved}")
                if saved:
                    (only,) = saved.values()
                    check(only.get("scroll_speed") == 0.25 and only.get("edge") == "auto" and only.get("align") == 0.0
                          and only.get("pointer_gain") == 1.5 and only.get("pointer_accel") == 3.0
                          and only.get("scroll_natural") is True and only.get("translate_modifiers") is False,
                          f"the saved settings: {only}")

            # Open Arrangement leaves without saving.
            before = config_devices(box)
            if open_panel(x, app, "Render Node 01"):
                check_slider_actions(app)
                scroll = [s for s in a11y.find_all(app, roles=("slider",)) if abs(a11y.value(s)[1] - 0.25) < 1e-6]
                if scroll:
                    cx, cy = a11y.centre(scroll[0])
                    x.run("xdotool", "mousemove", str(cx), str(cy), "click", "1", "key", "End")
                a11y.press(x, a11y.wait_for(app, "Open Arrangement", roles=("push button",))[0])
                check(a11y.gone(app, "POINTER"), "Open Arrangement closes the panel")
                time.sleep(1.0)
                check(config_devices(box) == before, "Open Arrangement saves nothing")
                done = a11y.wait_for(app, "Done", roles=("push button",))
                if done:
                    a11y.press(x, done[0])
                a11y.wait_for(app, "AVAILABLE DEVICES")

            # An untrusted computer's panel has no trust section.
            if open_panel(x, app, "Unknown Laptop"):
                check(not a11y.find_all(app, "TRUST"), "an untrusted computer's panel has no TRUST header")
                check(not a11y.find_all(app, "Forget this computer"), "nor a forget button")
                shot = os.path.join(os.environ.get("TD_SCREENSHOT_DIR", box.root), "panel.png")
                screenshot(x, window_id, shot)
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(run.stderr()[-3000:])
finally:
    openbox.terminate()
    x.stop()

finish("desktop devices")
