"""The program as two files, seen from outside: the executable and the desktop module tandemdesk-ui.so beside it.

- A run with --headless maps no Qt library and not the module, from start-up to a running core.
- A desktop start whose module is missing, or is a library that is no module of ours, ends with status 1 and
  one "Error: cannot load the desktop front end: …" line naming the path, before any display is looked for.
- Self-installation from a copy outside the build folder puts the module beside the installed program, byte
  for byte, and the installed copy then runs."""
import filecmp
import glob
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402

PROGRAM, MODULE = preconditions.built("tandemdesk", "tandemdesk-ui.so")

CORE_STARTED = r"application core started"
LOAD_ERROR = "Error: cannot load the desktop front end: "

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def program_copy(root, module_from=MODULE):
    """The program copied into a folder of its own under `root`, with `module_from` as its module (or none)."""
    folder = os.path.join(root, "app")
    os.makedirs(folder)
    shutil.copy2(PROGRAM, os.path.join(folder, "tandemdesk"))
    if module_from is not None:
        shutil.copy2(module_from, os.path.join(folder, "tandemdesk-ui.so"))
    return os.path.join(folder, "tandemdesk")


def headless_maps_no_qt():
    with Sandbox(PROGRAM) as box:
        run = box.start()
        try:
            box.wait_log(CORE_STARTED, run=run)
            files = mapped_files(run.pid)
            qt = sorted(f for f in files if "/libQt" in f)
            check(not qt, f"a headless run maps no Qt library: {qt}")
            check(not any(f.endswith("/tandemdesk-ui.so") for f in files), "a headless run leaves the module alone")
            check(any(os.path.basename(f) == "libcrypto.so.3" for f in files),
                  f"the reading sees the libraries the run does map: {sorted(files)[:8]}")
        finally:
            status = run.stop()
        check(status == 0, f"the headless run ends with status 0 on SIGTERM: {status}")


def module_that_cannot_load():
    # A shared library that is no module of ours: it loads, but has no entry.
    system_library = next((p for p in ("/usr/lib/x86_64-linux-gnu/libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6")
                           if os.path.exists(p)), None)
    cases = [("missing", None, "tandemdesk-ui.so: cannot open shared object file"),
             ("without the entry", system_library, "tandemdesk-ui.so: no entry tandemdesk_desktop_ui")]
    for name, module, reason in cases:
        if name == "without the entry" and module is None:
            check(False, "no libm.so.6 to stand in for a foreign module")
            continue
        with Sandbox(PROGRAM, headless=False) as box:
            program = program_copy(box.root, module)
            box.program = program
            # No display either: the module's absence is what the user must hear about.
            run = box.run(env={"DISPLAY": None, "WAYLAND_DISPLAY": None}, timeout=60)
            err = run.stderr()
            lines = [line for line in err.splitlines() if line.startswith("Error: ")]
            check(run.proc.returncode == 1, f"module {name}: exit status {run.proc.returncode}, stderr {err!r}")
            check(len(lines) == 1 and lines[0].startswith(LOAD_ERROR),
                  f"module {name}: one load error line, got {lines}")
            check(bool(lines) and reason in lines[0] and os.path.dirname(program) in lines[0],
                  f"module {name}: the line names the module's path and why ({reason!r}): {lines}")
            check(bool(lines) and lines[0].endswith("start with --headless to run without windows"),
                  f"module {name}: the line says what to do instead: {lines}")


def installed_copy_pid(installed):
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.readlink(exe) == installed:
                return int(exe.split("/")[2])
        except OSError:
            continue
    return None


def running(pid):
    """True while the process exists and is no zombie (a detached copy is reaped by someone else)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def install_copies_the_module():
    root = tempfile.mkdtemp(prefix="tdmodules-")
    try:
        program = program_copy(root)
        with Sandbox(PROGRAM) as box:
            box.program = program
            run = box.run(env={"TANDEMDESK_NO_INSTALL": None}, timeout=60)
            check(run.proc.returncode == 0, f"the installing start ends with status 0: {run.proc.returncode} "
                                            f"{run.stderr()!r}")
            folder = os.path.join(box.home, ".local", "bin")
            installed = os.path.join(folder, "tandemdesk")
            module = os.path.join(folder, "tandemdesk-ui.so")
            check(os.path.exists(installed), "the program is installed")
            check(os.path.exists(module) and filecmp.cmp(MODULE, module, shallow=False),
                  "the module is installed beside it, byte for byte")
            check(sorted(os.listdir(folder)) == ["tandemdesk", "tandemdesk-ui.so"],
                  f"no temporary file is left in the folder: {sorted(os.listdir(folder))}")
            pid = None
            try:
                deadline = time.monotonic() + 30
                while pid is None and time.monotonic() < deadline:
                    pid = installed_copy_pid(installed)
                    time.sleep(0.05)
                check(pid is not None, "the installed copy was started")
                box.wait_log(CORE_STARTED)
            finally:
                if pid is not None:
                    os.kill(pid, 15)
                    deadline = time.monotonic() + 15
                    while running(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    check(not running(pid), "the installed copy ends on SIGTERM")
    finally:
        shutil.rmtree(root, ignore_errors=True)


headless_maps_no_qt()
module_that_cannot_load()
install_copies_the_module()

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all program module checks passed")
