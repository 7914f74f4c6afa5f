"""The option step of the tandemdesk program, seen from outside: printing the identity ends the program
before anything else starts, the service modes of other platforms are refused in a fixed order, and
"--help" or an unknown option gives the usage."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]
IDENTITY = re.compile(r"\Auuid:        ([0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n"
                      r"fingerprint: ([0-9A-Fa-f]{4}(?:-[0-9A-Fa-f]{4}){5})\n\Z")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def started_nothing(box, what):
    check(not os.path.exists(box.logs_dir), f"{what}: no logs folder")
    check(not os.path.exists(box.lock_file), f"{what}: no instance lock")
    check(box.stubs.calls() == [], f"{what}: no helper program started ({box.stubs.calls()})")


# Printing the identity, with and without a service mode beside it: the mode is not looked at.
with Sandbox(PROGRAM) as box:
    printed = []
    for args in (["--print-identity"], ["--print-identity", "--uia-helper"], ["--uia-launch", "--print-identity"]):
        what = " ".join(args)
        run = box.run(args)
        check(run.proc.returncode == 0, f"{what}: exit status {run.proc.returncode}")
        match = IDENTITY.match(run.stdout())
        check(match is not None, f"{what}: two identity lines, got {run.stdout()!r}")
        check(run.stderr() == "", f"{what}: nothing on stderr, got {run.stderr()!r}")
        if match:
            printed.append(match.groups())
        started_nothing(box, what)
    check(len(set(printed)) == 1, f"the same identity every time: {printed}")
    check(os.path.exists(os.path.join(box.config_dir, "identity.key")), "the identity is kept in identity.key")

# Refused service modes: status 1, the first mode in the fixed order is named.
REFUSALS = [
    (["--uia-helper"], "uia-helper"),
    (["--uia-launch"], "uia-launch"),
    (["--uia-service"], "uia-service"),
    (["--install-uia-service"], "install-uia-service"),
    (["--remove-uia-service"], "remove-uia-service"),
    (["--uia-launch", "--uia-helper"], "uia-helper"),
    (["--remove-uia-service", "--uia-service", "--no-install"], "uia-service"),
    (["--remove-uia-service", "--install-uia-service"], "install-uia-service"),
]
for args, mode in REFUSALS:
    what = " ".join(args)
    with Sandbox(PROGRAM) as box:
        run = box.run(args)
        check(run.proc.returncode == 1, f"{what}: exit status {run.proc.returncode}")
        check(run.stderr() == f"Error: unsupported platform: {mode}\n", f"{what}: stderr {run.stderr()!r}")
        check(run.stdout() == "", f"{what}: stdout {run.stdout()!r}")
        started_nothing(box, what)
        check(not os.path.exists(os.path.join(box.config_dir, "identity.key")), f"{what}: no identity made")

# Help, and an unknown option: the usage, on stdout with status 0 or after the option's name on stderr
# with status 2; either way nothing else starts.
with Sandbox(PROGRAM) as box:
    run = box.run(["--help"])
    check(run.proc.returncode == 0, f"--help: exit status {run.proc.returncode}")
    usage = run.stdout()
    check(usage.startswith("usage: tandemdesk") and "--headless" in usage, f"--help: the usage, got {usage!r}")
    check(run.stderr() == "", f"--help: nothing on stderr, got {run.stderr()!r}")
    started_nothing(box, "--help")
    for args, name in ((["--bogus"], "--bogus"), (["--headless", "-x", "--help"], "-x"), (["x", "--print-identity"], "x")):
        what = " ".join(args)
        run = box.run(args)
        check(run.proc.returncode == 2, f"{what}: exit status {run.proc.returncode}")
        check(run.stderr() == f"unknown option: {name}\n" + usage, f"{what}: stderr {run.stderr()!r}")
        check(run.stdout() == "", f"{what}: stdout {run.stdout()!r}")
        started_nothing(box, what)
    check(not os.path.exists(os.path.join(box.config_dir, "identity.key")), "no identity made for help or a bad option")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("ok")
