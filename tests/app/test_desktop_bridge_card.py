"""The settings page's Web Bridge card as a screen reader meets it: the whole program on a private X server
with a window manager and a session bus with the accessibility bus, in a network namespace with no network
(unshare -n), so that the bridge, once on, waits for an address.

- The "Web Bridge" switch starts off, with no status line and no code.
- Its "Toggle" action turns it on: config.toml says web_bridge = true, and the card says "Waiting for a
  network connection" under the switch and shows no code, address or PIN, only the switch on.
- Toggled off again: web_bridge = false, the switch off and the line gone.

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
import sys
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
INSIDE_SESSION = "TD_DESKTOP_BRIDGE_CARD_SESSION"
SCREEN = (1280, 1100)
# Tall enough that the whole card is in view.
WINDOW = (560, 1050)
WAITING = "Waiting for a network connection"
SWITCH_ROLES = ("check box", "toggle button")

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "xdotool")
try:
    import pyatspi  # noqa: F401
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, start_window_manager, wait_until, window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def web_bridge(box):
    """config.toml's web_bridge as last written, or None while it cannot be read whole."""
    try:
        with open(os.path.join(box.config_dir, "config.toml"), "rb") as f:
            return tomllib.load(f).get("web_bridge", False)
    except (OSError, tomllib.TOMLDecodeError):
        return None


def panel_shown(app):
    """What of the code panel is in the tree: the image, the "PIN" label."""
    return [(a11y.role(n), n.name) for n in a11y.walk(app)
            if a11y.showing(n) and (a11y.role(n) == "image" or n.name == "PIN")]


def check_card(app, box):
    found = a11y.wait_for(app, "Web Bridge", roles=SWITCH_ROLES)
    if not check(found, f"the card has its \"Web Bridge\" switch:\n{a11y.dump(app)}"):
        return
    switch = found[0]
    check(not a11y.checked(switch), "the switch starts off")
    check(not a11y.find_all(app, WAITING), "with no status line")
    check(not panel_shown(app), f"and no code: {panel_shown(app)}")

    check(a11y.do_action(switch, "Toggle"), "the switch takes its Toggle action")
    check(wait_until(lambda: web_bridge(box) is True, 5), "config.toml says web_bridge = true")
    check(a11y.wait_for(app, WAITING, roles=("label",), timeout=10), f"the card says {WAITING!r}")
    check(a11y.checked(switch), "the switch stays on while the bridge waits")
    check(not panel_shown(app), f"no code, address or PIN without an address: {panel_shown(app)}")

    check(a11y.do_action(switch, "Toggle"), "the switch takes its Toggle action again")
    check(wait_until(lambda: web_bridge(box) is False, 5), "config.toml says web_bridge = false")
    check(a11y.gone(app, WAITING), "the status line goes")
    check(wait_until(lambda: not a11y.checked(switch), 5), "the switch is off")


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
try:
    with Sandbox(PROGRAM, headless=False) as box:
        run = box.start(args=["--no-install"], env=demo_env(x, box), wrapper=("unshare", "-n", "--"))
        try:
            box.wait_log(r"ui ready", run=run)
            mapped = wait_until(lambda: window_geometry(x, "Tandemdesk"), 20)
            if check(mapped, "the main window is mapped"):
                x.run("xdotool", "windowsize", "--sync", mapped[0], *map(str, WINDOW), check_status=False)
                app = a11y.application()
                a11y.close_guide_if_open(x, app)
                settings = a11y.wait_for(app, "Settings", roles=("push button",))
                if check(settings, "the top bar has \"Settings\""):
                    a11y.press(x, settings[0])
                    check_card(app, box)
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-4000:])
                print(run.stderr()[-2000:])
finally:
    openbox.terminate()
    x.stop()

finish("desktop bridge card")
