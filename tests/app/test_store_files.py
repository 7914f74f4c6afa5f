"""The stores' files as other programs see them: identity.key checked with an
independent X25519 implementation, config.toml and trusted_devices.toml read back
with tomllib, the option matching of the executable, and atomic saves under SIGKILL."""

import hashlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
TANDEMDESK = os.path.join(BIN, "tandemdesk")
STORE_TOOL = os.path.join(BIN, "store_tool")

# The program's namespace for device UUIDs; it never changes.
DEVICE_NAMESPACE = bytes.fromhex("00757336118b4296a35d3d8e5a0e47be")

DEFAULT_CONFIG = """device_name = "testhost"
theme = "system"
auto_discover = true
auto_connect = false
clipboard_sync = true
hide_remote_cursor = true
keep_awake = true
close_to_tray = true
launch_at_login = true
auto_update = true
switch_hotkeys = true
share_keyboard = false
restrict_incoming_to_lan = true
cloud = false
web_bridge = false
web_bridge_port = 41418
drop_folder = ""
seen_notifications = []
extend_receiver = false
extend_serial = 4
extend_stats_overlay = true

[devices]

[layout]
revision = 0
edited_by = "00000000-0000-0000-0000-000000000000"

[layout.places]
"""


def expected_uuid(public_key: bytes) -> str:
    digest = bytearray(hashlib.sha1(DEVICE_NAMESPACE + public_key).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = (digest[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(digest)))


def expected_fingerprint(public_key: bytes) -> str:
    hexed = hashlib.sha256(public_key).hexdigest()[:24].upper()
    return "-".join(hexed[i:i + 4] for i in range(0, 24, 4))


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.cfg = os.path.join(self.root, "cfg")
        self.env = dict(os.environ)
        self.env["TANDEMDESK_CONFIG_DIR"] = self.cfg
        self.env["HOSTNAME"] = "testhost"
        # A notify-send that records its arguments, so nothing reaches a real desktop.
        stub_dir = os.path.join(self.root, "stub")
        os.mkdir(stub_dir)
        self.notify_log = os.path.join(self.root, "notify.txt")
        stub = os.path.join(stub_dir, "notify-send")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a" >> "%s.part"; done\n'
                    'mv "%s.part" "%s"\n' % (self.notify_log, self.notify_log, self.notify_log))
        os.chmod(stub, 0o755)
        self.env["PATH"] = stub_dir + ":" + self.env.get("PATH", "/usr/bin:/bin")

    def tearDown(self):
        self._tmp.cleanup()

    def run_bin(self, *args, program=TANDEMDESK):
        return subprocess.run([program, *args], env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def path(self, name):
        return os.path.join(self.cfg, name)

    def read(self, name, mode="r"):
        with open(self.path(name), mode) as f:
            return f.read()

    def notify_calls(self, wait=True):
        for _ in range(500 if wait else 1):
            if os.path.exists(self.notify_log):
                with open(self.notify_log) as f:
                    return f.read().splitlines()
            time.sleep(0.01)
        return None


class PrintIdentity(Scratch):
    def identity(self):
        run = self.run_bin("--print-identity")
        self.assertEqual(run.returncode, 0, run.stderr)
        match = re.fullmatch(r"uuid:        (\S+)\nfingerprint: (\S+)\n", run.stdout)
        self.assertIsNotNone(match, run.stdout)
        return match.group(1), match.group(2), run

    def test_first_run_creates_the_key_file_and_prints_its_derived_values(self):
        printed_uuid, printed_fp, run = self.identity()
        self.assertEqual(run.stderr, "", "a first run logs nothing")

        raw = self.read("identity.key", "rb")
        self.assertEqual(len(raw), 130)
        lines = raw.decode("ascii").split("\n")
        self.assertEqual(lines[2], "")
        for line in lines[:2]:
            self.assertRegex(line, r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("identity.key")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.cfg).st_mode), 0o700)

        private, public = bytes.fromhex(lines[0]), bytes.fromhex(lines[1])
        derived = X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.assertEqual(derived, public, "the public key is the X25519 key of the private one")
        self.assertEqual(printed_fp, expected_fingerprint(public))
        self.assertRegex(printed_fp, r"^([0-9A-F]{4}-){5}[0-9A-F]{4}$")
        self.assertEqual(printed_uuid, expected_uuid(public))

        again_uuid, again_fp, _ = self.identity()
        self.assertEqual((again_uuid, again_fp), (printed_uuid, printed_fp))
        self.assertEqual(self.read("identity.key", "rb"), raw)

    def test_malformed_file_is_set_aside_with_a_notice(self):
        os.makedirs(self.cfg)
        bad = ("ab" * 32) + "\n" + ("g" * 64) + "\n"
        with open(self.path("identity.key"), "w") as f:
            f.write(bad)
        os.chmod(self.path("identity.key"), 0o600)
        before = int(time.time())
        _, fp, run = self.identity()
        after = int(time.time())

        aside = [n for n in os.listdir(self.cfg) if n.startswith("identity.key.corrupt-")]
        self.assertEqual(len(aside), 1)
        self.assertTrue(before <= int(aside[0].rsplit("-", 1)[1]) <= after)
        self.assertEqual(self.read(aside[0]), bad)
        public = bytes.fromhex(self.read("identity.key").split("\n")[1])
        self.assertEqual(fp, expected_fingerprint(public))

        events = [l for l in run.stderr.splitlines() if l]
        self.assertEqual(len(events), 3, run.stderr)
        self.assertIn("ERROR tandemdesk_app::config_store: corrupt identity file, generating a new identity "
                      "(peers must re-pair)", events[0])
        self.assertIn("preserved corrupt %s as %s" % (self.path("identity.key"), self.path(aside[0])), events[1])
        self.assertIn("WARN tandemdesk_app::config_store: replaced an unreadable identity file with a fresh "
                      "identity", events[2])

        self.assertEqual(self.notify_calls(), [
            "-a", "Tandemdesk", "--", "Tandemdesk identity reset",
            "The saved device identity was unreadable, so a new one was created. You'll need to pair this "
            "computer with your others again."])

    def test_bytes_that_are_no_key_are_set_aside_with_a_notice(self):
        os.makedirs(self.cfg)
        with open(self.path("identity.key"), "wb") as f:
            f.write(b"\xff\xfe\n\x80\n")
        _, fp, run = self.identity()
        aside = [n for n in os.listdir(self.cfg) if n.startswith("identity.key.corrupt-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(self.read(aside[0], "rb"), b"\xff\xfe\n\x80\n")
        self.assertIn("corrupt identity file, generating a new identity (peers must re-pair)", run.stderr)
        self.assertRegex(self.read("identity.key"), r"^[0-9a-f]{64}\n[0-9a-f]{64}\n$")
        self.assertEqual(self.notify_calls()[3], "Tandemdesk identity reset")

    def test_a_comment_that_is_not_utf8_keeps_the_identity(self):
        first_uuid, first_fp, _ = self.identity()
        with open(self.path("identity.key"), "ab") as f:
            f.write(b"# \xff\n")
        raw = self.read("identity.key", "rb")
        again_uuid, again_fp, run = self.identity()
        self.assertEqual((again_uuid, again_fp), (first_uuid, first_fp), "peers still know this computer")
        self.assertEqual(run.stderr, "")
        self.assertEqual(self.read("identity.key", "rb"), raw)
        self.assertEqual([n for n in os.listdir(self.cfg) if "corrupt" in n], [])

    def test_a_key_without_read_permission_is_set_aside_not_replaced_in_place(self):
        first_uuid, _, _ = self.identity()
        old = self.read("identity.key", "rb")
        os.chmod(self.path("identity.key"), 0)
        run = run_unprivileged(self, [TANDEMDESK, "--print-identity"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("ERROR tandemdesk_app::config_store: cannot read %s (Permission denied (os error 13)); "
                      "generating a new identity (peers must re-pair)" % self.path("identity.key"), run.stderr)
        aside = [n for n in os.listdir(self.cfg) if n.startswith("identity.key.corrupt-")]
        self.assertEqual(len(aside), 1, os.listdir(self.cfg))
        os.chmod(self.path(aside[0]), 0o600)
        self.assertEqual(self.read(aside[0], "rb"), old, "the old key is kept for the user to bring back")
        self.assertNotIn(first_uuid, run.stdout)
        self.assertEqual(self.notify_calls()[3], "Tandemdesk identity reset")

    def test_a_key_open_to_others_is_reset_to_owner_only(self):
        first = self.identity()[:2]
        os.chmod(self.path("identity.key"), 0o644)
        again_uuid, again_fp, run = self.identity()
        self.assertEqual((again_uuid, again_fp), first)
        self.assertIn("WARN tandemdesk_app::config_store: %s was open to other users (mode 0644), reset to 0600"
                      % self.path("identity.key"), run.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("identity.key")).st_mode), 0o600)


def run_unprivileged(test, argv):
    """Runs argv where a mode-000 file cannot be read: as "nobody" when we are root (root
    reads any file), else as ourselves. The folders it needs are handed over first."""
    if os.geteuid() != 0:
        return subprocess.run(argv, env=test.env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=60)
    os.chmod(test.root, 0o777)
    os.chmod(os.path.join(test.root, "stub"), 0o755)
    for dirpath, _, files in os.walk(test.cfg):
        os.chown(dirpath, 65534, 65534)

    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    return subprocess.run(argv, env=test.env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=60, preexec_fn=drop)


class Options(Scratch):
    def test_service_modes_of_another_platform_are_refused_by_name(self):
        cases = [
            (["--uia-helper"], "uia-helper"),
            (["--uia-launch"], "uia-launch"),
            (["--uia-service"], "uia-service"),
            (["--install-uia-service"], "install-uia-service"),
            (["--remove-uia-service"], "remove-uia-service"),
            (["--uia-launch", "--uia-helper"], "uia-helper"),
            (["--remove-uia-service", "--headless", "--install-uia-service"], "install-uia-service"),
        ]
        for args, mode in cases:
            with self.subTest(args=args):
                run = self.run_bin(*args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, "Error: unsupported platform: %s\n" % mode)
                self.assertEqual(run.stdout, "")
        self.assertFalse(os.path.exists(self.cfg), "a refused mode touches no files")

    def test_print_identity_wins_over_service_modes(self):
        run = self.run_bin("--uia-helper", "--print-identity")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith("uuid:        "))


class ConfigFiles(Scratch):
    def tool(self, *args):
        run = self.run_bin(*args, program=STORE_TOOL)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def test_default_config_is_written_exactly_and_reads_back_typed(self):
        self.tool("save-default-config")
        self.assertEqual(self.read("config.toml"), DEFAULT_CONFIG)
        doc = tomllib.loads(self.read("config.toml"))
        expected = {
            "device_name": "testhost", "theme": "system", "auto_discover": True, "auto_connect": False,
            "clipboard_sync": True, "hide_remote_cursor": True, "keep_awake": True, "close_to_tray": True,
            "launch_at_login": True, "auto_update": True, "switch_hotkeys": True, "share_keyboard": False,
            "restrict_incoming_to_lan": True, "cloud": False, "web_bridge": False, "web_bridge_port": 41418,
            "drop_folder": "", "seen_notifications": [], "extend_receiver": False, "extend_serial": 4,
            "extend_stats_overlay": True, "devices": {},
            "layout": {"revision": 0, "edited_by": "00000000-0000-0000-0000-000000000000", "places": {}},
        }
        self.assertEqual(doc, expected)
        for key, value in expected.items():
            self.assertIs(type(doc[key]), type(value), key)

    def test_every_value_form_reads_back_identically(self):
        self.tool("save-sample-config")
        text = self.read("config.toml")
        doc = tomllib.loads(text)
        self.assertEqual(doc["device_name"], 'Studio "Mac"\\ é\t')
        self.assertEqual(doc["theme"], "light")
        self.assertIs(doc["diag_port"], 0)
        self.assertEqual(doc["seen_notifications"], [3, 9223372036854775807])
        self.assertIn("seen_notifications = [\n    3,\n    9223372036854775807,\n]\n", text)
        self.assertEqual(doc["extend_serial"], 4294967295)
        self.assertIs(doc["extend_stats_overlay"], False)
        dev = doc["devices"]["0f0e0d0c-0b0a-5908-8706-050403020100"]
        self.assertEqual(dev, {"edge": "right", "align": 1 / 3, "pointer_gain": 2.0, "pointer_accel": 0.1,
                               "scroll_speed": 1e-7, "scroll_natural": True, "translate_modifiers": False})
        for key in ("align", "pointer_gain", "pointer_accel", "scroll_speed"):
            self.assertIs(type(dev[key]), float, key)
        self.assertIn("key with space", doc["devices"])
        self.assertIn('\n[devices."key with space"]\n', text)
        self.assertEqual(doc["layout"]["revision"], 12)
        places = doc["layout"]["places"]
        self.assertEqual(list(places), ["0f0e0d0c-0b0a-5908-8706-050403020100",
                                        "ffffffff-ffff-5fff-bfff-ffffffffffff"])
        self.assertEqual(places["0f0e0d0c-0b0a-5908-8706-050403020100"],
                         {"x": -1920.0, "y": 0.5, "w": 1920.0, "h": 1080.0})
        self.assertEqual(places["ffffffff-ffff-5fff-bfff-ffffffffffff"], {"x": 0.0, "y": 0.0, "w": 2560.25, "h": 1e300})
        self.assertNotIn("\n[layout.places]\n", text, "no bare header when places exist")
        self.assertNotIn("\n[devices]\n", text)

    def test_tolerant_reading_then_saving_writes_the_full_layout(self):
        os.makedirs(self.cfg)
        with open(self.path("config.toml"), "w") as f:
            f.write('theme = "dark"\nfuture_key = [1, 2]\n[devices.abc]\npointer_gain = 2\nsparkle = true\n')
        self.tool("roundtrip-config")
        doc = tomllib.loads(self.read("config.toml"))
        self.assertEqual(doc["theme"], "dark")
        self.assertNotIn("future_key", doc)
        self.assertEqual(doc["devices"]["abc"]["pointer_gain"], 2.0)
        self.assertIs(type(doc["devices"]["abc"]["pointer_gain"]), float)
        self.assertNotIn("sparkle", doc["devices"]["abc"])
        self.assertEqual(len(doc), 23, "every key is written")
        self.assertEqual([n for n in os.listdir(self.cfg) if "corrupt" in n], [])

    def test_invalid_file_is_set_aside_and_defaults_are_saved(self):
        os.makedirs(self.cfg)
        bad = 'web_bridge_port = 70000\ndevice_name = "mine"\n'
        with open(self.path("config.toml"), "w") as f:
            f.write(bad)
        run = self.tool("roundtrip-config")
        self.assertIn("WARN tandemdesk_app::config_store: invalid config, using defaults: ", run.stderr)
        aside = [n for n in os.listdir(self.cfg) if n.startswith("config.toml.corrupt-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(self.read(aside[0]), bad)
        self.assertEqual(self.read("config.toml"), DEFAULT_CONFIG)

    def test_unreadable_files_are_set_aside_and_the_next_save_starts_anew(self):
        key = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
        stores = [
            ("config.toml", "using defaults", ["roundtrip-config"]),
            ("trusted_devices.toml", "starting with none trusted",
             ["trust", "0f0e0d0c-0b0a-5908-8706-050403020100", "Desk", key]),
        ]
        kinds = [
            ("a folder", "a folder, not a file"),
            ("not UTF-8", "not valid UTF-8"),
            ("random bytes", "not valid UTF-8"),
            ("no read permission", "Permission denied (os error 13)"),
        ]
        for name, then, command in stores:
            for kind, why in kinds:
                with self.subTest(file=name, kind=kind):
                    shutil.rmtree(self.cfg, ignore_errors=True)
                    os.makedirs(self.cfg)
                    path = self.path(name)
                    old = None
                    if kind == "a folder":
                        os.mkdir(path)
                    else:
                        old = {"not UTF-8": b'theme = "dark"\n# caf\xe9\n',
                               "random bytes": bytes(random.Random(7).randrange(256) for _ in range(300)),
                               "no read permission": b'theme = "dark"\n'}[kind]
                        with open(path, "wb") as f:
                            f.write(old)
                    if kind == "no read permission":
                        os.chmod(path, 0)
                        run = run_unprivileged(self, [STORE_TOOL, *command])
                    else:
                        run = self.run_bin(*command, program=STORE_TOOL)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("ERROR tandemdesk_app::config_store: cannot read %s (%s); %s" % (path, why, then),
                                  run.stderr)
                    aside = [n for n in os.listdir(self.cfg) if n.startswith(name + ".corrupt-")]
                    self.assertEqual(len(aside), 1, os.listdir(self.cfg))
                    if old is None:
                        self.assertTrue(os.path.isdir(self.path(aside[0])))
                    else:
                        os.chmod(self.path(aside[0]), 0o600)
                        self.assertEqual(self.read(aside[0], "rb"), old, "what the user had is kept")
                    tomllib.loads(self.read(name))

    def test_a_leftover_temporary_config_is_removed_before_saving(self):
        os.makedirs(self.cfg)
        victim = os.path.join(self.root, "victim")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, self.path("config.toml.tmp"))
        run = self.tool("roundtrip-config")
        self.assertIn("removed %s left by an interrupted save" % self.path("config.toml.tmp"), run.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertFalse(os.path.islink(self.path("config.toml")))
        self.assertEqual(self.read("config.toml"), DEFAULT_CONFIG)

    def test_trusted_devices_file_reads_back_typed(self):
        key = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
        ids = ["0f0e0d0c-0b0a-5908-8706-050403020100", "AAAAAAAABBBB5CCC8DDDEEEEEEEEEEEE"]
        before = int(time.time() * 1000)
        self.tool("trust", ids[0], 'Lap "top"', key)
        self.tool("trust", ids[1], "Desk", key.upper())
        after = int(time.time() * 1000)
        text = self.read("trusted_devices.toml")
        doc = tomllib.loads(text)
        self.assertEqual(list(doc), ["devices"])
        canonical = [ids[0], "aaaaaaaa-bbbb-5ccc-8ddd-eeeeeeeeeeee"]
        self.assertEqual(sorted(doc["devices"]), canonical)
        first = doc["devices"][canonical[0]]
        self.assertEqual(first["name"], 'Lap "top"')
        self.assertEqual(first["public_key"], key)
        self.assertIs(type(first["added_at_ms"]), int)
        self.assertTrue(before <= first["added_at_ms"] <= after)
        self.assertEqual(doc["devices"][canonical[1]]["public_key"], key, "keys are written lowercase")
        self.assertRegex(text, r"^\[devices\.%s\]\nname = .*\npublic_key = .*\nadded_at_ms = \d+\n" % canonical[0])


class AtomicSaves(Scratch):
    def test_a_killed_writer_never_leaves_a_torn_file(self):
        os.makedirs(self.cfg)
        target = self.path("doc.toml")
        rng = random.Random(int(os.environ.get("TD_SEED", "0")) or None)
        seen = set()
        for _ in range(40):
            proc = subprocess.Popen([STORE_TOOL, "atomic-loop", target], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(proc.stdout.readline(), b"saving\n")
            time.sleep(rng.uniform(0.0, 0.03))
            proc.send_signal(signal.SIGKILL)
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, -signal.SIGKILL, err)
            if not os.path.exists(target):
                continue
            with open(target, "rb") as f:
                doc = tomllib.load(f)
            self.assertEqual(len(doc["pad"]), doc["size"])
            seen.add(doc["n"])
        self.assertGreater(len(seen), 1, "the kills all landed at the same point")


if __name__ == "__main__":
    preconditions.built("tandemdesk", "store_tool")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
