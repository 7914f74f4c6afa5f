"""The arrangement as a new user meets it: the whole program on a private X server with a window manager, in a
network namespace of its own, with two trusted computers (session_peer programs) dialled in over loopback.
Arrangement seeded in config.toml: this computer (0, 0, 1920 x 1080), Q on its right (1920, 0), P far apart
(5000, 3000), so that P cannot be reached.

- The devices page shows the arrangement card with the hint "Some computers are unreachable — open Arrange" in
  the card's warning colour (#9D5F00 pixels on the card: the orange darkened to read on it).
- A click on the card opens the page: P's tile carries the orange ring and the warning band is there.
- Q is dragged with xdotool to the left of this computer: while the button is held, the green bar (#30D158) runs
  along the whole left side of this computer's tile and both blue guides (#0A84FF) cross the canvas.
- The drop saves the snapped place: config.toml, read back with tomllib, has Q at x -1920, y 0.
- The view holds although the press brings Q's card under the canvas: this computer's tile (the name inside it)
  and P's orange ring stay within 1 px of where they were on the canvas before the press, while pressed, dragged
  and dropped.
- "Auto-arrange" makes P reachable: the orange ring and the warning go, and no place is left unreachable.

Everything runs inside `unshare -n` (only loopback exists) under dbus-run-session."""
import json
import os
import shutil
import subprocess
import sys
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import preconditions  # noqa: E402
from desktop_checks import check, failures, finish, settled, wait_until  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM, SESSION_PEER = preconditions.built("tandemdesk", "session_peer")
SCREEN = (1920, 1080)
INSIDE = "TD_DESKTOP_ARRANGE_INSIDE"
ORANGE = (0xFF, 0x9F, 0x0A)
# The card's warning text: the orange darkened until it reads on the light card (4.5:1).
CARD_WARNING = (0x9D, 0x5F, 0x00)
# The setup guide's "!" badge: the orange darkened under its white mark.
BADGE_ACTION = (0xA9, 0x67, 0x00)
GREEN = (0x30, 0xD1, 0x58)
BLUE = (0x0A, 0x84, 0xFF)
LIGHT_BACKGROUND = (0xFA, 0xFA, 0xFA)

for tool in ("Xvfb", "openbox", "dbus-run-session", "unshare", "xdotool", "import", "wmctrl", "ip"):
    if shutil.which(tool) is None:
        preconditions.unavailable(f"needs {tool}")

if os.environ.get(INSIDE) != "1":
    if os.geteuid() != 0:
        preconditions.unavailable("needs root for a network namespace")
    os.environ[INSIDE] = "1"
    os.execvp("unshare", ["unshare", "-n", "--", "dbus-run-session", "--", sys.executable, os.path.abspath(__file__)])

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

class Screen:
    """One screenshot of the whole screen, asked for the pixels of a colour."""

    def __init__(self, x):
        raw = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "rgb:-"], env=x.env,
                             capture_output=True, timeout=20, check=True).stdout
        self.raw = raw
        self.width, self.height = SCREEN

    def at(self, px, py):
        i = (py * self.width + px) * 3
        return tuple(self.raw[i:i + 3])

    def points(self, colour, box=None):
        wanted = bytes(colour)
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        out = []
        for py in range(max(0, y0), min(self.height, y1)):
            row = py * self.width * 3
            line = self.raw[row + max(0, x0) * 3:row + min(self.width, x1) * 3]
            start = 0
            while True:
                i = line.find(wanted, start)
                if i < 0:
                    break
                if i % 3 == 0:
                    out.append((max(0, x0) + i // 3, py))
                start = i + 1
        return out


def keep_shot(x, name):
    """With TD_ARRANGE_SHOTS naming a folder, the screen is saved there as name.png for a look by eye."""
    folder = os.environ.get("TD_ARRANGE_SHOTS")
    if folder:
        subprocess.run(["import", "-silent", "-window", "root", os.path.join(folder, name + ".png")], env=x.env,
                       timeout=20, check=False)


def bounding(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if points else None


def identity(folder):
    out = subprocess.run([SESSION_PEER, "--config-dir", folder, "identity"], capture_output=True, text=True,
                         check=True, timeout=30)
    return json.loads(out.stdout.splitlines()[0])


def trust_file(folder, peers):
    with open(os.path.join(folder, "trusted_devices.toml"), "w") as f:
        for name, ident in peers:
            f.write(f'[devices."{ident["uuid"]}"]\nname = "{name}"\npublic_key = "{ident["public_key"]}"\n'
                    "added_at_ms = 1\n\n")


def place_lines(uuid, x, y, w=1920.0, h=1080.0):
    return [f'[layout.places."{uuid}"]', f"x = {x!r}", f"y = {y!r}", f"w = {w!r}", f"h = {h!r}", ""]


def read_places(config_dir):
    with open(os.path.join(config_dir, "config.toml"), "rb") as f:
        return tomllib.load(f).get("layout", {}).get("places", {})


x = Xvfb(*SCREEN)
openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peers = []
box = Sandbox(PROGRAM, config=None, headless=False)
run = None
try:
    wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
    # The program uses the identity made here, so the peers can trust it before it starts.
    me = identity(box.config_dir)
    p_dir, q_dir = os.path.join(box.root, "P"), os.path.join(box.root, "Q")
    os.makedirs(p_dir)
    os.makedirs(q_dir)
    p, q = identity(p_dir), identity(q_dir)
    trust_file(box.config_dir, [("P", p), ("Q", q)])
    trust_file(p_dir, [("Desk", me)])
    trust_file(q_dir, [("Desk", me)])
    lines = ['device_name = "Desk"', "auto_discover = false", "auto_connect = false", "close_to_tray = false", "",
             "[layout]", "revision = 1", f'edited_by = "{me["uuid"]}"', ""]
    lines += place_lines(me["uuid"], 0.0, 0.0) + place_lines(q["uuid"], 1920.0, 0.0)
    lines += place_lines(p["uuid"], 5000.0, 3000.0)
    with open(os.path.join(box.config_dir, "config.toml"), "w") as f:
        f.write("\n".join(lines))

    env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
           "XDG_RUNTIME_DIR": box.root}
    run = box.start(env=env)
    started = box.wait_log(r"application core started", run=run)
    port = int(started[0].split("listener_port=")[1].split()[0])
    box.wait_log(r"ui ready", run=run)
    for folder in (p_dir, q_dir):
        err = open(os.path.join(folder, "stderr.log"), "w")
        peers.append(subprocess.Popen([SESSION_PEER, "--config-dir", folder, "dial", f"127.0.0.1:{port}",
                                       "--expect", me["uuid"]], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=err))

    window = wait_until(lambda: x.windows("Tandemdesk"), 20)
    check(len(window) == 1, f"the main window is mapped: {window}")
    # The client area is the only light surface on the black screen: its box is the window's.
    client = wait_until(lambda: bounding(Screen(x).points(LIGHT_BACKGROUND)), 20, 0.5)
    check(client is not None, "the window is painted")
    wx, wy, ww = client[0], client[1], client[2] - client[0]

    # A first run opens the setup guide (its "!" badge without the card's blue tiles); "Done" in the top
    # bar's right corner leaves it.
    def guide_open():
        shot = Screen(x)
        region = (wx, wy, wx + ww, wy + 420)
        return shot.points(BADGE_ACTION, region) and not shot.points(BLUE, region)

    if wait_until(guide_open, 5, 0.25):
        x.run("xdotool", "mousemove", str(wx + ww - 16 - 20), str(wy + 16 + 14), "click", "1")

    # Both peers connected: the card is there, with the warning hint in the card's warning colour.
    def card_shown():
        shot = Screen(x)
        hint = shot.points(CARD_WARNING, (wx, wy, wx + ww, wy + 420))
        blue = shot.points(BLUE, (wx, wy, wx + ww, wy + 420))
        return hint if hint and blue else None

    card_hint = wait_until(card_shown, 20, 0.5)
    keep_shot(x, "card")
    check(card_hint, "the card's hint is drawn in its warning colour under the miniature")

    def page_ready():
        shot = Screen(x)
        ring = shot.points(ORANGE, (wx, wy, wx + ww, wy + 900))
        return (shot, ring) if len(ring) > 200 else None

    # The card opens the page: a click 40 px above the hint's bottom line (banners may stand above the card).
    # A banner that comes or goes between the screenshot and the click moves the card, so a click that
    # left the devices page showing is made again where the card now is.
    opened = None
    for _ in range(3):
        hint_bottom = max(py for _, py in card_hint) if card_hint else wy + 200
        x.run("xdotool", "mousemove", str(wx + ww // 2), str(hint_bottom - 40), "click", "1")
        opened = wait_until(page_ready, 8, 0.5)
        if opened:
            break
        card_hint = card_shown()
        if not card_hint:
            opened = wait_until(page_ready, 12, 0.5)
            break
    keep_shot(x, "page")
    check(opened, "the arrangement page shows P's orange ring and the warning")
    q_box = own_box = None
    top = None
    if opened:
        # The tiles glide into the fitted view when the page opens; then the canvas stands still. A banner
        # may still come or go above the page and move the canvas: a capture notice shown while the
        # sessions came up goes at the core's next 3-s housekeeping. So the canvas's left margin, which
        # such a move changes, must stand still for longer than that (with room for a late tick on a loaded
        # machine) before anything is measured.
        def margin(shot):
            column = wx + 30 + 20
            return bytes(b for py in range(wy, min(wy + 900, shot.height)) for b in shot.at(column, py))

        settled(lambda: margin(Screen(x)), 4.0, 20, 0.2)
        shot = Screen(x)
        # Below the header, whose "Done" is drawn in the accent blue.
        blue = shot.points(BLUE, (wx, wy + 90, wx + ww, wy + 900))
        # Tile outlines are the exact blue: the columns where a side runs give this computer's two sides
        # and Q's; P's ringed tile is drawn in orange over its outline.
        columns = {}
        for px, py in blue:
            columns.setdefault(px, []).append(py)
        tall = sorted(px for px, ys in columns.items() if len(ys) > 20)
        sides = []
        for px in tall:
            if not sides or px - sides[-1][-1] > 3:
                sides.append([px])
            else:
                sides[-1].append(px)
        edges = [side[0] for side in sides]
        if check(len(edges) >= 3, f"this computer's and Q's sides are found: {edges}"):
            ys = [py for px in tall for py in columns[px]]
            top, bottom = min(ys), max(ys) + 1
            own_box = (edges[0], top, edges[1], bottom)
            q_box = (edges[1], top, edges[2], bottom)

    if own_box and q_box:
        tile_w = own_box[2] - own_box[0]
        grab = ((q_box[0] + q_box[2]) // 2, (q_box[1] + q_box[3]) // 2)
        offset = (grab[0] - q_box[0], grab[1] - q_box[1])
        margin = 14
        inner = (wx + 30 + margin, own_box[1] - 120, wx + ww - 30 - margin, own_box[3] + 120)
        canvas = (wx + 30, wy + 90, wx + ww - 30, wy + 900)

        def others(shot):
            """The tiles that are not dragged: this computer's by its name drawn inside its light fill (a side
            of the fill may be covered by Q's selection ring or the green bar), P's by its orange ring."""
            fill = bounding(shot.points(LIGHT_BACKGROUND, inner))
            name = None
            if fill is not None:
                ink = [(px, py) for py in range(fill[1] + 4, fill[3] - 4) for px in range(fill[0] + 4, fill[2] - 4)
                       if sum(shot.at(px, py)) < 3 * 128]
                name = bounding(ink)
            ring = bounding(shot.points(ORANGE, canvas))
            if name is None or ring is None:
                return {"this computer": name, "P": ring}
            # A banner that comes or goes above the page moves the whole canvas: places are taken from the
            # canvas's top edge, the first row below the page's light colour in a column inside its left side.
            column = wx + 30 + 20
            top = name[1]
            while top > wy and shot.at(column, top - 1) != LIGHT_BACKGROUND:
                top -= 1
            return {name_key: (b[0], b[1] - top, b[2], b[3] - top)
                    for name_key, b in (("this computer", name), ("P", ring))}

        def held_still(stage, now):
            for name, first in still.items():
                box_now = now.get(name)
                check(first is not None and box_now is not None
                      and max(abs(a - b) for a, b in zip(first, box_now)) <= 1,
                      f"{stage}: {name}'s tile stays within 1 px of where it was before the press: {first} -> {box_now}")

        # The selection card that the press brings shrinks the canvas; the view must hold, so every tile but
        # the dragged one stays where it was through the press, the drag and the drop.
        still = others(Screen(x))
        x.run("xdotool", "mousemove", str(grab[0]), str(grab[1]))
        x.run("xdotool", "mousedown", "1")
        x.run("xdotool", "mousemove", str(grab[0] - 4), str(grab[1]))
        # This computer's tile is looked for again (its fill is the page's light colour) once the page has
        # stopped moving: on a loaded machine the card can take longer than any fixed pause.

        def settled_own_box():
            last = None
            for _ in range(40):
                time.sleep(0.15)
                now = bounding(Screen(x).points(LIGHT_BACKGROUND, inner))
                if now is not None and now == last:
                    break
                last = now
            # The fill lies inside the 1 px outline.
            return None if last is None else (last[0] - 1, last[1] - 1, last[2] + 1, last[3] + 1)

        own_now = settled_own_box()
        check(own_now is not None, "this computer's tile is found during the drag")
        held_still("pressed", others(Screen(x)))
        if own_now:
            own_box = own_now
        target = (own_box[0] - tile_w + offset[0], own_box[1] + offset[1])
        steps = 12
        for i in range(1, steps + 1):
            px = grab[0] + (target[0] - grab[0]) * i // steps
            py = grab[1] + (target[1] - grab[1]) * i // steps
            x.run("xdotool", "mousemove", str(px), str(py))
            time.sleep(0.03)
        # Should the view have moved under the drag after all, the pointer follows it.
        own_now = settled_own_box()
        if own_now and own_now != own_box:
            own_box = own_now
            target = (own_box[0] - tile_w + offset[0], own_box[1] + offset[1])
            x.run("xdotool", "mousemove", str(target[0]), str(target[1]))
            time.sleep(0.3)
        held = Screen(x)
        keep_shot(x, "drag")
        held_still("dragged", others(held))
        own_h = own_box[3] - own_box[1]
        bar = held.points(GREEN, (own_box[0] - 2, own_box[1] - 2, own_box[0] + 6, own_box[3] + 2))
        bar_box = bounding(bar)
        check(bar_box is not None and bar_box[2] - bar_box[0] == 3 and bar_box[3] - bar_box[1] >= own_h - 4,
              f"the green bar runs 3 px wide along this computer's whole left side: {bar_box}, tile {own_box}")
        guide_cols = {}
        guide_rows = {}
        for px, py in held.points(BLUE):
            guide_cols[px] = guide_cols.get(px, 0) + 1
            guide_rows[py] = guide_rows.get(py, 0) + 1
        check(max(guide_cols.values(), default=0) > 2 * own_h,
              f"a vertical guide crosses the canvas (longest blue column {max(guide_cols.values(), default=0)})")
        check(max(guide_rows.values(), default=0) > 3 * tile_w,
              f"a horizontal guide crosses the canvas (longest blue row {max(guide_rows.values(), default=0)})")
        x.run("xdotool", "mouseup", "1")

        def q_saved():
            place = read_places(box.config_dir).get(q["uuid"])
            return place if place and place["x"] == -1920.0 and place["y"] == 0.0 else None

        saved = wait_until(q_saved, 10, 0.2)
        check(saved, f"the drop saves Q at (-1920, 0): {read_places(box.config_dir).get(q['uuid'])}")
        # Q glides into its snapped place; the others must not have moved meanwhile.
        time.sleep(0.6)
        keep_shot(x, "dropped")
        held_still("dropped", others(Screen(x)))

        # "Auto-arrange": the leftmost header button, right of the title; the page starts 30 px inside the
        # window and its header row first.
        shot = Screen(x)
        row_y = wy + 30 + 6
        button_x = None
        for px in range(wx + 30 + 150, wx + ww - 30):
            if shot.at(px, row_y) != LIGHT_BACKGROUND:
                button_x = px
                break
        check(button_x is not None, "the header's buttons are found")
        if button_x is not None:
            x.run("xdotool", "mousemove", str(button_x + 12), str(row_y + 4), "click", "1")

            def reachable():
                places = read_places(box.config_dir)
                pp = places.get(p["uuid"])
                return pp if pp and not (pp["x"] == 5000.0 and pp["y"] == 3000.0) else None

            check(wait_until(reachable, 10, 0.2), f"Auto-arrange moves P: {read_places(box.config_dir)}")
            check(wait_until(lambda: not Screen(x).points(ORANGE), 10, 0.5),
                  "after Auto-arrange no orange ring or warning is left")
finally:
    for peer in peers:
        try:
            peer.stdin.close()
        except OSError:
            pass
        peer.terminate()
        peer.wait()
    if run is not None:
        run.kill()
        if failures:
            print(box.log_text()[-6000:])
    box.cleanup()
    openbox.terminate()
    openbox.wait()
    x.stop()

finish("arrangement")
