"""Our mDNS daemon against python3-zeroconf, across two network namespaces joined by a
veth pair that the test makes and removes itself. Nothing is sent outside them.

Run by ctest as root; without root or `ip netns` it exits 77 (skipped), or fails under CI.
Also run inside a namespace by itself, as the zeroconf side: `zc-browse` / `zc-register`.
"""

import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

SERVICE_TYPE = "_tandemdesk._tcp.local."
PID = os.getpid()
NET = 10 + PID % 240  # 10.213.NET.0/24, only inside our namespaces
NS_A, NS_B, NS_C = f"tdmdns{PID}a", f"tdmdns{PID}b", f"tdmdns{PID}c"
VETH_A, VETH_B = f"tdm{PID}a", f"tdm{PID}b"
ADDR_A, ADDR_B = f"10.213.{NET}.1", f"10.213.{NET}.2"


# --- the zeroconf side, run inside a namespace ------------------------------------------

def txt_strings(raw):
    """The TXT strings in wire order."""
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def zc_browse(bind_ip, service_type, seconds):
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    zc = Zeroconf(interfaces=[bind_ip])
    lock = threading.Lock()

    def say(obj):
        with lock:
            print(json.dumps(obj), flush=True)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = zeroconf.get_service_info(service_type, name, timeout=5000)
            if info is None:
                say({"event": "unresolved", "name": name})
                return
            say({"event": "resolved", "name": info.name, "server": info.server, "port": info.port,
                 "txt": txt_strings(info.text or b""), "addresses": info.parsed_addresses()})
        elif state_change is ServiceStateChange.Removed:
            say({"event": "removed", "name": name})

    ServiceBrowser(zc, service_type, handlers=[on_change])
    say({"event": "browsing"})
    wait_for_stdin_close(seconds)
    zc.close()


def zc_register(bind_ip, service_type, instance, host, port, props, seconds):
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[bind_ip])
    info = ServiceInfo(service_type, f"{instance}.{service_type}", addresses=[socket.inet_aton(bind_ip)],
                       port=port, properties=props, server=host)
    zc.register_service(info)
    print(json.dumps({"event": "registered"}), flush=True)
    wait_for_stdin_close(seconds)
    zc.unregister_service(info)
    zc.close()
    print(json.dumps({"event": "unregistered"}), flush=True)


def wait_for_stdin_close(seconds):
    done = threading.Event()

    def reader():
        while sys.stdin.buffer.read1(256):
            pass
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    done.wait(seconds)


# --- the test driver ---------------------------------------------------------------------

def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Peer:
    """A process in a namespace whose stdout carries JSON lines."""

    def __init__(self, ns, argv):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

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

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stop(self):
        self.close_input()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def stderr(self):
        try:
            return self.proc.stderr.read() if self.proc.poll() is not None else ""
        except (OSError, ValueError):
            return ""


def tool():
    return os.path.join(os.environ.get("TD_BIN_DIR", ""), "mdns_tool")


class MdnsAgainstZeroconf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.made = []
        for ns in (NS_A, NS_B, NS_C):
            run("ip", "netns", "add", ns)
            cls.made.append(ns)
        run("ip", "link", "add", VETH_A, "netns", NS_A, "type", "veth", "peer", "name", VETH_B, "netns", NS_B)
        for ns, dev, addr in ((NS_A, VETH_A, ADDR_A), (NS_B, VETH_B, ADDR_B)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        run("ip", "-n", NS_C, "link", "set", "lo", "up")
        # Wait for the veth carrier on both sides.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            states = [run("ip", "-n", ns, "-o", "link", "show", dev).stdout for ns, dev in
                      ((NS_A, VETH_A), (NS_B, VETH_B))]
            if all("LOWER_UP" in s for s in states):
                break
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        for ns in cls.made:
            run("ip", "netns", "del", ns, check=False)

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.stop()

    def start(self, ns, argv):
        p = Peer(ns, argv)
        self.peers.append(p)
        return p

    def zeroconf(self, ns, *args):
        return self.start(ns, ["/usr/bin/python3", os.path.abspath(__file__)] + list(args))

    def our_service(self, ns, instance, host, port, txt, seconds=60):
        argv = [tool(), "--type", SERVICE_TYPE, "--instance", instance, "--host", host, "--port", str(port),
                "--seconds", str(seconds)]
        for k, v in txt:
            argv += ["--txt", f"{k}={v}"]
        p = self.start(ns, argv)
        ev = p.wait_for(lambda e: e["event"] in ("registered", "error"), 10)
        self.assertIsNotNone(ev, f"mdns_tool did not start: {p.seen} {p.stderr()}")
        self.assertEqual(ev["event"], "registered", ev)
        return p

    def test_zeroconf_finds_our_service_exactly(self):
        dev = uuid.uuid4()
        instance, host = str(dev), dev.hex + ".local."
        txt = [("uuid", instance), ("name", "Desk A"), ("os", "linux"), ("ver", "0.1.0")]
        ours = self.our_service(NS_A, instance, host, 41000, txt)
        zc = self.zeroconf(NS_B, "zc-browse", ADDR_B, SERVICE_TYPE, "60")
        fullname = f"{instance}.{SERVICE_TYPE}"
        ev = zc.wait_for(lambda e: e["event"] == "resolved" and e["name"] == fullname, 20)
        self.assertIsNotNone(ev, f"zeroconf did not resolve our service: {zc.seen}")
        self.assertEqual(ev["server"], host)
        self.assertEqual(ev["port"], 41000)
        self.assertEqual(ev["txt"], [f"{k}={v}" for k, v in txt])
        self.assertIn(ADDR_A, ev["addresses"])

        # Our goodbye reaches zeroconf when the daemon shuts down.
        ours.close_input()
        gone = zc.wait_for(lambda e: e["event"] == "removed" and e["name"] == fullname, 10)
        self.assertIsNotNone(gone, f"zeroconf never saw the goodbye: {zc.seen}")

    def test_our_browser_resolves_a_zeroconf_service(self):
        dev = str(uuid.uuid4())
        props = {"uuid": dev, "name": "Zeroconf Peer", "os": "linux", "ver": "0.1.0"}
        zc = self.zeroconf(NS_B, "zc-register", ADDR_B, SERVICE_TYPE, "Zeroconf Peer", "zcpeer.local.", "41001",
                           json.dumps(props), "60")
        self.assertIsNotNone(zc.wait_for(lambda e: e["event"] == "registered", 15), zc.seen)

        ours = self.start(NS_A, [tool(), "--browse", SERVICE_TYPE, "--seconds", "60"])
        fullname = f"Zeroconf Peer.{SERVICE_TYPE}"
        ev = ours.wait_for(lambda e: e["event"] == "resolved" and e["fullname"] == fullname, 20)
        self.assertIsNotNone(ev, f"our browser did not resolve the service: {ours.seen} {ours.stderr()}")
        self.assertEqual(ev["instance"], "Zeroconf Peer")
        self.assertEqual(ev["type"], SERVICE_TYPE)
        self.assertEqual(ev["host"], "zcpeer.local.")
        self.assertEqual(ev["port"], 41001)
        self.assertEqual(ev["txt"], [[k, v] for k, v in props.items()])
        self.assertIn(ADDR_B, ev["addresses"])
        found = [e for e in ours.seen if e["event"] == "found" and e["fullname"] == fullname]
        self.assertEqual(len(found), 1, ours.seen)

        # Reported once while nothing changes.
        ours.drain(3)
        resolved = [e for e in ours.seen if e["event"] == "resolved" and e["fullname"] == fullname]
        self.assertEqual(len(resolved), 1, ours.seen)

        zc.close_input()
        gone = ours.wait_for(lambda e: e["event"] == "removed" and e["fullname"] == fullname, 10)
        self.assertIsNotNone(gone, f"our browser never saw the goodbye: {ours.seen}")

    def test_two_daemons_in_one_namespace_see_each_other(self):
        dev = uuid.uuid4()
        instance, host = str(dev), dev.hex + ".local."
        self.our_service(NS_A, instance, host, 41002, [("uuid", instance)])
        browser = self.start(NS_A, [tool(), "--browse", SERVICE_TYPE, "--seconds", "60"])
        ev = browser.wait_for(lambda e: e["event"] == "resolved" and e["instance"] == instance, 15)
        self.assertIsNotNone(ev, f"second daemon did not see the first: {browser.seen} {browser.stderr()}")
        self.assertEqual(ev["port"], 41002)
        self.assertEqual([a for a in ev["addresses"] if ":" not in a], [ADDR_A])

    def test_a_new_interface_address_is_announced(self):
        dev = uuid.uuid4()
        instance, host = str(dev), dev.hex + ".local."
        self.our_service(NS_A, instance, host, 41003, [("uuid", instance)])
        browser = self.start(NS_B, [tool(), "--browse", SERVICE_TYPE, "--seconds", "60"])
        first = browser.wait_for(lambda e: e["event"] == "resolved" and e["instance"] == instance, 15)
        self.assertIsNotNone(first, f"{browser.seen} {browser.stderr()}")
        self.assertEqual([a for a in first["addresses"] if ":" not in a], [ADDR_A])

        extra = f"10.213.{NET}.3"
        run("ip", "-n", NS_A, "addr", "add", f"{extra}/24", "dev", VETH_A)
        try:
            later = browser.wait_for(
                lambda e: e["event"] == "resolved" and e["instance"] == instance and extra in e["addresses"], 15)
            self.assertIsNotNone(later, f"the new address never reached the browser: {browser.seen}")
            self.assertIn(ADDR_A, later["addresses"])
        finally:
            run("ip", "-n", NS_A, "addr", "del", f"{extra}/24", "dev", VETH_A, check=False)

    def test_without_a_multicast_interface_the_daemon_refuses_to_start(self):
        p = self.start(NS_C, [tool(), "--browse", SERVICE_TYPE, "--seconds", "5"])
        ev = p.wait_for(lambda e: True, 10)
        self.assertIsNotNone(ev, p.stderr())
        self.assertEqual(ev["event"], "error", ev)
        self.assertEqual(ev["step"], "create")
        self.assertIn("multicast", ev["error"])
        p.proc.wait(timeout=5)
        self.assertEqual(p.proc.returncode, 2)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "zc-browse":
        zc_browse(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "zc-register":
        _, _, ip, stype, instance, host, port, props, seconds = sys.argv
        zc_register(ip, stype, instance, host, int(port), json.loads(props), float(seconds))
        return 0
    preconditions.built("mdns_tool")
    preconditions.network_namespaces()
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
