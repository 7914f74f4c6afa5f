"""The home and arrangement pages by keyboard, as a user without a pointer meets them: the whole program on a
private X server with a window manager, a session bus with the accessibility bus, in a network namespace of
its own, with the demonstration computers. Keys are typed with xdotool; where the focus is, and what each
object is called, is read off the accessibility tree.

- Tab reaches the device rows (buttons named by their computer) and their buttons ("Disconnect Design
  MacBook"); the offline computer's "Connect Kiosk Pi" is skipped, is neither ENABLED nor SENSITIVE,
  `a11y.press` refuses it and its press action changes nothing.
- Return on a row opens its panel; Space on "Open Arrangement" opens the arrangement page.
- Tab reaches the unplaced chips there; Space on one places its computer, and Tab then reaches its tile.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
INSIDE_SESSION = "TD_DESKTOP_KEYBOARD_SESSION"
OFFLINE = "Kiosk Pi"
CONNECTED = "Design MacBook"
# Connected from the start: unplaced, so each is a chip on the arrangement page.
DEMO_CONNECTED = {"Windows Gaming PC", "Studio Display Mac", "Ubuntu Laptop", "Render Node 01", "Render Node 02",
                  "Design MacBook"}

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "xdotool")
try:
    import pyatspi  # noqa: F401
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, start_window_manager, wait_until, window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def focus_of(app):
    node = a11y.focused(app)
    if node is None:
        return None
    try:
        return a11y.role(node), node.name, node
    except Exception:
        return None


def tab_until(x, app, wanted, limit=60, key="Tab"):
    """Types `key` until the focused object passes `wanted(role, name, node)`; every (role, name) passed on
    the way, and the object found (or None)."""
    seen = []
    for _ in range(limit):
        x.run("xdotool", "key", key)
        time.sleep(0.15)
        focus = wait_until(lambda: focus_of(app), 2, 0.05)
        if focus is None:
            seen.append(None)
            continue
        seen.append(focus[:2])
        if wanted(*focus):
            return seen, focus[2]
    return seen, None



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
            check(a11y.wait_for(app, "AVAILABLE DEVICES"), "the devices page is shown")
            window_id = window_geometry(x, "Tandemdesk")[0]
            x.run("xdotool", "windowactivate", "--sync", str(window_id), check_status=False)
            x.run("xdotool", "windowfocus", "--sync", str(window_id), check_status=False)

            # The disabled Connect: reported disabled, refused by a11y.press, inert by its action.
            offline = wait_until(lambda: a11y.find_all(app, f"Connect {OFFLINE}", roles=("push button",)), 10)
            if check(offline, f"{OFFLINE}'s row has its Connect button"):
                states = a11y.state_names(offline[0])
                check("enabled" not in states and "sensitive" not in states,
                      f"the offline computer's Connect is neither enabled nor sensitive: {states}")
                try:
                    a11y.press(x, offline[0])
                    check(False, "a11y.press refuses a disabled button")
                except AssertionError as refused:
                    check("disabled" in str(refused), f"a11y.press refuses it as disabled: {refused}")
                a11y.do_action(offline[0], "Press")
                time.sleep(1.0)
                check(not a11y.find_all(app, "POINTER"), "its press action opens no panel")
                check(a11y.find_all(app, "AVAILABLE DEVICES"), "and leaves the devices page as it was")

            # Tab through the page: rows and row buttons, never the disabled one.
            seen, row = tab_until(x, app, lambda r, n, _: r == "push button" and n == CONNECTED)
            check(row is not None, f"Tab reaches {CONNECTED}'s row: {seen}")
            seen_more, button = tab_until(x, app, lambda r, n, _: n == f"Disconnect {CONNECTED}", limit=4)
            check(button is not None, f"then its Disconnect: {seen_more}")
            seen_rest, _ = tab_until(x, app, lambda r, n, _: False, limit=30)
            passed = [s for s in seen + seen_more + seen_rest if s]
            print(f"the focus went: {passed}")
            check(("push button", OFFLINE) in passed, f"Tab reaches {OFFLINE}'s row too: {passed}")
            check(all(name != f"Connect {OFFLINE}" for _, name in passed),
                  f"the disabled Connect is never focused: {passed}")

            # Return on a row opens its panel.
            _, row = tab_until(x, app, lambda r, n, _: r == "push button" and n == CONNECTED)
            x.run("xdotool", "key", "Return")
            check(a11y.wait_for(app, "POINTER", timeout=5), "Return on the row opens its panel")

            # Space on "Open Arrangement" opens the page.
            seen, opener = tab_until(x, app, lambda r, n, _: n == "Open Arrangement", limit=20)
            if check(opener is not None, f"Tab reaches \"Open Arrangement\": {seen}"):
                x.run("xdotool", "key", "space")
                check(a11y.wait_for(app, "Arrangement", timeout=5), "Space on it opens the arrangement page")

                # The unplaced computers' chips, then the tile of the one placed by Space.
                seen, chip = tab_until(x, app, lambda r, n, node: r == "push button" and n in DEMO_CONNECTED,
                                       limit=20)
                if check(chip is not None, f"Tab reaches a chip: {seen}"):
                    placed = chip.name
                    x.run("xdotool", "key", "space")
                    tile_shown = wait_until(lambda: [n for n in a11y.find_all(app, placed, roles=("push button",))
                                                     if "Place it" not in (n.description or "")], 5)
                    check(tile_shown, f"Space on the chip places {placed}")
                    time.sleep(0.5)
                    seen, tile = tab_until(x, app, lambda r, n, node: r == "push button" and n == placed
                                           and "Place it" not in (node.description or ""), limit=30)
                    check(tile is not None, f"Tab reaches {placed}'s tile: {seen}")
                    print(f"on the arrangement page the focus went: {seen}")
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(run.stderr()[-3000:])
finally:
    openbox.terminate()
    x.stop()

finish("desktop keyboard")
