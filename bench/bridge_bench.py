#!/usr/bin/python3
"""The web bridge's costs (tests/peers/bridge_peer on 127.0.0.1, its folder on tmpfs), each beside a
reference measured in the same run:

  bench/bridge_bench.py [--bin build/default/bin] [--dir /dev/shm] [--mib 1024] [--rss-mib 4096]
                        [--runs 3] [--seconds 10] [--parts upload,memory,listing]

- upload: curl sends a --mib file from tmpfs to "/api/upload" (one request, streamed with -T), landing
  in a tmpfs folder; beside the same curl to a sink built on Python's http.server that writes the body
  to the same tmpfs in 1 MiB pieces. Median of --runs each. Aim: at least 80 %.
- memory: RSS growth of bridge_peer (its VmRSS sampled every 20 ms, and VmHWM) over one --rss-mib
  upload of a sparse file, from its RSS after a first listing. Aim: at most 50 MB.
- listing: "/api/list" of a folder of 100 files under wrk's 16 connections for --seconds, beside a
  minimal responder in C (compiled here with cc) that answers every connection with the same head and
  body, one request per connection as the bridge does, on as many threads as bridge_peer has workers
  (2). The bridge lets at most 8 connections in from one address and answers the rest 503 "busy":
  the figure is its 200 answers per second. Aim: at least 40 %. The bridge at 8 connections (all
  of them let in) is printed beside it, and for each run the server's CPU time (user and system,
  all threads) per answer it gave. The bridge builds a listing at most once a second, so nearly
  every answer is one it has already built.
- overload: the same listing at 100 connections; every answer must be 200 or 503 (16 slots, no
  keep-alive). Connections closed without an answer (beyond the 16 busy answers in flight) are
  counted apart, as wrk's read errors.

Not a test: it prints figures and asserts nothing.
"""
import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from test_core_peer_transfer import write_random  # noqa: E402

PIN = "135790"
MIB = 1 << 20

STATUSES_LUA = r"""
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) counts = {} end
function response(status, headers, body) counts[status] = (counts[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("counts")) do total[k] = (total[k] or 0) + v end
  end
  local parts = {}
  for k, v in pairs(total) do table.insert(parts, string.format('"%d":%d', k, v)) end
  local e = summary.errors
  io.write(string.format('RESULT {"statuses":{%s},"errors":{"connect":%d,"read":%d,"write":%d,"timeout":%d},' ..
                         '"duration_us":%d}\n', table.concat(parts, ","), e.connect, e.read, e.write, e.timeout,
                         summary.duration))
end
"""

# One request per connection, as the bridge serves them: read the head, write the fixed answer,
# half-close, wait for the client's close.
RESPONDER_C = r"""
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int listener;
static char *answer;
static size_t answer_len;

static void *serve(void *arg) {
    (void)arg;
    char buf[8192];
    for (;;) {
        int c = accept(listener, NULL, NULL);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t have = 0;
        while (have < sizeof buf) {
            ssize_t n = read(c, buf + have, sizeof buf - have);
            if (n <= 0) break;
            have += (size_t)n;
            if (memmem(buf, have, "\r\n\r\n", 4)) break;
        }
        size_t sent = 0;
        while (sent < answer_len) {
            ssize_t n = write(c, answer + sent, answer_len - sent);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        shutdown(c, SHUT_WR);
        while (read(c, buf, sizeof buf) > 0) {}
        close(c);
    }
    return NULL;
}

int main(int argc, char **argv) {
    /* argv: answer file, thread count; prints the port */
    FILE *f = fopen(argv[1], "rb");
    fseek(f, 0, SEEK_END);
    answer_len = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    answer = malloc(answer_len);
    if (fread(answer, 1, answer_len, f) != answer_len) return 1;
    fclose(f);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 4096)) return 1;
    socklen_t len = sizeof a;
    getsockname(listener, (struct sockaddr *)&a, &len);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    int threads = atoi(argv[2]);
    pthread_t t;
    for (int i = 1; i < threads; ++i) pthread_create(&t, NULL, serve, NULL);
    serve(NULL);
}
"""


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True, check=True).stdout.strip()


def cpu_seconds(pid):
    """User and system time of process `pid`, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class Bridge:
    def __init__(self, program, folder):
        command = [program, "--listen", "127.0.0.1:0", "--folder", folder, "--pin", PIN, "--space", str(1 << 50)]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        first = json.loads(self.proc.stdout.readline())
        if first.get("event") != "listening":
            raise SystemExit(f"bridge_peer did not start: {first}")
        self.port = first["port"]
        # Events are not read here; a thread keeps the pipe from filling.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sink:
    """The reference receiver: Python's http.server writing each POST body to a file in `folder`."""

    def __init__(self, folder):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                left = int(self.headers["Content-Length"])
                buffer = memoryview(bytearray(MIB))
                with open(os.path.join(folder, "sink.bin"), "wb") as out:
                    while left:
                        n = self.rfile.readinto(buffer[:min(left, MIB)])
                        if not n:
                            break
                        out.write(buffer[:n])
                        left -= n
                body = b'{"size":%d}' % (int(self.headers["Content-Length"]) - left)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl_upload(port, source, name="upload.bin"):
    """Seconds for one streamed POST of `source` to /api/upload; curl's status must be 200."""
    start = time.perf_counter()
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", source,
                        "-H", "Expect:", "-H", f"X-Pin: {PIN}", "-H", f"X-Name: {name}",
                        f"http://127.0.0.1:{port}/api/upload"], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if r.stdout != "200":
        raise SystemExit(f"upload answered {r.stdout} {r.stderr}")
    return seconds


def wrk(url, connections, seconds, script, server_pid=None):
    """wrk's statuses and errors; with `server_pid`, also the server's CPU seconds meanwhile."""
    cpu_before = cpu_seconds(server_pid) if server_pid else 0.0
    r = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "-H", f"X-Pin: {PIN}",
                        "-s", script, url], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            out = json.loads(line[len("RESULT "):])
            out["seconds"] = out["duration_us"] / 1e6
            if server_pid:
                out["cpu"] = cpu_seconds(server_pid) - cpu_before
            return out
    raise SystemExit(f"wrk printed no result: {r.stdout} {r.stderr}")


def upload_figures(program, root, mib, runs):
    source = os.path.join(root, "source.bin")
    size = mib * MIB
    write_random(source, size)
    bridge_folder = os.path.join(root, "bridge")
    sink_folder = os.path.join(root, "sink")
    os.makedirs(sink_folder)
    bridge = Bridge(program, bridge_folder)
    sink = Sink(sink_folder)
    try:
        ours, theirs = [], []
        for _ in range(runs):
            ours.append(curl_upload(bridge.port, source))
            landed = os.path.join(bridge_folder, "upload.bin")
            if os.path.getsize(landed) != size:
                raise SystemExit("the bridge landed a file of another size")
            os.remove(landed)
            theirs.append(curl_upload(sink.port, source))
            if os.path.getsize(os.path.join(sink_folder, "sink.bin")) != size:
                raise SystemExit("the sink wrote a file of another size")
            os.remove(os.path.join(sink_folder, "sink.bin"))
    finally:
        bridge.stop()
        sink.close()
        os.remove(source)
    ours_mbps = size / statistics.median(ours) / 1e6
    theirs_mbps = size / statistics.median(theirs) / 1e6
    print(f"upload, {mib} MiB by curl into tmpfs:     bridge {ours_mbps:8.1f} MB/s  (runs: "
          + ", ".join(f"{size / t / 1e6:.0f}" for t in ours) + ")")
    print(f"  reference, http.server sink:          sink   {theirs_mbps:8.1f} MB/s  (runs: "
          + ", ".join(f"{size / t / 1e6:.0f}" for t in theirs) + ")")
    ratio = ours_mbps / theirs_mbps
    print(f"  ratio {ratio * 100:.1f} % ({'meets' if ratio >= 0.8 else 'misses'} the aim of >= 80 %)")


def memory_figures(program, root, mib):
    source = os.path.join(root, "sparse.bin")
    with open(source, "wb") as f:
        f.truncate(mib * MIB)
    folder = os.path.join(root, "rss")
    bridge = Bridge(program, folder)
    try:
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", f"X-Pin: {PIN}",
                        f"http://127.0.0.1:{bridge.port}/api/list"], check=True)
        base = memory_kib(bridge.proc.pid, "VmRSS")
        peak = [base]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.02):
                peak[0] = max(peak[0], memory_kib(bridge.proc.pid, "VmRSS"))
        sampler = threading.Thread(target=sample)
        sampler.start()
        seconds = curl_upload(bridge.port, source)
        stop.set()
        sampler.join()
        after = memory_kib(bridge.proc.pid, "VmRSS")
        hwm = memory_kib(bridge.proc.pid, "VmHWM")
    finally:
        bridge.stop()
        shutil.rmtree(folder, ignore_errors=True)
        os.remove(source)
    growth_mb = (peak[0] - base) * 1024 / 1e6
    print(f"memory, one {mib} MiB upload ({mib * MIB / seconds / 1e6:.0f} MB/s): RSS {base / 1024:.1f} MiB before, "
          f"peak {peak[0] / 1024:.1f} MiB, {after / 1024:.1f} MiB after, VmHWM {hwm / 1024:.1f} MiB")
    print(f"  growth {growth_mb:.1f} MB ({'meets' if growth_mb <= 50 else 'misses'} the aim of <= 50 MB)")


def listing_figures(program, root, seconds):
    folder = os.path.join(root, "listing")
    os.makedirs(folder)
    for n in range(100):
        with open(os.path.join(folder, f"photo-{n:03}.jpg"), "wb") as f:
            f.write(b"x" * (n * 1000))
    script = os.path.join(root, "statuses.lua")
    with open(script, "w") as f:
        f.write(STATUSES_LUA)
    bridge = Bridge(program, folder)
    responder = None
    try:
        url = f"http://127.0.0.1:{bridge.port}/api/list"
        # The answer as the bridge writes it, head and body, for the reference to send.
        head = subprocess.run(["curl", "-sS", "-i", "-H", f"X-Pin: {PIN}", url], capture_output=True, check=True).stdout
        answer = os.path.join(root, "answer.http")
        with open(answer, "wb") as f:
            f.write(head)
        body = head.split(b"\r\n\r\n", 1)[1]
        source = os.path.join(root, "responder.c")
        with open(source, "w") as f:
            f.write(RESPONDER_C)
        binary = os.path.join(root, "responder")
        subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
        responder = subprocess.Popen([binary, answer, "2"], stdout=subprocess.PIPE, text=True)
        reference_url = f"http://127.0.0.1:{int(responder.stdout.readline())}/api/list"

        ours = wrk(url, 16, seconds, script, bridge.proc.pid)
        let_in = wrk(url, 8, seconds, script, bridge.proc.pid)
        theirs = wrk(reference_url, 16, seconds, script, responder.pid)
        crowd = wrk(url, 100, seconds, script)
    finally:
        bridge.stop()
        if responder:
            responder.kill()
            responder.wait()

    def rate(result, status):
        return result["statuses"].get(str(status), 0) / result["seconds"]

    def cost(result):
        # The server's CPU time per answer it gave (200s and 503s alike), in microseconds.
        answers = sum(result["statuses"].values())
        return f"{result['cpu'] / answers * 1e6:.0f} us CPU per answer" if answers else "no answers"

    print(f"listing, 100 files ({len(body)}-byte body), wrk 16 connections, {seconds} s:")
    print(f"  bridge:    {rate(ours, 200):9.0f} answers 200/s, {rate(ours, 503):8.0f} answers 503/s, "
          f"{cost(ours)}, errors {ours['errors']}")
    print(f"  bridge at 8 connections: {rate(let_in, 200):.0f} answers 200/s, {rate(let_in, 503):.0f} answers 503/s, "
          f"{cost(let_in)}, errors {let_in['errors']}")
    print(f"  reference: {rate(theirs, 200):9.0f} answers 200/s (minimal C responder, 2 threads), "
          f"{cost(theirs)}, errors {theirs['errors']}")
    ratio = rate(ours, 200) / rate(theirs, 200)
    print(f"  ratio {ratio * 100:.1f} % ({'meets' if ratio >= 0.4 else 'misses'} the aim of >= 40 %)")
    others = {k: v for k, v in crowd["statuses"].items() if k not in ("200", "503")}
    print(f"overload, 100 connections, {seconds} s: {rate(crowd, 200):.0f} answers 200/s, "
          f"{rate(crowd, 503):.0f} answers 503/s, other statuses {others or 'none'}, "
          f"closed unanswered (wrk read errors) {crowd['errors']['read']}, other errors "
          f"{ {k: v for k, v in crowd['errors'].items() if k != 'read'} }")
    print(f"  every answer 200 or 503: {'yes' if not others else 'no'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rss-mib", type=int, default=4096)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--parts", default="upload,memory,listing")
    args = parser.parse_args()
    parts = args.parts.split(",")
    program = os.path.join(args.bin, "bridge_peer")
    if not os.access(program, os.X_OK):
        raise SystemExit(f"not built: {program}")
    for tool in ("curl", "wrk", "cc"):
        if shutil.which(tool) is None:
            raise SystemExit(f"needs {tool} (scripts/install-deps)")
    if fs_type(args.dir) != "tmpfs":
        raise SystemExit(f"{args.dir} is not a tmpfs ({fs_type(args.dir)})")
    root = tempfile.mkdtemp(prefix="bridge-bench-", dir=args.dir)
    try:
        if "upload" in parts:
            upload_figures(program, root, args.mib, args.runs)
        if "memory" in parts:
            memory_figures(program, root, args.rss_mib)
        if "listing" in parts:
            listing_figures(program, root, args.seconds)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
