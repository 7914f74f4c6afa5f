"""The desktop's colour scheme switched while the program runs, as a user sees it: the whole program on a private
X server with a window manager and a session bus, with the demonstration computers and a desktop portal
(tests/peers/mock_portal_settings.py) that answers the scheme and announces its changes; the theme is "System".

- Light at the start, dark after the portal says so, light again: the window background is #FAFAFA, #1C1C1C,
  #FAFAFA, and a screenshot of each is kept (TD_SCREENSHOT_DIR, else the sandbox).
- Each sampled text (the title, the section header, computer names, the top bar's Settings button) is drawn in the
  same colour whenever the same scheme is shown, switched or not: a text that missed the switch keeps the
  other scheme's colour. Dark and light differ for every one of them.
- The fully inked pixels of the title and the names stand off the background by at least 4.5:1.
- Key elements in exact tints at exact x positions, in both schemes: the title starts at x 16 in the page's text
  colour (#191919, the 90 % black over #FAFAFA; #FFFFFF), "AVAILABLE DEVICES" starts at x 16, the top bar's last
  button ends 16 px inside the right edge; each computer's status dot (#30D158 connected, #34C759 discovered,
  #98989D offline) spans x 28 to 38, its name starts at x 50 and its button ends 28 px inside the right edge; an
  offline computer's disabled Connect has a flatter face than an enabled one.

The script runs itself again under dbus-run-session, so the program and the portal share a private session
bus."""
import json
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
PORTAL = os.path.join(HERE, "..", "peers", "mock_portal_settings.py")
SCREEN = (1280, 1024)
INSIDE_SESSION = "TD_DESKTOP_SCHEMES_SESSION"
BACKGROUNDS = {"light": (0xFA, 0xFA, 0xFA), "dark": (0x1C, 0x1C, 0x1C)}
PORTAL_SCHEME = {"dark": 1, "light": 2}
# The page's text colour as drawn: light, black at alpha 0xE6 over #FAFAFA; dark, white.
PAGE_TEXT = {"light": (0x19, 0x19, 0x19), "dark": (0xFF, 0xFF, 0xFF)}
DOTS = {"connected": (0x30, 0xD1, 0x58), "discovered": (0x34, 0xC7, 0x59), "offline": (0x98, 0x98, 0x9D)}
# Texts sampled by name; the first ones are large or bold enough to have fully inked pixels.
INKED = ("Tandemdesk", "Design MacBook", "Kiosk Pi")
SAMPLED = INKED + ("AVAILABLE DEVICES", "Settings")

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import")
try:
    import pyatspi
    import dbus  # noqa: F401 (the portal needs it)
except ImportError:
    preconditions.unavailable("needs python3-pyatspi and python3-dbus")
import a11y  # noqa: E402
import desktop_checks  # noqa: E402
from desktop_checks import check, demo_env, finish, screenshot, start_window_manager, wait_until  # noqa: E402
from desktop_checks import window_geometry, window_pixels  # noqa: E402

preconditions.own_session_bus(__file__, INSIDE_SESSION)


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class Shot:
    """One screenshot of the window: its pixels, and where the window's content starts on screen."""

    def __init__(self, x, window_id, origin, width, height):
        self.raw = window_pixels(x, window_id)
        self.origin, self.width, self.height = origin, width, height

    def at(self, sx, sy):
        px, py = sx - self.origin[0], sy - self.origin[1]
        if not (0 <= px < self.width and 0 <= py < self.height):
            return None
        i = (py * self.width + px) * 3
        return tuple(self.raw[i:i + 3])

    def ink(self, box):
        """The commonest colour inside `box` (the text's background) and the pixel farthest from it (its ink)."""
        bx, by, bw, bh = box
        pixels = [p for yy in range(by, by + bh) for xx in range(bx, bx + bw) if (p := self.at(xx, yy))]
        if not pixels:
            return None, None
        ground = max(set(pixels), key=pixels.count)
        ink = max(pixels, key=lambda p: sum((a - b) ** 2 for a, b in zip(p, ground)))
        return ground, ink


def samples(app):
    """name -> screen box of each sampled text (labels; the buttons' boxes are their whole face)."""
    out = {}
    for name in SAMPLED:
        found = [n for n in a11y.find_all(app, name) if a11y.role(n) not in ("application", "frame")]
        if found:
            e = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            # Inside the box, clear of a button's frame.
            inset = 6 if a11y.role(found[0]) == "push button" else 0
            out[name] = (e.x + inset, e.y + inset, max(1, e.width - 2 * inset), max(1, e.height - 2 * inset))
    return out


def look(x, app, scheme, shots, tag):
    """Waits for the scheme's background, then the ink of every sampled text; saves the screenshot."""
    window_id, width, height = window_geometry(x, "Tandemdesk")
    frame = a11y.find_all(app, "Tandemdesk", roles=("frame",))
    e = frame[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    origin = (e.x, e.y)
    # A banner that comes (the setup notice, a while after the start) moves the texts: the boxes are read on
    # both sides of the screenshot, and a shot they moved under is taken again.
    shot, boxes = None, {}
    for _ in range(5):
        before = samples(app)
        shot = wait_until(lambda: (s := Shot(x, window_id, origin, width, height)).at(origin[0] + 4,
                                                                                      origin[1] + height - 4)
                          == BACKGROUNDS[scheme] and s, 10, 0.3)
        boxes = samples(app)
        if boxes == before:
            break
        time.sleep(0.5)
    check(shot, f"{tag}: the window background turns {BACKGROUNDS[scheme]}")
    path = os.path.join(shots, f"scheme-{tag}.png")
    screenshot(x, window_id, path)
    print(f"screenshot: {path}")
    if not shot:
        return {}
    check(set(boxes) == set(SAMPLED), f"{tag}: every sampled text is shown: {sorted(boxes)}")
    key_elements(shot, scheme, tag)
    return {name: shot.ink(box) for name, box in boxes.items()}


def key_elements(shot, scheme, tag):
    """The top bar, the header and the device rows: exact tints and x positions, in window pixels (the content
    column starts 16 px in; a row's dot 12 px into the row, its name 12 px after the 10 px dot)."""
    w, h = shot.width, shot.height
    raw = shot.raw
    ground = BACKGROUNDS[scheme]

    def px(x, y):
        i = (y * w + x) * 3
        return tuple(raw[i:i + 3])

    def inked(x, rows):
        return any(px(x, y) != ground for y in rows)

    def first_inked(rows, xs):
        return next((x for x in xs if inked(x, rows)), None)

    bar = range(16, 48)
    title = [px(x, y) for y in bar for x in range(16, 180)]
    check(PAGE_TEXT[scheme] in title and first_inked(bar, range(0, 180)) == 16,
          f"{tag}: the title starts at x 16 in {PAGE_TEXT[scheme]}: starts at {first_inked(bar, range(0, 180))}, "
          f"inked {PAGE_TEXT[scheme] in title}")
    bar_end = first_inked(bar, range(w - 1, w // 2, -1))
    check(bar_end == w - 17, f"{tag}: the top bar's last button ends at x {w - 16}: {None if bar_end is None else bar_end + 1}")

    # The status dots, found down the column through their centres.
    rows = []
    y = 48
    while y < h - 12:
        colour = px(33, y)
        state = next((k for k, v in DOTS.items() if v == colour), None)
        if state is None:
            y += 1
            continue
        top = y
        while y < h and px(33, y) == colour:
            y += 1
        rows.append((state, (top + y) // 2))
        y += 20
    states = {state for state, _ in rows}
    check(states == set(DOTS), f"{tag}: dots of every state in their exact colours: {sorted(states)}")
    # Banners may stand between the header and the first row; the header is the first text above it.
    if rows:
        header = next((yy for yy in range(rows[0][1] - 20, 47, -1) if inked(16, range(yy, yy + 1))
                       or any(px(x, yy) != ground for x in range(16, 60))), None)
        header_left = None if header is None else first_inked(range(header - 8, header + 1), range(0, 60))
        check(header_left == 16, f"{tag}: \"AVAILABLE DEVICES\" starts at x 16: {header_left}")
    faces = {}
    for state, cy in rows:
        # A row under the pointer is filled: its own colour, left of the dot, is the ground there.
        fill = px(22, cy)
        plain = (ground, fill)

        def marked(x, band):
            return any(px(x, yy) not in plain for yy in band)

        line = [px(x, cy) for x in range(20, 46)]
        span = [20 + i for i, p in enumerate(line) if p not in plain]
        exact = [20 + i for i, p in enumerate(line) if p == DOTS[state]]
        check(span and span[0] == 28 and span[-1] == 37 and exact and exact[0] == 29 and exact[-1] == 36,
              f"{tag}: the {state} dot at y {cy} spans x 28 to 38: {span[:1] + span[-1:]}, exact {exact[:1] + exact[-1:]}")
        band = range(cy - 16, cy + 16)
        name_left = next((x for x in range(40, w // 2) if marked(x, band)), None)
        check(name_left in (50, 51), f"{tag}: the name beside the {state} dot at y {cy} starts at x 50: {name_left}")
        button_end = next((x for x in range(w - 1, w // 2, -1) if marked(x, band)), None)
        check(button_end == w - 29, f"{tag}: the {state} row's button ends at x {w - 28}: "
              f"{None if button_end is None else button_end + 1}")
        if button_end is not None:
            faces.setdefault(state == "offline", set()).add(px(button_end - 10, cy))
    enabled, disabled = faces.get(False, set()), faces.get(True, set())
    check(enabled and disabled and not enabled & disabled
          and all(max(abs(a - b) for a, b in zip(face, ground)) <= 12 for face in disabled),
          f"{tag}: disabled buttons have a flat face near the page colour {ground}, enabled ones another: "
          f"disabled {sorted(disabled)}, enabled {sorted(enabled)}")


class Portal:
    def __init__(self, scheme):
        self.proc = subprocess.Popen([sys.executable, PORTAL, "--scheme", str(PORTAL_SCHEME[scheme])],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.read("ready")

    def read(self, key):
        for line in self.proc.stdout:
            message = json.loads(line)
            if key in message:
                return message
        return None

    def switch(self, scheme):
        self.proc.stdin.write(f"scheme {PORTAL_SCHEME[scheme]}\n")
        self.proc.stdin.flush()
        return self.read("changed")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run(x, start, switches, shots):
    """Starts the program under the portal's `start` scheme, then switches through `switches`; the inks seen,
    in order, as (tag, scheme, inks)."""
    portal = Portal(start)
    seen = []
    try:
        check(portal.ready is not None, "the portal owns its name")
        with Sandbox(PROGRAM, config="auto_discover = true\n", headless=False) as box:
            run = box.start(env=demo_env(x, box), wrapper=("unshare", "-n", "--"))
            try:
                box.wait_log(r"ui ready", run=run)
                check(wait_until(lambda: window_geometry(x, "Tandemdesk"), 20), "the main window is mapped")
                app = a11y.application()
                a11y.close_guide_if_open(x, app)
                a11y.wait_for(app, "AVAILABLE DEVICES")
                wait_until(lambda: len(samples(app)) == len(SAMPLED), 10)
                seen.append((f"{start}-start", start, look(x, app, start, shots, f"{start}-start")))
                for n, scheme in enumerate(switches, 1):
                    check(portal.switch(scheme) is not None, f"the portal announces {scheme}")
                    tag = f"{start}-switch{n}-{scheme}"
                    seen.append((tag, scheme, look(x, app, scheme, shots, tag)))
            finally:
                run.kill()
                if desktop_checks.failures:
                    print(box.log_text()[-4000:])
    finally:
        portal.stop()
    return seen


x = Xvfb(*SCREEN)
openbox = start_window_manager(x)
shots = os.environ.get("TD_SCREENSHOT_DIR") or os.path.join("/tmp", f"td-schemes-{os.getpid()}")
os.makedirs(shots, exist_ok=True)
try:
    seen = run(x, "light", ("dark", "light"), shots) + run(x, "dark", (), shots)
finally:
    openbox.terminate()
    x.stop()

# The same scheme, the same ink, however it was reached; the two schemes, different inks.
by_scheme = {}
for tag, scheme, inks in seen:
    for name, (ground, ink) in inks.items():
        by_scheme.setdefault((scheme, name), []).append((tag, ground, ink))
        if name in INKED and ground is not None:
            check(contrast(ground, ink) >= 4.5, f"{tag}: {name!r} reads {contrast(ground, ink):.2f}:1 ({ink} on {ground})")
for (scheme, name), looks in sorted(by_scheme.items()):
    inks = {ink for _, _, ink in looks}
    near = all(max(abs(a - b) for a, b in zip(i, looks[0][2])) <= 2 for i in inks)
    check(near, f"{scheme}: {name!r} keeps one colour, switched or not: {looks}")
for name in SAMPLED:
    light, dark = by_scheme.get(("light", name)), by_scheme.get(("dark", name))
    if light and dark:
        check(light[0][2] != dark[0][2], f"{name!r} differs between the schemes: {light[0][2]} and {dark[0][2]}")
finish("desktop schemes")
