"""One tandemdesk per configuration folder, seen from outside: a second start waits about ten seconds,
retrying the lock every 250 ms, then tells the user and ends with status 0; a holder that lets go in time lets
it start; a folder that cannot hold the lock file is run unguarded; two folders run side by side."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import preconditions  # noqa: E402
from path_stubs import Sandbox  # noqa: E402

PROGRAM = preconditions.built("tandemdesk")[0]

CORE_STARTED = r"application core started"
BUSY = r"INFO\s+tandemdesk: another Tandemdesk already runs for this config dir — exiting$"
NOTICE = ["-a", "Tandemdesk", "--", "Tandemdesk", "Tandemdesk is already running — look for it in the tray."]
UNGUARDED = (r"WARN\s+tandemdesk_platform::single_instance: "
             r"instance lock unavailable \(Read-only file system\) — running unguarded")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def read(path):
    with open(path) as f:
        return f.read()


def flock_attempts(trace_path):
    """The non-blocking exclusive flock calls in an strace log."""
    with open(trace_path) as f:
        return [line for line in f if re.search(r"flock\(\d+, LOCK_EX\|LOCK_NB\)", line)]


def busy_start():
    if shutil.which("strace") is None:
        preconditions.unavailable("needs strace to count lock attempts")
    with Sandbox(PROGRAM) as box:
        first = box.start()
        try:
            box.wait_log(CORE_STARTED, run=first)
            trace = os.path.join(box.root, "second.strace")
            began = time.monotonic()
            # LeakSanitizer cannot run under ptrace; a sanitizer build would fail at exit otherwise.
            second = box.start(wrapper=["strace", "-f", "-qq", "-e", "trace=flock", "-o", trace],
                               env={"ASAN_OPTIONS": "detect_leaks=0"})
            try:
                status = second.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                second.kill()
                status = None
            took = time.monotonic() - began
            check(status == 0, f"busy: exit status {status}")
            check(9.5 <= took <= 16, f"busy: gave up after about 10 s, took {took:.1f} s")
            attempts = flock_attempts(trace)
            check(38 <= len(attempts) <= 43, f"busy: about 40 attempts in 10 s, saw {len(attempts)}")
            check(len(box.log_lines(BUSY)) == 1, f"busy: the exit line\n{box.log_text()}")
            check(len(box.log_lines("Tandemdesk starting")) == 2, "busy: the second start logged its start")
            check(len(box.log_lines(CORE_STARTED)) == 1, "busy: no second core")
            calls = box.stubs.wait_calls("notify-send", 1)
            check(calls == [NOTICE], f"busy: notify-send {calls}")
            check(second.stderr() == "", f"busy: nothing on stderr: {second.stderr()!r}")
            check(read(box.lock_file) == f"{first.pid}\n", "busy: the holder's pid stays in the lock file")
            check(first.proc.poll() is None, "busy: the first copy runs on")
        finally:
            status = first.stop()
        check(status == 0, f"busy: the first copy stops with 0, got {status}")


def holder_lets_go():
    with Sandbox(PROGRAM) as box:
        fd = os.open(box.lock_file, os.O_WRONLY | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(fd, b"1\n")
        began = time.monotonic()
        run = box.start()
        try:
            time.sleep(2.0)
            check(box.log_lines(CORE_STARTED) == [], "holder: no core while the lock is held")
            os.close(fd)
            box.wait_log(CORE_STARTED, run=run, timeout=15)
            took = time.monotonic() - began
            check(2.0 <= took <= 6.0, f"holder: started soon after the holder let go, took {took:.1f} s")
            check(read(box.lock_file) == f"{run.pid}\n", f"holder: lock file holds the new pid: {read(box.lock_file)!r}")
            check(box.log_lines(BUSY) == [], "holder: no busy line")
        finally:
            status = run.stop()
        check(status == 0, f"holder: exit status {status}")
        check(box.stubs.calls("notify-send") == [], "holder: no notification")


def read_only_folder():
    if os.geteuid() != 0 or shutil.which("mount") is None:
        preconditions.unavailable("needs root and mount for a read-only configuration folder")
    with Sandbox(PROGRAM) as box:
        bound = subprocess.run(["mount", "--bind", box.config_dir, box.config_dir], capture_output=True, text=True)
        if bound.returncode != 0:
            preconditions.unavailable(f"mount --bind is not allowed: {bound.stderr.strip()}")
        try:
            ro = subprocess.run(["mount", "-o", "remount,ro,bind", box.config_dir], capture_output=True, text=True)
            if ro.returncode != 0:
                preconditions.unavailable(f"remount read-only is not allowed: {ro.stderr.strip()}")
            run = box.start(env={"TANDEMDESK_LOG": "info"})
            try:
                deadline = time.monotonic() + 20
                while CORE_STARTED not in run.stderr() and time.monotonic() < deadline and run.proc.poll() is None:
                    time.sleep(0.05)
                err = run.stderr()
                check(re.search(UNGUARDED, err, re.M) is not None, f"read-only: the unguarded warning: {err!r}")
                check(CORE_STARTED in err, f"read-only: the core runs anyway: {err!r}")
                check(not os.path.exists(box.lock_file), "read-only: no lock file")
            finally:
                status = run.stop()
            check(status == 0, f"read-only: exit status {status}")
            check("application core stopped" in run.stderr(), "read-only: the core stopped")
        finally:
            subprocess.run(["umount", box.config_dir], capture_output=True)


def side_by_side():
    with Sandbox(PROGRAM) as a, Sandbox(PROGRAM) as b:
        ra = a.start()
        rb = b.start()
        try:
            a.wait_log(CORE_STARTED, run=ra)
            b.wait_log(CORE_STARTED, run=rb)
            check(read(a.lock_file) == f"{ra.pid}\n", "side by side: first lock file")
            check(read(b.lock_file) == f"{rb.pid}\n", "side by side: second lock file")
            check(a.log_lines(BUSY) == [] and b.log_lines(BUSY) == [], "side by side: neither is busy")
        finally:
            sa = ra.stop(signal.SIGINT)
            sb = rb.stop(signal.SIGTERM)
        check(sa == 0 and sb == 0, f"side by side: exit statuses {sa}, {sb}")


holder_lets_go()
side_by_side()
busy_start()
read_only_folder()

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("ok")
