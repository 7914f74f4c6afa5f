"""The settings page and the setup guide as a user and a screen reader meet them: the whole program on a private
X server with a window manager, a session bus with the accessibility bus, in a network namespace of its own,
with the demonstration computers. /dev/uinput cannot be opened there (it is hidden where it exists), so the
guide opens by itself with the uinput card and its "Copy commands".

- Every control of the guide and of the page carries its label as its accessible name.
- "Copy commands", pressed by its action: the card says "Copied ✓" and the X server's clipboard holds the
  commands, byte for byte (xclip reads them); the commands are also there as accessible text: a read-only text, where the tree says it
  is on screen (clicks inside its reported corners land on its first and last lines), reached by Tab and
  selected by keyboard.
- Typing a device name writes nothing to config.toml; "Done" writes it.
- Tab walks the page in a window too short for it: every stop comes into the window's visible area, and it
  reaches every switch, field and link.
- Each switch's "Toggle" action writes its own key to config.toml within a second, either way; so does one
  whose window is closed into the tray right after it (the switch saves; nothing waits for "Done").

The script runs itself again under dbus-run-session, so the program and the accessibility bus share a
private session bus."""
import os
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
# Shorter than the page, so that Tab has to scroll it.
SHORT_WINDOW = (560, 480)
INSIDE_SESSION = "TD_DESKTOP_SETTINGS_SESSION"
GUIDE_TITLE = "One-time setup for this computer"
UINPUT_TITLE = "Let other computers control this one"
COPY_FAILED = "Couldn't copy — select the commands above"
COPIED = "Copied ✓"
UINPUT_COMMANDS = (
    "sudo tee /etc/udev/rules.d/99-tandemdesk-uinput.rules >/dev/null <<'EOF'\n"
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", MODE=\"0660\", GROUP=\"input\", OPTIONS+=\"static_node=uinput\"\n"
    "EOF\n"
    "sudo usermod -aG input \"$USER\"\n"
    "sudo modprobe uinput\n"
    "echo uinput | sudo tee /etc/modules-load.d/uinput.conf\n"
    "sudo udevadm control --reload-rules && sudo udevadm trigger")
# The page's switches that save, by label, with the config.toml key each writes.
SWITCHES = {
    "Discover Automatically": "auto_discover",
    "Connect Automatically": "auto_connect",
    "Clipboard Sync": "clipboard_sync",
    "Hide cursor while controlling": "hide_remote_cursor",
    "Keep this computer awake while linked": "keep_awake",
    "Keep running in the tray when closed": "close_to_tray",
    "Launch at login": "launch_at_login",
    "Switch & lock hotkeys": "switch_hotkeys",
    "Share this keyboard with the active screen": "share_keyboard",
    "Update automatically at startup": "auto_update",
}
# Tab must stop at each of these on the page (the switches besides).
PAGE_STOPS = {"Device Name", "Theme", "Received files folder", "Web Bridge", "Report an issue", "Check for updates"}
# Roles of the objects a user operates; each must be named.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
                 "password text", "spin button", "slider", "link", "menu item", "page tab", "list item"}
TYPED = "Studio Linux"

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "xdotool")
try:
    import pyatspi
except ImportError:
    preconditions.unavailable("needs python3-pyatspi")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import (check, demo_env, finish, settled, start_window_manager, wait_until,  # noqa: E402
                            window_geometry)

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def inside(inner, outer):
    ix, iy, iw, ih = inner
    ox, oy, ow, oh = outer
    return ix >= ox and iy >= oy and ix + iw <= ox + ow and iy + ih <= oy + oh


def controls(app):
    """(role, name, extents) of every showing control; the window frame and labels are not controls."""
    out = []
    for node in a11y.walk(app):
        if a11y.role(node) in CONTROL_ROLES and a11y.showing(node):
            try:
                out.append((a11y.role(node), node.name, extents(node)))
            except Exception:  # went away while we looked
                continue
    return out


def unnamed(app):
    return [(r, e) for r, n, e in controls(app) if not (n or "").strip()]


def config(box):
    """config.toml as the program last wrote it, or None while it cannot be read whole."""
    try:
        with open(os.path.join(box.config_dir, "config.toml"), "rb") as f:
            return tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError):
        return None


def config_text(box):
    with open(os.path.join(box.config_dir, "config.toml"), "rb") as f:
        return f.read()


def focus_of(app):
    node = a11y.focused(app)
    if node is None:
        return None
    try:
        return a11y.role(node), node.name, node
    except Exception:
        return None


def frame(app):
    found = a11y.find_all(app, "Tandemdesk", roles=("frame",))
    return found[0] if found else None


def activate(x):
    x.run("xdotool", "search", "--name", "^Tandemdesk$", "windowactivate", "--sync", check_status=False)


def button(app, name):
    found = a11y.wait_for(app, name, roles=("push button",), timeout=5)
    return found[0] if found else None


def switch(app, label):
    """The switch named `label`, scrolled into view or not (out of view it is not SHOWING)."""
    for node in a11y.walk(app):
        try:
            if a11y.role(node) in ("check box", "toggle button") and node.name == label:
                return node
        except Exception:
            continue
    return None


def hidden_uinput(box):
    """The wrapper that runs the program with /dev/uinput out of reach: a network namespace of its own and, where
    the node exists, a read-only empty file mounted over it."""
    if not os.path.exists("/dev/uinput"):
        return ("unshare", "-n", "--")
    empty = os.path.join(box.root, "no-uinput")
    open(empty, "w").close()
    return ("unshare", "-m", "-n", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$0" /dev/uinput && mount -o remount,bind,ro /dev/uinput && exec "$@"', empty)


def check_guide(x, app):
    if not check(a11y.wait_for(app, GUIDE_TITLE), "the setup guide opens by itself"):
        return
    missing = unnamed(app)
    check(not missing, f"every control of the guide is named; unnamed: {missing}")
    copy = button(app, "Copy commands")
    if not check(copy is not None, f"the uinput card has \"Copy commands\":\n{a11y.dump(app)}"):
        return
    check(a11y.do_action(copy, "Press"), "\"Copy commands\" takes its press action")
    check(a11y.wait_for(app, COPIED, timeout=5), f"the card says {COPIED!r}")
    check(not a11y.find_all(app, COPY_FAILED), f"and never {COPY_FAILED!r}")
    pasted = x.run("xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING", check_status=False)
    check(pasted == UINPUT_COMMANDS, f"the clipboard holds the commands: {pasted!r}")

    texts = a11y.find_all(app, f"Commands for {UINPUT_TITLE}")
    if not check(texts, f"the commands are shown as text:\n{a11y.dump(app)}"):
        return
    commands = texts[0]
    states = a11y.state_names(commands)
    check(a11y.role(commands) == "text", f"the commands have a text role: {a11y.role(commands)!r}")
    check("read only" in states and "editable" not in states and "multi line" in states,
          f"told read-only multi-line text, not an editable field: {states}")
    text = commands.queryText()
    # The text's lines come as paragraphs, each ended by U+2029 as Qt's text documents give them.
    shown = text.getText(0, text.characterCount).replace("\u2029", "\n")
    check(shown == UINPUT_COMMANDS, f"its accessible text is the commands: {shown!r}")
    check_commands_position(x, commands, text)
    # Tab reaches the commands from elsewhere and leaves them again (no trap); the keyboard selects them.
    activate(x)
    has_focus = lambda: commands.getState().contains(pyatspi.STATE_FOCUSED)  # noqa: E731
    copy.queryComponent().grabFocus()
    check(wait_until(lambda: copy.getState().contains(pyatspi.STATE_FOCUSED), 3), "the copy button takes the focus")
    reached = False
    for _ in range(12):
        x.run("xdotool", "key", "Tab")
        if wait_until(has_focus, 0.5):
            reached = True
            break
    if check(reached, f"Tab reaches the commands text: {a11y.state_names(commands)}"):
        x.run("xdotool", "key", "ctrl+Home", "ctrl+shift+End")
        picked = wait_until(lambda: text.getNSelections() and tuple(text.getSelection(0)), 2)
        check(picked == (0, text.characterCount), f"the whole commands text can be selected: {picked} "
                                                  f"of {text.characterCount}")
        x.run("xdotool", "key", "Tab")
        check(wait_until(lambda: not has_focus(), 2), "Tab moves on from the commands text")


def settled_extents(node, quiet=1.0, timeout=8.0):
    """The node's extents once they have stayed the same for `quiet` seconds."""
    return settled(lambda: extents(node), quiet, timeout)


def check_commands_position(x, node, text):
    """Where the tree places the commands is where they are drawn: a click just inside the reported top-left
    corner puts the caret on the first line, one just inside the bottom-left corner on the last."""
    lines = text.getText(0, text.characterCount).replace("\u2029", "\n").split("\n")
    first_end = len(lines[0])
    last_start = text.characterCount - len(lines[-1])
    for _ in range(2):
        left, top, width, height = settled_extents(node)
        carets = []
        for y in (top + 3, top + height - 3):
            x.run("xdotool", "mousemove", str(left + 3), str(y), "click", "1")
            time.sleep(0.3)
            carets.append(text.caretOffset)
        if extents(node) == (left, top, width, height):
            break
    check(carets[0] <= first_end and carets[1] >= last_start,
          f"clicks inside the reported corners of {(left, top, width, height)} land on the first and the last "
          f"line: carets {carets}, first line ends at {first_end}, last starts at {last_start}")


def check_typing(x, app, box):
    field = a11y.find_all(app, "Device Name", roles=("text", "entry"))
    if not check(field, f"the page has the \"Device Name\" field:\n{a11y.dump(app)}"):
        return
    before = config_text(box)
    activate(x)
    field[0].queryComponent().grabFocus()
    if not check(wait_until(lambda: field[0].getState().contains(pyatspi.STATE_FOCUSED), 3),
                 "the name field takes the focus"):
        return
    x.run("xdotool", "key", "ctrl+a")
    x.run("xdotool", "type", "--delay", "60", TYPED)
    text = field[0].queryText()
    check(wait_until(lambda: text.getText(0, text.characterCount) == TYPED, 3),
          f"the field reads what was typed: {text.getText(0, text.characterCount)!r}")
    time.sleep(1.5)
    check(config_text(box) == before, "typing writes nothing to config.toml")

    done = button(app, "Done")
    if check(done is not None, "the top bar has \"Done\""):
        a11y.press(x, done)
        saved = wait_until(lambda: (config(box) or {}).get("device_name") == TYPED, 3)
        check(saved, f"\"Done\" writes the typed name: {(config(box) or {}).get('device_name')!r}")


def check_tab_walk(x, app):
    window = frame(app)
    if not check(window is not None, "the window is in the tree"):
        return
    area = extents(window)
    below = [n for r, n, e in controls(app) if not inside(e, area)]
    check(below, f"the short window leaves controls out of view before Tab ({area})")
    activate(x)
    seen, outside = [], []
    first = None
    for _ in range(60):
        x.run("xdotool", "key", "Tab")
        time.sleep(0.2)
        focus = wait_until(lambda: focus_of(app), 2, 0.05)
        if focus is None:
            seen.append(None)
            continue
        role, name, node = focus
        if first is not None and (role, name) == first and len(seen) > 2:
            break
        first = first or (role, name)
        # The page scrolls as the focus moves; its position settles after a frame or two.
        place = wait_until(lambda: inside(extents(node), area) and extents(node), 1) or extents(node)
        seen.append((role, name))
        if not inside(place, area):
            outside.append((role, name, place))
    print(f"the focus went: {seen}")
    check(not outside, f"every focused control is inside the window's visible area {area}: {outside}")
    names = {s[1] for s in seen if s}
    missing = (PAGE_STOPS | set(SWITCHES)) - names
    check(not missing, f"Tab reaches every control of the page; never reached: {sorted(missing)}")
    check(all(n in names for n in below), f"among them those out of view at first: {below}")


def check_switches(x, app, box):
    # Each switch twice, so each key is seen written both ways.
    for label, key in SWITCHES.items():
        for _ in range(2):
            node = switch(app, label)
            if not check(node is not None, f"the page has the switch {label!r}"):
                break
            was = (config(box) or {}).get(key)
            if not check(isinstance(was, bool), f"config.toml has {key}: {was!r}"):
                break
            a11y.do_action(node, "Toggle")
            written = wait_until(lambda: (config(box) or {}).get(key) == (not was), 1.0, 0.02)
            check(written, f"{label!r} by its Toggle action writes {key} = {not was} within 1 s")
            check(wait_until(lambda: a11y.checked(node) == (not was), 1), f"{label!r} then reads {not was}")


def check_toggle_then_close(x, app, box, run):
    label, key = "Clipboard Sync", "clipboard_sync"
    node = switch(app, label)
    was = (config(box) or {}).get(key)
    if not check(node is not None and isinstance(was, bool), f"the switch {label!r} and its key {was!r}"):
        return
    started = time.monotonic()
    a11y.do_action(node, "Toggle")
    x.run("wmctrl", "-c", "Tandemdesk", check_status=False)
    written = wait_until(lambda: (config(box) or {}).get(key) == (not was), 1.0 - (time.monotonic() - started), 0.02)
    check(written, f"{label!r} toggled and the window closed at once: {key} = {not was} within 1 s "
                   f"(it is {(config(box) or {}).get(key)!r})")
    try:
        box.wait_log(r"main window released \(tray idle\)", run=run, timeout=15)
        released = True
    except AssertionError:
        released = False
    check(released, "the window closed into the tray")
    time.sleep(1.0)
    check((config(box) or {}).get(key) == (not was), f"and {key} stays {not was} afterwards")


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
# A tray to close the window into, so the close releases the window instead of leaving it there.
tray = desktop_checks.TrayMock(x.env)
try:
    check(tray.wait_for("ready") is not None, "the tray mock owns the watcher name")
    with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
        env = demo_env(x, box)
        run = box.start(env=env, wrapper=hidden_uinput(box))
        try:
            box.wait_log(r"ui ready", run=run)
            check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), "the main window is mapped")
            app = a11y.application()
            # The first save of the program's own settings lands before the checks start.
            check(wait_until(lambda: config(box) and "device_name" in config(box), 10), "config.toml is written")

            check_guide(x, app)
            a11y.close_guide_if_open(x, app)

            settings = button(app, "Settings")
            if check(settings is not None, "the top bar has \"Settings\""):
                a11y.press(x, settings)
                check(a11y.wait_for(app, "Discover Automatically", roles=("check box", "toggle button")),
                      "the settings page opens")
                missing = unnamed(app)
                check(not missing, f"every control of the settings page is named; unnamed: {missing}")
                check_typing(x, app, box)

                # Opened again in a window too short for the page.
                window_id = window_geometry(x, "Tandemdesk")[0]
                x.run("xdotool", "windowsize", "--sync", window_id, *map(str, SHORT_WINDOW), check_status=False)
                wait_until(lambda: window_geometry(x, "Tandemdesk")[1:] == SHORT_WINDOW, 5)
                a11y.press(x, button(app, "Settings"))
                if check(a11y.wait_for(app, "Discover Automatically", roles=("check box", "toggle button")),
                         "the settings page opens again"):
                    check_tab_walk(x, app)
                    check_switches(x, app, box)
                    check_toggle_then_close(x, app, box, run)
        finally:
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(run.stderr()[-3000:])
finally:
    tray.stop()
    openbox.terminate()
    x.stop()

finish("desktop settings")
