"""What the D-Bus mock services of tests/peers/ share: JSON lines out, command lines in, and the
main loop that ends on SIGTERM or when stdin closes."""
import json
import os
import signal
import sys

from gi.repository import GLib


def emit(record):
    """One JSON line on stdout, flushed at once."""
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def run(take_name, command, delay_ms=0):
    """Runs the main loop: `take_name()` once (after `delay_ms`), and for each line on stdin the
    record `command(line)` answers is printed. Ends on SIGTERM or end of stdin."""
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    pending = bytearray()

    def stdin_ready(fd, _condition):
        # Raw reads: a buffered readline would keep a second line from the watch.
        chunk = os.read(fd, 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            raw, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            line = raw.decode("utf-8", "replace").strip()
            if line:
                emit(command(line))
        return True

    def once():
        take_name()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, stdin_ready)
    if delay_ms > 0:
        GLib.timeout_add(delay_ms, once)
    else:
        take_name()
    loop.run()
