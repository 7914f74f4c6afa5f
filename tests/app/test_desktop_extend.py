"""Screen extension as the receiving computer's user sees it: the whole program on a private X server with a
window manager, in a network namespace of its own, and an independent Python computer (tests/peers/pair_peer.py)
that it trusts as the host: ExtendStart on the control session, then a session of the video role.

- Colour pictures (frames without a VideoConfig: their first three bytes are a colour) paint the whole screen.
- The status pill sits at the top left while statistics are on, its text (read through the accessibility bus)
  carries the statistics, and it is absent when the setting is off or the host asks to hide it.
- An H.264 stream of SMPTE bars (ffmpeg with libx264, BT.709, cut at its access-unit delimiters) shows its seven
  bars, stretched over the screen, each within 12 of their RGB before encoding; the host's cursor sprite is drawn where
  CursorPos puts it, and follows it.
- Esc leaves the display and the host gets ExtendStop "stopped"; a cut session takes the window with it.
- The demonstration cycles through its hues.
All of it on OpenGL (Mesa's llvmpipe) and again with QT_QUICK_BACKEND=software.

The script runs itself again in a network namespace of its own (unshare -n, loopback up) and under
dbus-run-session."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
SCREEN = (1280, 1024)
STREAM = (1920, 1080)
STAGE = "TD_DESKTOP_EXTEND_STAGE"
TOLERANCE = 12

preconditions.tools("Xvfb", "openbox", "dbus-run-session", "unshare", "wmctrl", "import", "ip", "ss", "xdotool",
                    "ffmpeg")
try:
    import dissononce  # noqa: F401
    import msgpack  # noqa: F401
    import pyatspi  # noqa: F401
except ImportError as missing:
    preconditions.unavailable(f"needs {missing.name}")
import a11y  # noqa: E402
from extend_host import ExtendHost, access_units, listener_port  # noqa: E402
from desktop_checks import check, finish, root_pixels, start_window_manager, wait_until  # noqa: E402

preconditions.own_network_and_session_bus(__file__, STAGE)


def screen(x):
    return root_pixels(x, SCREEN[0])


def share_of(raw, colour, slack=2):
    n = len(raw) // 3
    hits = sum(1 for i in range(0, len(raw), 3)
               if all(abs(raw[i + k] - colour[k]) <= slack for k in range(3)))
    return hits / n


def near(a, b, tolerance=TOLERANCE):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def pill_width(x, colour, tolerance=20):
    """How far the status pill reaches along row 14 from x = 12 (0: no pill)."""
    _, at = screen(x)
    width = 0
    for px in range(12, SCREEN[0]):
        if near(at(px, 14), colour, tolerance):
            if px > 20:
                break
        else:
            width = px - 11
    return width


def video_frame(seq, data, keyframe, stamp_ms):
    pieces = [data[i:i + 49152] for i in range(0, len(data), 49152)] or [b""]
    return [{"VideoFrame": [seq, 1 if keyframe else 0, k, len(pieces), stamp_ms, bytes(p)]}
            for k, p in enumerate(pieces)]


def bars_stream(folder):
    """Access units of 30 frames of SMPTE bars, each starting at its delimiter, and the RGB of the first
    frame before encoding."""
    h264 = os.path.join(folder, "bars.h264")
    rgb = os.path.join(folder, "bars.rgb")
    size = f"{STREAM[0]}x{STREAM[1]}"
    # The bars as RGB, converted as a host converts (BT.709, limited range) before they are encoded.
    base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            f"smptebars=size={size}:rate=30,format=rgb24"]
    subprocess.run(base + ["-frames:v", "30", "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                           "-c:v", "libx264", "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264", h264],
                   check=True)
    subprocess.run(base + ["-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", rgb], check=True)
    return access_units(open(h264, "rb").read()), open(rgb, "rb").read()


def demo_colour(tick):
    h = ((2 * tick + 2) % 360) / 360
    return tuple(math.trunc(min(255, max(0, (math.sin(2 * math.pi * (h + k / 3)) * 0.5 + 0.5) * 255)))
                 for k in range(3))


DEMO_COLOURS = [demo_colour(t) for t in range(180)]


class Receiver:
    """The program on the display, trusting `host`."""

    def __init__(self, x, host, backend, config=""):
        self.box = Sandbox(PROGRAM, config=f"auto_discover = false\nextend_receiver = true\n{config}",
                           headless=False)
        with open(os.path.join(self.box.config_dir, "trusted_devices.toml"), "w") as f:
            f.write(host.trusted_entry())
        env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_RUNTIME_DIR": self.box.root, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
        if backend == "software":
            env["QT_QUICK_BACKEND"] = "software"
        self.run = self.box.start(env=env)
        self.box.wait_log(r"ui ready", run=self.run)
        self.port = wait_until(lambda: listener_port(self.run.pid), 10)

    def close(self, what):
        status = self.run.stop()
        if status != 0 and self.run.leak_checker_crashed():
            print(f"note: {what}: LeakSanitizer's tracer crashed at exit; this run's leak check was not done")
            status = 0
        check(status == 0, f"{what}: SIGTERM ends the program with status 0 (got {status}); "
                           f"stderr {self.run.stderr()[-2000:]!r}")
        self.run.kill()
        if __import__("desktop_checks").failures:
            print(self.box.log_text()[-6000:])
        self.box.cleanup()


def start_session(x, receiver, host, features=(), dial=True):
    """ExtendStart on the control session (dialled first unless it is up), the video session once the
    receiver has said yes; the video peer."""
    if dial:
        host.dial_as(("127.0.0.1", receiver.port), "control", features)
    mark = host.mark()
    host.send("ExtendStart")
    state = host.wait_packet(lambda p: isinstance(p, dict) and "ExtendState" in p, since=mark)
    check(state is not None and state["ExtendState"][0] is True, f"the receiver takes the session: {state}")
    video = host.video_twin()
    video.dial_as(("127.0.0.1", receiver.port), "video")
    shown = wait_until(lambda: x.windows("Tandemdesk display"), 15)
    check(shown, "the display window is mapped once the video session is up")
    return video


def check_colours(x, video, what):
    for seq, colour in enumerate([(0, 200, 0), (30, 60, 220)], start=1):
        for piece in video_frame(seq, bytes(colour) + b"\x00" * 13, True, int(time.time() * 1000)):
            video.send(piece)
        painted = wait_until(lambda: share_of(screen(x)[0], colour) > 0.95, 10, 0.3)
        check(painted, f"{what}: the colour picture {colour} covers the screen")
        x.run("import", "-window", "root", f"/tmp/extend-{what}-colour{seq}.png", check_status=False)


def check_bars(x, video, host, units, reference, what):
    video.send({"VideoConfig": [1, STREAM[0], STREAM[1]]})
    seq = 3  # after the two colour pictures: no gap for the receiver to count as lost
    for n, unit in enumerate(units):
        for piece in video_frame(seq, unit, n == 0, int(time.time() * 1000)):
            video.send(piece)
        seq += 1
        time.sleep(1 / 30)
    sx, sy = SCREEN[0] / STREAM[0], SCREEN[1] / STREAM[1]
    y = int(STREAM[1] * 0.3)
    bars = []
    for k in range(7):
        px = int((k + 0.5) * STREAM[0] / 7)
        i = (y * STREAM[0] + px) * 3
        bars.append((px, tuple(reference[i:i + 3])))

    def readings():
        at = screen(x)[1]
        return [at(int(px * sx), int(y * sy)) for px, _ in bars]

    # Decoding 1080p takes a while on a loaded machine: the bars are read once they are all shown.
    wait_until(lambda: all(near(got, want) for got, (_, want) in zip(readings(), bars)), 10, 0.2)
    x.run("import", "-window", "root", f"/tmp/extend-{what}-bars.png", check_status=False)
    for k, (got, (px, want)) in enumerate(zip(readings(), bars)):
        check(near(got, want), f"{what}: bar {k} at stream ({px}, {y}) reads {got}, the source's {want}")

    # The host's cursor: a 16 × 16 magenta sprite with its hot spot at (4, 4).
    sprite = bytes([255, 0, 255, 255]) * 256
    host.send({"CursorSprite": [16, 16, 4.0, 4.0, sprite]})
    for cx, cy in ((640, 360), (200, 600)):
        host.send({"CursorPos": [float(cx), float(cy)]})
        left, top = (cx - 4) * sx, (cy - 4) * sy
        centre = (int(left + 8 * sx), int(top + 8 * sy))
        seen = wait_until(lambda: near(screen(x)[1](*centre), (255, 0, 255)), 5, 0.2)
        check(seen, f"{what}: the cursor sprite is drawn around {centre} for CursorPos ({cx}, {cy}): "
                    f"{screen(x)[1](*centre)}")
    x.run("import", "-window", "root", f"/tmp/extend-{what}-marker.png", check_status=False)


def run_backend(x, backend, units, reference):
    what = backend
    # Statistics on: the pill, which grows with the first statistics (every 5 s).
    host = ExtendHost("Studio")
    receiver = Receiver(x, host, backend)
    try:
        video = start_session(x, receiver, host)
        chosen = receiver.box.log_lines(r"GPU render back end selected: OpenGL")
        check(bool(chosen) == (backend == "opengl"), f"{what}: the OpenGL back end is chosen only there: {chosen}")
        check_colours(x, video, what)
        wait_until(lambda: pill_width(x, (30, 60, 220)) > 100, 10, 0.3)
        width = pill_width(x, (30, 60, 220))
        check(width > 100, f"{what}: the status pill is at the top left ({width} px wide)")
        # The statistics the core reports each second, read as a screen reader reads the pill.
        app = a11y.application()
        line = re.compile(r"Showing Studio's display — \d+\.\d fps · \d+\.\d Mbps · \d+ dropped — Esc to exit")
        found = a11y.wait_for(app, test=lambda name: bool(line.fullmatch(name or "")), timeout=10)
        check(found, f"{what}: the status line carries the statistics")
        x.run("import", "-window", "root", f"/tmp/extend-{what}-stats.png", check_status=False)
        check_bars(x, video, host, units, reference, what)

        mark = host.mark()
        x.run("xdotool", "key", "Escape")
        stop = host.wait_packet(lambda p: isinstance(p, dict) and "ExtendStop" in p, since=mark)
        check(stop == {"ExtendStop": ["stopped"]}, f"{what}: Esc sends the host ExtendStop \"stopped\": {stop}")
        check(wait_until(lambda: not x.windows("Tandemdesk display"), 10), f"{what}: Esc closes the display")

        # A second session on the same control session, cut by the host: the window goes with it.
        video.close()
        video = start_session(x, receiver, host, dial=False)
        host.close()
        video.close()
        check(wait_until(lambda: not x.windows("Tandemdesk display"), 15), f"{what}: a cut session closes the display")
    finally:
        host.close()
        receiver.close(f"{what} stats on")

    # The host asks to hide the statistics (on software), or the setting is off (on OpenGL): no pill.
    host = ExtendHost("Studio")
    config, features = ("", ["pref:hide-stats-overlay"]) if backend == "software" else \
        ("extend_stats_overlay = false\n", [])
    receiver = Receiver(x, host, backend, config)
    try:
        video = start_session(x, receiver, host, features)
        time.sleep(0.5)
        check_colours(x, video, what + "-quiet")
        time.sleep(6)
        width = pill_width(x, (30, 60, 220))
        check(width == 0, f"{what}: without statistics there is no pill ({width} px)")
        x.run("import", "-window", "root", f"/tmp/extend-{what}-quiet.png", check_status=False)
        video.close()
    finally:
        host.close()
        receiver.close(f"{what} quiet")


def run_demo(x, backend):
    box = Sandbox(PROGRAM, config="auto_discover = false\n", headless=False)
    env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
           "XDG_RUNTIME_DIR": box.root, "TANDEMDESK_RECEIVER_DEMO": "1"}
    if backend == "software":
        env["QT_QUICK_BACKEND"] = "software"
    run = box.start(env=env)
    try:
        box.wait_log(r"receiver window open", run=run)
        wait_until(lambda: x.windows("Tandemdesk display"), 10)
        # Once it shows a hue of the cycle: the window may be black for a moment while the window
        # manager makes it full screen, longer on a loaded machine.
        wait_until(lambda: any(near(screen(x)[1](SCREEN[0] // 2, SCREEN[1] // 2), d, 3) for d in DEMO_COLOURS), 10, 0.1)
        seen = []
        for _ in range(4):
            time.sleep(0.4)
            seen.append(screen(x)[1](SCREEN[0] // 2, SCREEN[1] // 2))
        x.run("import", "-window", "root", f"/tmp/extend-demo-{backend}.png", check_status=False)
        on_cycle = [c for c in seen if any(near(c, d, 3) for d in DEMO_COLOURS)]
        check(len(on_cycle) == len(seen) and len(set(seen)) >= 3,
              f"demo {backend}: the screen cycles through the demo's hues: {seen}")
        report = box.wait_log(r"receiver demo", run=run, timeout=10)
        label = "gpu" if backend == "opengl" else "shared"
        check(f"path={label}" in report[0], f"demo {backend}: the {label} path paints: {report[0]}")
        status = run.stop()
        check(status == 0, f"demo {backend}: SIGTERM ends it with status 0 (got {status})")
    finally:
        run.kill()
        box.cleanup()


x = Xvfb(*SCREEN)
wm = start_window_manager(x)
folder = tempfile.mkdtemp(prefix="extend-")
try:
    units, reference = bars_stream(folder)
    check(len(units) == 30, f"the stream is cut into its 30 access units ({len(units)})")
    for backend in ("opengl", "software"):
        run_backend(x, backend, units, reference)
        run_demo(x, backend)
finally:
    shutil.rmtree(folder, ignore_errors=True)
    wm.terminate()
    wm.wait()
    x.stop()

finish("extend")
