#!/usr/bin/python3
"""Screen extension's hosting side, timed: A hosts (core_peer with a Wayland session's variable set, the mock
ScreenCast portal, a private PipeWire with wireplumber, libx264), B receives (the whole program on a
1920x1080 Xvfb with openbox), as tests/app/test_desktop_extend_host.py runs them. A live 1080p60 GStreamer
source whose picture moves every frame stands for the virtual monitor.

  bench/extend_host_bench.py [--bin build/default/bin] [--seconds 20] [--cut-seconds 24]
                             [--pattern "pattern=snow"] [--lo-mtu 1500]

- capture -> rendered, beyond encode + decode, over --seconds of clean stream. Capture: the moment the
  source handed the buffer to PipeWire (identity's per-buffer line, read by this script, fitted to the
  buffers' timestamps so a late read does not shorten it). Neither side logs the VideoFrame stamp per frame,
  so a source buffer is tied to the host's frame number by a constant offset: the largest one no frame
  arrives before its capture under (the host's stage counts say whether any frame was skipped meanwhile).
  Encode: the host's only figure is enc_ms (convert + encode), an average per 5-s window, so the window's
  average is taken off. Decode: the receiver's own per frame (handed to the decoder -> published). Beside it
  half a loopback TCP round trip between two Python ends. Aim: p99 at most 3 ms.
- congestion: after the clean stream, loopback is cut to half the stream's rate of the last 5 s
  (tc tbf, burst 32kbit, latency 400ms) for --cut-seconds. Frames dropped from 12 s after the cut: source
  frames against pictures B decoded in that span, with the host's and the receiver's own counts beside.
  The control session during the cut: core_peer captures no keys without a display, so this is its Ping
  round trip (the "latency ... rtt_ms=" lines both sides log once a second while extending) before vs
  during the cut, aim: the cut's p99 at most 2x the clean p99. And the host's "extend bitrate stepped" lines.
- loss -> next correct picture: a loss cannot be injected between the two programs without new code (the
  wire is TCP and encrypted), so the losses are the ones the cut makes (a frame the host numbered but could
  not queue); for each, the frames the host numbered and the frame intervals of time until B published the
  next picture. Aim: at most 2 frames.

The source is GStreamer's noise by default (--pattern): a picture that changes everywhere keeps the stream at
its full rate, so the cut to half of it lies above the bitrate floor; a still pattern makes a stream so thin
that half of it is below any rate the encoder goes to.

Loopback's MTU is set to --lo-mtu in the bench's namespace: with loopback's own 64 KiB segments a 4 KiB
bucket passes nothing. Not a test: it prints figures and asserts nothing. The script runs itself again in a
network namespace of its own (unshare -n) and under dbus-run-session.
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))

STAGE = "TD_EXTEND_HOST_BENCH_STAGE"
SCREEN = (1920, 1080)
FPS = 60
INTERVAL_MS = 1000 / FPS
AIM_BEYOND_MS = 3.0
AIM_DROPPED = 0.02
AIM_RTT_TIMES = 2.0
AIM_RECOVERY_FRAMES = 2.0
SETTLE_S = 12.0

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
parser.add_argument("--seconds", type=float, default=20.0)
parser.add_argument("--cut-seconds", type=float, default=24.0)
parser.add_argument("--pattern", default="pattern=snow")
parser.add_argument("--lo-mtu", type=int, default=1500)
args = parser.parse_args()

import preconditions  # noqa: E402
preconditions.own_network_and_session_bus(__file__, STAGE, sys.argv[1:], lo_mtu=args.lo_mtu)

from desktop_checks import start_window_manager, wait_until  # noqa: E402
from extend_desktop import MockPortal, Pair, PipeWire  # noqa: E402
from extend_frames import FRAMES_TARGET, frame_records, match_rendered, own_units  # noqa: E402
from remote_bench import half_tcp_round_trip, pct  # noqa: E402
from x_display import Xvfb  # noqa: E402

# Wall-clock log stamps to CLOCK_MONOTONIC: both read on this one machine.
WALL_TO_MONO_NS = time.time_ns() - time.monotonic_ns()
LINE = re.compile(r"^(\S+)\s+(\w+) (\S+): (.*)$")
NUM = re.compile(r"(\w+)=(-?[\d.]+)")
BUFFER = re.compile(r"pts: (\d+):(\d+):(\d+)\.(\d+),.*offset: (\d+),")


def stamped(text):
    """(monotonic s, line) of each line of the program's log file."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            wall = datetime.datetime.fromisoformat(m.group(1)).timestamp()
            out.append((wall - WALL_TO_MONO_NS / 1e9, line))
    return out


def log_records(lines, message):
    """(monotonic s, fields) of each (moment, line) whose message starts with `message`."""
    out = []
    key = f": {message}"
    for t, line in lines:
        i = line.find(key)
        if i >= 0:
            out.append((t, {k: float(v) for k, v in NUM.findall(line[i + len(key):])}))
    return out


class HostLog:
    """A's standard error, each line stamped as it shows up (core_peer's lines carry no time)."""

    def __init__(self, path):
        self.lines = []
        self.path = path
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        with open(self.path, errors="replace") as f:
            part = ""
            while not self.stop.is_set():
                chunk = f.read()
                if not chunk:
                    time.sleep(0.02)
                    continue
                t = time.monotonic()
                part += chunk
                *done, part = part.split("\n")
                self.lines.extend((t, line) for line in done)

    def snapshot(self):
        return list(self.lines)


class SourceTap:
    """The source's per-buffer lines: when each buffer (by its offset) left for PipeWire."""

    def __init__(self, proc):
        self.seen = {}  # offset -> (read at, monotonic ns; pts ns)
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            t = time.monotonic_ns()
            m = BUFFER.search(line)
            if m:
                h, mi, s, frac, offset = m.groups()
                pts = ((int(h) * 60 + int(mi)) * 60 + int(s)) * 1_000_000_000 + int(frac.ljust(9, "0")[:9])
                self.seen[int(offset)] = (t, pts)

    def capture_us(self):
        """offset -> capture moment (monotonic us): the buffer's timestamp on the earliest line's footing, so
        a line read late does not make a frame look younger."""
        seen = dict(self.seen)
        base = min(t - pts for t, pts in seen.values())
        return {k: (pts + base) / 1000 for k, (_, pts) in seen.items()}


def fmt_ms(v):
    return f"{v:8.3f} ms"


def p_line(values):
    return f"p50 {fmt_ms(pct(values, 0.5))}  p99 {fmt_ms(pct(values, 0.99))}  max {fmt_ms(max(values, default=float('nan')))}"


def in_span(records, t0, t1):
    return [f for t, f in records if t0 <= t <= t1]


def window_value(records, t, key):
    """The value of the 5-s window line that covers moment t (the first line at or after it)."""
    for when, f in records:
        if when >= t:
            return f.get(key)
    return records[-1][1].get(key) if records else None


def offset_for(units, capture):
    """The constant (source offset - host frame number) under which the fewest frames arrive before their
    capture: the largest one with at most 1 % such frames."""
    first_seq, first_last = units[0][0], units[0][1]
    before = [k for k, t in capture.items() if t <= first_last]
    if not before:
        return None, 1.0
    guess = max(before) - first_seq
    best = None
    for c in range(guess - 8, guess + 9):
        pairs = [(capture[s + c], last) for s, last in units if s + c in capture]
        if len(pairs) < len(units) * 0.9:
            continue
        early = sum(1 for cap, last in pairs if last < cap) / len(pairs)
        if early <= 0.01:
            best = (c, early)
    return best if best else (None, 1.0)


def main():
    bin_dir = os.path.abspath(args.bin)
    programs = tuple(os.path.join(bin_dir, n) for n in ("tandemdesk", "core_peer", "session_peer"))
    x = Xvfb(*SCREEN)
    wm = start_window_manager(x)
    root = tempfile.mkdtemp(prefix="extend-host-bench-")
    pw = PipeWire(root)
    portal = pair = None
    cut = False
    try:
        tcp_halves = [us / 1000 for us in half_tcp_round_trip(300, INTERVAL_MS / 1000)]
        node = pw.start_source(*SCREEN, pattern=args.pattern.split(), tap=True)
        tap = SourceTap(pw.source)
        portal = MockPortal(root, node, pw.socket)
        pair = Pair(programs, x, root, {}, receiver_env={"TANDEMDESK_LOG": f"info,{FRAMES_TARGET}=debug"})
        host_log = HostLog(os.path.join(pair.a.dir, "stderr.log"))
        pair.host.send({"extend": pair.b_uuid})
        if not wait_until(lambda: x.windows("Tandemdesk display"), 30):
            sys.exit("B showed no display window")
        if not wait_until(lambda: frame_records(pair.box, "frame rendered"), 20, 0.5):
            sys.exit("B rendered no frame")
        time.sleep(3.0)  # warm-up: the encoder's and the window's first frames

        clean0 = time.monotonic()
        time.sleep(args.seconds)
        clean1 = time.monotonic()
        host_stats = log_records(host_log.snapshot(), "extend stats")
        mbps = [f["mbps"] for f in in_span(host_stats, clean1 - 5, clean1)]
        rate_bps = sum(mbps) / len(mbps) * 1e6 if mbps else 0
        limit = max(int(rate_bps / 2), 8000)
        t_cut = time.monotonic()
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", f"{limit}bit", "burst", "32kbit",
                        "latency", "400ms"], check=True)
        cut = True
        time.sleep(args.cut_seconds)
        t_end = time.monotonic()
        qdisc = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo"], capture_output=True, text=True).stdout
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        cut = False
        time.sleep(3.0)

        host_text, box_text = host_log.snapshot(), stamped(pair.box.log_text())
        every = own_units(frame_records(pair.box, "frame decoded"))
        rendered = frame_records(pair.box, "frame rendered")
        capture = tap.capture_us()
        report(host_text, box_text, every, rendered, capture, tcp_halves,
               (clean0, clean1, t_cut, t_end), rate_bps, limit, qdisc)
    finally:
        if cut:
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)
        if pair is not None:
            if os.environ.get("TD_BENCH_KEEP"):
                shutil.copytree(pair.box.logs_dir, "/tmp/extend-host-bench-logs", dirs_exist_ok=True)
                shutil.copy(os.path.join(pair.a.dir, "stderr.log"), "/tmp/extend-host-bench-logs/host.log")
                shutil.copy(os.path.join(root, "pipewire.log"), "/tmp/extend-host-bench-logs/pipewire.log")
            pair.close("bench")
        if portal is not None:
            portal.stop()
        pw.stop()
        shutil.rmtree(root, ignore_errors=True)
        wm.terminate()
        wm.wait()
        x.stop()


def report(host_text, box_text, every, rendered, capture, tcp_halves, spans, rate_bps, limit, qdisc):
    clean0, clean1, t_cut, t_end = spans
    us = 1e6
    stages = log_records(host_text, "extend host stage counts")
    print(f"extend host bench — 1080p60 ({args.pattern}, live), libx264 in software on A, {args.seconds:.0f} s "
          f"clean, {args.cut_seconds:.0f} s cut; loopback MTU {args.lo_mtu}")

    # 1. capture -> rendered, beyond encode + decode.
    decoded = [r for r in every if r["own"] and clean0 * us <= r["own"][1] <= clean1 * us]
    units = [(r["own"][0], r["own"][1]) for r in decoded]
    c, early = offset_for(units, capture) if units else (None, 1.0)
    clean_stages = in_span(stages, clean0, clean1 + 5)
    skips = {k: int(sum(f.get(k, 0) for f in clean_stages)) for k in ("lagged", "wire_held", "stale", "seq_gap")}
    print("capture -> rendered, beyond encode + decode (clean stream):")
    if c is None:
        print("  no constant offset ties the source's buffers to the host's frame numbers: not measured")
    else:
        beyond, whole, wire, after, enc, dec = [], [], [], [], [], []
        for d, r in match_rendered(decoded, rendered):
            seq, last, handed = d["own"]
            cap = capture.get(seq + c)
            if cap is None:
                continue
            e = window_value(stages, cap / us, "enc_ms")
            if e is None:
                continue
            de = (d["published_us"] - handed) / 1000
            tot = (r["rendered_us"] - cap) / 1000
            whole.append(tot)
            enc.append(e)
            dec.append(de)
            beyond.append(tot - e - de)
            wire.append((last - cap) / 1000)
            after.append((r["rendered_us"] - last) / 1000 - de)
        print(f"  {len(beyond)} rendered frames tied to their capture (offset {c}, {early * 100:.1f} % arrive "
              f"before it); host skips in the span: {skips}")
        print(f"  beyond encode + decode   {p_line(beyond)}")
        print(f"  reference, half a loopback TCP round trip (Python ends, 16.7 ms apart): "
              f"p50 {fmt_ms(pct(tcp_halves, 0.5))}  p99 {fmt_ms(pct(tcp_halves, 0.99))}")
        p99 = pct(beyond, 0.99)
        print(f"  aim: p99 at most {AIM_BEYOND_MS:.0f} ms: {p99:.3f} ms — {'met' if p99 <= AIM_BEYOND_MS else 'NOT met'}"
              f" ({p99 - pct(tcp_halves, 0.5):+.3f} ms above the reference's p50)")
        print("  parts (p50 / p99):")
        for name, v in (("capture -> rendered (whole)", whole), ("encode (host's 5-s window average)", enc),
                        ("decode(+convert) on B, per frame", dec), ("capture -> last piece on B", wire),
                        ("last piece -> rendered, less decode", after)):
            print(f"    {name:38s} {fmt_ms(pct(v, 0.5))} / {fmt_ms(pct(v, 0.99))}")
        ages = in_span(log_records(box_text, "extend receiver present counts"), clean0 + 5, clean1)
        if ages:
            print("  B's own 5-s figures from the VideoFrame stamp (ms, its clock offset from pings): arrival age "
                  f"avg {[int(f['arrival_age_avg_ms']) for f in ages]}, max {[int(f['arrival_age_max_ms']) for f in ages]}")

    # 2. congestion.
    print(f"congestion: loopback cut to {limit / 1e6:.2f} Mb/s (half of {rate_bps / 1e6:.2f} Mb/s, the host's "
          f"rate over the 5 s before) with tbf burst 32kbit latency 400ms, for {t_end - t_cut:.0f} s")
    for line in qdisc.strip().splitlines()[:2]:
        print(f"  tc: {line.strip()}")
    m0, m1 = t_cut + SETTLE_S, t_end
    source_n = sum(1 for t in capture.values() if m0 * us <= t <= m1 * us)
    got = sum(1 for r in every if r["own"] and m0 * us <= r["own"][1] <= m1 * us)
    frac = 1 - got / source_n if source_n else float("nan")
    print(f"  from {SETTLE_S:.0f} s after the cut ({m1 - m0:.1f} s): {source_n} source frames, {got} decoded on B: "
          f"{frac * 100:.1f} % dropped — aim at most {AIM_DROPPED * 100:.0f} %: "
          f"{'met' if frac <= AIM_DROPPED else 'NOT met'}")
    host_stats = log_records(host_text, "extend stats")
    box_stats = log_records(box_text, "extend stats")

    def delta(records, key):
        span = in_span(records, m0, m1)
        return int(span[-1][key] - span[0][key]) if len(span) >= 2 else None
    cut_stages = in_span(stages, m0 + 5, m1 + 5)
    held = {k: int(sum(f.get(k, 0) for f in cut_stages)) for k in ("delivered", "encoded", "lagged", "wire_held")}
    print(f"  their own counts over it: host 'dropped' (queue full) +{delta(host_stats, 'dropped')}, host capture "
          f"thread (5-s windows inside it) {held}; B's 'dropped' (lost) +{delta(box_stats, 'dropped')}")
    fps = [f["fps"] for f in in_span(host_stats, m0, m1)]
    b_fps = [f["fps"] for f in in_span(box_stats, m0, m1)]
    print(f"  frames per second over it: host sent avg {sum(fps) / max(1, len(fps)):.1f}, B took avg "
          f"{sum(b_fps) / max(1, len(b_fps)):.1f}")
    steps = [(t - t_cut, f) for t, f in log_records(host_text, "extend bitrate stepped") if t >= t_cut - 1]
    restored = [(t - t_cut, f) for t, f in log_records(host_text, "extend bitrate restored") if t >= t_cut - 1]
    print(f"  host bitrate stepped down: {'yes' if steps else 'no'} — "
          + ", ".join(f"{s:+.1f} s to {f.get('bps', 0) / 1e6:.1f} Mb/s" for s, f in steps[:8])
          + (f"; restored lines {len(restored)}" if restored else ""))
    print("  control session during the cut — its Ping round trip (no key capture in core_peer without a display):")
    for side, text in (("A (host)", host_text), ("B (receiver)", box_text)):
        rtts = log_records(text, "latency")
        before = [f["rtt_ms"] for f in in_span(rtts, clean0, t_cut)]
        during = [f["rtt_ms"] for f in in_span(rtts, t_cut, t_end)]
        if not before or not during:
            print(f"    {side}: {len(before)} samples clean, {len(during)} during the cut — not measured")
            continue
        ratio = pct(during, 0.99) / pct(before, 0.99) if pct(before, 0.99) > 0 else float("inf")
        print(f"    {side}: clean ({len(before)}) {p_line(before)}")
        print(f"    {side}: cut   ({len(during)}) {p_line(during)}")
        print(f"    {side}: aim cut p99 at most {AIM_RTT_TIMES:.0f}x clean p99: {ratio:.1f}x — "
              f"{'met' if ratio <= AIM_RTT_TIMES else 'NOT met'}")

    # 3. loss -> next correct picture.
    seqs = [r for r in every if r["own"]]
    gaps = []
    for a, b in zip(seqs, seqs[1:]):
        missing = b["own"][0] - a["own"][0] - 1
        if missing > 0:
            gaps.append((a["own"][1] / us - t_cut, missing,
                         (b["published_us"] - a["published_us"]) / 1000 / INTERVAL_MS - 1))
    print("loss -> next correct picture (the cut's own losses; none injected):")
    if not gaps:
        print("  no frame-number gap among B's decoded pictures: not measured")
    else:
        frames = [g[1] for g in gaps]
        intervals = [g[2] for g in gaps]
        print(f"  {len(gaps)} losses (at {', '.join(f'{g[0]:+.1f}' for g in gaps[:10])} s from the cut"
              f"{' ...' if len(gaps) > 10 else ''})")
        print(f"  frames the host numbered until the next picture: p50 {pct(frames, 0.5)}  max {max(frames)}")
        print(f"  frame intervals of time until B published it: p50 {pct(intervals, 0.5):.1f}  "
              f"max {max(intervals):.1f}")
        print(f"  aim: at most {AIM_RECOVERY_FRAMES:.0f} frames: worst {max(frames)} numbered, "
              f"{max(intervals):.1f} intervals — {'met' if max(intervals) <= AIM_RECOVERY_FRAMES else 'NOT met'}")
    print("(figures from one run on this machine, as loaded as it was)")


main()
