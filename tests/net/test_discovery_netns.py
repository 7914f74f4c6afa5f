"""Two of our programs in two network namespaces joined by a veth pair (made and removed
by the test): they find each other by multicast DNS and by the UDP beacon, each path
also alone, and a dial from one reaches the other's session listener and completes the
intro exchange. Nothing leaves the namespaces.

Run by ctest as root; without root or `ip netns` it exits 77 (skipped), or fails under CI.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402
from test_beacon_netns import NetnsCase  # noqa: E402


class DiscoverAndDial(NetnsCase):
    TAG = "d"

    def check_pair(self, *paths):
        # One side runs the subcommand through session_peer, which offers it too.
        session_peer = os.path.join(os.environ.get("TD_BIN_DIR", ""), "session_peer")
        a, ready_a = self.start_discovery(self.net.ns_a, "--name", "Alpha Desk", "--listen", *paths,
                                          program=session_peer)
        b, ready_b = self.start_discovery(self.net.ns_b, "--name", "Beta Laptop", "--listen", "--dial", *paths)
        self.assertNotEqual(ready_a["port"], 0)

        heard_a = b.wait_for(lambda e: e.get("event") == "discovered" and e["uuid"] == ready_a["uuid"], 15)
        self.assertIsNotNone(heard_a, b.stderr_text())
        self.assertEqual(heard_a["name"], "Alpha Desk")
        self.assertEqual(heard_a["os"], "linux")
        self.assertEqual(heard_a["version"], "0.1.0")
        self.assertEqual(heard_a["port"], ready_a["port"])
        self.assertEqual(heard_a["addresses"], [self.net.addr_a])

        heard_b = a.wait_for(lambda e: e.get("event") == "discovered" and e["uuid"] == ready_b["uuid"], 15)
        self.assertIsNotNone(heard_b, a.stderr_text())
        self.assertEqual(heard_b["name"], "Beta Laptop")
        self.assertEqual(heard_b["port"], ready_b["port"])
        self.assertEqual(heard_b["addresses"], [self.net.addr_b])

        dialled = b.wait_for(lambda e: e.get("event") in ("session_up", "dial_failed"), 20)
        self.assertIsNotNone(dialled, b.stderr_text())
        self.assertEqual(dialled["event"], "session_up", dialled)
        self.assertEqual(dialled["uuid"], ready_a["uuid"])
        self.assertEqual(dialled["name"], "Alpha Desk")
        self.assertTrue(dialled["initiated_by_us"])
        self.assertEqual(dialled["peer_ip"], self.net.addr_a)

        accepted = a.wait_for(lambda e: e.get("event") == "session_up", 20)
        self.assertIsNotNone(accepted, a.stderr_text())
        self.assertEqual(accepted["uuid"], ready_b["uuid"])
        self.assertEqual(accepted["name"], "Beta Laptop")
        self.assertFalse(accepted["initiated_by_us"])
        self.assertEqual(accepted["peer_ip"], self.net.addr_b)

        for p in (a, b):
            p.stop()
            self.assertNotIn("mDNS unavailable", p.stderr_text())
            self.assertNotIn("udp discovery error", p.stderr_text())

    def test_both_paths(self):
        self.check_pair()

    def test_multicast_dns_alone(self):
        self.check_pair("--no-beacon")

    def test_beacon_alone(self):
        self.check_pair("--no-mdns")


if __name__ == "__main__":
    preconditions.built("session_peer", "discovery_peer")
    preconditions.network_namespaces()
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
