"""Start-up details that need a host name and a network of the test's own: the program runs in new UTS and
network namespaces, so it can be given any node name and may start discovery without sending anything onto
the machine's network (the new namespace has only its loopback device, down)."""
import ctypes
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
CLONE_NEWUTS = 0x04000000
CLONE_NEWNET = 0x40000000
CORE_STARTED = r"application core started"

libc = ctypes.CDLL(None, use_errno=True)


def isolated(node_name):
    def enter():
        if libc.unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0:
            os._exit(90)
        name = node_name.encode()
        if libc.sethostname(name, len(name)) != 0:
            os._exit(91)
    return enter


def probe():
    pid = os.fork()
    if pid == 0:
        isolated("probe.local")()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        preconditions.unavailable("cannot make UTS and network namespaces (needs root)")


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def device_name(line):
    # The name may hold spaces, and may or may not be quoted: it runs up to the next field.
    match = re.search(r"device_name=(.*?) device_id=", line)
    return match.group(1).strip('"') if match else None


probe()

# The placeholder name gives way to the node name without its ".local" endings; a node name that is
# nothing but ".local" leaves the placeholder.
NAMES = [
    ("studio.local", "studio"),
    ("studio.local.local", "studio"),
    ("lab.localhost", "lab.localhost"),
    (".local", "My Computer"),
]
for node, expected in NAMES:
    with Sandbox(PROGRAM, config='device_name = "My Computer"\nauto_discover = false\n') as box:
        run = box.start(preexec_fn=isolated(node))
        try:
            line = box.wait_log(CORE_STARTED, run=run)[0]
            check(device_name(line) == expected, f"node {node!r}: device name {device_name(line)!r}, want {expected!r}")
        finally:
            status = run.stop()
        check(status == 0, f"node {node!r}: exit status {status}")

# An unparsable config.toml is set aside with a warning, and the defaults (discovery on) are used.
with Sandbox(PROGRAM, config="auto_discover = [\n") as box:
    run = box.start(preexec_fn=isolated("studio"))
    try:
        box.wait_log(r"discovery started", run=run)
        warn = box.log_lines(r"WARN\s+tandemdesk_app::config_store: invalid config, using defaults: \S")
        check(len(warn) == 1, f"invalid config: one warning\n{box.log_text()}")
        aside = glob.glob(os.path.join(box.config_dir, "config.toml.corrupt-*"))
        check(len(aside) == 1, f"invalid config: set aside once: {aside}")
        if aside:
            with open(aside[0]) as f:
                check(f.read() == "auto_discover = [\n", "invalid config: the set-aside copy is the original")
    finally:
        status = run.stop()
    check(status == 0, f"invalid config: exit status {status}")

# Discovery stays off when the configuration says so.
with Sandbox(PROGRAM) as box:
    run = box.start(preexec_fn=isolated("studio"))
    try:
        box.wait_log(CORE_STARTED, run=run)
    finally:
        status = run.stop()
    check(status == 0, f"discovery off: exit status {status}")
    check(box.log_lines(r"discovery started") == [], "discovery off: not started")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("ok")
