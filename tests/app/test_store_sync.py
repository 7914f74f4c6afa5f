"""Every store save reaches the disk in order: the temporary file is written, then synced,
then renamed over the file, and then the folder is synced so that the rename itself
survives a crash. Checked on the system calls of a traced store_tool run."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
STORE_TOOL = os.path.join(BIN, "store_tool")

CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
FD_PATH = re.compile(r"^-?\d+<(.*)>$")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def split_args(text):
    """Top-level arguments of one traced call, quoted strings kept whole."""
    args, depth, current, quoted = [], 0, "", False
    for i, ch in enumerate(text):
        if quoted:
            current += ch
            if ch == '"' and text[i - 1] != "\\":
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        args.append(current.strip())
    return args


def fd_path(arg):
    m = FD_PATH.match(arg)
    return m.group(1) if m else None


def quoted_path(arg):
    m = QUOTED.search(arg)
    return m.group(1) if m else None


class Event:
    def __init__(self, name, args, result):
        self.name, self.args, self.result = name, args, result

    def __repr__(self):
        return f"{self.name}({', '.join(self.args)}) = {self.result}"


def trace(env, *args):
    """store_tool's file system calls, in order, with descriptors shown as their paths."""
    # LeakSanitizer cannot run under a tracer; the untraced tests check for leaks.
    env = dict(env, ASAN_OPTIONS=":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"])))
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        run = subprocess.run(
            ["strace", "-f", "-qq", "-y", "-o", log.name,
             "-e", "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2",
             STORE_TOOL, *args],
            env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        text = log.read()
    if run.returncode != 0:
        raise AssertionError(f"store_tool {' '.join(args)} failed ({run.returncode}): {run.stderr}")
    events = []
    for line in text.splitlines():
        m = CALL.match(line)
        if m:
            events.append(Event(m.group(1), split_args(m.group(2)), int(m.group(3))))
    return events


def rename_paths(event):
    if event.name == "rename":
        return quoted_path(event.args[0]), quoted_path(event.args[1])
    # renameat / renameat2: (dirfd, old, dirfd, new[, flags]); the tool passes absolute paths.
    return quoted_path(event.args[1]), quoted_path(event.args[3])


class SavesAreSynced(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.cfg = os.path.realpath(self._tmp.name)
        self.env = dict(os.environ)
        self.env["TANDEMDESK_CONFIG_DIR"] = self.cfg
        self.env["HOSTNAME"] = "testhost"

    def tearDown(self):
        self._tmp.cleanup()

    def check_save(self, events, name):
        dest = os.path.join(self.cfg, name)
        tmp = dest + ".tmp"
        renames = [i for i, e in enumerate(events)
                   if e.name in ("rename", "renameat", "renameat2") and e.result == 0
                   and rename_paths(e) == (tmp, dest)]
        self.assertEqual(len(renames), 1, f"one rename of {tmp} over {dest}: {events}")
        at = renames[0]
        syncs = ("fsync", "fdatasync")
        file_syncs = [i for i, e in enumerate(events) if e.name in syncs and fd_path(e.args[0]) == tmp]
        folder_syncs = [i for i, e in enumerate(events) if e.name in syncs and fd_path(e.args[0]) == self.cfg]
        writes = [i for i, e in enumerate(events) if e.name == "write" and fd_path(e.args[0]) == tmp]
        self.assertTrue(writes, f"the contents go through {tmp}: {events}")
        self.assertTrue([i for i in file_syncs if max(writes) < i < at],
                        f"{tmp} is synced after its last write and before the rename: {events}")
        self.assertTrue([i for i in folder_syncs if i > at], f"the folder is synced after the rename: {events}")
        self.assertEqual([i for i in writes if i > at], [], "nothing is written after the rename")

    def test_config_save(self):
        self.check_save(trace(self.env, "save-default-config"), "config.toml")

    def test_config_save_over_an_existing_file(self):
        trace(self.env, "save-default-config")
        self.check_save(trace(self.env, "roundtrip-config"), "config.toml")

    def test_trusted_devices_save(self):
        events = trace(self.env, "trust", "0f0e0d0c-0b0a-5908-8706-050403020100", "Studio", "ab" * 32)
        self.check_save(events, "trusted_devices.toml")

    def test_new_identity_save(self):
        self.check_save(trace(self.env, "load-identity"), "identity.key")


if __name__ == "__main__":
    preconditions.built("store_tool")
    # A missing or powerless strace skips a developer's run and fails CI, like the other needs.
    if shutil.which("strace") is None:
        preconditions._unavailable("needs strace (scripts/install-deps installs it)")
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "trace=none", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        preconditions._unavailable(f"strace cannot trace here: {probe.stderr.strip()}")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
