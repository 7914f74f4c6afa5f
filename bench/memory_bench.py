#!/usr/bin/python3
"""Resident memory of the whole tandemdesk program, each run beside a reference measured in the same run.

  bench/memory_bench.py [--program build/default/bin/tandemdesk] [--settle 4] [--top 8]

- headless: "tandemdesk --headless", after --settle seconds of idling past "application core started";
- hidden: the desktop program on a private X server (Xvfb, with openbox) and a private session bus with a
  tray host (tests/peers/mock_status_notifier.py): its main window comes up, a window-manager close
  (wmctrl -c) hides it into the tray, and it is measured --settle seconds after "main window released
  (tray idle)";
- started hidden: the same desktop, started at login ("--autostart" with launch_at_login on), which never
  builds a window, measured --settle seconds after "ui ready".

For each: VmRSS, RssAnon (the private part: heap, stacks, pages written after the load), RssFile, the number
of Qt libraries mapped, and the largest parts by resident size (/proc/<pid>/smaps, one line per file).
Reference: /bin/sleep started in the same run and read the same way. It is the floor every process on this
machine pays (the loader, libc, a stack), and it moves with the machine: so what is above it is the program's
own, and runs on machines with another libc or kernel stay comparable.

Every run uses its own temporary HOME and configuration folder, with discovery off, in a network namespace
of its own (unshare -n) when it can, so nothing goes onto the network. Not a test: it prints figures.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from desktop_checks import TrayMock, wait_until  # noqa: E402
from path_stubs import Sandbox  # noqa: E402
from x_display import Xvfb  # noqa: E402

INSIDE_SESSION = "TD_MEMORY_BENCH_SESSION"
GOAL_MB = {"headless": 15.0, "hidden": 40.0, "started hidden": 40.0}


def status_kib(pid):
    """VmRSS, RssAnon, RssFile and RssShmem of /proc/<pid>/status, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(rest.split()[0])
    return out


def parts_kib(pid):
    """{file or kind: (Rss, Anonymous)} summed over the mappings of /proc/<pid>/smaps."""
    parts = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
                name = os.path.basename(name) if name.startswith("/") else name
                parts.setdefault(name, [0, 0])
            elif fields[0] == "Rss:" and name is not None:
                parts[name][0] += int(fields[1])
            elif fields[0] == "Anonymous:" and name is not None:
                parts[name][1] += int(fields[1])
    return parts


def qt_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return len({line.split()[-1] for line in f if "/libQt" in line})


def report(label, pid, reference_pid, top):
    mine = status_kib(pid)
    ref = status_kib(reference_pid)
    qt = qt_libraries(pid)
    goal = GOAL_MB[label]
    verdict = "met" if mine["VmRSS"] / 1000.0 <= goal else "NOT met"
    print(f"{label}: VmRSS {mine['VmRSS'] / 1024:6.1f} MiB ({mine['VmRSS'] / 1000:6.1f} MB, goal <= {goal:.0f} MB: "
          f"{verdict}), RssAnon {mine['RssAnon'] / 1024:5.1f} MiB, RssFile {mine['RssFile'] / 1024:5.1f} MiB, "
          f"{qt} Qt libraries mapped")
    print(f"  reference sleep:  VmRSS {ref['VmRSS'] / 1024:6.1f} MiB, RssAnon {ref['RssAnon'] / 1024:5.1f} MiB")
    parts = sorted(parts_kib(pid).items(), key=lambda kv: -kv[1][0])
    for name, (rss, anon) in parts[:top]:
        print(f"    {name:<34} {rss / 1024:6.2f} MiB  (private {anon / 1024:5.2f})")


def start_reference():
    return subprocess.Popen(["/bin/sleep", "1000"])


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def network_wrapper():
    probe = subprocess.run(["unshare", "-n", "--", "/bin/true"], capture_output=True) if shutil.which("unshare") else None
    return ("unshare", "-n", "--") if probe is not None and probe.returncode == 0 else ()


def measure_headless(program, settle, top):
    with Sandbox(program) as box:
        run = box.start(env={"TANDEMDESK_LOG": "info"}, wrapper=network_wrapper())
        reference = start_reference()
        try:
            box.wait_log(r"application core started", run=run, timeout=30)
            time.sleep(settle)
            report("headless", run.pid, reference.pid, top)
        finally:
            stop(reference)
            run.stop()


def measure_desktop(program, settle, top):
    x = Xvfb(1280, 1024)
    openbox = subprocess.Popen(["openbox"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tray = TrayMock(x.env)
    try:
        if tray.wait_for("ready") is None:
            raise RuntimeError("the tray mock did not take the watcher name")
        wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=x.env, capture_output=True).returncode == 0, 10)
        env_of = lambda box: {"DISPLAY": x.display, "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                              "XDG_RUNTIME_DIR": box.root, "TANDEMDESK_LOG": "info"}

        with Sandbox(program, headless=False) as box:
            run = box.start(env=env_of(box), wrapper=network_wrapper())
            reference = start_reference()
            try:
                box.wait_log(r"ui ready", run=run, timeout=30)
                if not wait_until(lambda: x.windows("Tandemdesk"), 20):
                    raise RuntimeError("the main window never came up")
                time.sleep(1.0)  # painted once
                x.run("wmctrl", "-c", "Tandemdesk")
                box.wait_log(r"main window released \(tray idle\)", run=run, timeout=20)
                time.sleep(settle)
                report("hidden", run.pid, reference.pid, top)
            finally:
                stop(reference)
                run.stop()

        config = "launch_at_login = true\nauto_discover = false\n"
        with Sandbox(program, config=config, headless=False) as box:
            run = box.start(args=["--autostart"], env=env_of(box), wrapper=network_wrapper())
            reference = start_reference()
            try:
                box.wait_log(r"ui ready", run=run, timeout=30)
                time.sleep(settle)
                report("started hidden", run.pid, reference.pid, top)
            finally:
                stop(reference)
                run.stop()
    finally:
        tray.stop()
        openbox.terminate()
        openbox.wait()
        x.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "default", "bin", "tandemdesk"))
    parser.add_argument("--settle", type=float, default=4.0, help="seconds of idling before each reading")
    parser.add_argument("--top", type=int, default=8, help="largest parts listed per run")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        print(f"not built: {program}", file=sys.stderr)
        return 1
    for tool in ("Xvfb", "openbox", "dbus-run-session", "wmctrl"):
        if shutil.which(tool) is None:
            print(f"needs {tool}", file=sys.stderr)
            return 1
    # The desktop runs share a private session bus with the tray mock.
    if os.environ.get(INSIDE_SESSION) != "1":
        env = dict(os.environ, **{INSIDE_SESSION: "1"})
        sys.stdout.flush()
        # The system Python: the tray mock needs its D-Bus binding.
        return subprocess.run(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]],
                              env=env).returncode
    with open("/proc/loadavg") as f:
        print(f"load average: {' '.join(f.read().split()[:3])}")
    measure_headless(program, args.settle, args.top)
    measure_desktop(program, args.settle, args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
