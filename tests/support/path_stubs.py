"""A sandbox for black-box runs of the tandemdesk program.

Each sandbox has its own HOME and configuration folder (TANDEMDESK_CONFIG_DIR), a config.toml that keeps
discovery off (so nothing is multicast on the machine's network), and a folder of stand-ins for the desktop
and network programs the program may start (notify-send, curl, iw, update-desktop-database). Each stand-in
records its arguments and exits 0 without doing anything, so a test can see what was asked of it.
The program runs with a clean environment: no display, no session bus, no TANDEMDESK_LOG unless a test
adds one.
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

_MESA_GL = ("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0")

STUBBED = ("notify-send", "curl", "iw", "update-desktop-database")

QUIET_CONFIG = "auto_discover = false\n"

_STUB = """#!/usr/bin/python3
import json, os, sys
line = json.dumps({{"name": {name!r}, "argv": sys.argv[1:], "pid": os.getpid()}}) + "\\n"
fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, line.encode())
os.close(fd)
"""


class PathStubs:
    """A folder of recording stand-ins to put in front of PATH."""

    def __init__(self, root, names=STUBBED):
        self.dir = os.path.join(root, "stubs")
        self.log = os.path.join(root, "stub-calls.jsonl")
        os.makedirs(self.dir, exist_ok=True)
        for name in names:
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(_STUB.format(name=name, log=self.log))
            os.chmod(path, 0o755)

    def path_value(self):
        return f"{self.dir}:/usr/local/bin:/usr/bin:/bin"

    def calls(self, name=None):
        """Every recorded call as (name, argv), oldest first."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for line in f:
                entry = json.loads(line)
                if name is None or entry["name"] == name:
                    out.append(entry["argv"])
        return out

    def wait_calls(self, name, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.calls(name)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return self.calls(name)


class Sandbox:
    def __init__(self, program, config=QUIET_CONFIG, headless=True):
        self.program = program
        # The desktop run needs a display; these runs go without windows unless asked.
        self.program_args = ["--headless"] if headless else []
        self.root = tempfile.mkdtemp(prefix="tdentry-")
        self.home = os.path.join(self.root, "home")
        self.config_dir = os.path.join(self.root, "config")
        os.makedirs(self.home)
        os.makedirs(self.config_dir)
        if config is not None:
            with open(os.path.join(self.config_dir, "config.toml"), "w") as f:
                f.write(config)
        self.stubs = PathStubs(self.root)
        self._runs = 0

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def env(self, extra=None):
        env = {
            "PATH": self.stubs.path_value(),
            "HOME": self.home,
            "TANDEMDESK_CONFIG_DIR": self.config_dir,
            "TANDEMDESK_NO_INSTALL": "1",
            "LANG": "C.UTF-8",
        }
        # The sanitizers' settings (suppressions among them) are the test run's, not the program's.
        sanitizers = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        env.update(sanitizers)
        # Mesa's GL driver is unloaded when the display connection closes, and what its statics
        # held then reads as leaked at exit; preloaded, it stays mapped to the end. A run on the
        # software renderer loads no GL driver.
        mesa = [p for p in _MESA_GL if os.path.exists(p)]
        software = (extra or {}).get("QT_QUICK_BACKEND") == "software"
        if sanitizers and mesa and not software:
            env["LD_PRELOAD"] = ":".join(mesa)
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def start(self, args=(), env=None, wrapper=(), preexec_fn=None):
        """Starts the program (behind `wrapper`, such as strace); returns a Run."""
        self._runs += 1
        out = os.path.join(self.root, f"run{self._runs}.out")
        err = os.path.join(self.root, f"run{self._runs}.err")
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(list(wrapper) + [self.program, *self.program_args, *args], stdin=subprocess.DEVNULL, stdout=o,
                                    stderr=e, env=self.env(env), cwd=self.root, preexec_fn=preexec_fn)
        return Run(self, proc, out, err)

    def run(self, args=(), env=None, timeout=30, wrapper=()):
        run = self.start(args, env, wrapper)
        run.proc.wait(timeout=timeout)
        return run

    @property
    def lock_file(self):
        return os.path.join(self.config_dir, "instance.lock")

    @property
    def logs_dir(self):
        return os.path.join(self.config_dir, "logs")

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.logs_dir, "tandemdesk.log*"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def log_lines(self, pattern):
        return [line for line in self.log_text().splitlines() if re.search(pattern, line)]

    def wait_log(self, pattern, count=1, timeout=20.0, run=None):
        """Waits until `count` log lines match; fails early when `run` ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.log_lines(pattern)
            if len(found) >= count:
                return found
            if run is not None and run.proc.poll() is not None:
                break
            time.sleep(0.02)
        found = self.log_lines(pattern)
        if len(found) >= count:
            return found
        raise AssertionError(f"no log line /{pattern}/ (x{count}); log so far:\n{self.log_text()}")


class Run:
    def __init__(self, sandbox, proc, out, err):
        self.sandbox = sandbox
        self.proc = proc
        self._out = out
        self._err = err

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with open(self._out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self._err, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Sends `sig` and returns the exit status (killing it after `timeout`)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"pid {self.pid} did not end within {timeout} s of {sig!r}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def leak_checker_crashed(self):
        """True when the exit status came from LeakSanitizer's own tracer crashing at exit (seen now and then
        with clang 16 in the extend test's software-renderer runs): that run's leak check was not done, and it
        says nothing of the program. A leak report reads otherwise and is not this."""
        err = self.stderr()
        return ("Tracer caught signal" in err and "LeakSanitizer has encountered a fatal error" in err
                and "detected memory leaks" not in err)


def expected_device_name(node_name):
    """The device name a node name gives: trailing ".local" removed (every one), white space trimmed."""
    while node_name.endswith(".local"):
        node_name = node_name[: -len(".local")]
    return node_name.strip() or None
