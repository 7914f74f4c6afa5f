"""The service clients against a loopback HTTPS server (real curl, trusting the test
certificate) and against a stub curl that records its argument vector and prints a
chosen answer: update check, notices feed, crash report."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))
from service_server import ServiceServer  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
TOOL = os.path.join(BIN, "service_tool")

STUB_CURL = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["STUB_LOG"], "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "stdin": sys.stdin.read()}) + "\\n")
size = int(os.environ.get("STUB_OUT_SIZE", "0"))
try:
    while size > 0:
        sys.stdout.buffer.write(b"x" * min(size, 1 << 20))
        size -= 1 << 20
    sys.stdout.buffer.write(os.environ.get("STUB_OUT", "").encode("latin-1"))
    sys.stdout.flush()
except BrokenPipeError:
    os._exit(0)
sys.stderr.write(os.environ.get("STUB_ERR", ""))
sys.exit(int(os.environ.get("STUB_EXIT", "0")))
"""

W = "\n%{http_code}"


def manifest(**over):
    m = {"version": "0.1.0", "tag": "b153", "url": "https://127.0.0.1/x.tar.gz", "name": "x.tar.gz", "size": 10,
         "sha256": "0" * 64}
    m.update(over)
    return {k: v for k, v in m.items() if v is not None}


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tdservice-")
        self.server = ServiceServer(self.dir)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CURL_CA_BUNDLE": self.server.cert,
                    "HOME": self.dir, "LANG": "C.UTF-8"}

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, *args, env=None):
        ran = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env or self.env, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        return json.loads(ran.stdout)

    def stub_env(self, out="", err="", code=0, size=0):
        stubs = os.path.join(self.dir, "stubs")
        os.makedirs(stubs, exist_ok=True)
        path = os.path.join(stubs, "curl")
        with open(path, "w") as f:
            f.write(STUB_CURL)
        os.chmod(path, 0o755)
        self.stub_log = os.path.join(self.dir, "stub.jsonl")
        if os.path.exists(self.stub_log):
            os.remove(self.stub_log)
        env = dict(self.env, PATH=f"{stubs}:/usr/bin:/bin", STUB_LOG=self.stub_log, STUB_OUT=out, STUB_ERR=err,
                   STUB_EXIT=str(code), STUB_OUT_SIZE=str(size))
        return env

    def stub_calls(self):
        with open(self.stub_log) as f:
            return [json.loads(line) for line in f]


class UpdateCheck(Base):
    def test_answers_of_the_update_server(self):
        cases = [
            ("404 error member", 404, json.dumps({"error": "no builds for this platform"}), False,
             "no builds for this platform"),
            ("502 html", 502, "<html>bad gateway</html>", False, "the update server answered nonsense: invalid JSON: "),
            ("no sha256", 200, json.dumps(manifest(sha256=None)), False,
             "the update server answered nonsense: missing field `sha256`"),
            ("size as text", 200, json.dumps(manifest(size="10")), False,
             "the update server answered nonsense: missing field `size`"),
            ("negative size", 200, json.dumps(manifest(size=-1)), False,
             "the update server answered nonsense: missing field `size`"),
            ("version a number", 200, json.dumps(manifest(version=2)), False,
             "the update server answered nonsense: missing field `version`"),
            ("not utf-8", 200, b"\xff\xfe{", False, "the update server answered nonsense: invalid JSON: "),
            ("500 without error", 500, "{}", False, "the update server answered HTTP 500"),
            ("newer build", 200, json.dumps(manifest()), True, "New build available: v0.1.0 (b153)."),
            ("same build", 200, json.dumps(manifest(tag="b152")), True, "You're up to date — v0.1.0 (b152)."),
            ("newer version", 200, json.dumps(manifest(version="0.2.0", tag="stable")), True,
             "New version available: v0.2.0 (stable)."),
        ]
        for name, status, body, ok, text in cases:
            with self.subTest(name):
                self.server.route("/v1/updates/linux", status, body)
                got = self.tool("check", self.server.base + "//", "b152")
                self.assertEqual(got["ok"], ok, got)
                self.assertTrue(got["text"].startswith(text), got["text"])
        self.assertEqual(set(self.server.paths("GET")), {"/v1/updates/linux"})

    def test_unreachable_server_and_missing_curl(self):
        got = self.tool("check", "https://127.0.0.1:1", "b152")
        self.assertTrue(got["text"].startswith("cannot reach the update server: "), got)
        self.assertNotIn("curl: ", got["text"])
        env = dict(self.env, PATH=os.path.join(self.dir, "empty"))
        got = self.tool("check", self.server.base, "b152", env=env)
        self.assertEqual(got["text"], "cannot reach the update server: cannot run curl (No such file or directory) — "
                                      "install curl and try again")

    def test_output_past_16_mib_is_not_read(self):
        got = self.tool("check", "https://updates.example.invalid/", "b152",
                        env=self.stub_env("\n200", size=17 * 1024 * 1024))
        self.assertEqual(got["text"],
                         "the update server answered nonsense: the answer is larger than 16 MiB — it was not read")
        got = self.tool("notices", "https://updates.example.invalid/", env=self.stub_env("\n200", size=17 * 1024 * 1024))
        self.assertEqual(got["text"], "the answer is larger than 16 MiB — it was not read")

    def test_curl_output_that_is_not_an_answer(self):
        cases = [
            ("no line break", "{}", "", 0, "the update server answered nonsense: empty response"),
            ("status abc", "{}\nabc", "", 0, "the update server answered nonsense: no HTTP status"),
            ("status too big", "{}\n99999", "", 0, "the update server answered nonsense: no HTTP status"),
            ("curl failed", "", "curl: (6) Could not resolve host: x.invalid\n", 6,
             "cannot reach the update server: (6) Could not resolve host: x.invalid"),
            ("body keeps its line breaks", json.dumps(manifest(tag="b152"), indent=1) + "\n\n200", "", 0,
             "You're up to date — v0.1.0 (b152)."),
        ]
        for name, out, err, code, text in cases:
            with self.subTest(name):
                got = self.tool("check", "https://updates.example.invalid/", "b152", env=self.stub_env(out, err, code))
                self.assertEqual(got["text"], text)
                self.assertEqual(self.stub_calls()[-1]["argv"],
                                 ["-sS", "--proto", "=https", "--proto-redir", "=https", "--max-time", "15", "-w", W,
                                  "--", "https://updates.example.invalid/v1/updates/linux"])


class Notices(Base):
    def test_feed_elements(self):
        feed = {"notifications": [
            {"id": 7, "title": " Seven ", "body": " b ", "audience": "all", "action_label": "Read",
             "action_url": "https://example.invalid/7"},
            {"id": 8, "title": "plain link", "body": "", "audience": "all", "action_label": "Read",
             "action_url": "http://example.invalid/8"},
            {"title": "no id", "body": "", "audience": "all"},
            {"id": "9", "title": "id as text", "body": "", "audience": "all"},
            {"id": 10, "title": "   ", "body": "", "audience": "all"},
            {"id": 11, "title": "no audience", "body": ""},
            {"id": 2 ** 63, "title": "too big for config.toml", "body": "", "audience": "all"},
            {"id": 2 ** 63 - 1, "title": "largest", "body": "", "audience": "beta"},
            {"id": -1, "title": "negative", "body": "", "audience": "all"},
            "not an object",
        ]}
        self.server.route("/v1/notifications", 200, json.dumps(feed))
        got = self.tool("notices", self.server.base + "/")
        self.assertTrue(got["ok"], got)
        self.assertEqual([(n["id"], n["title"], n["body"], n["action_label"], n["action_url"]) for n in got["notices"]],
                         [(7, "Seven", "b", "Read", "https://example.invalid/7"), (8, "plain link", "", "", ""),
                          (2 ** 63 - 1, "largest", "", "", "")])

    def test_feed_failures(self):
        cases = [
            (503, "{}", "HTTP 503"),
            (200, json.dumps({"notifications": {}}), "missing `notifications` array"),
            (200, "[]", "missing `notifications` array"),
            (200, "nope", "invalid JSON: "),
        ]
        for status, body, text in cases:
            with self.subTest(text):
                self.server.route("/v1/notifications", status, body)
                got = self.tool("notices", self.server.base)
                self.assertFalse(got["ok"])
                self.assertTrue(got["text"].startswith(text), got["text"])

    def test_protocol_arguments_follow_the_address(self):
        cases = [
            ("http://127.0.0.1:8080/x", []),
            ("http://localhost", []),
            ("http://[::1]:9", []),
            ("http://127.0.0.10/", ["--proto", "=https", "--proto-redir", "=https"]),
            ("http://127.0.0.1:1@evil.example.invalid/", ["--proto", "=https", "--proto-redir", "=https"]),
            ("http://localhost@evil.example.invalid", ["--proto", "=https", "--proto-redir", "=https"]),
            ("https://127.0.0.1", ["--proto", "=https", "--proto-redir", "=https"]),
            ("HTTP://127.0.0.1", ["--proto", "=https", "--proto-redir", "=https"]),
        ]
        for base, policy in cases:
            with self.subTest(base):
                self.tool("notices", base, env=self.stub_env('{"notifications":[]}\n200'))
                self.assertEqual(self.stub_calls()[-1]["argv"],
                                 policy + ["-sS", "--max-time", "15", "-w", W, "--", base.rstrip("/") + "/v1/notifications"])


RECORD = """---- crash
time:      1 (unix seconds)
version:   0.1.0 (b152)
thread:    tandemdesk-x11
location:  /home/alice/src/x.cpp:1:2
message:   cannot open /home/alice/notes.txt
backtrace:
frame one /home/alice/bin
"""


class CrashReport(Base):
    def write_log(self, text):
        logs = os.path.join(self.dir, "logs")
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "crashes.log"), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return logs

    def test_report_reaches_the_server(self):
        # 1 MB of old records in front: only the tail is read, and the newest is in it.
        logs = self.write_log(("---- crash\nmessage:   old\n" + "x" * 1000 + "\n") * 1000 + RECORD)
        self.server.route("/v1/event", 200, json.dumps({"ok": True, "fingerprint": "fp-1"}))
        got = self.tool("report", logs, self.server.base + "/v1/event", "tok3n")
        self.assertEqual(got, {"ok": True, "fingerprint": "fp-1"})
        (request,) = self.server.requests
        self.assertEqual((request["method"], request["path"]), ("POST", "/v1/event"))
        self.assertEqual(request["headers"]["authorization"], "Bearer tok3n")
        self.assertEqual(request["headers"]["content-type"], "application/json")
        body = json.loads(request["body"])
        self.assertEqual(body, {"kind": "crash", "message": "cannot open <home>/notes.txt", "version": "0.1.0",
                                "os": "linux", "arch": "x86_64", "stack": "frame one <home>/bin",
                                "location": "<home>/src/x.cpp:1:2", "meta": {"build": "b152"}})

    def test_answers_of_the_report_server(self):
        logs = self.write_log(RECORD)
        cases = [
            (429, "{}", "too many reports right now — try again later"),
            (401, "{}", "the report key was not accepted"),
            (413, "{}", "the report is too large for the server"),
            (500, "{}", "the report server answered HTTP 500"),
            (200, json.dumps({"ok": False, "fingerprint": "x"}), "the report server answered nonsense: 200 without ok:true"),
            (200, json.dumps({"ok": "true", "fingerprint": "x"}), "the report server answered nonsense: 200 without ok:true"),
            (200, json.dumps({"ok": True, "fingerprint": 5}), "the report server answered nonsense: no fingerprint in the response"),
            (200, "<html>", "the report server answered nonsense: invalid JSON: "),
        ]
        for status, body, text in cases:
            with self.subTest(text):
                self.server.route("/v1/event", status, body)
                got = self.tool("report", logs, self.server.base + "/v1/event", "t")
                self.assertFalse(got["ok"])
                self.assertTrue(got["text"].startswith(text), got["text"])

    def test_records_without_parts_and_over_the_limits(self):
        big = "é" * 5000  # 10,000 bytes
        cases = [
            ("---- crash\nthread: x\n", {"message": "<no message recovered from the crash record>", "version": "0.1.0"}),
            ("---- crash\nversion:   0.2.0\nmessage: m\n", {"message": "m", "version": "0.2.0"}),
            ("---- crash\nmessage:   " + big + "\nbacktrace:\n" + "s" * 40000, {"message": "é" * 4000, "stack": "s" * 30000,
                                                                              "version": "0.1.0"}),
        ]
        for record, expect in cases:
            with self.subTest(record[:30]):
                logs = self.write_log(record)
                body = self.tool("body", logs)
                for key, value in expect.items():
                    self.assertEqual(body[key], value)
                if "version:" in record and "(" not in record:
                    self.assertNotIn("meta", body)
        # Broken UTF-8 in the log is replaced, never sent raw or dropped.
        logs = self.write_log(b"---- crash\nmessage:   bad \xff byte\n")
        self.assertEqual(self.tool("body", logs)["message"], "bad \ufffd byte")
        # No record at all.
        logs = self.write_log("nothing here\n")
        self.assertEqual(self.tool("report", logs, self.server.base + "/v1/event", "t"),
                         {"ok": False, "text": "no crash record found in the log"})

    def test_plain_http_only_to_loopback(self):
        logs = self.write_log(RECORD)
        plain = ServiceServer(self.dir, tls=False)
        try:
            plain.route("/v1/event", 200, json.dumps({"ok": True, "fingerprint": "fp-plain"}))
            self.assertEqual(self.tool("report", logs, plain.base + "/v1/event", "t")["fingerprint"], "fp-plain")
        finally:
            plain.close()
        got = self.tool("report", logs, "http://127.0.0.1:1@localhost:9/v1/event", "t")
        self.assertTrue(got["text"].startswith("cannot reach the report server: "), got)
        # The argument vector, with the body on standard input.
        self.tool("report", logs, "http://localhost:9/v1/event", "tok", env=self.stub_env('{"ok":true,"fingerprint":"f"}\n200'))
        (call,) = self.stub_calls()
        self.assertEqual(call["argv"], ["-sS", "--max-time", "5", "-H", "authorization: Bearer tok", "-H",
                                        "content-type: application/json", "--data-binary", "@-", "-w", W, "--",
                                        "http://localhost:9/v1/event"])
        self.assertEqual(json.loads(call["stdin"])["kind"], "crash")


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        print("service_tool not built", file=sys.stderr)
        sys.exit(77)
    unittest.main()
