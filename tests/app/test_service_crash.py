"""Crash records left by dying children: an exception escaping a thread named
tandemdesk-x11, SIGSEGV and abort. Each child leaves the exact record in crashes.log and
the summary in last-crash.txt, and still ends by the signal that killed it. Records
append; the summary is replaced."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("TD_BIN_DIR", "")
TOOL = os.path.join(BIN, "service_tool")

RECORD = re.compile(
    r"---- crash\n"
    r"time:      (\d+) \(unix seconds\)\n"
    r"version:   0\.1\.0 \((dev|b\d+)\)\n"
    r"thread:    (.+)\n"
    r"location:  unknown\n"
    r"message:   (.+)\n"
    r"backtrace:\n"
    r"((?:.+\n)+)"
    r"\n")


class CrashRecords(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tdcrash-")
        self.logs = os.path.join(self.dir, "deep", "logs")  # made by the hook itself

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def crash(self, mode):
        # Under AddressSanitizer its own handler would take the fatal signals before ours.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:"
                                                     "handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1"]))
        ran = subprocess.run([TOOL, "crash", mode, self.logs], capture_output=True, text=True, timeout=30, env=env)
        with open(os.path.join(self.logs, "last-crash.txt"), encoding="utf-8") as f:
            summary = f.read()
        return ran, summary

    def records(self):
        with open(os.path.join(self.logs, "crashes.log"), encoding="utf-8") as f:
            text = f.read()
        found = list(RECORD.finditer(text))
        self.assertEqual("".join(m.group(0) for m in found), text, "the log holds only whole records")
        return found

    def test_each_way_of_dying_leaves_its_record(self):
        cases = [
            ("thread", signal.SIGABRT, "tandemdesk-x11", "display connection lost: broken pipe"),
            ("segv", signal.SIGSEGV, "service_tool", "fatal signal SIGSEGV"),
            ("abort", signal.SIGABRT, "service_tool", "fatal signal SIGABRT"),
        ]
        for count, (mode, sig, thread, message) in enumerate(cases, start=1):
            with self.subTest(mode):
                ran, summary = self.crash(mode)
                self.assertEqual(ran.returncode, -sig, ran.stderr)
                records = self.records()
                self.assertEqual(len(records), count)  # appended, one per death
                last = records[-1]
                self.assertEqual(last.group(3), thread)
                self.assertEqual(last.group(4), message)
                self.assertIn("service_tool", last.group(5))  # frames of the dying program
                self.assertEqual(summary, f"0.1.0 ({last.group(2)}) — {message} at unknown\n")
        # The terminate path passes on to the usual handler, which still says what was thrown.
        ran, _ = self.crash("thread")
        self.assertIn("display connection lost: broken pipe", ran.stderr)


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        print("service_tool not built", file=sys.stderr)
        sys.exit(77)
    unittest.main()
