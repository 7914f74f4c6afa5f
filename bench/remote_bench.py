#!/usr/bin/python3
"""Remote input latency across two processes: a captured event written to computer A's core_peer until the
injector call on computer B, over a real Noise session on loopback, beside half the raw loopback TCP round
trip measured in the same run.

  bench/remote_bench.py [--bin build/default/bin] [--keys 400] [--seconds 2]

- key: a key press line on A's capture input until B's injector presses the key; p50 and p99 of --keys
  presses, one at a time.
- motion at 125 Hz and at 1 kHz, --seconds each, one count of motion per event: B's injector calls carry
  the events summed (A coalesces motion to one packet per move interval, 4 ms unless
  TANDEMDESK_MOVE_INTERVAL_MS says otherwise). "each event" is every event's own wait until the call that
  carries it (so it includes the coalescing wait); "newest" is the newest event each call carries, the
  pure crossing time.
- packets out per second at 1 kHz input: the sequence numbers A used per second (every pointer packet takes
  one), and the injector's motion calls per second on B.
- reference: half the round trip of one byte over a loopback TCP connection with TCP_NODELAY, echoed by a
  second process (both ends Python, as the sending side of the measurement is); back to back, and again
  with the pauses of the key presses (2 ms) and of the 125 Hz motion (8 ms) between round trips, since a
  thread woken after a pause takes longer to run.

Times are CLOCK_MONOTONIC on both sides: the core_peer lines carry it as t_us. Not a test: it prints figures
and asserts nothing; the aim (p99 at most 1 ms) is printed beside the figures.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import test_core_peer as peers  # noqa: E402

AIM_P99_US = 1000

ECHO_SERVER = r"""
import socket, sys
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    b = conn.recv(64)
    if not b:
        break
    conn.sendall(b)
"""


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def half_tcp_round_trip(count=3000, pause_s=0.0):
    server = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        halves = []
        for i in range(count + 100):
            t0 = time.monotonic_ns()
            sock.sendall(b"x")
            sock.recv(64)
            if i >= 100:  # the first ones warm the path
                halves.append((time.monotonic_ns() - t0) / 2000.0)
            if pause_s:
                time.sleep(pause_s)
        sock.close()
        return halves
    finally:
        server.wait(timeout=5)


def wait_until(deadline_ns):
    # Sleep for most of the gap, spin the rest: time.sleep alone overshoots by tens of microseconds.
    while True:
        left = deadline_ns - time.monotonic_ns()
        if left <= 0:
            return
        if left > 300_000:
            time.sleep((left - 200_000) / 1e9)


def measure_keys(a, b, count):
    latencies = []
    for _ in range(count):
        mark = b.mark()
        t0 = peers.now_us()
        a.send({"key": 4, "down": True})
        down = b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4 and e["pressed"],
                      since=mark, timeout=5)
        latencies.append(down["t_us"] - t0)
        mark = b.mark()
        a.send({"key": 4, "down": False})
        b.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == 4 and not e["pressed"],
               since=mark, timeout=5)
        time.sleep(0.002)
    return latencies


def stats(a):
    mark = a.mark()
    a.send({"stats": True})
    return a.wait(lambda e: e["event"] == "stats", since=mark)


def measure_motion(a, b, hz, seconds):
    """(each-event latencies, newest-event latencies, A's packets per second, B's move calls per second)."""
    count = int(hz * seconds)
    period_ns = int(1e9 / hz)
    before = stats(a)
    mark = b.mark()
    sent_us = []
    start = time.monotonic_ns()
    for i in range(count):
        wait_until(start + i * period_ns)
        sent_us.append(peers.now_us())
        a.send({"move": [1, 0]})
    elapsed_s = (time.monotonic_ns() - start) / 1e9
    total = lambda: sum(m["dx"] for m in b.injected("move", mark))  # noqa: E731
    b.wait(lambda e: total() >= count, timeout=10)
    after = stats(a)
    each, newest = [], []
    carried = 0
    moves = b.injected("move", mark)
    for move in moves:
        first, carried = carried, carried + int(round(move["dx"]))
        for i in range(first, min(carried, count)):
            each.append(move["t_us"] - sent_us[i])
        if carried > first:
            newest.append(move["t_us"] - sent_us[min(carried, count) - 1])
    packets_per_s = (after["outbound_seq"] - before["outbound_seq"]) / elapsed_s
    return each, newest, packets_per_s, len(moves) / elapsed_s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_bin = os.environ.get("TD_BIN_DIR", os.path.join(HERE, "..", "build", "default", "bin"))
    parser.add_argument("--bin", default=default_bin)
    parser.add_argument("--keys", type=int, default=400)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    program = os.path.join(args.bin, "core_peer")
    session_peer = os.path.join(args.bin, "session_peer")

    root = tempfile.mkdtemp(prefix="remote-bench-")
    a, b = peers.make_pair(root, program, session_peer)
    try:
        mark = b.mark()
        a.send({"edge": "right", "at": 0.5})
        a.wait(peers.is_control(a.computer.uuid, b.computer.uuid))
        b.wait(peers.is_control(a.computer.uuid, b.computer.uuid), since=mark)

        ref = half_tcp_round_trip()
        # The same pauses as the measurements: a thread woken after a pause costs more.
        ref_keys = half_tcp_round_trip(args.keys, 0.002)
        ref_125 = half_tcp_round_trip(int(125 * args.seconds), 0.008)
        keys = measure_keys(a, b, args.keys)
        m125 = measure_motion(a, b, 125, args.seconds)
        m1k = measure_motion(a, b, 1000, args.seconds)
        ref_after = half_tcp_round_trip()
    finally:
        a.stop()
        b.stop()

    def row(name, values):
        p99 = pct(values, 0.99)
        aim = "met" if p99 <= AIM_P99_US else "not met"
        print(f"  {name:<28} p50 {pct(values, 0.5):8.1f} us   p99 {p99:8.1f} us   n={len(values):<5} "
              f"(aim p99 <= {AIM_P99_US} us: {aim})")

    print("captured event on A -> injector call on B (two core_peer processes, Noise session on loopback)")
    print(f"  reference: half loopback TCP round trip, before  p50 {pct(ref, 0.5):8.1f} us   p99 {pct(ref, 0.99):8.1f} us")
    print(f"  reference: half loopback TCP round trip, after   p50 {pct(ref_after, 0.5):8.1f} us   "
          f"p99 {pct(ref_after, 0.99):8.1f} us")
    print(f"  reference: the same, 2 ms apart (as the keys)    p50 {pct(ref_keys, 0.5):8.1f} us   "
          f"p99 {pct(ref_keys, 0.99):8.1f} us")
    print(f"  reference: the same, 8 ms apart (as 125 Hz)      p50 {pct(ref_125, 0.5):8.1f} us   "
          f"p99 {pct(ref_125, 0.99):8.1f} us")
    row("key press", keys)
    row("motion 125 Hz, newest event", m125[1])
    row("motion 125 Hz, each event", m125[0])
    row("motion 1 kHz, newest event", m1k[1])
    row("motion 1 kHz, each event", m1k[0])
    print(f"  packets out per second at 1 kHz input: {m1k[2]:.0f} from A (input 1000 events/s); "
          f"{m1k[3]:.0f} motion injections/s on B")
    print(f"  packets out per second at 125 Hz input: {m125[2]:.0f} from A; {m125[3]:.0f} motion injections/s on B")
    print(f"  key press mean {statistics.mean(keys):.1f} us over {len(keys)} presses")


if __name__ == "__main__":
    main()
