#!/usr/bin/python3
"""Screen extension's receiving side, timed per frame: the whole program (tandemdesk) on a 1920x1080 Xvfb with
openbox, in a network namespace of its own, and a Python computer it trusts as the host
(tests/peers/pair_peer.py) streaming a 1080p60 H.264 stream (ffmpeg's testsrc2 through libx264, zero latency,
cut at its access-unit delimiters) at 60 frames a second over a video session on loopback.

  bench/extend_bench.py [--bin build/default/bin] [--seconds 20] [--losses 30] [--backend opengl|software]

- last piece -> rendered, beyond its decode: for each picture the display window rendered, the time from the
  receiver task taking the frame's last VideoFrame piece to the window's first rendered frame after it took
  the picture, less that frame's own decode(+convert) time (from its hand-over to the decoder until the
  converted picture is published). p50 and p99 over --seconds of stream, beside half the round trip of a
  Ping on the same extend session's control session (answered by the program's session runner, the Python
  host measuring; one every 300 ms while the stream runs), and half the round trip of one byte over a
  loopback TCP connection between two Python ends. Aim: p99 at most 2 ms above the half round trip (its
  p50). The parts are printed too: last piece -> handed to the decoder, decode(+convert), published ->
  taken by the window, taken -> rendered, and how many pictures were superseded unshown.
- loss -> VideoNack: --losses losses in turn of a whole frame (a frame-number gap), a piece before the last
  of a frame ("early": piece (n-1)//2 of n) and the last piece of a frame, one a second; for each, the frame intervals (1/60 s) from the moment
  the host left the piece out until the VideoNack reached it, and the same from when the piece that shows
  the loss was sent. The host answers a VideoNack by going on from the stream's next keyframe. Aim: at most
  1 frame.

The per-frame stamps come from the program's log with TANDEMDESK_LOG=info,tandemdesk_app::extend::frames=debug
(CLOCK_MONOTONIC microseconds; the host's times are CLOCK_MONOTONIC too). Not a test: it prints figures and
asserts nothing.

The script runs itself again in a network namespace of its own (unshare -n, loopback up) and under
dbus-run-session, as tests/app/test_desktop_extend.py does.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))

STAGE = "TD_EXTEND_BENCH_STAGE"
SCREEN = (1920, 1080)
FPS = 60
INTERVAL_NS = 1_000_000_000 // FPS
PIECE = 49152
AIM_ABOVE_MS = 2.0
AIM_NACK_FRAMES = 1.0
NACK_WAIT_FRAMES = 90  # longer than the keyframe interval: a late VideoNack is still seen

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
parser.add_argument("--seconds", type=float, default=20.0)
parser.add_argument("--losses", type=int, default=30)
parser.add_argument("--backend", choices=("opengl", "software"), default="opengl")
parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="more of the program's environment (such as QSG_RENDER_LOOP=basic)")
args = parser.parse_args()

import preconditions  # noqa: E402
preconditions.own_network_and_session_bus(__file__, STAGE, sys.argv[1:])

from desktop_checks import start_window_manager, wait_until  # noqa: E402
from extend_frames import FRAMES_TARGET, frame_records, match_rendered, own_units  # noqa: E402
from extend_host import ExtendHost, access_units, listener_port  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402
from remote_bench import half_tcp_round_trip, pct, wait_until as wait_until_ns  # noqa: E402


class Host(ExtendHost):
    """The extend session's host; it notes when each Pong and VideoNack came in."""

    def __init__(self, name):
        super().__init__(name)
        self.arrivals = []  # (monotonic ns, packet) of Pong and VideoNack

    def recv(self):
        packet = super().recv()
        if isinstance(packet, dict) and ("Pong" in packet or "VideoNack" in packet):
            self.arrivals.append((time.monotonic_ns(), packet))
        return packet


def make_stream(folder, frames):
    """Access units of a 1080p60 stream, each from its delimiter on, and whether each is a keyframe."""
    h264 = os.path.join(folder, "stream.h264")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={SCREEN[0]}x{SCREEN[1]}:rate={FPS}", "-frames:v", str(frames),
                    "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264",
                    "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "20M", "-maxrate", "20M",
                    "-bufsize", "6M", "-g", "60", "-x264-params", "aud=1", "-f", "h264", h264], check=True)
    units = access_units(open(h264, "rb").read())
    keys = [b"\x00\x00\x01\x65" in u or b"\x00\x00\x01\x25" in u or b"\x00\x00\x01\x45" in u for u in units]
    return units, keys


def pieces_of(seq, data, keyframe, stamp_ms):
    parts = [data[i:i + PIECE] for i in range(0, len(data), PIECE)] or [b""]
    return [{"VideoFrame": [seq, 1 if keyframe else 0, k, len(parts), stamp_ms, bytes(p)]}
            for k, p in enumerate(parts)]


class Streamer:
    """Sends the stream at 60 frames a second; leaves out what `plan` asks; on a VideoNack goes on from the
    next keyframe."""

    def __init__(self, video, units, keys):
        self.video, self.units, self.keys = video, units, keys
        self.seq = 1
        self.index = 0
        self.next_ns = time.monotonic_ns()
        self.nacks_seen = 0

    def _nacked(self):
        n = sum(1 for _, p in self.video.arrivals if "VideoNack" in p)
        fresh = n > self.nacks_seen
        self.nacks_seen = n
        return fresh

    def frame(self, drop=None):
        """One frame, paced; `drop`: None, "frame", "early" (a piece before the last) or "last". The moments (ns) the dropped piece
        would have gone and the piece after it went, when one was dropped."""
        wait_until_ns(self.next_ns)
        self.next_ns += INTERVAL_NS
        if self._nacked():
            while not self.keys[self.index]:
                self.index = (self.index + 1) % len(self.units)
        unit, key = self.units[self.index], self.keys[self.index]
        self.index = (self.index + 1) % len(self.units)
        pieces = pieces_of(self.seq, unit, key, int(time.time() * 1000))
        self.seq += 1
        lost_at = None
        if drop == "frame":
            lost_at = time.monotonic_ns()
            pieces = []
        skip = {"early": (len(pieces) - 1) // 2, "last": len(pieces) - 1}.get(drop)
        for k, piece in enumerate(pieces):
            if k == skip:
                lost_at = time.monotonic_ns()
                continue
            self.video.send(piece)
        return lost_at, len(pieces)

    def pieces_next(self):
        return len(pieces_of(0, self.units[self.index], False, 0))


def pinger(host, stop, sent):
    seq = 1
    while not stop.is_set():
        sent[seq] = time.monotonic_ns()
        host.send({"Ping": [seq, int(time.time() * 1000)]})
        seq += 1
        stop.wait(0.3)


def fmt_ms(v):
    return f"{v:7.3f} ms"


def main():
    bin_dir = os.path.abspath(args.bin)
    program = os.path.join(bin_dir, "tandemdesk")
    folder = tempfile.mkdtemp(prefix="extend-bench-")
    x = Xvfb(*SCREEN)
    wm = start_window_manager(x)
    box = None
    run = None
    try:
        frames = int(args.seconds * FPS) + 120
        units, keys = make_stream(folder, min(frames, 1800))
        tcp_halves = [us / 1000 for us in half_tcp_round_trip(300, INTERVAL_NS / 1e9)]

        host = Host("Studio")
        box = Sandbox(program, config="auto_discover = false\nextend_receiver = true\n", headless=False)
        with open(os.path.join(box.config_dir, "trusted_devices.toml"), "w") as f:
            f.write(host.trusted_entry())
        env = {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_RUNTIME_DIR": box.root, "TANDEMDESK_LOG": f"info,{FRAMES_TARGET}=debug"}
        if args.backend == "software":
            env["QT_QUICK_BACKEND"] = "software"
        env.update(dict(item.split("=", 1) for item in args.env))
        run = box.start(env=env)
        box.wait_log(r"ui ready", run=run)
        port = wait_until(lambda: listener_port(run.pid), 10)
        host.dial_as(("127.0.0.1", port), "control")
        mark = host.mark()
        host.send("ExtendStart")
        state = host.wait_packet(lambda p: isinstance(p, dict) and "ExtendState" in p, since=mark)
        if not state or state["ExtendState"][0] is not True:
            sys.exit(f"the receiver did not take the session: {state}")
        video = host.video_twin()
        video.dial_as(("127.0.0.1", port), "video")
        if not wait_until(lambda: x.windows("Tandemdesk display"), 15):
            sys.exit("no display window")
        video.send({"VideoConfig": [1, SCREEN[0], SCREEN[1]]})
        time.sleep(1.0)

        streamer = Streamer(video, units, keys)
        # Warm-up: the decoder's first pictures, the window's first textures.
        for _ in range(FPS):
            streamer.frame()
        time.sleep(0.3)
        start_us = time.monotonic_ns() // 1000
        stop = threading.Event()
        pings = {}
        ping_thread = threading.Thread(target=pinger, args=(host, stop, pings), daemon=True)
        ping_thread.start()
        nacks_before = streamer.nacks_seen
        for _ in range(int(args.seconds * FPS)):
            streamer.frame()
        stop.set()
        ping_thread.join()
        end_us = time.monotonic_ns() // 1000
        nacks_in_stream = sum(1 for _, p in video.arrivals if "VideoNack" in p) - nacks_before
        time.sleep(0.5)

        # Losses, one a second, each kind in turn.
        kinds = ("frame", "early", "last")
        losses = []
        for n in range(args.losses):
            kind = kinds[n % 3]
            for _ in range(FPS - 1):
                streamer.frame()
            # A piece before the last, or the last one, of a frame of two pieces or more.
            need = {"frame": 1, "early": 2, "last": 2}[kind]
            tries = 0
            while streamer.pieces_next() < need and tries < 120:
                streamer.frame()
                tries += 1
            if streamer.pieces_next() < need:
                continue
            seen = len([1 for _, p in video.arrivals if "VideoNack" in p])
            lost_at, _ = streamer.frame(drop=kind)
            # The piece that shows the loss: the next one sent (the same frame's, or the next frame's first).
            shown_at = lost_at if kind == "early" else streamer.next_ns
            for _ in range(NACK_WAIT_FRAMES):
                streamer.frame()
                nacks = [t for t, p in video.arrivals if "VideoNack" in p]
                if len(nacks) > seen:
                    break
            nacks = [t for t, p in video.arrivals if "VideoNack" in p]
            losses.append((kind, lost_at, shown_at, nacks[seen] if len(nacks) > seen else None))
        time.sleep(0.5)

        # Half round trips of the control session's pings during the stream.
        pong_at = {p["Pong"][0]: t for t, p in host.arrivals if "Pong" in p}
        ping_halves = [(pong_at[s] - t) / 2e6 for s, t in pings.items() if s in pong_at]

        every = own_units(frame_records(box, "frame decoded"))
        window = FPS
        decoded = [r for r in every if r["own"] and start_us <= r["own"][1] <= end_us]
        rendered = frame_records(box, "frame rendered")
        rows = match_rendered(decoded, rendered)
        beyond, total, decode, to_decoder, to_take, to_write, to_render = [], [], [], [], [], [], []
        for d, r in rows:
            _, last_piece, handed = d["own"]
            dec = (d["published_us"] - handed) / 1000
            tot = (r["rendered_us"] - last_piece) / 1000
            total.append(tot)
            decode.append(dec)
            beyond.append(tot - dec)
            to_decoder.append((handed - last_piece) / 1000)
            to_take.append((r["taken_us"] - r["published_us"]) / 1000)
            to_write.append((r["written_us"] - r["taken_us"]) / 1000)
            to_render.append((r["rendered_us"] - r["written_us"]) / 1000)
        span_s = (end_us - start_us) / 1e6
        pending_max = max((d["pending"] for d in decoded), default=-1)
        stale_max = max((min(e["pending"] for e in every[j:j + window]) for j, r in enumerate(every)
                         if r in decoded), default=0)
        skipped = sum(int(m) for m in re.findall(r"extend convert stage times.* skipped=(\d+)", box.log_text()))
        present = box.log_lines(r"extend receiver present counts")
        render_loop = box.log_lines(r"GPU render back end") + \
            [line for line in run.stderr().splitlines() if re.search(r"(?i)render loop|GL_RENDERER", line)]

        print(f"extend bench — {args.backend}{' ' + ' '.join(args.env) if args.env else ''}, 1080p60 H.264 (testsrc2, libx264 veryfast zerolatency 20 Mb/s, "
              f"keyframe every 60), {args.seconds:.0f} s streamed")
        print(f"frames sent {int(args.seconds * FPS)}, decoded {len(decoded)}, rendered and matched {len(rows)} "
              f"({len(rows) / span_s:.1f} per s), superseded unshown {len(decoded) - len(rows)}, "
              f"hand-off skips {skipped}, units waiting max {pending_max} (of them left by skips {stale_max}), VideoNacks in the stream "
              f"{nacks_in_stream}")
        print("last piece -> rendered, beyond its decode:")
        print(f"  p50 {fmt_ms(pct(beyond, 0.5))}   p99 {fmt_ms(pct(beyond, 0.99))}   max {fmt_ms(max(beyond))}")
        print(f"  reference, half the control session's Ping round trip ({len(ping_halves)} pings during the "
              f"stream): p50 {fmt_ms(pct(ping_halves, 0.5))}  p99 {fmt_ms(pct(ping_halves, 0.99))}")
        print(f"  reference, half a loopback TCP round trip (Python ends, 16.7 ms apart): "
              f"p50 {fmt_ms(pct(tcp_halves, 0.5))}  p99 {fmt_ms(pct(tcp_halves, 0.99))}")
        ref = pct(ping_halves, 0.5)
        above = pct(beyond, 0.99) - ref
        print(f"  aim: p99 at most {AIM_ABOVE_MS:.0f} ms above the half round trip (p50): "
              f"{above:+.3f} ms — {'met' if above <= AIM_ABOVE_MS else 'NOT met'}")
        print("  parts (p50 / p99):")
        print("  decode(+convert) runs from the hand-over to the decoder (its queue included) to the publish")
        for name, v in (("last piece -> rendered (whole)", total), ("decode(+convert)", decode),
                        ("last piece -> handed to decoder", to_decoder), ("published -> taken by window", to_take),
                        ("taken -> written to a texture", to_write), ("written -> rendered", to_render)):
            print(f"    {name:32s} {fmt_ms(pct(v, 0.5))} / {fmt_ms(pct(v, 0.99))}")
        if present:
            print(f"  last 5-s report: {present[-1].split(': ', 1)[1]}")
        for line in render_loop[:2]:
            print(f"  {line.split('  ', 1)[-1]}")

        print(f"loss -> VideoNack ({len(losses)} losses):")
        for kind in kinds:
            got = [(lost, shown, nack) for k, lost, shown, nack in losses if k == kind]
            frames_lost = [(nack - lost) / INTERVAL_NS for lost, shown, nack in got if nack]
            frames_shown = [(nack - shown) / INTERVAL_NS for lost, shown, nack in got if nack]
            missing = sum(1 for _, _, nack in got if nack is None)
            if not frames_lost:
                print(f"  {kind:6s}: no VideoNack within {NACK_WAIT_FRAMES} frames ({missing} of {len(got)})")
                continue
            print(f"  {kind:6s} ({len(got)}): from the loss p50 {pct(frames_lost, 0.5):.2f} max "
                  f"{max(frames_lost):.2f} frames; from the piece that shows it p50 {pct(frames_shown, 0.5):.2f} "
                  f"max {max(frames_shown):.2f} frames; none within {NACK_WAIT_FRAMES} frames {missing}")
        every = [(nack - lost) / INTERVAL_NS for _, lost, _, nack in losses if nack]
        worst = max(every) if every else float("nan")
        print(f"  aim: at most {AIM_NACK_FRAMES:.0f} frame from the loss: worst {worst:.2f} — "
              f"{'met' if every and worst <= AIM_NACK_FRAMES else 'NOT met'}")
        host.close()
        video.close()
    finally:
        if run is not None:
            run.stop()
            run.kill()
        if box is not None and os.environ.get("TD_BENCH_KEEP"):
            shutil.copytree(box.logs_dir, "/tmp/extend-bench-logs", dirs_exist_ok=True)
            print("log copied to /tmp/extend-bench-logs")
            box.cleanup()
        elif box is not None:
            box.cleanup()
        shutil.rmtree(folder, ignore_errors=True)
        wm.terminate()
        wm.wait()
        x.stop()


main()
