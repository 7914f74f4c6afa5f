#!/usr/bin/python3
"""What two linked computers that nobody touches cost, and how soon a pointer reaching the edge is seen.

  bench/idle_bench.py [--bin build/default/bin] [--before-bin DIR] [--seconds 10] [--crossings 30]

Two core_peer processes on loopback, as in tests/app/test_core_peer.py: A on a private Xvfb with the X11
capture backend, B without a display. Pairs, one after the other in the same run:
- reference: A and B running with no session between them;
- linked: A connected to B, the X11 backend watching raw motion (XInput 2);
- before (with --before-bin, the programs of a build without the watch, e.g. of the previous commit):
  linked the same way, A polling its pointer on every 10-ms tick.

For each, over --seconds of idleness (after two seconds of settling): wake-ups per second, CPU milliseconds
per second (/proc/<pid>/task/*/schedstat) and preemptions per second, for A and for B; the linked pairs also
list the threads that woke. A wake-up is a thread's sleep ended: its voluntary context switches, summed over
every thread of the process (/proc/<pid>/task/*/status). Preemptions (involuntary switches) are printed
beside, not counted as wake-ups: a thread taken off a CPU it was running on wakes no CPU. They are the
threads it woke itself taking that CPU over: the X server (a request) and, on one machine, the other instance
(a ping over loopback).

Crossing detection, on the linked pairs: A's pointer is put in the middle with xdotool (and nudged by a
pixel, as a hand would), left alone for 0.7 s (so the idle link is asleep again), then moved onto A's
right edge with a relative xdotool move (XTEST, like a mouse; an absolute xdotool move is a warp, which
makes no raw motion); the latency is from just before that xdotool starts until A's "control" line names B. p50 and p99 of --crossings, beside the
time xdotool itself takes (its start and its round trip to the server are in every figure alike).

Not a test: it prints figures beside the aims (at most 3 wake-ups and 2 ms of CPU a second per idle linked
instance; the same crossing latency with and without the watch) and asserts nothing.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import test_core_peer as peers  # noqa: E402
from x_display import Xvfb  # noqa: E402

AIM_WAKEUPS = 3.0
AIM_CPU_MS = 2.0
SETTLE_S = 2.0
QUIET_S = 0.7


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def thread_counters(pid):
    """{tid: (name, cpu_ns, voluntary switches, involuntary switches)} for every thread of the process now."""
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                cpu = int(f.read().split()[0])
            with open(f"{task}/comm") as f:
                name = f.read().strip()
            sleeps = preempted = 0
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        sleeps = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        preempted = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[os.path.basename(task)] = (name, cpu, sleeps, preempted)
    return out


def idle_cost(pids, seconds):
    """{pid: (wake-ups/s, CPU ms/s, preemptions/s, {thread name: wake-ups/s})} over `seconds` of doing nothing."""
    before = {pid: thread_counters(pid) for pid in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {pid: thread_counters(pid) for pid in pids}
    span = time.monotonic() - t0
    result = {}
    for pid in pids:
        cpu = sleeps = preempted = 0
        by_name = {}
        for tid, (name, c1, s1, p1) in after[pid].items():
            _, c0, s0, p0 = before[pid].get(tid, (name, 0, 0, 0))
            cpu += c1 - c0
            sleeps += s1 - s0
            preempted += p1 - p0
            by_name[name] = by_name.get(name, 0) + (s1 - s0) / span
        result[pid] = (sleeps / span, cpu / 1e6 / span, preempted / span, by_name)
    return result


class Pair:
    """A on its own Xvfb and B, from the programs in `bin_dir`; linked or not."""

    def __init__(self, bin_dir, linked):
        self.root = tempfile.mkdtemp(prefix="idle-bench-")
        self.x = Xvfb(*peers.A_SCREEN)
        program = os.path.join(bin_dir, "core_peer")
        session_peer = os.path.join(bin_dir, "session_peer")
        if linked:
            self.a, self.b = peers.make_pair(self.root, program, session_peer, display=self.x.display)
        else:
            a = peers.Computer(self.root, "A", session_peer)
            b = peers.Computer(self.root, "B", session_peer)
            places = {a.uuid: peers.A_PLACE, b.uuid: peers.B_PLACE}
            a.write_stores([b], places, edited_by=a.uuid)
            b.write_stores([a], places, edited_by=a.uuid)
            self.b = peers.CorePeer(program, b)
            self.a = peers.CorePeer(program, a, display=self.x.display)

    def pids(self):
        return [self.a.proc.pid, self.b.proc.pid]

    def watching(self):
        with open(os.path.join(self.a.computer.dir, "stderr.log")) as f:
            log = f.read()
        return "yes" if "X11 raw motion watched on the root window" in log else "no"

    def stop(self):
        self.a.stop()
        self.b.stop()
        self.x.stop()
        shutil.rmtree(self.root, True)


def crossings(pair, count):
    """Latencies (µs) from just before xdotool puts A's pointer on its right edge until A reports control of
    B; and xdotool's own run times (µs)."""
    a_id, b_id = pair.a.computer.uuid, pair.b.computer.uuid
    to_edge = str(peers.A_SCREEN[0] - 1 - 801)
    latencies, tool = [], []
    for _ in range(count):
        pair.x.run("xdotool", "mousemove", "800", "450")
        pair.x.run("xdotool", "mousemove_relative", "1", "0")
        time.sleep(QUIET_S)
        mark = pair.a.mark()
        t0 = peers.now_us()
        pair.x.run("xdotool", "mousemove_relative", "--", to_edge, "0")
        tool.append(peers.now_us() - t0)
        line = pair.a.wait(peers.is_control(a_id, b_id), since=mark)
        latencies.append(line["t_us"] - t0)
        # Home again: across B's left edge, as the tests do (unless control came back already).
        time.sleep(0.05)
        if pair.a.events("control", mark)[-1]["controller"] is not None:
            pair.x.run("xdotool", "mousemove_relative", "--", "-200", "0")
        pair.a.wait(peers.is_control(None, None), since=mark)
        time.sleep(0.1)
    return latencies, tool


def print_cost(title, pair, cost, threads):
    a, b = pair.pids()
    print(f"  {title}")
    for name, pid in (("A", a), ("B", b)):
        wake, cpu, preempted, by_name = cost[pid]
        line = f"    {name}: {wake:7.2f} wake-ups/s  {cpu:6.2f} ms CPU/s  ({preempted:5.2f} preemptions/s)"
        if threads:
            busy = sorted(((n, w) for n, w in by_name.items() if w >= 0.05), key=lambda x: -x[1])
            line += "   " + ", ".join(f"{n} {w:.2f}" for n, w in busy)
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/default/bin")
    parser.add_argument("--before-bin", help="core_peer and session_peer of a build without the motion watch")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--crossings", type=int, default=30)
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            raise SystemExit(f"needs {tool}")

    print(f"idle cost over {args.seconds:g} s per pair (wake-ups: sleeps ended, every thread; "
          f"aim per idle linked instance: <= {AIM_WAKEUPS:g} wake-ups/s, <= {AIM_CPU_MS:g} ms CPU/s)")
    figures = {}
    runs = [("reference", "reference: no session", args.bin, False), ("linked", "linked", args.bin, True)]
    if args.before_bin:
        runs.append(("before", "linked, before (--before-bin)", args.before_bin, True))
    for key, title, bin_dir, linked in runs:
        pair = Pair(bin_dir, linked)
        try:
            time.sleep(SETTLE_S)
            cost = idle_cost(pair.pids(), args.seconds)
            print_cost(f"{title} (A watching motion: {pair.watching()})", pair, cost, linked)
            figures[key] = [cost[pid][:2] for pid in pair.pids()]
            if linked:
                figures[key + "_cross"] = crossings(pair, args.crossings)
        finally:
            pair.stop()

    print()
    print(f"crossing detection: xdotool puts A's pointer on its right edge after {QUIET_S:g} s of stillness "
          f"-> A's control line (us, {args.crossings} crossings)")
    for key, title in (("linked", "linked"), ("before", "before")):
        if key + "_cross" not in figures:
            continue
        lat, tool = figures[key + "_cross"]
        print(f"  {title:16} p50 {pct(lat, 0.5):7.0f}  p99 {pct(lat, 0.99):7.0f}  max {max(lat):7.0f}   "
              f"(xdotool's own run: p50 {pct(tool, 0.5):6.0f})")

    print()
    ok = all(w <= AIM_WAKEUPS and c <= AIM_CPU_MS for w, c in figures["linked"])
    ref = figures["reference"]
    for name, (w, c), (rw, rc) in zip("AB", figures["linked"], ref):
        print(f"  linked idle {name}: {w:.2f} wake-ups/s, {c:.2f} ms CPU/s (reference {rw:.2f}, {rc:.2f})")
    print(f"  aim met: {'yes' if ok else 'no'}")


if __name__ == "__main__":
    main()
