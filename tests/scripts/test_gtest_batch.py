"""scripts/gtest-batch over stand-in programs that print GoogleTest's lines: the program's output and
status pass through; a case past its limit is named and its whole process group killed; a program
that dies of a signal, or runs no case, fails; a batch whose every case skipped reads as skipped."""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TD_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
SCRIPT = SOURCE_DIR / "scripts" / "gtest-batch"


class GtestBatch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_batch(self, body, timeout=2.0):
        program = pathlib.Path(self.dir.name) / "program.py"
        program.write_text("import os, signal, subprocess, sys, time\n"
                           "def line(text):\n    print(text, flush=True)\n" + textwrap.dedent(body))
        started = time.monotonic()
        done = subprocess.run([sys.executable, str(SCRIPT), "--case-timeout", str(timeout), "--",
                               sys.executable, str(program)], capture_output=True, text=True, timeout=60)
        return done, time.monotonic() - started

    def test_passing_cases_pass_with_their_output(self):
        done, _ = self.run_batch("""
            line("[ RUN      ] Suite.A")
            line("some output of A")
            line("[       OK ] Suite.A (1 ms)")
            line("[ RUN      ] Suite.B")
            line("[       OK ] Suite.B (1 ms)")
        """)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("some output of A", done.stdout)
        self.assertIn("[       OK ] Suite.B", done.stdout)

    def test_a_failing_program_keeps_its_status(self):
        done, _ = self.run_batch("""
            line("[ RUN      ] Suite.A")
            line("[  FAILED  ] Suite.A (1 ms)")
            sys.exit(3)
        """)
        self.assertEqual(done.returncode, 3, done.stdout)
        self.assertIn("[  FAILED  ] Suite.A", done.stdout)

    def test_a_hung_case_is_named_and_killed_with_its_helpers(self):
        marker = pathlib.Path(self.dir.name) / "helper.pid"
        done, took = self.run_batch(f"""
            helper = subprocess.Popen(["sleep", "300"])
            open({str(marker)!r}, "w").write(str(helper.pid))
            line("[ RUN      ] Suite.Quick")
            line("[       OK ] Suite.Quick (0 ms)")
            line("[ RUN      ] Suite.Hangs")
            time.sleep(300)
        """, timeout=1.0)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("Suite.Hangs ran past its 1 s: killed", done.stdout)
        self.assertLess(took, 30)
        helper = int(marker.read_text())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and pathlib.Path(f"/proc/{helper}").exists() and \
                "Z" not in pathlib.Path(f"/proc/{helper}/stat").read_text().split()[2]:
            time.sleep(0.05)
        alive = pathlib.Path(f"/proc/{helper}").exists() and \
            "Z" not in pathlib.Path(f"/proc/{helper}/stat").read_text().split()[2]
        self.assertFalse(alive, "the hung case's helper outlived it")

    def test_each_case_has_its_own_limit(self):
        done, took = self.run_batch("""
            for name in "ABCD":
                line(f"[ RUN      ] Suite.{name}")
                time.sleep(0.6)
                line(f"[       OK ] Suite.{name} (600 ms)")
        """, timeout=1.0)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertGreater(took, 2.4)

    def test_a_program_that_starts_no_case_in_time_is_killed(self):
        done, _ = self.run_batch("""
            time.sleep(300)
        """, timeout=1.0)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("before the first case", done.stdout)

    def test_death_by_signal_fails_and_names_the_case(self):
        done, _ = self.run_batch("""
            line("[ RUN      ] Suite.Crashes")
            os.kill(os.getpid(), signal.SIGSEGV)
        """)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("signal 11 in Suite.Crashes", done.stdout)

    def test_no_case_run_is_a_failure(self):
        done, _ = self.run_batch("""
            line("[==========] 0 tests from 0 test suites ran. (0 ms total)")
        """)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("no case ran", done.stdout)

    def test_all_skipped_reads_as_skipped_and_some_skipped_as_passed(self):
        done, _ = self.run_batch("""
            line("[ RUN      ] Suite.A")
            line("[  SKIPPED ] Suite.A (0 ms)")
        """)
        self.assertEqual(done.returncode, 77, done.stdout)
        done, _ = self.run_batch("""
            line("[ RUN      ] Suite.A")
            line("[  SKIPPED ] Suite.A (0 ms)")
            line("[ RUN      ] Suite.B")
            line("[       OK ] Suite.B (0 ms)")
            line("[  SKIPPED ] 1 test, listed below:")
            line("[  SKIPPED ] Suite.A")
        """)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
