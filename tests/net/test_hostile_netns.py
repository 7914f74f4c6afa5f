"""Hostile peers against the real program, from outside it.

The program (tandemdesk --headless, or core_peer: a real core with a recording injector)
runs in one network namespace; the attackers and peers are Python sockets made in another
one, joined to it by a veth pair, with a whole range of source addresses of their own
(10.215.0.0/16 is local to the attackers' namespace). Sessions are Noise XX with
dissononce over the session frames, packets are python3-msgpack. Each case floods or
stalls the way a hostile run did and checks what an honest user still gets.

Run by ctest as root; without root or `ip netns` it exits 77 (skipped), or fails under CI.
TD_BIN_DIR names the programs tested (an older build can stand in).
"""

import ctypes
import json
import os
import re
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

import msgpack
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "app"))
import path_stubs  # noqa: E402
from desktop_checks import wait_until  # noqa: E402
import preconditions  # noqa: E402
from session_frames import initiate_xx, recv_frame, send_frame  # noqa: E402
from test_beacon_netns import BEACON_PORT, Netns, run  # noqa: E402
from test_core_peer import Computer, CorePeer, is_control, session_up_with  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
TANDEMDESK = os.path.join(BIN, "tandemdesk")
CORE_PEER = os.path.join(BIN, "core_peer")
SESSION_PEER = os.path.join(BIN, "session_peer")
DIAG_PORT = 41480
# Source addresses of the attackers: local to their namespace, routed to it from the program's.
POOL = "10.215.0.0/16"
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)


def pool_address(block, n):
    return f"10.215.{block + n // 250}.{1 + n % 250}"


# --- namespaces --------------------------------------------------------------------------

def in_netns(ns, fn):
    """fn() run on a thread that has entered namespace `ns`: the sockets it makes and the
    processes it starts live there, whichever thread uses them later."""
    box = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns {ns}")
            finally:
                os.close(fd)
            box["value"] = fn()
        except BaseException as e:  # handed to the caller
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def tcp_socket(ns, source=None):
    s = in_netns(ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    if source:
        s.bind((source, 0))
    return s


def make_net(tag):
    net = Netns(tag)
    try:
        net.up()
        run("ip", "-n", net.ns_b, "route", "add", "local", POOL, "dev", "lo")
        run("ip", "-n", net.ns_a, "route", "add", POOL, "via", net.addr_b)
    except Exception:
        net.down()
        raise
    return net


# --- identities and sessions ---------------------------------------------------------------

class Identity:
    """A key pair of our own with the UUID our code gives it (asked of session_peer)."""

    def __init__(self, root, name):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        key = x25519.X25519PrivateKey.generate()
        self.private = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                         serialization.NoEncryption())
        self.public_key = key.public_key().public_bytes(serialization.Encoding.Raw,
                                                        serialization.PublicFormat.Raw).hex()
        with open(os.path.join(self.dir, "identity.key"), "w") as f:
            f.write(self.private.hex() + "\n" + self.public_key + "\n")
        out = subprocess.run([SESSION_PEER, "--config-dir", self.dir, "identity"], capture_output=True, text=True,
                             check=True, timeout=30)
        self.uuid = json.loads(out.stdout.splitlines()[0])["uuid"]


def trusted_toml(peers):
    return "".join(f'[devices."{p.uuid}"]\nname = "{p.name}"\npublic_key = "{p.public_key}"\nadded_at_ms = 1\n\n'
                   for p in peers)


class Session:
    """Our side of one session as another computer plays it: the Noise XX initiator, Hello,
    then a reader thread that answers the program's Pings (while `answering`) and keeps
    the times of the Pongs it gets."""

    def __init__(self, ident, sock):
        self.ident = ident
        self.sock = sock
        self.lock = threading.Lock()
        self.cond = threading.Condition()
        self.pongs = {}  # seq -> monotonic time of arrival
        self.answering = True
        self.closed = False
        self.reader = None

    def open(self, address, timeout=10.0):
        """Dials `address` and goes through handshake and intro; returns the seconds from
        the connect to the Welcome."""
        self.sock.settimeout(timeout)
        started = time.monotonic()
        self.sock.connect(address)
        self.sending, self.receiving, _ = initiate_xx(self.sock, self.ident.private)
        claimed = bytes.fromhex(self.ident.uuid.replace("-", ""))
        self.send({"Hello": [self.ident.name, "linux", "0.1.0", claimed, [], "control", "manual"]})
        welcome = self.recv()
        elapsed = time.monotonic() - started
        if not (isinstance(welcome, dict) and "Welcome" in welcome):
            raise AssertionError(f"expected Welcome, got {welcome!r}")
        self.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return elapsed

    def send(self, packet):
        with self.lock:
            send_frame(self.sock, self.sending.encrypt_with_ad(b"", msgpack.packb(packet)))

    def recv(self):
        plain = self.receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535))
        return msgpack.unpackb(plain, strict_map_key=False)

    def _read(self):
        try:
            while True:
                packet = self.recv()
                if isinstance(packet, dict) and "Ping" in packet and self.answering:
                    self.send({"Pong": packet["Ping"]})
                elif isinstance(packet, dict) and "Pong" in packet:
                    with self.cond:
                        self.pongs[packet["Pong"][0]] = time.monotonic()
                        self.cond.notify_all()
        except (OSError, EOFError, AssertionError, ValueError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def round_trip(self, seq, timeout=5.0):
        """Sends Ping `seq`; the seconds until its Pong, or None when none came in time."""
        sent = time.monotonic()
        self.send({"Ping": [seq, int(time.time() * 1000)]})
        with self.cond:
            self.cond.wait_for(lambda: seq in self.pongs or self.closed, timeout)
            return self.pongs[seq] - sent if seq in self.pongs else None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.reader:
            self.reader.join(timeout=5)


# --- the program -------------------------------------------------------------------------

PROGRAM_CONFIG = """device_name = "Target"
auto_discover = false
launch_at_login = false
auto_update = false
diag_port = {diag_port}
"""


class Program:
    """tandemdesk --headless in a namespace, with its own configuration folder."""

    def __init__(self, ns, trusted=()):
        self.box = path_stubs.Sandbox(TANDEMDESK, config=PROGRAM_CONFIG.format(diag_port=DIAG_PORT))
        if trusted:
            with open(os.path.join(self.box.config_dir, "trusted_devices.toml"), "w") as f:
                f.write(trusted_toml(trusted))
        self.run = self.box.start(wrapper=("ip", "netns", "exec", ns))
        try:
            started = self.box.wait_log(r"application core started .*listener_port=\d+", run=self.run)
            self.port = int(re.search(r"listener_port=(\d+)", started[0]).group(1))
            self.box.wait_log(r"diagnostics listener on http://127\.0\.0\.1:%d/dnd" % DIAG_PORT, run=self.run)
        except BaseException:
            self.run.kill()
            self.box.cleanup()
            raise

    @property
    def pid(self):
        return self.run.pid

    def alive(self):
        return self.run.proc.poll() is None

    def log(self):
        return self.box.log_text()

    def stop(self):
        try:
            self.run.stop()
        finally:
            self.box.cleanup()


def http_get(ns, host_header, timeout=5.0):
    """GET /dnd on the diagnostics port with this Host header: (status, body)."""
    s = tcp_socket(ns)
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", DIAG_PORT))
        head = "GET /dnd?local=1 HTTP/1.1\r\n"
        if host_header is not None:
            head += host_header + "\r\n"
        s.sendall((head + "Connection: close\r\n\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    status_line, _, rest = data.partition(b"\r\n")
    _headers, _, body = rest.partition(b"\r\n\r\n")
    return int(status_line.split()[1]), body.decode("utf-8", "replace")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# --- the cases ---------------------------------------------------------------------------

class ProgramInNetns(unittest.TestCase):
    """The program in its own namespace, a folder for the identities the case makes; a case
    names its namespace prefix and, if it has any, the identities the program trusts."""

    prefix = None

    @classmethod
    def identities(cls):
        return []

    @classmethod
    def setUpClass(cls):
        cls.net = make_net(cls.prefix)
        cls.root = tempfile.mkdtemp(prefix="td-hostile-")
        try:
            cls.program = Program(cls.net.ns_a, trusted=cls.identities())
        except Exception:
            cls.net.down()
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.net.down()
        shutil.rmtree(cls.root, ignore_errors=True)


class HandshakeSlots(ProgramInNetns):
    """16 one-byte stallers from 16 addresses, re-opened as they close, against a real dial."""

    prefix = "h"

    def test_dripping_connection_is_closed_five_seconds_after_its_accept(self):
        # Always some progress, never a whole handshake message: only the bound on
        # handshake and intro together ends it.
        s = tcp_socket(self.net.ns_b, pool_address(200, 0))
        s.settimeout(1.0)
        s.connect((self.net.addr_a, self.program.port))
        started = time.monotonic()
        drip = b"\x15" + struct.pack("<I", 32) + bytes(32)
        closed_after = None
        try:
            for byte in drip:
                try:
                    s.send(bytes([byte]))
                    if s.recv(1) == b"":
                        closed_after = time.monotonic() - started
                        break
                except socket.timeout:
                    continue
                except OSError:
                    closed_after = time.monotonic() - started
                    break
                if time.monotonic() - started > 12:
                    break
        finally:
            s.close()
        self.assertIsNotNone(closed_after, "the dripping connection was still open after 12 s")
        self.assertGreater(closed_after, 4.0, "closed before its bound: the bytes it sent did not count")
        self.assertLess(closed_after, 8.0, "handshake and intro are not bounded together")

    def test_stallers_on_every_slot_give_way_to_a_real_dial(self):
        ident = Identity(self.root, "Honest")
        stop = threading.Event()
        opened = [0] * 16
        live = {}

        def attack():
            # One connection per address, its first byte sent; a closed one is opened again.
            while not stop.is_set():
                for i in range(16):
                    if i in live or stop.is_set():
                        continue
                    s = tcp_socket(self.net.ns_b, pool_address(10, i))
                    s.settimeout(1.0)
                    try:
                        s.connect((self.net.addr_a, self.program.port))
                        s.send(b"\x15")
                    except OSError:
                        s.close()
                        continue
                    s.setblocking(False)
                    live[i] = s
                    opened[i] += 1
                for i, s in list(live.items()):
                    try:
                        if s.recv(1) == b"":
                            raise ConnectionResetError
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    s.close()
                    del live[i]
                time.sleep(0.005)
            for s in live.values():
                s.close()

        attacker = threading.Thread(target=attack, daemon=True)
        attacker.start()
        try:
            self.assertTrue(wait_until(lambda: len(live) == 16, 10), f"the attack did not get 16 connections: {opened}")
            time.sleep(1.0)  # accepted, each with its byte counted
            self.assertEqual(len(live), 16, "the stallers were closed before the dial")
            dial = Session(ident, tcp_socket(self.net.ns_b))
            try:
                elapsed = dial.open((self.net.addr_a, self.program.port), timeout=10)
            except (OSError, EOFError) as e:
                self.fail(f"the real dial did not get through the stallers: {e!r}\n{self.program.log()[-3000:]}")
            finally:
                dial.close()
        finally:
            stop.set()
            attacker.join(timeout=10)
        self.assertLess(elapsed, 2.0, "the real dial waited for a slot")
        evicted = re.findall(r"handshake capacity reached — closing the connection from 10\.215\.10\.\d+:\d+ "
                             r"\(1 byte, the least progress\) to admit %s:\d+" % re.escape(self.net.addr_b),
                             self.program.log())
        self.assertTrue(evicted, "the dial did not find every slot taken by a staller:\n" + self.program.log()[-3000:])


class PingFlood(ProgramInNetns):
    """A paired peer floods Pings; another session's round trip is measured before and during."""

    prefix = "p"

    @classmethod
    def identities(cls):
        cls.flooder = Identity(cls.root, "Flooder")
        cls.other = Identity(cls.root, "Other")
        return [cls.flooder, cls.other]

    def test_flood_gets_a_few_pongs_a_second_and_slows_no_other_session(self):
        address = (self.net.addr_a, self.program.port)
        flooder = Session(self.flooder, tcp_socket(self.net.ns_b))
        other = Session(self.other, tcp_socket(self.net.ns_b))
        flooder.open(address)
        other.open(address)
        self.addCleanup(flooder.close)
        self.addCleanup(other.close)

        seq = iter(range(1, 10 ** 9))
        before = []
        for _ in range(8):
            before.append(other.round_trip(next(seq)))
            time.sleep(0.3)
        self.assertNotIn(None, before, "Pings at 3 a second went unanswered before any flood")

        rate, seconds = 4000, 5.0
        sent = [0]
        first_flood_seq = 10 ** 6

        def flood():
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                for _ in range(20):
                    flooder.send({"Ping": [first_flood_seq + sent[0], int(time.time() * 1000)]})
                    sent[0] += 1
                ahead = start + sent[0] / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)

        flooding = threading.Thread(target=flood)
        flood_start = time.monotonic()
        flooding.start()
        during = []
        while flooding.is_alive():
            during.append(other.round_trip(next(seq)))
            time.sleep(0.3)
        flooding.join()
        flood_time = time.monotonic() - flood_start
        time.sleep(1.0)  # what the program still had to read
        with flooder.cond:
            answered = sum(1 for s in flooder.pongs if s >= first_flood_seq)

        self.assertGreater(sent[0], 1000 * flood_time, "the flood was not thousands a second")
        # Four at once, then one every 250 ms; the second after the flood counts too.
        self.assertLessEqual(answered, 4 + 4 * (flood_time + 1.0) + 2, f"{answered} of {sent[0]} Pings answered")
        self.assertGreaterEqual(answered, 4, "the flooder's session was not answered at all")
        self.assertNotIn(None, during, f"the other session's Pings went unanswered during the flood: {during}")
        # Generous against a loaded machine; a core busy with the flood's Pings took seconds.
        self.assertLess(max(during), max(20 * max(before), 1.0),
                        f"round trips before {before}, during the flood {during}")
        self.assertRegex(self.program.log(), r"peer pings too often — pings dropped uuid=%s dropped=\d+"
                         % re.escape(self.flooder.uuid))


class BeaconFlood(unittest.TestCase):
    """1,000 fake beacons a second from 300 addresses, each with a new device id."""

    def setUp(self):
        self.net = make_net("f")
        self.addCleanup(self.net.down)
        self.root = tempfile.mkdtemp(prefix="td-hostile-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_discovered_devices_stay_capped_and_the_trusted_one_stays(self):
        target = Computer(self.root, "Target", SESSION_PEER)
        friend = Computer(self.root, "Friend", SESSION_PEER)
        target.write_stores([friend], {})
        peer = in_netns(self.net.ns_a, lambda: DiscoveringPeer(target))
        self.addCleanup(peer.stop)
        peer.wait(lambda e: e["event"] == "devices")

        def beacon(device, name):
            return b"TDX1" + msgpack.packb([device, name, "linux", "0.1.0", 40000], use_bin_type=True)

        # The trusted computer is heard before the flood, and goes on announcing itself in it.
        honest = in_netns(self.net.ns_b, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.addCleanup(honest.close)
        friend_beacon = beacon(uuidlib.UUID(friend.uuid).bytes, "Friend")
        # Sent until heard: discovery binds its socket after start-up.
        for _ in range(20):
            honest.sendto(friend_beacon, (self.net.addr_a, BEACON_PORT))
            if wait_until(lambda: any(d["uuid"] == friend.uuid for e in peer.events("devices") for d in e["devices"]),
                          1.0):
                break
        peer.wait(lambda e: e["event"] == "devices" and any(d["uuid"] == friend.uuid for d in e["devices"]),
                  timeout=0.1)
        time.sleep(1.0)
        rss_before = rss_kb(peer.proc.pid)

        senders = [in_netns(self.net.ns_b, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                   for _ in range(300)]
        for s in senders:
            self.addCleanup(s.close)
        for i, s in enumerate(senders):
            s.bind((pool_address(20, i), 0))
        mark = peer.mark()
        rate, seconds = 1000, 8.0
        sent = 0
        start = time.monotonic()
        next_friend = start
        rss_half = None
        while time.monotonic() - start < seconds:
            for _ in range(10):
                senders[sent % len(senders)].sendto(beacon(uuidlib.uuid4().bytes, f"Fake {sent}"),
                                                    (self.net.addr_a, BEACON_PORT))
                sent += 1
            if time.monotonic() >= next_friend:
                honest.sendto(friend_beacon, (self.net.addr_a, BEACON_PORT))
                next_friend += 1.0
            if rss_half is None and time.monotonic() - start > seconds / 2:
                rss_half = rss_kb(peer.proc.pid)
            ahead = start + sent / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        time.sleep(1.0)  # the last list goes out a period after the last change
        rss_after = rss_kb(peer.proc.pid)

        lists = peer.events("devices", mark)
        self.assertTrue(lists, "no device list during the flood")
        untrusted = [sum(1 for d in e["devices"] if not d["trusted"]) for e in lists]
        self.assertGreater(sent, 800 * seconds, "the flood was not a thousand a second")
        self.assertEqual(max(untrusted), 256, f"untrusted sightings listed over the flood: {untrusted}")
        last = lists[-1]["devices"]
        self.assertTrue(any(d["uuid"] == friend.uuid and d["trusted"] for d in last), "the trusted device was dropped")
        # Once the table is full the program stops growing: the second half of the flood adds
        # next to nothing.
        rss = f"VmRSS {rss_before} kB, {rss_half} kB half way, {rss_after} kB at the end"
        self.assertLess(rss_after - rss_half, 4 * 1024, rss)
        self.assertLess(rss_after - rss_before, 24 * 1024, rss)


class DiscoveringPeer(CorePeer):
    """core_peer with the core's discovery on: it prints each device list (--discover)."""

    def __init__(self, computer):
        self.computer = computer
        self.stderr = open(os.path.join(computer.dir, "stderr.log"), "w")
        # The address sanitizer holds freed memory back on purpose; with a small quarantine
        # the resident size shows what the program keeps.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        self.proc = subprocess.Popen([CORE_PEER, "--config-dir", computer.dir, "--discover"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.listening = self.wait(lambda e: e["event"] == "listening", timeout=20)


class DiagnosticsListener(ProgramInNetns):
    """The loopback diagnostics listener: the Host it answers, and connection floods."""

    prefix = "g"

    def test_only_a_loopback_host_gets_the_report(self):
        ns = self.net.ns_a
        cases = [
            (f"Host: 127.0.0.1:{DIAG_PORT}", 200),
            ("Host: 127.0.0.1", 200),
            (f"Host: localhost:{DIAG_PORT}", 200),
            (f"host: LOCALHOST:{DIAG_PORT}", 200),
            (None, 200),  # a whole head without Host names no other site
            ("Host: evil.example", 403),
            (f"Host: evil.example:{DIAG_PORT}", 403),
            (f"Host: 127.0.0.1.evil.example:{DIAG_PORT}", 403),
            (f"Host: 127.0.0.1:{DIAG_PORT + 1}", 403),
            (f"Host: 127.0.0.1:{DIAG_PORT}\r\nHost: evil.example", 403),
        ]
        for header, want in cases:
            with self.subTest(header=header):
                status, body = http_get(ns, header)
                self.assertEqual(status, want, body[:200])
                if want == 200:
                    self.assertIn("Target (linux) v0.1.0", body)
                    self.assertIn("-- recent log --", body)
                else:
                    self.assertNotIn("Target (linux)", body)
                    self.assertNotIn("recent log", body)

    def test_at_most_eight_connections_are_served_at_once(self):
        idle = [tcp_socket(self.net.ns_a) for _ in range(20)]
        try:
            for s in idle:
                s.connect(("127.0.0.1", DIAG_PORT))
            time.sleep(0.7)  # well inside the 2 s a served connection has to speak
            open_ones = 0
            for s in idle:
                s.setblocking(False)
                try:
                    open_ones += s.recv(1) != b""
                except BlockingIOError:
                    open_ones += 1
                except OSError:
                    pass
            self.assertLessEqual(open_ones, 8, "idle connections beyond eight were kept")
        finally:
            for s in idle:
                s.close()
        # Their places come back as the program reads their ends; until then a request may be
        # one too many and closed at once.
        self.assertEqual(wait_until(lambda: self.report_status(timeout=5), 10, step=0.2), 200)

    def test_the_listener_outlives_running_out_of_descriptors(self):
        pid = self.program.pid
        original = run("prlimit", "--pid", str(pid), "--nofile", "--output", "SOFT,HARD", "--noheadings").stdout.split()
        # The limit that leaves six descriptors free below it: fewer than the eight
        # connections served at once, so the seventh accept fails.
        used = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
        limit = 0
        while limit - sum(1 for fd in used if fd < limit) < 6:
            limit += 1
        run("prlimit", "--pid", str(pid), f"--nofile={limit}:{original[1]}")
        try:
            flood = []
            try:
                for _ in range(24):
                    flood.append(tcp_socket(self.net.ns_a))
                    try:
                        flood[-1].connect(("127.0.0.1", DIAG_PORT))
                    except ConnectionRefusedError:
                        self.fail("the diagnostics listener ended in the flood:\n" + self.program.log()[-2000:])
                self.assertTrue(wait_until(lambda: "diagnostics listener accept error: Too many open files"
                                           in self.program.log(), 10),
                                "the flood never ran the program out of descriptors")
            finally:
                for s in flood:
                    s.close()
            # The closed ones still wait to be accepted, six a pause; the request queues behind them.
            status = wait_until(lambda: self.report_status(timeout=20), 20, step=0.5)
            self.assertEqual(status, 200, "the listener served nothing after the flood:\n" + self.program.log()[-2000:])
            self.assertTrue(self.program.alive())
        finally:
            run("prlimit", "--pid", str(pid), f"--nofile={original[0]}:{original[1]}", check=False)


    def report_status(self, timeout):
        """The status of one report request, or None when the connection was refused or closed."""
        try:
            return http_get(self.net.ns_a, f"Host: 127.0.0.1:{DIAG_PORT}", timeout=timeout)[0]
        except (OSError, IndexError, ValueError):
            return None


class StalledController(unittest.TestCase):
    """A Python controller drives core_peer (the controlled side), holds a button and
    Shift, then stalls or loses the link. core_peer listens on loopback only, so the
    controller shares its namespace; the link drop takes that namespace's loopback down."""

    SHIFT = 225  # modifier bit 1

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="td-hostile-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def drive(self, how):
        ns = f"tds{os.getpid()}{how[0]}"
        run("ip", "netns", "add", ns)
        self.addCleanup(run, "ip", "netns", "del", ns, check=False)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        target = Computer(self.root, f"Target-{how}", SESSION_PEER)
        controller = Identity(self.root, f"Controller-{how}")
        places = {controller.uuid: (0.0, 0.0, 1920.0, 1080.0), target.uuid: (1920.0, 0.0, 1920.0, 1080.0)}
        target.write_stores([controller], places, edited_by=controller.uuid)
        peer = in_netns(ns, lambda: CorePeer(CORE_PEER, target))
        self.addCleanup(peer.stop)
        session = Session(controller, tcp_socket(ns))
        self.addCleanup(session.close)
        session.open(("127.0.0.1", peer.port))
        peer.wait(session_up_with(controller))

        seq = iter(range(1, 10 ** 6))
        session.send({"EdgeEnter": [next(seq), "Right", 0.5]})
        peer.wait(is_control(controller.uuid, target.uuid))
        mark = peer.mark()
        session.send({"KeyDown": [next(seq), self.SHIFT, 0x02]})
        session.send({"MouseButton": [next(seq), "Left", True, 0x02]})
        peer.wait(lambda e: e["event"] == "inject" and e["call"] == "button" and e["pressed"], since=mark)
        peer.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == self.SHIFT
                  and e["pressed"], since=mark)
        # A live controller says every 150 ms what it holds: nothing is let go meanwhile.
        for _ in range(10):
            time.sleep(0.15)
            session.send({"InputHeld": [next(seq), []]})
        still = [e for e in peer.events("inject", mark) if e["call"] in ("button", "key") and not e["pressed"]]
        self.assertEqual(still, [], "released while the controller still confirmed it")
        stalled_at_us = time.monotonic_ns() // 1000

        if how == "link":
            session.answering = False
            run("ip", "-n", ns, "link", "set", "lo", "down")
        # else: the session stays alive (Pings answered), the input stops.
        button = peer.wait(lambda e: e["event"] == "inject" and e["call"] == "button" and e["button"] == "left"
                           and not e["pressed"], since=mark, timeout=8)
        shift = peer.wait(lambda e: e["event"] == "inject" and e["call"] == "key" and e["usage"] == self.SHIFT
                          and not e["pressed"], since=mark, timeout=8)
        self.assertLess(button["t_us"] - stalled_at_us, 2_000_000, "the button stayed down past the stall guard")
        self.assertLess(shift["t_us"] - stalled_at_us, 5_000_000, "Shift stayed down long after the controller went")
        if how == "stall":
            self.assertEqual(peer.events("session_down", mark), [], "the release came from a lost session")

    def test_a_controller_that_stalls_with_its_session_alive(self):
        self.drive("stall")

    def test_a_controller_whose_link_drops(self):
        self.drive("link")


if __name__ == "__main__":
    preconditions.built("tandemdesk", "core_peer", "session_peer")
    preconditions.network_namespaces()
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
