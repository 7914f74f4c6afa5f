"""What a Python test needs before it runs, and how a missing need ends it.

- A program of this build (in TD_BIN_DIR) that is missing is a failure, never a skip: a broken build
  must not look like a green run.
- Root and network namespaces: without them a developer's run skips the test (exit 77, which ctest
  reports as skipped); under CI (CI set) the same lack is a failure, so CI cannot pass by skipping.
"""
import os
import shutil
import subprocess
import sys

SKIPPED = 77


def _in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def built(*names):
    """The paths of these TD_BIN_DIR programs; exits with a failure when one is missing."""
    bin_dir = os.environ.get("TD_BIN_DIR", "")
    if not bin_dir:
        print("failed: TD_BIN_DIR is not set (run this test through ctest)", file=sys.stderr)
        sys.exit(1)
    paths = [os.path.join(bin_dir, name) for name in names]
    missing = [p for p in paths if not os.access(p, os.X_OK)]
    if missing:
        print(f"failed: not built: {' '.join(missing)}", file=sys.stderr)
        sys.exit(1)
    return paths


def unavailable(reason):
    """Ends a test whose environment lacks something: skipped for a developer, failed under CI."""
    if _in_ci():
        print(f"failed: {reason} (CI must run this test, not skip it)", file=sys.stderr)
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def tools(*names):
    """Returns when every one of these commands is on PATH; otherwise skips, or fails under CI."""
    for name in names:
        if shutil.which(name) is None:
            unavailable(f"needs {name}")


def own_session_bus(script, marker):
    """Runs `script` again under dbus-run-session, unless this is that run (`marker` set to 1)."""
    if os.environ.get(marker) != "1":
        os.environ[marker] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(script)])


def own_network_and_session_bus(script, stage_var, args=(), lo_mtu=None):
    """Runs `script` (with `args`) again in a network namespace of its own with loopback up (`lo_mtu` when
    given), then again under dbus-run-session; returns in that last run. `stage_var` keeps the stage."""
    stage = os.environ.get(stage_var, "")
    again = [sys.executable, os.path.abspath(script), *args]
    if stage == "":
        if os.geteuid() != 0:
            unavailable("needs root for a network namespace")
        os.environ[stage_var] = "netns"
        os.execvp("unshare", ["unshare", "-n", "--", *again])
    if stage == "netns":
        mtu = ["mtu", str(lo_mtu)] if lo_mtu else []
        subprocess.run(["ip", "link", "set", "lo", *mtu, "up"], check=True)
        os.environ[stage_var] = "session"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", *again])


def network_namespaces():
    """Returns when this process may create network namespaces; otherwise skips, or fails under CI."""
    if os.geteuid() != 0:
        unavailable("needs root for network namespaces")
    if shutil.which("ip") is None:
        unavailable("needs iproute2 (ip)")
    probe = f"tdprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        unavailable(f"ip netns is not available: {made.stderr.strip()}")
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)


_unavailable = unavailable  # the older name
