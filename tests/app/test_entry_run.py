"""A whole start and stop of the tandemdesk program without windows: the start-up lines, the instance lock's
contents, a quiet standard error, and an orderly stop on SIGTERM and on SIGINT."""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox, expected_device_name  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]

STARTING = r"INFO\s+tandemdesk: Tandemdesk starting version=\"?0\.1\.0\"?$"
CORE_STARTED = r"INFO\s+tandemdesk_app::core::startup: application core started"
CORE_STOPPED = r"INFO\s+tandemdesk_app::core::startup: application core stopped"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def field(line, name):
    match = re.search(rf"\b{name}=\"?([^\" ]*)\"?", line)
    return match.group(1) if match else None


def device_name(line):
    # The name may hold spaces, and may or may not be quoted: it runs up to the next field.
    match = re.search(r"device_name=(.*?) device_id=", line)
    return match.group(1).strip('"') if match else None


def read(path):
    with open(path) as f:
        return f.read()


for sig in (signal.SIGTERM, signal.SIGINT):
    what = sig.name
    with Sandbox(PROGRAM) as box:
        uuid = box.run(["--print-identity"]).stdout().splitlines()[0].split()[-1]
        run = box.start(["--no-install"])
        try:
            started = box.wait_log(CORE_STARTED, run=run)
            check(len(box.log_lines(STARTING)) == 1, f"{what}: one 'Tandemdesk starting' line with version 0.1.0")
            line = started[0]
            node = os.uname().nodename
            check(device_name(line) == expected_device_name(node),
                  f"{what}: device name from node name {node!r}: {line}")
            check(field(line, "device_id") == uuid, f"{what}: the core runs with the printed identity: {line}")
            port = field(line, "listener_port")
            check(port is not None and port.isdigit() and int(port) > 0, f"{what}: a listener port: {line}")
            # The starting line comes before the core's.
            text = box.log_text()
            check(text.find("Tandemdesk starting") < text.find("application core started"),
                  f"{what}: start-up order")
            check(read(box.lock_file) == f"{run.pid}\n", f"{what}: lock file holds the pid: {read(box.lock_file)!r}")
            check(run.proc.poll() is None, f"{what}: still running")
        finally:
            status = run.stop(sig)
        check(status == 0, f"{what}: exit status {status}")
        check(len(box.log_lines(CORE_STOPPED)) == 1, f"{what}: 'application core stopped' logged\n{box.log_text()}")
        check(run.stderr() == "", f"{what}: nothing on stderr without TANDEMDESK_LOG: {run.stderr()!r}")
        check(run.stdout() == "", f"{what}: nothing on stdout: {run.stdout()!r}")
        # The lock file stays behind with the last pid, and is free again.
        check(read(box.lock_file) == f"{run.pid}\n", f"{what}: lock file kept")
        check(box.stubs.calls("notify-send") == [], f"{what}: no notification: {box.stubs.calls()}")

# A chosen device name is used as it is; TANDEMDESK_LOG adds the console copy on stderr.
with Sandbox(PROGRAM, config='device_name = "Desk 7"\nauto_discover = false\n') as box:
    run = box.start(env={"TANDEMDESK_LOG": "info"})
    try:
        line = box.wait_log(CORE_STARTED, run=run)[0]
        check(device_name(line) == "Desk 7", f"configured name kept: {line}")
    finally:
        status = run.stop()
    check(status == 0, f"configured name run: exit status {status}")
    err = run.stderr()
    check(re.search(STARTING, err, re.M) is not None and "application core stopped" in err,
          f"console copy on stderr with TANDEMDESK_LOG: {err!r}")

# An earlier run's staging in the drop folder is set aside at start and removed in the background,
# following no link out of it.
with Sandbox(PROGRAM) as box:
    drop = os.path.join(box.root, "drop")
    outside = os.path.join(box.root, "outside")
    os.makedirs(os.path.join(drop, ".partial", "abcd1234-7", "tree"))
    os.makedirs(outside)
    with open(os.path.join(drop, ".partial", "abcd1234-7", "0"), "w") as f:
        f.write("half a file")
    with open(os.path.join(outside, "keep.txt"), "w") as f:
        f.write("not ours")
    os.symlink(outside, os.path.join(drop, ".partial", "abcd1234-7", "tree", "link"))
    run = box.start(env={"TANDEMDESK_DROP_DIR": drop})
    try:
        box.wait_log(CORE_STARTED, run=run)
        left = None
        for _ in range(100):
            left = sorted(n for n in os.listdir(drop) if n.startswith(".partial"))
            if left == [] or left == [".partial"]:
                break
            time.sleep(0.05)
        check(left in ([], [".partial"]), f"earlier staging removed after start: {left}")
        if os.path.isdir(os.path.join(drop, ".partial")):
            check(os.listdir(os.path.join(drop, ".partial")) == [], "no earlier transfer left in .partial")
        check(os.path.exists(os.path.join(outside, "keep.txt")), "a link in the staging was not followed")
    finally:
        status = run.stop()
    check(status == 0, f"staging run: exit status {status}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("ok")
