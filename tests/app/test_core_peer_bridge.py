"""The web bridge as the real core runs it (core_peer --web-bridge --bridge-listen 127.0.0.1:0), spoken to
with Python's http.client as a phone's browser would: an upload becomes the bridge's "Received …" row, a
text lands on the clipboard and is offered back, "Cancel" on an open row aborts that upload, and the core's
stop fails the rows still open with "the web bridge stopped" and leaves no staging behind."""
import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import preconditions  # noqa: E402
from test_core_peer import CorePeer  # noqa: E402

# The bridge's rows name this pseudo-computer: uuid5(NAMESPACE_OID, "tandemdesk-web-bridge").
BRIDGE = "567af29c-0b1c-59c3-8da1-05595dc48be4"


class BridgePeer(CorePeer):
    """A core_peer whose web bridge serves on loopback; `card` is the first running state it published."""

    def __init__(self, program, root):
        self.drop = os.path.join(root, "drop")
        computer = types.SimpleNamespace(name="Desk", dir=os.path.join(root, "config"))
        os.makedirs(computer.dir)
        with open(os.path.join(computer.dir, "config.toml"), "w") as f:
            f.write('device_name = "Desk"\nauto_discover = false\nauto_connect = false\n')
        super().__init__(program, computer,
                         extra_args=["--drop-dir", self.drop, "--web-bridge", "--bridge-listen", "127.0.0.1:0"])
        self.card = self.wait(lambda e: e["event"] == "bridge" and e["state"] == "running", timeout=20)
        address = self.card["url"].removeprefix("http://").rstrip("/")
        self.host, port = address.rsplit(":", 1)
        self.bridge_port = int(port)

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.bridge_port, timeout=20)
        try:
            conn.request(method, path, body=body, headers={"X-Pin": self.card["pin"], **(headers or {})})
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def row(self, pred, since=0, timeout=20):
        return self.wait(lambda e: e["event"] == "transfer" and e["peer"] == BRIDGE and pred(e), since=since,
                         timeout=timeout)

    def staging(self):
        folder = os.path.join(self.drop, ".webtmp")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else None


def main():
    program, = preconditions.built("core_peer")

    class CoreBridge(unittest.TestCase):
        def setUp(self):
            self.root = tempfile.mkdtemp(prefix="core-peer-bridge-")
            self.addCleanup(shutil.rmtree, self.root, True)
            self.peer = BridgePeer(program, self.root)
            self.addCleanup(self.peer.stop)

        def test_the_card_shows_a_six_digit_pin_and_the_bridges_own_address(self):
            card = self.peer.card
            self.assertEqual(card["url"], f"http://127.0.0.1:{self.peer.bridge_port}/")
            self.assertRegex(card["pin"], r"^[0-9]{6}$")
            status, _ = self.peer.call("GET", "/api/list", headers={"X-Pin": "000000" if card["pin"] != "000000"
                                                                     else "111111"})
            self.assertEqual(status, 401)

        def test_an_upload_ends_in_a_received_row_and_a_notice(self):
            mark = self.peer.mark()
            status, body = self.peer.call("POST", "/api/upload", body=b"x" * 3000, headers={"X-Name": "photo.jpg"})
            self.assertEqual(status, 200, body)
            started = self.peer.row(lambda e: e["status"] == "progress", since=mark)
            self.assertEqual(started["label"], 'Receiving "photo.jpg" (2 KB) from the web bridge')
            done = self.peer.row(lambda e: e["status"] == "done", since=mark)
            self.assertEqual(done["id"], started["id"])
            self.assertEqual(done["label"], 'Received "photo.jpg" (2 KB) from the web bridge')
            self.assertEqual((done["bytes"], done["total"]), (3000, 3000))
            notice = self.peer.wait(lambda e: e["event"] == "notify", since=mark)
            self.assertEqual((notice["title"], notice["body"]),
                             ("Tandemdesk — file received", "photo.jpg → Tandemdesk folder"))
            with open(os.path.join(self.peer.drop, "photo.jpg"), "rb") as f:
                self.assertEqual(f.read(), b"x" * 3000)

        def test_a_text_goes_onto_the_clipboard_and_back_to_the_phone(self):
            mark = self.peer.mark()
            text = "from the phone — ünïcode"
            status, body = self.peer.call("POST", "/api/text", body=text.encode(),
                                          headers={"Content-Type": "text/plain; charset=utf-8"})
            self.assertEqual(status, 200, body)
            clip = self.peer.wait(lambda e: e["event"] == "clip" and e["call"] == "set_text", since=mark)
            self.assertEqual(clip["bytes"], len(text.encode()))
            self.peer.wait(lambda e: e["event"] == "notify" and e["title"] == "Tandemdesk — text received",
                           since=mark)
            status, body = self.peer.call("GET", "/api/text")
            self.assertEqual(status, 200, body)
            self.assertEqual(body.decode(), text)

        def test_cancel_on_a_bridge_row_aborts_that_upload_alone(self):
            mark = self.peer.mark()
            uploads = []
            for _ in range(2):
                status, body = self.peer.call("POST", "/api/upload/begin", headers={"X-Name": "a.bin",
                                                                                    "X-Size": "100000"})
                self.assertEqual(status, 200, body)
                uploads.append(json.loads(body)["id"])
            self.peer.wait(lambda e: len(self.peer.events("transfer", mark)) >= 2, since=mark)
            first, second = [r["id"] for r in self.peer.events("transfer", mark)][:2]
            self.assertNotEqual(first, second, "two uploads of one name keep two rows")
            self.assertEqual(len(self.peer.staging()), 2)

            self.peer.send({"cancel": {"peer": BRIDGE, "id": first}})
            ended = self.peer.row(lambda e: e["status"] == "failed", since=mark)
            self.assertEqual((ended["id"], ended["reason"]), (first, "cancelled"))

            # The other upload goes on to the end.
            status, body = self.peer.call("POST", "/api/upload/chunk", body=b"y" * 100000,
                                          headers={"X-Id": uploads[1], "X-Offset": "0"})
            self.assertEqual(status, 200, body)
            # As the page does: a finish may meet the chunk's task before it has let go of the upload.
            for _ in range(50):
                status, body = self.peer.call("POST", "/api/upload/finish", headers={"X-Id": uploads[1]})
                if status != 409:
                    break
                time.sleep(0.02)
            self.assertEqual(status, 200, body)
            done = self.peer.row(lambda e: e["status"] == "done", since=mark)
            self.assertEqual(done["id"], second)
            self.assertEqual(self.peer.staging(), [])

        def test_the_stop_fails_open_rows_and_removes_the_staging(self):
            mark = self.peer.mark()
            status, body = self.peer.call("POST", "/api/upload/begin", headers={"X-Name": "half.bin",
                                                                                "X-Size": "5000"})
            self.assertEqual(status, 200, body)
            opened = self.peer.row(lambda e: e["status"] == "progress", since=mark)
            self.assertEqual(len(self.peer.staging()), 1)
            self.peer.proc.stdin.close()  # its end stops the core
            self.peer.proc.wait(timeout=15)
            self.peer.wait(lambda e: e["event"] == "eof", since=mark)
            ends = [e for e in self.peer.events("transfer", mark) if e["id"] == opened["id"] and e["status"] == "failed"]
            self.assertEqual([e["reason"] for e in ends], ["the web bridge stopped"])
            self.assertIsNone(self.peer.staging())

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(CoreBridge)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
