"""Where the web bridge listens and whom it lets in, in network namespaces that the test
makes and removes itself: bridge_peer without --listen picks the LAN address as the
program does.

- A holds the bridge: veth to B (10.216.N.0/24, its default route) and veth to C
  (10.217.N.0/24). The bridge answers B on A's LAN address only; not on 127.0.0.1, not
  on the address toward C; and C, reaching the LAN address through its own link, is closed
  without an answer (outside the subnet).
- D's default route is a tun device and its only Ethernet-type address is public: the
  bridge waits.

Run by ctest as root; without root or `ip netns` it exits 77 (skipped), or fails under CI.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

PID = os.getpid()
NET = 10 + PID % 240
PIN = "112233"


def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Namespaces:
    def __init__(self):
        self.made = []

    def add(self, name):
        run("ip", "netns", "add", name)
        self.made.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def veth(self, ns_a, dev_a, addr_a, ns_b, dev_b, addr_b):
        run("ip", "link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
        for ns, dev, addr in ((ns_a, dev_a, addr_a), (ns_b, dev_b, addr_b)):
            run("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if all("LOWER_UP" in run("ip", "-n", ns, "-o", "link", "show", dev).stdout
                   for ns, dev in ((ns_a, dev_a), (ns_b, dev_b))):
                return
            time.sleep(0.1)

    def down(self):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)


class Bridge:
    def __init__(self, ns, folder):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, PEER, "--folder", folder, "--pin", PIN],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next_event(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()


def curl(ns, url, host=None, *extra):
    args = ["ip", "netns", "exec", ns, "curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", *extra]
    if host:
        args += ["-H", f"Host: {host}"]
    r = run(*args, url, check=False)
    return r.returncode, r.stdout


class BridgeAddress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = Namespaces()
        try:
            cls.a = cls.ns.add(f"tdw{PID}a")
            cls.b = cls.ns.add(f"tdw{PID}b")
            cls.c = cls.ns.add(f"tdw{PID}c")
            cls.lan = f"10.216.{NET}.1"
            cls.other = f"10.217.{NET}.1"
            cls.ns.veth(cls.a, f"tdw{PID % 100000}ab", f"{cls.lan}/24", cls.b, f"tdw{PID % 100000}ba", f"10.216.{NET}.2/24")
            cls.ns.veth(cls.a, f"tdw{PID % 100000}ac", f"{cls.other}/24", cls.c, f"tdw{PID % 100000}ca",
                        f"10.217.{NET}.2/24")
            run("ip", "-n", cls.a, "route", "add", "default", "via", f"10.216.{NET}.2")
            run("ip", "-n", cls.c, "route", "add", "default", "via", cls.other)
        except Exception:
            cls.ns.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ns.down()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tdbridge-ns-")
        self.bridge = Bridge(self.a, os.path.join(self.tmp, "drop"))
        ev = self.bridge.next_event(10)
        self.assertEqual(ev and ev["event"], "listening", ev)
        self.port = ev["port"]
        self.assertEqual(ev["url"], f"http://{self.lan}:{self.port}/")

    def tearDown(self):
        self.bridge.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_only_the_lan_address_answers_and_only_the_lan(self):
        host = f"{self.lan}:{self.port}"
        self.assertEqual(curl(self.b, f"http://{host}/"), (0, "200"))
        self.assertEqual(curl(self.b, f"http://{host}/api/list", None, "-H", f"X-Pin: {PIN}"), (0, "200"))
        # Bound to the LAN address alone: nothing listens on the others.
        self.assertEqual(curl(self.a, f"http://127.0.0.1:{self.port}/", host)[0], 7)
        self.assertEqual(curl(self.a, f"http://{self.other}:{self.port}/", host)[0], 7)
        # C reaches the LAN address through its own link, from outside the subnet: closed unanswered.
        code, status = curl(self.c, f"http://{host}/")
        self.assertIn(code, (52, 56), status)
        self.assertEqual(curl(self.b, f"http://{host}/"), (0, "200"), "still serving the LAN")

    def test_twelve_alias_addresses_meet_the_shared_budget_while_the_accepted_phone_goes_on(self):
        host = f"{self.lan}:{self.port}"
        self.assertEqual(curl(self.b, f"http://{host}/api/list", None, "-H", f"X-Pin: {PIN}"), (0, "200"))
        dev = f"tdw{PID % 100000}ba"
        aliases = [f"10.216.{NET}.{n}" for n in range(10, 22)]
        for a in aliases:
            run("ip", "-n", self.b, "addr", "add", f"{a}/24", "dev", dev)
        try:
            answers = []
            for a in aliases:
                answers.append(curl(self.b, f"http://{host}/api/list", None, "--interface", a, "-H", "X-Pin: 000000")[1])
            self.assertEqual(answers, ["401"] * 10 + ["429"] * 2, "ten wrong PINs from unknown addresses, then none")
            right = curl(self.b, f"http://{host}/api/list", None, "--interface", aliases[-1], "-H", f"X-Pin: {PIN}")
            self.assertEqual(right, (0, "429"), "not even the right PIN is compared")
            self.assertEqual(curl(self.b, f"http://{host}/api/list", None, "-H", f"X-Pin: {PIN}"), (0, "200"))
            # A wrong PIN from the accepted phone is still compared, and costs it its standing.
            lone = [curl(self.b, f"http://{host}/api/list", None, "--interface", f"10.216.{NET}.2", "-H",
                         "X-Pin: 000000")[1] for _ in range(3)]
            self.assertEqual(lone, ["401", "429", "429"])
        finally:
            for a in aliases:
                run("ip", "-n", self.b, "addr", "del", f"{a}/24", "dev", dev, check=False)


class WaitsWithoutALan(unittest.TestCase):
    def test_a_tun_default_route_and_a_public_address_make_it_wait(self):
        spaces = Namespaces()
        tmp = tempfile.mkdtemp(prefix="tdbridge-ns-")
        try:
            d = spaces.add(f"tdw{PID}d")
            e = spaces.add(f"tdw{PID}e")
            spaces.veth(d, f"tdw{PID % 100000}de", "203.0.113.7/24", e, f"tdw{PID % 100000}ed", "203.0.113.8/24")
            run("ip", "-n", d, "tuntap", "add", "dev", "tdtun0", "mode", "tun")
            run("ip", "-n", d, "addr", "add", "10.8.0.2/24", "dev", "tdtun0")
            run("ip", "-n", d, "link", "set", "tdtun0", "up")
            run("ip", "-n", d, "route", "add", "default", "dev", "tdtun0")
            bridge = Bridge(d, os.path.join(tmp, "drop"))
            try:
                ev = bridge.next_event(10)
                self.assertEqual(ev and ev["event"], "waiting", ev)
                # A private address on the Ethernet-type link: the next look finds it.
                run("ip", "-n", d, "addr", "add", "192.168.77.1/24", "dev", f"tdw{PID % 100000}de")
                for _ in range(3):
                    ev = bridge.next_event(5)
                    if ev and ev["event"] != "waiting":
                        break
                self.assertEqual(ev and ev["event"], "listening", ev)
                self.assertTrue(ev["url"].startswith("http://192.168.77.1:"), ev)
            finally:
                bridge.stop()
        finally:
            spaces.down()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    PEER, = preconditions.built("bridge_peer")
    preconditions.network_namespaces()
    preconditions.tools("curl", "ip")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
