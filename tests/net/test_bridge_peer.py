"""The web bridge's server alone (tests/peers/bridge_peer) against independent clients:
Python's http.client and raw sockets, and curl. Everything stays on 127.0.0.1.

Uploads of 0 bytes, of a 4 GiB sparse file (skipped under the sanitizers or without the
disk room), of 1,000 files of one name; a client killed mid-body; clients that trickle
their head or body; a download of a link swapped in after the listing; the listing's
cache (an upload listed at once, a file from elsewhere within about a second, stale links,
listings while files land).
"""

import hashlib
import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

PIN = "246810"


def sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return b"AddressSanitizer" in data or b"ThreadSanitizer" in data


class Peer:
    """One bridge_peer with its event lines gathered in a queue."""

    def __init__(self, folder, *extra, prefix=()):
        self.proc = subprocess.Popen(
            [*prefix, PEER, "--listen", "127.0.0.1:0", "--folder", folder, "--pin", PIN, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.next_event(10)
        assert first["event"] == "listening", first
        self.port = first["port"]
        self.host = f"127.0.0.1:{self.port}"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next_event(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def events_until(self, predicate, timeout=20):
        seen = []
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no such event; saw {seen[-5:]}")
            e = self.lines.get(timeout=left)
            seen.append(e)
            if predicate(e):
                return seen

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()

    def request(self, method, path, body=None, headers=None, pin=True):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Host": self.host}
        if pin:
            h["X-Pin"] = PIN
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "600", "-H", f"Host: {self.host}", *args],
                              capture_output=True, text=True, check=False)


class BridgePeerCase(unittest.TestCase):
    extra = ()
    prefix = ()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tdbridge-")
        self.folder = os.path.join(self.tmp, "Tandemdesk")
        os.makedirs(self.folder)
        self.peer = Peer(self.folder, *self.extra, prefix=self.prefix)

    def tearDown(self):
        self.peer.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def staged(self):
        try:
            # Through the peer's own root: its folder may be a mount of its namespace only.
            return os.listdir(f"/proc/{self.peer.proc.pid}/root{self.folder}/.webtmp")
        except FileNotFoundError:
            return []


class Uploads(BridgePeerCase):
    def test_zero_bytes_land_as_an_empty_file(self):
        status, _, body = self.peer.request("POST", "/api/upload", b"", {"X-Name": "empty.txt"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"name": "empty.txt", "size": 0})
        self.assertEqual(os.path.getsize(os.path.join(self.folder, "empty.txt")), 0)
        self.peer.events_until(lambda e: e["event"] == "file_received" and e["size"] == 0)

    def test_a_thousand_files_of_one_name_land_distinct(self):
        for i in range(1000):
            status, _, body = self.peer.request("POST", "/api/upload", f"copy {i}".encode(), {"X-Name": "a.txt"})
            self.assertEqual(status, 200, body)
        names = sorted(os.listdir(self.folder))
        self.assertIn("a.txt", names)
        self.assertIn("a (1000).txt", names)
        self.assertEqual(len([n for n in names if n.startswith("a")]), 1000)
        contents = set()
        for n in names:
            if n.startswith("a"):
                with open(os.path.join(self.folder, n)) as f:
                    contents.add(f.read())
        self.assertEqual(len(contents), 1000, "no file replaced another")
        ids = set()
        self.peer.events_until(lambda e: (ids.add(e["id"]) if e["event"] == "file_received" else None) or len(ids) == 1000,
                               timeout=60)
        self.assertEqual(self.staged(), [])

    def test_a_client_killed_mid_body_leaves_nothing_staged(self):
        big = os.path.join(self.tmp, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        curl = subprocess.Popen(
            ["curl", "-sS", "-X", "POST", "-T", big, "--limit-rate", "512K", "-H", "Expect:", "-H", f"Host: {self.peer.host}",
             "-H", f"X-Pin: {PIN}", "-H", "X-Name: big.bin", f"http://{self.peer.host}/api/upload"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peer.events_until(lambda e: e["event"] == "upload_started")
        for _ in range(100):
            if self.staged():
                break
            time.sleep(0.02)
        self.assertEqual(len(self.staged()), 1)
        curl.send_signal(signal.SIGKILL)
        curl.wait()
        failed = self.peer.events_until(lambda e: e["event"] == "upload_failed")[-1]
        self.assertEqual(failed["reason"], "connection closed mid-upload")
        self.assertEqual(self.staged(), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "big.bin")))

    def test_a_chunked_upload_through_curl(self):
        data = os.urandom(3 * 1024 * 1024 + 5)
        r = self.peer.curl("-X", "POST", "-H", f"X-Pin: {PIN}", "-H", "X-Name: chunked.bin", "-H", f"X-Size: {len(data)}",
                           f"http://{self.peer.host}/api/upload/begin")
        upload = json.loads(r.stdout)["id"]
        part = os.path.join(self.tmp, "part")
        step = 1024 * 1024
        for offset in range(0, len(data), step):
            with open(part, "wb") as f:
                f.write(data[offset:offset + step])
            r = self.peer.curl("-X", "POST", "--data-binary", f"@{part}", "-H", f"X-Pin: {PIN}", "-H", f"X-Id: {upload}",
                               "-H", f"X-Offset: {offset}", "-H", "Content-Type: application/octet-stream",
                               f"http://{self.peer.host}/api/upload/chunk")
            self.assertEqual(json.loads(r.stdout), {"written": min(len(data), offset + step)})
        r = self.peer.curl("-X", "POST", "-H", f"X-Pin: {PIN}", "-H", f"X-Id: {upload}",
                           f"http://{self.peer.host}/api/upload/finish")
        self.assertEqual(json.loads(r.stdout), {"name": "chunked.bin", "size": len(data)})
        with open(os.path.join(self.folder, "chunked.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

    def test_a_four_gib_sparse_file_lands_identical(self):
        if sanitized(PEER):
            self.skipTest("4 GiB through a sanitizer build takes too long")
        if shutil.disk_usage(self.tmp).free < 7 * 1024 ** 3:
            self.skipTest("needs 7 GiB free")
        src = os.path.join(self.tmp, "sparse.img")
        subprocess.run(["truncate", "-s", "4G", src], check=True)
        with open(src, "r+b") as f:
            for offset in (0, 1 << 31, (1 << 32) - 16):
                f.seek(offset)
                f.write(os.urandom(16))
        r = self.peer.curl("-X", "POST", "-T", src, "-H", "Expect:", "-H", f"X-Pin: {PIN}", "-H", "X-Name: sparse.img",
                           f"http://{self.peer.host}/api/upload")
        self.assertEqual(json.loads(r.stdout), {"name": "sparse.img", "size": 1 << 32}, r.stderr)
        landed = os.path.join(self.folder, "sparse.img")
        self.assertEqual(subprocess.run(["cmp", src, landed]).returncode, 0)
        os.unlink(landed)


class Downloads(BridgePeerCase):
    def test_a_link_swapped_in_after_the_listing_is_refused(self):
        self.assertEqual(self.peer.request("POST", "/api/upload", b"secret-free", {"X-Name": "x.txt"})[0], 200)
        jar = os.path.join(self.tmp, "jar")
        r = self.peer.curl("-c", jar, "-H", f"X-Pin: {PIN}", f"http://{self.peer.host}/api/list")
        self.assertEqual(json.loads(r.stdout), {"files": [{"i": 0, "name": "x.txt", "size": 11}]})
        r = self.peer.curl("-b", jar, f"http://{self.peer.host}/api/file/0/x.txt")
        self.assertEqual(r.stdout, "secret-free")
        target = os.path.join(self.tmp, "outside.txt")
        with open(target, "w") as f:
            f.write("outside the folder")
        os.unlink(os.path.join(self.folder, "x.txt"))
        os.symlink(target, os.path.join(self.folder, "x.txt"))
        r = self.peer.curl("-b", jar, "-w", "\n%{http_code}", f"http://{self.peer.host}/api/file/0/x.txt")
        self.assertTrue(r.stdout.endswith("\n404"), r.stdout)
        self.assertNotIn("outside", r.stdout)
        r = self.peer.curl("-w", "\n%{http_code}", f"http://{self.peer.host}/api/file/0/x.txt")
        self.assertTrue(r.stdout.endswith("\n401"), "no token, no PIN")


class Listing(BridgePeerCase):
    """The listing is built once and served for a second (files from elsewhere show after
    it), dropped at once when the bridge itself lands a file."""

    def names(self):
        status, _, body = self.peer.request("GET", "/api/list")
        self.assertEqual(status, 200, body)
        files = json.loads(body)["files"]
        self.assertEqual([f["i"] for f in files], list(range(len(files))), body)
        return [f["name"] for f in files]

    def test_a_file_uploaded_through_the_bridge_is_listed_at_once(self):
        self.assertEqual(self.names(), [])
        for i in range(20):
            status, _, body = self.peer.request("POST", "/api/upload", b"x", {"X-Name": f"up-{i:02}.txt"})
            self.assertEqual(status, 200, body)
            self.assertEqual(self.names(), [f"up-{n:02}.txt" for n in range(i + 1)])

    def test_a_file_put_in_from_elsewhere_is_listed_within_about_a_second(self):
        self.assertEqual(self.names(), [])
        with open(os.path.join(self.folder, "outside.txt"), "w") as f:
            f.write("from elsewhere")
        start = time.monotonic()
        while "outside.txt" not in self.names():
            self.assertLess(time.monotonic() - start, 3, "one second, and room for a loaded sanitizer build")
            time.sleep(0.05)
        os.unlink(os.path.join(self.folder, "outside.txt"))
        start = time.monotonic()
        while self.names():
            self.assertLess(time.monotonic() - start, 3, "a removal shows the same way")
            time.sleep(0.05)

    def test_the_refresh_button_lists_a_file_from_elsewhere_at_once(self):
        self.assertEqual(self.names(), [])
        with open(os.path.join(self.folder, "outside.txt"), "w") as f:
            f.write("from elsewhere")
        status, _, body = self.peer.request("GET", "/api/list", headers={"X-Refresh": "1"})
        self.assertEqual((status, json.loads(body)), (200, {"files": [{"i": 0, "name": "outside.txt", "size": 14}]}))

    def test_a_link_whose_number_now_names_another_file_is_404(self):
        self.assertEqual(self.peer.request("POST", "/api/upload", b"beta", {"X-Name": "b.txt"})[0], 200)
        self.assertEqual(self.names(), ["b.txt"])
        self.assertEqual(self.peer.request("GET", "/api/file/0/b.txt")[2], b"beta")
        self.assertEqual(self.peer.request("POST", "/api/upload", b"alpha", {"X-Name": "a.txt"})[0], 200)
        self.assertEqual(self.names(), ["a.txt", "b.txt"])
        status, _, body = self.peer.request("GET", "/api/file/0/b.txt")
        self.assertEqual((status, json.loads(body)["error"]), (404, "no such file — refresh the list"))
        self.assertEqual(self.peer.request("GET", "/api/file/1/b.txt")[2], b"beta")

    def test_concurrent_listings_while_files_land_are_all_whole(self):
        # Three listers and the uploader: at most 8 places from this address, even while
        # each one's last connection is still closing.
        uploading = threading.Event()
        uploading.set()
        problems, counts = [], []

        def lister():
            n = 0
            while uploading.is_set():
                try:
                    names = self.names()
                    if names != sorted(names) or any(not x.startswith("c-") for x in names):
                        problems.append(names)
                except AssertionError as e:
                    problems.append(str(e))
                n += 1
            counts.append(n)
        threads = [threading.Thread(target=lister) for _ in range(3)]
        for t in threads:
            t.start()
        try:
            for i in range(30):
                status, _, body = self.peer.request("POST", "/api/upload", b"c", {"X-Name": f"c-{i:02}.txt"})
                self.assertEqual(status, 200, body)
                self.assertEqual(self.names(), [f"c-{n:02}.txt" for n in range(i + 1)])
        finally:
            uploading.clear()
            for t in threads:
                t.join(30)
        self.assertEqual(problems, [])
        self.assertTrue(all(counts), counts)


class SlowClients(BridgePeerCase):
    extra = ("--head-ms", "1500", "--read-ms", "1000", "--stall-ms", "1500")

    def trickle(self, sock, data, gap):
        for b in data:
            try:
                sock.send(bytes([b]))
            except OSError:
                return
            time.sleep(gap)

    def closed_within(self, sock, seconds):
        sock.settimeout(seconds)
        start = time.monotonic()
        try:
            while sock.recv(4096):
                pass
        except (socket.timeout, ConnectionResetError):
            pass
        return time.monotonic() - start

    def test_a_trickled_head_is_cut_at_the_head_limit_and_holds_at_most_eight_places(self):
        head = f"GET / HTTP/1.1\r\nHost: {self.peer.host}\r\nX-Slow: {'s' * 200}\r\n\r\n".encode()
        socks = [socket.create_connection(("127.0.0.1", self.peer.port)) for _ in range(8)]
        threads = [threading.Thread(target=self.trickle, args=(s, head, 0.2), daemon=True) for s in socks]
        for t in threads:
            t.start()
        time.sleep(0.3)
        status, _, body = self.peer.request("GET", "/", pin=False)
        self.assertEqual((status, body), (503, b'{"error":"busy"}'), "a ninth from the same address")
        # Each byte came within the per-read limit; the head as a whole did not.
        waited = [self.closed_within(s, 5) for s in socks]
        self.assertTrue(all(w < 2.5 for w in waited), waited)
        status, _, _ = self.peer.request("GET", "/", pin=False)
        self.assertEqual(status, 200)
        for s in socks:
            s.close()

    def test_a_trickled_body_has_stalled(self):
        s = socket.create_connection(("127.0.0.1", self.peer.port))
        s.sendall((f"POST /api/upload HTTP/1.1\r\nHost: {self.peer.host}\r\nX-Pin: {PIN}\r\nX-Name: slow.bin\r\n"
                   f"Content-Length: 100000\r\n\r\n").encode())
        t = threading.Thread(target=self.trickle, args=(s, b"b" * 1000, 0.1), daemon=True)
        t.start()
        start = time.monotonic()
        failed = self.peer.events_until(lambda e: e["event"] == "upload_failed", timeout=10)[-1]
        self.assertLess(time.monotonic() - start, 4)
        self.assertIn("timed out", failed["reason"])
        reply = s.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
        s.close()
        self.assertEqual(self.staged(), [])


MOUNT = 'mount -t tmpfs -o size=64M tmpfs "$0" && exec "$@"'


def tmpfs_unavailable():
    """Why a tmpfs in a mount namespace of its own cannot be had here, or None."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "needs root and unshare for a small tmpfs"
    probe = tempfile.mkdtemp(prefix="tmpfs-probe-")
    try:
        r = subprocess.run(["unshare", "-m", "bash", "-c", 'mount -t tmpfs -o size=1M tmpfs "$0"', probe],
                           capture_output=True, text=True, timeout=10)
    finally:
        os.rmdir(probe)
    return None if r.returncode == 0 else f"no tmpfs in a mount namespace here: {r.stderr.strip()}"


@unittest.skipIf(tmpfs_unavailable(), tmpfs_unavailable())
class FullDisk(BridgePeerCase):
    # A reading that lets everything in, so the disk itself runs out mid-body.
    extra = ("--space", str(1 << 40))

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tdbridge-")
        self.folder = os.path.join(self.tmp, "Tandemdesk")
        os.makedirs(self.folder)
        self.prefix = ("unshare", "-m", "bash", "-c", MOUNT, self.folder)
        self.peer = Peer(self.folder, *self.extra, prefix=self.prefix)

    def test_a_disk_filled_mid_body_is_413_with_the_space_text(self):
        size = 100 * 1024 * 1024
        s = socket.create_connection(("127.0.0.1", self.peer.port))
        head = (f"POST /api/upload HTTP/1.1\r\nHost: {self.peer.host}\r\nX-Pin: {PIN}\r\nX-Name: full.bin\r\n"
                f"Content-Length: {size}\r\n\r\n").encode()

        def send():
            try:
                s.sendall(head)
                block = b"f" * (1 << 20)
                for _ in range(100):
                    s.sendall(block)
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()
        reply = b""
        s.settimeout(30)
        try:
            while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
                got = s.recv(65536)
                if not got:
                    break
                reply += got
        except (ConnectionResetError, socket.timeout):
            pass
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:200])
        body = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        # Measured again after the failure: below the 1 GiB kept free, nothing fits.
        self.assertEqual(body["error"], "not enough disk space on the computer — 0 bytes sendable")
        failed = self.peer.events_until(lambda e: e["event"] == "upload_failed")[-1]
        self.assertIn("No space left", failed["reason"])
        self.assertEqual(self.staged(), [])
        self.assertFalse(os.path.exists(f"/proc/{self.peer.proc.pid}/root{self.folder}/full.bin"))


if __name__ == "__main__":
    PEER, = preconditions.built("bridge_peer")
    preconditions.tools("curl", "cmp", "truncate")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
