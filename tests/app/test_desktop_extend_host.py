"""Screen extension end to end, both computers real: A hosts (core_peer with a Wayland session's variable set,
the mock ScreenCast portal on the session bus, a real PipeWire with wireplumber, libx264), B receives (the whole
program on a private X server with a window manager, Mesa's llvmpipe). A live SMPTE bar source on PipeWire stands
for the virtual monitor the portal would make.

- A's {"extend": B} runs the whole path: portal, capture, BGRx to NV12, H.264, the video session, B's decoder and
  display window. B's screen shows the seven bars, each within 12 of the source's RGB.
- The portal saw one session with a virtual-monitor request, and its Start handed over the PipeWire remote;
  after the stop (Esc on B) the portal session is closed.
- Our own PipeWire source with cursor metadata: B draws the host's cursor sprite where the metadata puts it.
- TANDEMDESK_EXTEND_SYNTH on A sends the colour test stream instead: B's screen cycles through its hues.

The script runs itself again in a network namespace of its own (unshare -n, loopback up) and under
dbus-run-session."""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
import preconditions  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAMS = preconditions.built("tandemdesk", "core_peer", "session_peer")
PW_SOURCE = preconditions.built("pw_source")[0]
SCREEN = (1920, 1080)
STAGE = "TD_DESKTOP_EXTEND_HOST_STAGE"
TOLERANCE = 12

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "ip", "ss", "xdotool", "import", "pipewire",
                    "wireplumber", "pw-dump", "gst-launch-1.0", "ffmpeg")

preconditions.own_network_and_session_bus(__file__, STAGE)

from desktop_checks import check, finish, root_pixels, start_window_manager, wait_until  # noqa: E402
from extend_desktop import MockPortal, Pair, PipeWire  # noqa: E402


def near(a, b, tolerance=TOLERANCE):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def screen(x):
    return root_pixels(x, SCREEN[0])


def synth_colour(n):
    h = ((2 * n) % 360) / 360
    return tuple(math.trunc(min(255, max(0, (math.sin(2 * math.pi * (h + k / 3)) * 0.5 + 0.5) * 255)))
                 for k in range(3))


SYNTH_COLOURS = [synth_colour(n) for n in range(180)]


def bars_reference(folder):
    """The RGB of the source's bars, as gstreamer paints them."""
    raw = os.path.join(folder, "bars.bgrx")
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "num-buffers=1", "!",
                    f"video/x-raw,format=BGRx,width={SCREEN[0]},height={SCREEN[1]}", "!", "filesink",
                    f"location={raw}"], check=True, timeout=30)
    data = open(raw, "rb").read()
    y = int(SCREEN[1] * 0.3)
    bars = []
    for k in range(7):
        px = int((k + 0.5) * SCREEN[0] / 7)
        i = (y * SCREEN[0] + px) * 4
        bars.append(((px, y), (data[i + 2], data[i + 1], data[i])))
    return bars


def run_real(x, root, pw):
    node = pw.start_bars(*SCREEN)
    portal = MockPortal(root, node, pw.socket)
    pair = Pair(PROGRAMS, x, root, {})
    try:
        pair.host.send({"extend": pair.b_uuid})
        shown = wait_until(lambda: x.windows("Tandemdesk display"), 30)
        check(shown, "B maps its display window once A's stream is up")
        bars = bars_reference(root)
        seen = wait_until(lambda: all(near(screen(x)[1](*p), c) for p, c in bars), 20, 0.5)
        x.run("import", "-window", "root", "/tmp/extend-host-bars.png", check_status=False)
        _, at = screen(x)
        for (p, want) in bars:
            check(near(at(*p), want), f"bar at {p} reads {at(*p)}, the source's {want}")
        check(seen, "B's screen shows the source's seven bars")
        selects = portal.calls("SelectSources")
        check(len(selects) == 1 and selects[0]["args"]["options"].get("types") == 4,
              f"one portal session asks for a virtual monitor: {selects}")
        check(len(portal.calls("OpenPipeWireRemote")) == 1, "the PipeWire remote is handed over once")
        log = pair.host_log()
        check("extend host pipeline up" in log, "A's log says the pipeline is up")
        check("encoding in software" in log, "without a render node A encodes in software")

        x.run("xdotool", "key", "Escape")
        check(wait_until(lambda: not x.windows("Tandemdesk display"), 10), "Esc closes B's display")
        closed = portal.wait(lambda j: j.get("call") == "Session.Close", 10)
        check(closed is not None, "the stop closes the portal session")
        check(wait_until(lambda: "extend host pipeline stopped" in pair.host_log(), 10),
              "A's pipeline stops with the session")
    finally:
        pair.close("real stream")
        portal.stop()


def run_cursor(x, root, pw):
    """Our own source: one colour, and the cursor as metadata, held still, a 16 x 16 magenta square with its hot
    spot at (3, 5). B draws it where the host's cursor is."""
    background, at_x, at_y = (30, 140, 60), 600, 400
    node = pw.start_own_source(PW_SOURCE, *SCREEN, "--bgrx", "60,140,30", "--cursor", "ok", "--cursor-at",
                               f"{at_x},{at_y}", "--cursor-rgba", "255,0,255,255")
    portal = MockPortal(root, node, pw.socket)
    pair = Pair(PROGRAMS, x, root, {})
    try:
        pair.host.send({"extend": pair.b_uuid})
        check(wait_until(lambda: x.windows("Tandemdesk display"), 30), "B maps its display for the cursor stream")
        centre = (at_x - 3 + 8, at_y - 5 + 8)
        drawn = wait_until(lambda: near(screen(x)[1](*centre), (255, 0, 255)), 20, 0.3)
        x.run("import", "-window", "root", "/tmp/extend-host-cursor.png", check_status=False)
        _, at = screen(x)
        check(drawn, f"the host's cursor is drawn around {centre}: {at(*centre)}")
        check(near(at(at_x + 200, at_y + 200), background), f"the picture around it is the source's: "
                                                             f"{at(at_x + 200, at_y + 200)}")
        log = pair.host_log()
        check("first cursor sprite forwarded" in log, "A forwards the cursor's sprite")
    finally:
        pair.close("cursor")
        portal.stop()


def run_synth(x, root):
    pair = Pair(PROGRAMS, x, root, {}, host_env={"TANDEMDESK_EXTEND_SYNTH": "1"})
    try:
        pair.host.send({"extend": pair.b_uuid})
        check(wait_until(lambda: x.windows("Tandemdesk display"), 30), "B maps its display for the test stream")
        centre = (SCREEN[0] // 2, SCREEN[1] // 2)
        # Once it shows a hue of the cycle: the window may be black for a moment while the window
        # manager makes it full screen, longer on a loaded machine.
        wait_until(lambda: any(near(screen(x)[1](*centre), d, 3) for d in SYNTH_COLOURS), 15, 0.2)
        seen = []
        for _ in range(4):
            time.sleep(0.4)
            seen.append(screen(x)[1](*centre))
        x.run("import", "-window", "root", "/tmp/extend-host-synth.png", check_status=False)
        on_cycle = [c for c in seen if any(near(c, d, 3) for d in SYNTH_COLOURS)]
        check(len(on_cycle) == len(seen) and len(set(seen)) >= 3,
              f"the test stream cycles through its hues: {seen}")
    finally:
        pair.close("test stream")


x = Xvfb(*SCREEN)
wm = start_window_manager(x)
root = tempfile.mkdtemp(prefix="extend-host-")
pw = PipeWire(root)
try:
    run_real(x, root, pw)
    run_cursor(x, root, pw)
    run_synth(x, root)
finally:
    pw.stop()
    shutil.rmtree(root, ignore_errors=True)
    wm.terminate()
    wm.wait()
    x.stop()

finish("extend host")
