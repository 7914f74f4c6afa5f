"""The UDP beacon on the wire, between two network namespaces joined by a veth pair that
the test makes and removes itself; port 41417 and every broadcast stay inside them.

A Python listener decodes what our beacon sends, independently of our code (by hand and
with python3-msgpack); Python-made datagrams check what our beacon accepts.

Run by ctest as root; without root or `ip netns` it exits 77 (skipped), or fails under CI.
Also run inside a namespace by itself as the Python side: `--listen` / `--send`.
"""

import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid as uuidlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

BEACON_PORT = 41417
IP_PKTINFO = 8  # Linux; not exported by this Python's socket module
PID = os.getpid()


# --- the Python side, run inside a namespace --------------------------------------------

def listen(seconds):
    """Prints every datagram on the beacon port with its source and destination address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", BEACON_PORT))
    print(json.dumps({"event": "listening"}), flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            data, anc, _flags, src = s.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            continue
        dst = None
        for level, kind, payload in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(payload) >= 12:
                dst = socket.inet_ntoa(payload[8:12])
        print(json.dumps({"event": "datagram", "hex": data.hex(), "src": src[0], "dst": dst,
                          "t": time.monotonic()}), flush=True)


def send():
    """Sends one datagram per input line "HOST PORT HEX"."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for line in sys.stdin:
        parts = line.split()
        if len(parts) < 2:
            continue
        host, port = parts[0], int(parts[1])
        data = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        s.sendto(data, (host, port))
        print(json.dumps({"event": "sent", "bytes": len(data)}), flush=True)


# --- shared test machinery (also used by test_discovery_netns.py) ------------------------

def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Netns:
    """Two namespaces A and B joined by one veth pair on 10.214.NET.0/24."""

    def __init__(self, tag):
        net = 10 + PID % 240
        self.ns_a, self.ns_b = f"td{tag}{PID}a", f"td{tag}{PID}b"
        self.dev_a, self.dev_b = f"td{tag}{PID % 100000}a", f"td{tag}{PID % 100000}b"
        self.addr_a, self.addr_b = f"10.214.{net}.1", f"10.214.{net}.2"
        self.broadcast = f"10.214.{net}.255"
        self.made = []

    def up(self):
        for ns in (self.ns_a, self.ns_b):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
        run("ip", "link", "add", self.dev_a, "netns", self.ns_a, "type", "veth", "peer", "name", self.dev_b,
            "netns", self.ns_b)
        for ns, dev, addr in ((self.ns_a, self.dev_a, self.addr_a), (self.ns_b, self.dev_b, self.addr_b)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            # As on a LAN: the limited broadcast and multicast have a way out.
            run("ip", "-n", ns, "route", "add", "default", "dev", dev)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            states = [run("ip", "-n", ns, "-o", "link", "show", dev).stdout
                      for ns, dev in ((self.ns_a, self.dev_a), (self.ns_b, self.dev_b))]
            if all("LOWER_UP" in s for s in states):
                return
            time.sleep(0.1)

    def set_multicast(self, ns, dev, on):
        run("ip", "-n", ns, "link", "set", dev, "multicast", "on" if on else "off")

    def down(self):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)
        self.made = []


class Peer:
    """A process in a namespace whose stdout carries JSON lines."""

    def __init__(self, ns, argv):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.err = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                self.lines.put({"event": "noise", "line": line})
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def wait_for(self, pred, timeout):
        """The first new event matching pred, or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                ev = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if ev is None:
                return None
            self.seen.append(ev)
            if pred(ev):
                return ev

    def drain(self, seconds):
        self.wait_for(lambda ev: False, seconds)
        return self.seen

    def write(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for t in self.readers:
            t.join(timeout=5)
        for f in (self.proc.stdout, self.proc.stderr):
            if f and not f.closed:
                f.close()

    def stderr_text(self):
        return "".join(self.err)


def peer_program():
    return os.path.join(os.environ.get("TD_BIN_DIR", ""), "discovery_peer")


class NetnsCase(unittest.TestCase):
    TAG = "b"

    @classmethod
    def setUpClass(cls):
        cls.net = Netns(cls.TAG)
        try:
            cls.net.up()
        except Exception:
            cls.net.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def setUp(self):
        self.peers = []
        self.dirs = []

    def tearDown(self):
        for p in self.peers:
            p.stop()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def start(self, ns, argv):
        p = Peer(ns, argv)
        self.peers.append(p)
        return p

    def start_discovery(self, ns, *extra, program=None):
        d = tempfile.mkdtemp(prefix="td-disc-")
        self.dirs.append(d)
        p = self.start(ns, [program or peer_program(), "--config-dir", d, "discover"] + list(extra))
        ready = p.wait_for(lambda ev: ev.get("event") == "ready", 15)
        self.assertIsNotNone(ready, "discovery_peer did not start: " + p.stderr_text())
        return p, ready

    def python_side(self, ns, *args):
        return self.start(ns, [sys.executable, os.path.abspath(__file__)] + list(args))


# --- the tests -----------------------------------------------------------------------------

def mp_str(text):
    b = text.encode("utf-8")
    if len(b) < 32:
        return bytes([0xA0 | len(b)]) + b
    if len(b) < 256:
        return bytes([0xD9, len(b)]) + b
    return bytes([0xDA]) + struct.pack(">H", len(b)) + b


def expected_datagram(uuid_text, name, port):
    """The announcement as the wire format lays it out, built by hand."""
    if port < 128:
        port_bytes = bytes([port])
    elif port < 256:
        port_bytes = bytes([0xCC, port])
    else:
        port_bytes = bytes([0xCD]) + struct.pack(">H", port)
    return (b"TDX1" + b"\x95" + b"\xc4\x10" + uuidlib.UUID(uuid_text).bytes + mp_str(name) + mp_str("linux")
            + mp_str("0.1.0") + port_bytes)


class BeaconWire(NetnsCase):
    def test_announcement_bytes_destinations_and_period(self):
        import msgpack

        listener = self.python_side(self.net.ns_b, "--listen", "9")
        self.assertIsNotNone(listener.wait_for(lambda ev: ev.get("event") == "listening", 10))
        name = "Wörkstation — Büro, zweiter Stock"  # over 31 bytes: the str 8 form
        peer, ready = self.start_discovery(self.net.ns_a, "--no-mdns", "--name", name, "--port", "41000")
        want = expected_datagram(ready["uuid"], name, 41000)
        self.assertEqual(want[23], 0xD9)

        datagrams = [ev for ev in listener.drain(8) if ev.get("event") == "datagram"]
        self.assertTrue(datagrams, "no beacon heard: " + peer.stderr_text())
        for d in datagrams:
            data = bytes.fromhex(d["hex"])
            self.assertEqual(data, want)
            self.assertEqual(d["src"], self.net.addr_a)
            fields = msgpack.unpackb(data[4:], raw=False)
            self.assertEqual(fields, [uuidlib.UUID(ready["uuid"]).bytes, name, "linux", "0.1.0", 41000])

        # Each tick goes to the limited broadcast and to the veth's directed broadcast once.
        by_dst = {}
        for d in datagrams:
            by_dst.setdefault(d["dst"], []).append(d["t"])
        self.assertEqual(set(by_dst), {"255.255.255.255", self.net.broadcast})
        for dst, times in by_dst.items():
            self.assertGreaterEqual(len(times), 2, dst)
            for a, b in zip(times, times[1:]):
                self.assertGreater(b - a, 2.5, dst)

    def test_small_port_takes_one_byte(self):
        listener = self.python_side(self.net.ns_b, "--listen", "4")
        self.assertIsNotNone(listener.wait_for(lambda ev: ev.get("event") == "listening", 10))
        _peer, ready = self.start_discovery(self.net.ns_a, "--no-mdns", "--name", "Pi", "--port", "80")
        d = listener.wait_for(lambda ev: ev.get("event") == "datagram", 5)
        self.assertIsNotNone(d)
        data = bytes.fromhex(d["hex"])
        self.assertEqual(data, expected_datagram(ready["uuid"], "Pi", 80))
        self.assertEqual(data[-1], 0x50)

    def test_what_the_beacon_accepts(self):
        import msgpack

        listener = self.python_side(self.net.ns_b, "--listen", "20")
        self.assertIsNotNone(listener.wait_for(lambda ev: ev.get("event") == "listening", 10))
        peer, ready = self.start_discovery(self.net.ns_a, "--no-mdns", "--name", "Listener")
        # Once it is heard, its socket is bound and listening too.
        self.assertIsNotNone(listener.wait_for(lambda ev: ev.get("event") == "datagram", 10))
        sender = self.python_side(self.net.ns_b, "--send")
        other = uuidlib.uuid4()
        fields = [other.bytes, "Far Desk", "windows", "0.1.0", 5000]

        def record(obj):
            return b"TDX1" + msgpack.packb(obj, use_bin_type=True)

        ignored = [
            b"",
            b"TD",
            b"TDX1",
            b"TDX2" + msgpack.packb(fields, use_bin_type=True),
            b"XDX1" + msgpack.packb(fields, use_bin_type=True),
            record([uuidlib.UUID(ready["uuid"]).bytes, "Me", "linux", "0.1.0", 1]),  # our own UUID
            record(fields[:4]),
            record(fields + [1]),
            record({"uuid": other.bytes, "device_name": "x", "os": "linux", "app_version": "0.1.0"}),
            record([other.bytes[:15]] + fields[1:]),
            record([other.bytes, "x", "linux", "0.1.0", 70000]),
            b"TDX1" + b"\xc1" * 40,
        ]
        for d in ignored:
            sender.write(f"{self.net.addr_a} {BEACON_PORT} {d.hex()}")
        # Map form, keys shuffled, an unknown key, the UUID as text, a hostile name.
        accepted = record({"session_port": 5000, "junk": [1, {"a": None}], "os": "windows",
                           "device_name": "  Far\u202eDesk\x1b\t\t2 ", "app_version": "0.1.0",
                           "uuid": str(other).upper()})
        sender.write(f"{self.net.addr_a} {BEACON_PORT} {accepted.hex()}")

        ev = peer.wait_for(lambda e: e.get("event") == "discovered", 10)
        self.assertIsNotNone(ev, peer.stderr_text())
        self.assertEqual(ev["uuid"], str(other))
        self.assertEqual(ev["name"], "Far Desk 2")
        self.assertEqual(ev["os"], "windows")
        self.assertEqual(ev["port"], 5000)
        self.assertEqual(ev["addresses"], [self.net.addr_b])
        later = [e for e in peer.drain(2) if e.get("event") == "discovered"]
        self.assertEqual(later, [ev], "only the good datagram was reported")

    def test_no_network_warns_and_retries(self):
        lonely = f"tdb{PID}c"
        run("ip", "netns", "add", lonely)
        self.net.made.append(lonely)
        run("ip", "-n", lonely, "link", "set", "lo", "up")
        peer, _ready = self.start_discovery(lonely, "--no-mdns")
        warn = "udp discovery error, retrying in 5s: io error: "
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline and peer.stderr_text().count(warn) < 2:
            time.sleep(0.2)
        self.assertGreaterEqual(peer.stderr_text().count(warn), 2, peer.stderr_text())
        peer.stop()

    def test_without_multicast_the_beacon_carries_on(self):
        self.net.set_multicast(self.net.ns_a, self.net.dev_a, False)
        try:
            a, ready_a = self.start_discovery(self.net.ns_a, "--name", "No Multicast")
            b, ready_b = self.start_discovery(self.net.ns_b, "--name", "Has Multicast")
            heard = a.wait_for(lambda e: e.get("event") == "discovered" and e["uuid"] == ready_b["uuid"], 10)
            self.assertIsNotNone(heard, a.stderr_text())
            self.assertEqual(heard["name"], "Has Multicast")
            self.assertIsNotNone(
                b.wait_for(lambda e: e.get("event") == "discovered" and e["uuid"] == ready_a["uuid"], 10))
            a.stop()
            warn = "mDNS unavailable, continuing with UDP broadcast only: discovery error: "
            self.assertEqual(a.stderr_text().count(warn), 1, a.stderr_text())
            self.assertNotIn(warn, b.stderr_text())
        finally:
            self.net.set_multicast(self.net.ns_a, self.net.dev_a, True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--listen":
        listen(float(sys.argv[2]))
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == "--send":
        send()
        sys.exit(0)
    preconditions.built("discovery_peer")
    preconditions.network_namespaces()
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
