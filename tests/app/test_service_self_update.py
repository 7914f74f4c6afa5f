"""The self-update end to end against a loopback HTTPS server, with manifests signed by
a test key (python3-cryptography) and release archives made by tar: a good release lands
at mode 0755 and runs; every refusal leaves the target byte-identical, and the refusals
decided by the manifest alone fetch no archive."""

import base64
import glob
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))
from service_server import ServiceServer  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
TOOL = os.path.join(BIN, "service_tool")
DOMAIN = b"tandemdesk update manifest v2"
OLD = b"#!/bin/sh\necho old\n"


def item(data):
    return struct.pack("<Q", len(data)) + data


def number(value):
    return struct.pack("<Q", 8) + struct.pack("<Q", value)


def signed_data(m):
    return (item(DOMAIN) + item(m["version"].encode()) + item(m["tag"].encode()) + item(m["url"].encode()) +
            item(m["name"].encode()) + number(m["size"]) + item(m["sha256"].encode()) + number(m["published_at"]))


def b64url(sig):
    return base64.urlsafe_b64encode(sig).rstrip(b"=").decode()


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tdupdate-")
        self.server = ServiceServer(self.dir)
        self.key = Ed25519PrivateKey.generate()
        self.key_hex = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw).hex()
        self.target = os.path.join(self.dir, "install", "tandemdesk")
        os.makedirs(os.path.dirname(self.target))
        with open(self.target, "wb") as f:
            f.write(OLD)
        self.cache = os.path.join(self.dir, "cache")
        self.marker = os.path.join(self.dir, "ran")
        self.env = {"PATH": "/usr/bin:/bin", "CURL_CA_BUNDLE": self.server.cert, "HOME": self.dir, "LANG": "C.UTF-8"}

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def archive(self, members):
        """A .tar.gz made by tar from {relative name: bytes}; returns its bytes."""
        src = tempfile.mkdtemp(dir=self.dir)
        for name, data in members.items():
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        out = os.path.join(self.dir, "release.tar.gz")
        subprocess.run(["tar", "-czf", out, "-C", src, *members], check=True)
        with open(out, "rb") as f:
            return f.read()

    def script(self):
        return f"#!/bin/sh\necho new > {self.marker}\n".encode()

    def publish(self, data, sign=True, name="tandemdesk-0.2.0.tar.gz", **over):
        m = {"version": "0.2.0", "tag": "v0.2.0-b153", "url": f"{self.server.base}/release/{name}", "name": name,
             "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "published_at": 1_700_000_000}
        m.update({k: v for k, v in over.items() if not k.startswith("after_")})
        if sign:
            m["sig2"] = b64url(self.key.sign(signed_data(m)))
        for k, v in over.items():
            if k.startswith("after_"):
                m[k[len("after_"):]] = v
        m = {k: v for k, v in m.items() if v is not None}
        self.server.route("/v1/updates/linux", 200, json.dumps(m))
        self.server.route(f"/release/{name}", 200, data, "application/octet-stream")
        return m

    def run_update(self, build="b152"):
        ran = subprocess.run([TOOL, "update", self.server.base, self.key_hex, self.target, self.cache, build],
                             capture_output=True, text=True, env=self.env, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        return json.loads(ran.stdout)

    def downloads(self):
        return [p for p in self.server.paths("GET") if p.startswith("/release/")]

    def test_a_signed_release_is_installed_and_started(self):
        self.publish(self.archive({"tandemdesk": self.script(), "README": b"notes"}))
        got = self.run_update()
        self.assertIsNone(got["error"], got)
        self.assertEqual(got["status"], ["Checking the latest release…", "Downloading v0.2.0-b153 (0.0 MB)…",
                                         "Verifying checksum…", "Installing…", "Restarting…"])
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), self.script())
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o755)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.marker) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(glob.glob(os.path.join(self.cache, "Tandemdesk", "update-*")), [])
        self.assertFalse(os.path.exists(self.target[:-len("tandemdesk")] + "tandemdesk.new"))

    def test_the_front_end_module_comes_with_the_release_that_has_one(self):
        module = os.path.join(os.path.dirname(self.target), "tandemdesk-ui.so")
        for what, members, expected in [
            ("with a module", {"tandemdesk": self.script(), "tandemdesk-ui.so": b"new module"}, b"new module"),
            ("without one", {"tandemdesk": self.script()}, b"old module"),
        ]:
            with self.subTest(what):
                with open(self.target, "wb") as f:
                    f.write(OLD)
                with open(module, "wb") as f:
                    f.write(b"old module")
                self.publish(self.archive(members))
                got = self.run_update()
                self.assertIsNone(got["error"], got)
                with open(self.target, "rb") as f:
                    self.assertEqual(f.read(), self.script())
                with open(module, "rb") as f:
                    self.assertEqual(f.read(), expected)
                left = sorted(os.listdir(os.path.dirname(self.target)))
                self.assertEqual(left, ["tandemdesk", "tandemdesk-ui.so"])

    def test_refusals_leave_the_target_untouched(self):
        good = None
        lacks = ("this release's manifest lacks the v2 signature — refusing to install (the update server must sign "
                 "the whole manifest)")
        bad_sig = "this release's signature does not verify against Tandemdesk's key — refusing to install"

        def standard_base64(m):
            # Find a signature whose Base64 needs "+" or "/".
            for at in range(1_700_000_000, 1_700_000_400):
                m2 = dict(m, published_at=at)
                text = base64.b64encode(self.key.sign(signed_data(m2))).decode()
                if "+" in text or "/" in text:
                    return {"published_at": at, "after_sig2": text}
            self.fail("no signature with + or / found")

        cases = [
            # name, archive members, manifest changes, expected text, fetches the archive
            ("no sig2", None, {"after_sig2": None}, lacks, False),
            ("no published_at", None, {"after_published_at": None}, lacks, False),
            ("standard base64", None, "std", bad_sig, False),
            ("size changed", None, {"after_size": 1}, bad_sig, False),
            ("url changed", None, {"after_url": "https://127.0.0.1:1/other.tar.gz"}, bad_sig, False),
            ("signed by another key", None, "other", bad_sig, False),
            ("http url", None, {"url": "http://127.0.0.1/x.tar.gz"},
             "the update server answered nonsense: refusing a non-HTTPS update URL: http://127.0.0.1/x.tar.gz", False),
            ("name is ..", None, {"name": "a/.."}, "the update server answered nonsense: the release name `a/..` is "
                                                  "not a file name", False),
            ("name ends with /", None, {"name": "dir/"}, "the update server answered nonsense: the release name "
                                                        "`dir/` is not a file name", False),
            ("upper-case sha256", None, "upper", "the update server answered nonsense: checksum mismatch — expected ",
             True),
            ("no tandemdesk", {"other": b"x"}, {}, "archive did not contain tandemdesk", True),
            ("tandemdesk in a folder", {"sub/tandemdesk": b"x"}, {}, "archive did not contain tandemdesk", True),
            ("up to date", None, {"version": "0.1.0", "tag": "b152"}, "You're up to date — v0.1.0 (b152).", False),
        ]
        for name, members, change, text, fetches in cases:
            with self.subTest(name):
                self.server.requests.clear()
                data = self.archive(members or {"tandemdesk": self.script()})
                if change == "std":
                    m = self.publish(data)
                    self.publish(data, **standard_base64(m))
                elif change == "other":
                    m = self.publish(data)
                    other = Ed25519PrivateKey.generate()
                    self.publish(data, after_sig2=b64url(other.sign(signed_data(m))))
                elif change == "upper":
                    self.publish(data, sha256=hashlib.sha256(data).hexdigest().upper())
                else:
                    self.publish(data, **change)
                got = self.run_update()
                self.assertIsNotNone(got["error"])
                self.assertTrue(got["error"].startswith(text), got["error"])
                with open(self.target, "rb") as f:
                    self.assertEqual(f.read(), OLD)
                self.assertEqual(bool(self.downloads()), fetches, self.server.paths())
                self.assertFalse(os.path.exists(self.marker))

    def test_members_outside_the_folder_are_not_written(self):
        # A tar file with a member named "../escaped", written by Python's tarfile (tar
        # itself does not make such archives).
        import io
        import tarfile
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            for member, data in (("../escaped", b"evil"), ("tandemdesk", self.script())):
                info = tarfile.TarInfo(member)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        self.publish(buf.getvalue())
        got = self.run_update()
        staging = glob.glob(os.path.join(self.cache, "Tandemdesk", "*"))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "Tandemdesk", "escaped")))
        for folder in staging:
            self.assertFalse(os.path.exists(os.path.join(folder, "escaped")))
        self.assertEqual(len(staging), 1)  # a failed update leaves its folder for the next start
        self.assertTrue(got["error"].startswith("tar failed: "), got)
        self.assertIn("Member name contains '..'", got["error"])
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), OLD)


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        print("service_tool not built", file=sys.stderr)
        sys.exit(77)
    unittest.main()
