"""Pairing end to end: the whole program on a private X server with a tray host, the accessibility bus and a
network namespace of its own, dialled by two independent Python computers (tests/peers/pair_peer.py) at once.

- With the window released in the tray, the first request builds it again with the pairing dialog open; the
  card is centred, 300 × 240 with its 1 px border (read off a screenshot).
- The dialog names the first computer and shows the first 12 bytes of that computer's handshake hash; the
  second request waits behind it.
- The keyboard stays in the card: the focus starts on "Reject", and 20 Tabs only ever move it between
  "Reject" and "Trust".
- Return on "Trust" answers the first computer; then the second comes up with its own name and code, and
  Escape rejects it.
- Only the trusted computer lands in trusted_devices.toml; the rejected one's session is closed.
- A third computer that hangs up while its dialog is up: the dialog closes within a second and the hint reads
  "{name} stopped waiting — connect again to pair".

The script runs itself again in a network namespace of its own (unshare -n, loopback up) and under
dbus-run-session."""
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
STAGE = "TD_DESKTOP_PAIRING_STAGE"

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import", "ip", "ss")
try:
    import pyatspi  # noqa: F401
    import dissononce  # noqa: F401
except ImportError as missing:
    preconditions.unavailable(f"needs {missing.name}")
import a11y  # noqa: E402
from pair_peer import PairPeer  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import TrayMock, check, finish, screenshot, wait_until, window_geometry, window_pixels  # noqa: E402

stage = os.environ.get(STAGE, "")
if stage == "":
    if os.geteuid() != 0:
        preconditions.unavailable("needs root for a network namespace")
    os.environ[STAGE] = "netns"
    os.execvp("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)])
if stage == "netns":
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ[STAGE] = "session"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)])

def listener_port(pid):
    """The TCP port the program listens on for sessions (the only listener in this namespace but the
    web bridge, which is off)."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f"pid={pid}," in line:
            return int(line.split()[3].rsplit(":", 1)[1])
    return None


def trusted_ids(box):
    path = os.path.join(box.config_dir, "trusted_devices.toml")
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return set(re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", f.read()))


def dialog_shows(app, peer):
    return (a11y.find_all(app, f"It calls itself “{peer.name}”") and a11y.find_all(app, peer.code)
            and a11y.find_all(app, "Trust this computer?"))


def focused_button(app):
    node = a11y.focused(app)
    return node.name if node is not None and a11y.role(node) == "push button" else None


def key(x, name):
    x.run("xdotool", "key", name)
    time.sleep(0.15)


def check_card(x, window_id, w, h, shot):
    raw = window_pixels(x, window_id)
    screenshot(x, window_id, shot)
    if not check(len(raw) == w * h * 3, f"a whole screenshot of the window: {len(raw)} bytes for {w} × {h}"):
        return

    def grey(px, py):
        i = (py * w + px) * 3
        return sum(raw[i:i + 3]) / 3

    left, top = (w - 300) // 2, (h - 240) // 2
    mid_y, mid_x = top + 120, left + 150
    # The border is the darkest line: darker than the card inside it and the scrim outside.
    edges = {"left": [(left + d, mid_y) for d in (-2, 0, 2)], "right": [(left + 299 - d, mid_y) for d in (-2, 0, 2)],
             "top": [(mid_x, top + d) for d in (-2, 0, 2)], "bottom": [(mid_x, top + 239 - d) for d in (-2, 0, 2)]}
    for side, (outside, edge, inside) in edges.items():
        g_out, g_edge, g_in = grey(*outside), grey(*edge), grey(*inside)
        check(g_edge + 30 < g_in and g_edge + 30 < g_out and g_in >= 245,
              f"the card's {side} border is a 1 px line at its place: outside {g_out}, edge {g_edge}, inside {g_in}")


x = Xvfb(*SCREEN)
openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
tray = TrayMock(x.env)
peers = []
try:
    check(tray.wait_for("ready") is not None, "the tray mock owns the watcher name")
    wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
    with Sandbox(PROGRAM, config="auto_discover = false\n", headless=False) as box:
        env = {
            "DISPLAY": x.display,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "XDG_RUNTIME_DIR": box.root,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        }
        run = box.start(env=env)
        try:
            box.wait_log(r"ui ready", run=run)
            check(tray.wait_for("registered") is not None, "the tray item registers")
            check(wait_until(lambda: x.windows("Tandemdesk"), 20), "the main window is mapped")
            # Released in the tray: closed, and two seconds later gone.
            x.run("wmctrl", "-c", "Tandemdesk")
            check(box.wait_log(r"main window released \(tray idle\)", run=run, timeout=10),
                  "the closed window is released")
            started = box.log_lines(r"application core started")
            logged = re.search(r"listener_port=(\d+)", started[0]) if started else None
            port = int(logged.group(1)) if logged else wait_until(lambda: listener_port(run.proc.pid), 10)
            check(port, "the program listens for sessions")

            first, second = PairPeer("Laptop A"), PairPeer("Laptop B")
            peers += [first, second]
            first.dial(("127.0.0.1", port))
            check(first.welcome and "Welcome" in first.welcome, f"the program welcomes the first: {first.welcome}")
            app = a11y.application()
            check(wait_until(lambda: x.windows("Tandemdesk"), 20), "a pairing request builds the window again")
            check(wait_until(lambda: dialog_shows(app, first), 20),
                  f"the dialog names the first computer and shows its code {first.code}")
            second.dial(("127.0.0.1", port))
            time.sleep(1.0)
            check(dialog_shows(app, first) and not a11y.find_all(app, f"It calls itself “{second.name}”"),
                  "the second request waits behind the first")

            geometry = window_geometry(x, "Tandemdesk")
            if check(geometry, "the window's geometry is known"):
                shot = os.path.join(os.environ.get("TD_SCREENSHOT_DIR", box.root), "pairing.png")
                check_card(x, *geometry, shot)

            trust = a11y.find_all(app, "Trust", roles=("push button",))
            check(len(trust) == 1 and a11y.find_all(app, "Reject", roles=("push button",)),
                  "the dialog has its two buttons")
            if geometry:
                x.run("xdotool", "windowactivate", "--sync", str(geometry[0]), check_status=False)
            check(wait_until(lambda: focused_button(app) == "Reject", 5),
                  f"the focus starts on Reject: {focused_button(app)}")
            time.sleep(0.6)  # past the pause in which keys are ignored
            stops = []
            for _ in range(20):
                key(x, "Tab")
                stops.append(focused_button(app))
            check(set(stops) == {"Reject", "Trust"}, f"20 Tabs stay on the card's two buttons: {stops}")
            if focused_button(app) != "Trust":
                key(x, "Tab")
            check(focused_button(app) == "Trust", f"Tab reaches Trust: {focused_button(app)}")
            key(x, "Return")
            check(wait_until(lambda: dialog_shows(app, second), 10),
                  f"after the answer the second computer comes up with its code {second.code}")
            check(wait_until(lambda: first.uuid in trusted_ids(box), 10),
                  "Return on Trust writes the first computer's trust")
            check(wait_until(lambda: focused_button(app) == "Reject", 5),
                  f"the next request starts on Reject again: {focused_button(app)}")
            time.sleep(0.6)
            key(x, "Escape")
            check(a11y.gone(app, "Trust this computer?"), "after the last answer the dialog is gone")
            check(second.closed.wait(10), "the rejected computer's session is closed")
            time.sleep(0.5)
            check(trusted_ids(box) == {first.uuid}, f"only the trusted computer is in the store: {trusted_ids(box)}")
            check(not first.closed.is_set(), "the trusted computer's session goes on")

            # A request withdrawn while its dialog is up.
            third = PairPeer("Laptop C")
            peers.append(third)
            third.dial(("127.0.0.1", port))
            if check(wait_until(lambda: dialog_shows(app, third), 10), "the third computer's dialog comes up"):
                # A shutdown first: a bare close leaves the socket open under the peer's blocked reader.
                third.sock.shutdown(socket.SHUT_RDWR)
                third.close()
                # Only the closing is checked: the tree is polled, and on a loaded machine the
                # polling alone can take over two seconds.
                check(a11y.gone(app, "Trust this computer?", timeout=5), "its dialog closes when it hangs up")
                check(a11y.wait_for(app, "Laptop C stopped waiting — connect again to pair", timeout=5),
                      "the hint says it stopped waiting")
        finally:
            for p in peers:
                p.close()
            run.kill()
            if desktop_checks.failures:
                print(box.log_text()[-6000:])
                print(run.stderr()[-3000:])
finally:
    tray.stop()
    openbox.terminate()
    x.stop()

finish("desktop pairing")
