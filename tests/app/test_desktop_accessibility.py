"""Disabled controls of the real window as a screen reader meets them: the whole program on a private X server
with a window manager, a session bus with the accessibility bus, in a network namespace of its own, with the
demonstration computers.

- An offline computer's "Connect" is reported neither ENABLED nor SENSITIVE, still names its press action,
  and pressing it by that action (AT-SPI doAction) leaves the row as it was; a connected computer's
  "Disconnect" reads ENABLED and SENSITIVE.
- A computer that turns offline while shown (an idle demonstration computer does after ten seconds): its
  "Connect" turns disabled, and the bus is told so ("object:state-changed:enabled" to false), so a screen
  reader that keeps the states it was told does not keep the old one.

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
INSIDE_SESSION = "TD_DESKTOP_ACCESSIBILITY_SESSION"
OFFLINE = "Kiosk Pi"            # offline from the start
CONNECTED = "Design MacBook"    # stays connected
TURNS_OFFLINE = "Reception PC"  # discovered, offline ten seconds after it was last seen

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "xdotool")
try:
    import pyatspi
    from gi.repository import GLib
except ImportError:
    preconditions.unavailable("needs python3-pyatspi and python3-gi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, start_window_manager, wait_until, window_geometry  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)

# (button name, detail1) of every enabled-state change the bus delivers; pumped by `pump`.
enabled_changes = []


def on_state_changed(event):
    try:
        enabled_changes.append((event.source.name, event.detail1, event.source))
    except Exception:  # the source went away
        pass


def pump(seconds):
    """Lets the accessibility bus's events reach `on_state_changed` for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        time.sleep(0.05)


def row_button(app, device):
    """The push button in the row of `device` (the one level with its name), or None."""
    labels = a11y.find_all(app, device)
    if not labels:
        return None
    _, label_y = a11y.centre(labels[0])
    # Row buttons name their computer: "Connect Kiosk Pi".
    buttons = [b for b in a11y.find_all(app, roles=("push button",),
                                        test=lambda n: n in (f"Connect {device}", f"Disconnect {device}"))
               if abs(a11y.centre(b)[1] - label_y) < 32]
    return buttons[0] if len(buttons) == 1 else None


def row_state(app, device):
    """The state word of the detail line level with `device`'s name ("offline", "discovered", …), or None."""
    labels = a11y.find_all(app, device)
    if not labels:
        return None
    _, label_y = a11y.centre(labels[0])
    for detail in a11y.find_all(app, test=lambda n: n.count("  ·  ") >= 1):
        if 0 < a11y.centre(detail)[1] - label_y < 32:
            return detail.name.split("  ·  ")[1]
    return None


def row_in_state(app, device, state, button):
    """`device`'s row button when the row reads `state` and the button `button`, else None."""
    found = row_button(app, device)
    return (found if found is not None and found.name == f"{button} {device}" and row_state(app, device) == state
            else None)



# Registered before the program starts: the program sends the events that someone listens to.
pyatspi.Registry.registerEventListener(on_state_changed, "object:state-changed:enabled")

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

            # The one that may turn soon is looked at first.
            turning = wait_until(lambda: row_in_state(app, TURNS_OFFLINE, "discovered", "Connect")
                                 or row_in_state(app, TURNS_OFFLINE, "offline", "Connect"), 10)
            turning_was_enabled = turning is not None and a11y.enabled(turning)

            offline = wait_until(lambda: row_in_state(app, OFFLINE, "offline", "Connect"), 10)
            if check(offline is not None, f"{OFFLINE}'s row is offline with a Connect button: {row_state(app, OFFLINE)}"):
                states = a11y.state_names(offline)
                check("enabled" not in states and "sensitive" not in states,
                      f"the offline computer's Connect is neither enabled nor sensitive: {states}")
                check("focusable" not in states, f"nor focusable: {states}")
                check("Press" in a11y.action_names(offline), f"it still names its press action: "
                      f"{a11y.action_names(offline)}")
                a11y.do_action(offline, "Press")
                # Watched for 1.5 s, the row never reads otherwise; a read taken while the rows move (the
                # other computer turning offline) may find no state or button level with the name, and then
                # counts for nothing. The row must then read as before.
                states = set()
                watch_end = time.monotonic() + 1.5
                while time.monotonic() < watch_end:
                    states.add(row_state(app, OFFLINE))
                    time.sleep(0.1)
                check(states - {None} == {"offline"},
                      f"pressing it by its action changes nothing in the row: {sorted(map(str, states))}")
                check(wait_until(lambda: row_in_state(app, OFFLINE, "offline", "Connect"), 5),
                      f"the row still reads offline with its Connect: {row_state(app, OFFLINE)}")

            connected = wait_until(lambda: row_in_state(app, CONNECTED, "connected", "Disconnect"), 10)
            check(connected is not None and a11y.enabled(connected),
                  f"a connected computer's Disconnect is enabled: {connected and a11y.state_names(connected)}"
                  f" ({row_state(app, CONNECTED)})")

            # A computer turning offline while shown.
            if check(turning is not None, f"{TURNS_OFFLINE}'s row has its button"):
                check(wait_until(lambda: row_state(app, TURNS_OFFLINE) == "offline", 25),
                      f"{TURNS_OFFLINE} turns offline: {row_state(app, TURNS_OFFLINE)}")
                check(wait_until(lambda: not a11y.enabled(turning), 5),
                      f"its Connect then reads disabled: {a11y.state_names(turning)}")
                if turning_was_enabled:
                    pump(2.0)
                    _, turning_y = a11y.centre(turning)
                    told = [detail for name, detail, source in enabled_changes
                            if name == f"Connect {TURNS_OFFLINE}" and a11y.centre(source)[1] == turning_y]
                    check(told and told[-1] == 0, f"the bus is told that its Connect is no longer enabled: {told} of "
                          f"{[(name, detail) for name, detail, _ in enabled_changes]}")
                else:
                    print(f"note: {TURNS_OFFLINE} was offline before the test looked; its state change is not seen")
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(run.stderr()[-3000:])
finally:
    openbox.terminate()
    x.stop()

finish("desktop accessibility")
