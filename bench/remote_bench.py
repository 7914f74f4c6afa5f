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

- relay: the same shape done plainly, measured in the same run: a process that writes each line of its
  standard input to a TCP connection (no delay) in one call, and one that reads the connection and prints
  a line with t_us for each read, both Python like the echo. The key presses (same count and pauses) and
  the 1 kHz stream go through it as through the core_peer pair.
- cost per forwarded packet, A and B beside the relay's two ends: CPU time on any thread of the process
  (/proc schedstat) and context switches (voluntary and not, /proc status) over the key presses and the
  1 kHz stream, and system calls counted by `perf stat` (the raw_syscalls:sys_enter tracepoint, every
  thread) in a separate, shorter pass of each, so the counting costs the latency figures nothing. A key
  press forwards two packets (press and release); at 1 kHz, CPU and switches are per input event too.
  Beside them, the same counts for the linked pair with no input (its timers and pings), and the key
  press system calls per packet less that upkeep.

Times are CLOCK_MONOTONIC on both sides: the core_peer lines carry it as t_us. Not a test: it prints figures
and asserts nothing; the aims (key press p99 at most 1 ms and p50 at most 1.2 times the relay's; at most 6
system calls per packet on A and 4 on B; CPU per event at 1 kHz at most 1.2 times the relay's) are printed
beside the figures.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import test_core_peer as peers  # noqa: E402

AIM_P99_US = 1000
AIM_P50_OF_RELAY = 1.2
AIM_SYSCALLS_A = 6
AIM_SYSCALLS_B = 4
AIM_CPU_OF_RELAY = 1.2

# The relay's two ends. The sender writes what each read of its standard input brought in one send; the
# receiver prints one line per read of the connection.
RELAY_SENDER = r"""
import os, socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
print("ready", flush=True)
while True:
    data = os.read(0, 4096)
    if not data:
        break
    sock.sendall(data)
"""

RELAY_RECEIVER = r"""
import os, socket, time
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
os.write(1, b'{"event":"listening","port":%d}\n' % srv.getsockname()[1])
conn, _ = srv.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    data = conn.recv(4096)
    if not data:
        break
    os.write(1, b'{"event":"relayed","lines":%d,"t_us":%d}\n' % (data.count(b"\n"), time.monotonic_ns() // 1000))
"""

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


class Relay:
    """The relay's two processes; lines of the receiver are collected like a core_peer's."""

    def __init__(self):
        self.receiver = subprocess.Popen([sys.executable, "-c", RELAY_RECEIVER], stdout=subprocess.PIPE, text=True,
                                         bufsize=1)
        port = json.loads(self.receiver.stdout.readline())["port"]
        self.sender = subprocess.Popen([sys.executable, "-c", RELAY_SENDER, str(port)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
        self.sender.stdout.readline()
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.receiver.stdout:
            line = json.loads(raw)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def send(self, obj):
        self.sender.stdin.write(json.dumps(obj) + "\n")
        self.sender.stdin.flush()

    def wait_lines(self, count, since, timeout=5):
        """The line on which the count of relayed lines since `since` reaches `count`."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                total = 0
                for line in self.lines[since:]:
                    total += line["lines"]
                    if total >= count:
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("the relay lost a line")
                self.cond.wait(left)

    def stop(self):
        for proc in (self.sender, self.receiver):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=5)


def relay_keys(relay, count):
    latencies = []
    for _ in range(count):
        mark = relay.mark()
        t0 = peers.now_us()
        relay.send({"key": 4, "down": True})
        latencies.append(relay.wait_lines(1, mark)["t_us"] - t0)
        mark = relay.mark()
        relay.send({"key": 4, "down": False})
        relay.wait_lines(1, mark)
        time.sleep(0.002)
    return latencies


def relay_stream(relay, hz, seconds):
    count = int(hz * seconds)
    period_ns = int(1e9 / hz)
    mark = relay.mark()
    start = time.monotonic_ns()
    for i in range(count):
        wait_until(start + i * period_ns)
        relay.send({"move": [1, 0]})
    relay.wait_lines(count, mark, timeout=10)
    return count


def cpu_and_switches(pid):
    """(CPU nanoseconds, context switches) of every thread of `pid` so far."""
    cpu = switches = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return cpu, switches


class Cost:
    """CPU and context switches of some processes over a phase: `with Cost(pids) as c: ...`, then c.of(pid)."""

    def __init__(self, pids):
        self.pids = pids

    def __enter__(self):
        self.before = {pid: cpu_and_switches(pid) for pid in self.pids}
        return self

    def __exit__(self, *exc):
        self.after = {pid: cpu_and_switches(pid) for pid in self.pids}

    def of(self, pid):
        (c0, s0), (c1, s1) = self.before[pid], self.after[pid]
        return c1 - c0, s1 - s0


PERF = shutil.which("perf")


class Syscalls:
    """System calls of some processes over a phase, counted by perf stat from the phase's start to its end
    (perf attaches beforehand, with counting off); None for each when perf cannot count them."""

    def __init__(self, pids):
        self.pids = pids
        self.counts = {pid: None for pid in pids}

    def _command(self, word):
        for ctl, ack in self.controls:
            ctl.write(word + "\n")
            ctl.flush()
        for ctl, ack in self.controls:
            ack.readline()

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="remote-bench-perf-")
        self.procs, self.controls = {}, []
        if not PERF:
            return self
        for pid in self.pids:
            out, ctl, ack = (os.path.join(self.dir, f"{pid}.{n}") for n in ("csv", "ctl", "ack"))
            os.mkfifo(ctl)
            os.mkfifo(ack)
            proc = subprocess.Popen([PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-D", "-1",
                                     "--control", f"fifo:{ctl},{ack}", "-o", out, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs[pid] = (out, proc)
            self.controls.append((open(ctl, "w"), open(ack)))
        self._command("enable")
        return self

    def __exit__(self, *exc):
        if not self.procs:
            return
        self._command("disable")
        for ctl, ack in self.controls:
            ctl.close()
            ack.close()
        for out, proc in self.procs.values():
            proc.send_signal(signal.SIGINT)
        for pid, (out, proc) in self.procs.items():
            proc.wait(timeout=10)
            try:
                with open(out) as f:
                    for line in f:
                        fields = line.strip().split(",")
                        if len(fields) > 2 and fields[2].startswith("raw_syscalls:sys_enter"):
                            self.counts[pid] = int(fields[0])
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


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
    relay = Relay()
    a, b = peers.make_pair(root, program, session_peer)
    pair, ends = (a.proc.pid, b.proc.pid), (relay.sender.pid, relay.receiver.pid)
    try:
        mark = b.mark()
        a.send({"edge": "right", "at": 0.5})
        a.wait(peers.is_control(a.computer.uuid, b.computer.uuid))
        b.wait(peers.is_control(a.computer.uuid, b.computer.uuid), since=mark)

        ref = half_tcp_round_trip()
        # The same pauses as the measurements: a thread woken after a pause costs more.
        ref_keys = half_tcp_round_trip(args.keys, 0.002)
        ref_125 = half_tcp_round_trip(int(125 * args.seconds), 0.008)
        with Cost(ends) as relay_keys_cost:
            relay_key = relay_keys(relay, args.keys)
        with Cost(pair) as keys_cost:
            keys = measure_keys(a, b, args.keys)
        m125 = measure_motion(a, b, 125, args.seconds)
        with Cost(ends) as relay_1k_cost:
            relay_1k = relay_stream(relay, 1000, args.seconds)
        with Cost(pair) as m1k_cost:
            m1k = measure_motion(a, b, 1000, args.seconds)
        ref_after = half_tcp_round_trip()
        # System calls, counted apart from the latencies: half the key presses, one second at 1 kHz.
        count_keys = max(1, args.keys // 2)
        with Syscalls(ends) as relay_keys_calls:
            relay_keys(relay, count_keys)
        with Syscalls(pair) as keys_calls:
            keys_calls_start = time.monotonic()
            measure_keys(a, b, count_keys)
            keys_calls_s = time.monotonic() - keys_calls_start
        with Syscalls(ends) as relay_1k_calls:
            relay_1k_counted = relay_stream(relay, 1000, 1.0)
        before = stats(a)
        with Syscalls(pair) as m1k_calls:
            measure_motion(a, b, 1000, 1.0)
        m1k_counted_packets = stats(a)["outbound_seq"] - before["outbound_seq"]
        # The linked pair with no input, for what the figures above hold of the link's own upkeep.
        idle_s = 1.0
        with Syscalls(pair) as idle_calls, Cost(pair) as idle_cost:
            time.sleep(idle_s)
    finally:
        a.stop()
        b.stop()
        relay.stop()

    def row(name, values):
        p99 = pct(values, 0.99)
        aim = "met" if p99 <= AIM_P99_US else "not met"
        print(f"  {name:<28} p50 {pct(values, 0.5):8.1f} us   p99 {p99:8.1f} us   n={len(values):<5} "
              f"(aim p99 <= {AIM_P99_US} us: {aim})")

    def met(ok):
        return "met" if ok else "not met"

    print("captured event on A -> injector call on B (two core_peer processes, Noise session on loopback)")
    print(f"  reference: half loopback TCP round trip, before  p50 {pct(ref, 0.5):8.1f} us   p99 {pct(ref, 0.99):8.1f} us")
    print(f"  reference: half loopback TCP round trip, after   p50 {pct(ref_after, 0.5):8.1f} us   "
          f"p99 {pct(ref_after, 0.99):8.1f} us")
    print(f"  reference: the same, 2 ms apart (as the keys)    p50 {pct(ref_keys, 0.5):8.1f} us   "
          f"p99 {pct(ref_keys, 0.99):8.1f} us")
    print(f"  reference: the same, 8 ms apart (as 125 Hz)      p50 {pct(ref_125, 0.5):8.1f} us   "
          f"p99 {pct(ref_125, 0.99):8.1f} us")
    print(f"  relay: key press (stdin -> one TCP write -> the other process)   p50 {pct(relay_key, 0.5):8.1f} us   "
          f"p99 {pct(relay_key, 0.99):8.1f} us")
    row("key press", keys)
    ratio = pct(keys, 0.5) / pct(relay_key, 0.5)
    print(f"  key press p50 / relay's: {ratio:.2f} (aim <= {AIM_P50_OF_RELAY}: {met(ratio <= AIM_P50_OF_RELAY)})")
    row("motion 125 Hz, newest event", m125[1])
    row("motion 125 Hz, each event", m125[0])
    row("motion 1 kHz, newest event", m1k[1])
    row("motion 1 kHz, each event", m1k[0])
    print(f"  packets out per second at 1 kHz input: {m1k[2]:.0f} from A (input 1000 events/s); "
          f"{m1k[3]:.0f} motion injections/s on B")
    print(f"  packets out per second at 125 Hz input: {m125[2]:.0f} from A; {m125[3]:.0f} motion injections/s on B")

    key_packets = 2 * len(keys)
    m1k_events = int(1000 * args.seconds)

    print(f"cost per forwarded packet (a key press is two packets; {key_packets} packets) and per 1 kHz input "
          f"event ({m1k_events} events, A sends one packet per move interval):")
    print(f"  {'':<34}{'CPU us':>10}{'switches':>10}{'syscalls':>10}")
    key_calls_packets = 2 * count_keys
    lines = []
    for name, cost, calls, pid, per, calls_per in (
            ("key press, A (sender)", keys_cost, keys_calls, a.proc.pid, key_packets, key_calls_packets),
            ("key press, relay sender", relay_keys_cost, relay_keys_calls, relay.sender.pid, key_packets,
             key_calls_packets),
            ("key press, B (receiver)", keys_cost, keys_calls, b.proc.pid, key_packets, key_calls_packets),
            ("key press, relay receiver", relay_keys_cost, relay_keys_calls, relay.receiver.pid, key_packets,
             key_calls_packets),
            ("1 kHz event, A (sender)", m1k_cost, m1k_calls, a.proc.pid, m1k_events, 1000),
            ("1 kHz event, relay sender", relay_1k_cost, relay_1k_calls, relay.sender.pid, relay_1k,
             relay_1k_counted),
            ("1 kHz event, B (receiver)", m1k_cost, m1k_calls, b.proc.pid, m1k_events, 1000),
            ("1 kHz event, relay receiver", relay_1k_cost, relay_1k_calls, relay.receiver.pid, relay_1k,
             relay_1k_counted)):
        cpu_ns, switch_count = cost.of(pid)
        cpu, switches = cpu_ns / 1000.0 / per, switch_count / per
        n = calls.counts.get(pid)
        calls_text = "n/a" if n is None else f"{n / calls_per:.1f}"
        lines.append((name, cpu, switches, n, calls_per))
        print(f"  {name:<34}{cpu:>10.1f}{switches:>10.2f}{calls_text:>10}")
    if m1k_counted_packets > 0:
        for name, pid in (("A", a.proc.pid), ("B", b.proc.pid)):
            n = m1k_calls.counts.get(pid)
            if n is not None:
                print(f"  1 kHz: system calls per packet A sent, {name}: {n / m1k_counted_packets:.1f} "
                      f"({m1k_counted_packets} packets)")
    a_calls, b_calls = keys_calls.counts.get(a.proc.pid), keys_calls.counts.get(b.proc.pid)
    if a_calls is not None and b_calls is not None:
        per_a, per_b = a_calls / key_calls_packets, b_calls / key_calls_packets
        print(f"  key press system calls per packet: A {per_a:.1f} (aim <= {AIM_SYSCALLS_A}: "
              f"{met(per_a <= AIM_SYSCALLS_A)}), B {per_b:.1f} (aim <= {AIM_SYSCALLS_B}: {met(per_b <= AIM_SYSCALLS_B)})")
    else:
        print("  system calls: not counted (perf stat with the raw_syscalls tracepoint is not available)")
    idle_parts = []
    for name, pid in (("A", a.proc.pid), ("B", b.proc.pid)):
        cpu_ns, switch_count = idle_cost.of(pid)
        n = idle_calls.counts.get(pid)
        calls_text = "n/a" if n is None else f"{n / idle_s:.0f}"
        idle_parts.append(f"{name} {calls_text} system calls, {cpu_ns / 1e6 / idle_s:.1f} ms CPU, "
                          f"{switch_count / idle_s:.0f} switches")
    print(f"  the link with no input, per second: {'; '.join(idle_parts)}")
    idle_a, idle_b = idle_calls.counts.get(a.proc.pid), idle_calls.counts.get(b.proc.pid)
    if None not in (a_calls, b_calls, idle_a, idle_b):
        net_a = (a_calls - idle_a / idle_s * keys_calls_s) / key_calls_packets
        net_b = (b_calls - idle_b / idle_s * keys_calls_s) / key_calls_packets
        print(f"  key press system calls per packet less that upkeep over the {keys_calls_s:.2f} s counted: "
              f"A {net_a:.1f}, B {net_b:.1f}")
    cpu_a, cpu_relay = lines[4][1], lines[5][1]
    print(f"  CPU per 1 kHz event, A / relay sender: {cpu_a / cpu_relay:.2f} (aim <= {AIM_CPU_OF_RELAY}: "
          f"{met(cpu_a / cpu_relay <= AIM_CPU_OF_RELAY)}); B / relay receiver: {lines[6][1] / lines[7][1]:.2f}")
    print(f"  key press mean {statistics.mean(keys):.1f} us over {len(keys)} presses")


if __name__ == "__main__":
    main()
