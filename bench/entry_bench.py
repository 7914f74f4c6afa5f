#!/usr/bin/python3
"""Start-up time and idle cost of the tandemdesk program, each beside a reference measured in the same run.

  bench/entry_bench.py [--program build/default/bin/tandemdesk] [--runs 10] [--seconds 60]

- start: from the process start until the line "application core started" (read from the console copy
  on standard error), median and best of --runs starts; references: starting /bin/true, and
  "tandemdesk --print-identity" (a start of the same program that does no more than load its identity).
- idle wake-ups: voluntary + involuntary context switches of all threads (/proc/<pid>/task/*/status) over
  --seconds of idling after start-up, per second, with the busiest threads; reference: an idle sleep(1)
  process measured over the same seconds.
- RSS: VmRSS after that idle period; reference: the sleep process's.

Every run uses its own temporary HOME and configuration folder, with discovery off, so nothing is sent onto
the network. Not a test: it prints figures and asserts nothing.
"""
import argparse
import glob
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sandbox_env(root):
    home = os.path.join(root, "home")
    config = os.path.join(root, "config")
    os.makedirs(home, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "config.toml"), "w") as f:
        f.write("auto_discover = false\n")
    return {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "TANDEMDESK_CONFIG_DIR": config,
        "TANDEMDESK_NO_INSTALL": "1",
        "TANDEMDESK_LOG": "info",
        "LANG": "C.UTF-8",
    }


def time_to_exit(argv, env):
    began = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - began) * 1000.0


def start_until_core(program, env, timeout=30.0):
    """Starts the program; returns (process, ms until the core's start line)."""
    began = time.perf_counter()
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stderr, selectors.EVENT_READ)
    buf = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for _key, _ in sel.select(timeout=0.5):
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"program ended before its core started:\n{buf.decode(errors='replace')}")
            buf += chunk
            if b"application core started" in buf:
                ms = (time.perf_counter() - began) * 1000.0
                sel.close()
                return proc, ms
    proc.kill()
    raise RuntimeError("no 'application core started' within the time-out")


def drain_and_stop(proc):
    proc.terminate()
    try:
        proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
    return proc.returncode


def thread_switches(pid):
    """{tid: (name, voluntary + involuntary)} for every thread of pid."""
    out = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        tid = status.split("/")[4]
        name, total = "?", 0
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            continue
        out[tid] = (name, total)
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wakeups(before, after, seconds):
    total = 0
    per_name = {}
    for tid, (name, count) in after.items():
        delta = count - before.get(tid, (name, 0))[1]
        total += delta
        per_name[name] = per_name.get(name, 0) + delta
    return total / seconds, per_name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "default", "bin", "tandemdesk"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        print(f"not built: {program}", file=sys.stderr)
        return 1

    root = tempfile.mkdtemp(prefix="tdbench-")
    try:
        # --- start-up ----------------------------------------------------------------------
        true_ms, identity_ms, core_ms = [], [], []
        for i in range(args.runs):
            env = sandbox_env(os.path.join(root, f"start{i}"))
            true_ms.append(time_to_exit(["/bin/true"], env))
            identity_ms.append(time_to_exit([program, "--print-identity"], env))
            proc, ms = start_until_core(program, env)
            core_ms.append(ms)
            drain_and_stop(proc)
        print(f"start to 'application core started': median {statistics.median(core_ms):8.2f} ms, "
              f"best {min(core_ms):8.2f} ms  ({args.runs} starts)")
        print(f"  reference /bin/true start-to-exit:  median {statistics.median(true_ms):8.2f} ms, "
              f"best {min(true_ms):8.2f} ms")
        print(f"  reference --print-identity:         median {statistics.median(identity_ms):8.2f} ms, "
              f"best {min(identity_ms):8.2f} ms")

        # --- idle ---------------------------------------------------------------------------
        env = sandbox_env(os.path.join(root, "idle"))
        proc, _ = start_until_core(program, env)
        reference = subprocess.Popen(["/usr/bin/python3", "-c", "import time\nwhile True: time.sleep(1)"])
        time.sleep(2.0)  # let start-up work (setup checks, first ticks) settle
        before = thread_switches(proc.pid)
        ref_before = thread_switches(reference.pid)
        began = time.monotonic()
        # Keep reading the console copy so that logging never blocks on a full pipe.
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        while time.monotonic() - began < args.seconds:
            for _key, _ in sel.select(timeout=0.5):
                os.read(proc.stderr.fileno(), 65536)
        elapsed = time.monotonic() - began
        after = thread_switches(proc.pid)
        ref_after = thread_switches(reference.pid)
        rss = rss_kib(proc.pid)
        ref_rss = rss_kib(reference.pid)
        threads = len(after)
        reference.kill()
        reference.wait()
        sel.close()
        status = drain_and_stop(proc)

        rate, per_name = wakeups(before, after, elapsed)
        ref_rate, _ = wakeups(ref_before, ref_after, elapsed)
        print(f"idle wake-ups over {elapsed:.0f} s: {rate:8.2f} /s across {threads} threads")
        for name, count in sorted(per_name.items(), key=lambda kv: -kv[1])[:6]:
            print(f"    {name:<16} {count / elapsed:8.2f} /s")
        print(f"  reference sleep(1) loop:            {ref_rate:8.2f} /s")
        print(f"RSS after {elapsed:.0f} s idle: {rss / 1024:8.1f} MiB")
        print(f"  reference sleep(1) loop:            {ref_rss / 1024:8.1f} MiB")
        print(f"(stopped with status {status})")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
