#!/usr/bin/python3
"""File transfer throughput: one 1 GiB file dragged from computer A's core_peer to computer B's over a
real Noise session on loopback, the file, both configuration folders and B's drop folder on tmpfs, beside
what one core does with the same bytes in the same run: ChaCha20-Poly1305 sealing plus SHA-256.

  bench/transfer_bench.py [--bin build/default/bin] [--mib 1024] [--runs 3] [--dir /dev/shm]

- transfer: from B's first row of the transfer (the offer taken) to its final row (done: every chunk
  written, the digest checked, the tree assembled), the file's size over that time; the median of --runs
  drags, each of a fresh pair. The landed file is compared with the source by SHA-256.
- end to end: from A's crossing (the drag taken) to B's landing line, for the same runs.
- CPU: user plus system seconds of each process (all threads) over each transfer, which tells a transfer
  bound by work from one bound by waiting.
- load: the 1-minute load average before and after the runs; a transfer hands every chunk between
  several threads, so other work on the machine slows it more than the one-thread reference.
- reference: OpenSSL's EVP ChaCha20-Poly1305 seal and EVP SHA-256 over the file's bytes, on this thread,
  called through ctypes on the buffer in place (no copies): once in chunks of 49,152 bytes as the transfer
  sends them, once in 1 MiB calls (what the ctypes call overhead costs the first). The ratio is taken
  against the faster of the two.

Not a test: it prints figures and asserts nothing; the aim (transfer at least 50 % of the reference) is
printed beside them.
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import test_core_peer_transfer as transfer  # noqa: E402

AIM_OF_REFERENCE = 0.5
CHUNK = transfer.CHUNK
TMPFS_MAGIC = "tmpfs"


class Evp:
    """The few EVP calls of the reference, on buffers handed over in place."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        lib = self.lib
        for name in ("EVP_CIPHER_CTX_new", "EVP_chacha20_poly1305", "EVP_MD_CTX_new", "EVP_sha256"):
            getattr(lib, name).restype = ctypes.c_void_p
        lib.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p] * 5
        lib.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                          ctypes.c_void_p, ctypes.c_int]
        lib.EVP_EncryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        lib.EVP_DigestInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.EVP_DigestUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.EVP_DigestFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.cipher = lib.EVP_CIPHER_CTX_new()
        self.md = lib.EVP_MD_CTX_new()

    def seal_and_hash(self, data, step):
        """Seconds to seal every `step` bytes of `data` (one nonce each) and hash all of it."""
        lib = self.lib
        size = len(data)
        base = ctypes.addressof(ctypes.c_char.from_buffer(data))
        out = ctypes.create_string_buffer(step + 16)
        key = ctypes.create_string_buffer(os.urandom(32), 32)
        iv = ctypes.create_string_buffer(12)
        n = ctypes.c_int(0)
        chacha = lib.EVP_chacha20_poly1305()
        start = time.perf_counter()
        lib.EVP_DigestInit_ex(self.md, lib.EVP_sha256(), None)
        nonce = 0
        for at in range(0, size, step):
            part = min(step, size - at)
            iv.raw = nonce.to_bytes(12, "little")
            lib.EVP_EncryptInit_ex(self.cipher, chacha if nonce == 0 else None, None, key, iv)
            lib.EVP_EncryptUpdate(self.cipher, out, ctypes.byref(n), base + at, part)
            lib.EVP_EncryptFinal_ex(self.cipher, ctypes.addressof(out) + n.value, ctypes.byref(n))
            lib.EVP_CIPHER_CTX_ctrl(self.cipher, 0x10, 16, ctypes.addressof(out) + part)  # EVP_CTRL_AEAD_GET_TAG
            lib.EVP_DigestUpdate(self.md, base + at, part)
            nonce += 1
        digest = ctypes.create_string_buffer(32)
        lib.EVP_DigestFinal_ex(self.md, digest, None)
        return time.perf_counter() - start


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True, check=True).stdout.strip()


def cpu_seconds(pid):
    """User plus system time of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_drag(root, program, session_peer, source, size, cpu):
    a, b = transfer.make_transfer_pair(root, program, session_peer)
    try:
        mark_a, mark_b = a.mark(), b.mark()
        before = cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid)
        transfer_id = transfer.drag_across(a, b, [source])
        a.send({"button": "left", "down": False})
        first = b.wait(lambda e: e["event"] == "transfer" and e["id"] == transfer_id, since=mark_b)
        end = transfer.final_row(b, transfer_id, timeout=600, since=mark_b)
        cpu.append((cpu_seconds(a.proc.pid) - before[0], cpu_seconds(b.proc.pid) - before[1]))
        if end["status"] != "done":
            raise SystemExit(f"the transfer failed: {end}")
        landed = b.wait(lambda e: e["event"] == "landed", since=mark_b, timeout=60)
        taken = a.wait(lambda e: e["event"] == "drag" and e["call"] == "taken", since=mark_a)
        with open(landed["paths"][0], "rb") as f:
            same = hashlib.file_digest(f, "sha256").digest() == source_digest(source)
        if not same:
            raise SystemExit("the landed file differs from the source")
        return (end["t_us"] - first["t_us"]) / 1e6, (landed["t_us"] - taken["t_us"]) / 1e6
    finally:
        a.stop()
        b.stop()


_digests = {}


def source_digest(path):
    if path not in _digests:
        with open(path, "rb") as f:
            _digests[path] = hashlib.file_digest(f, "sha256").digest()
    return _digests[path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm")
    args = parser.parse_args()
    program, session_peer = (os.path.join(args.bin, p) for p in ("core_peer", "session_peer"))
    for p in (program, session_peer):
        if not os.access(p, os.X_OK):
            raise SystemExit(f"not built: {p}")
    if fs_type(args.dir) != TMPFS_MAGIC:
        raise SystemExit(f"{args.dir} is not a tmpfs ({fs_type(args.dir)})")
    size = args.mib << 20
    root = tempfile.mkdtemp(prefix="transfer-bench-", dir=args.dir)
    try:
        source = os.path.join(root, "one.bin")
        transfer.write_random(source, size)
        data = bytearray(size)
        with open(source, "rb") as f:
            f.readinto(data)
        evp = Evp()
        chunked = evp.seal_and_hash(data, CHUNK)
        whole = evp.seal_and_hash(data, 1 << 20)
        del data

        wire, end_to_end, cpu = [], [], []
        load_before = os.getloadavg()[0]
        for run in range(args.runs):
            folder = tempfile.mkdtemp(dir=root)
            t_wire, t_all = one_drag(folder, program, session_peer, source, size, cpu)
            wire.append(t_wire)
            end_to_end.append(t_all)
            shutil.rmtree(folder, ignore_errors=True)

        def mbps(seconds):
            return size / seconds / 1e6

        reference = max(mbps(chunked), mbps(whole))
        transfer_mbps = mbps(statistics.median(wire))
        print(f"file: {args.mib} MiB on {args.dir} ({fs_type(args.dir)}), {args.runs} runs, "
              f"load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after")
        print(f"transfer (offer taken to done row):  {transfer_mbps:8.1f} MB/s  median of "
              + ", ".join(f"{mbps(t):.1f}" for t in wire))
        print(f"end to end (crossing to landed):      {mbps(statistics.median(end_to_end)):8.1f} MB/s")
        print("CPU seconds over each transfer, A / B: " + ", ".join(f"{x:.2f} / {y:.2f}" for x, y in cpu))
        print(f"reference, seal + SHA-256, 48 KiB:    {mbps(chunked):8.1f} MB/s")
        print(f"reference, seal + SHA-256, 1 MiB:     {mbps(whole):8.1f} MB/s")
        ratio = transfer_mbps / reference
        verdict = "meets" if ratio >= AIM_OF_REFERENCE else "misses"
        print(f"ratio transfer / reference: {ratio * 100:.1f} % "
              f"({verdict} the aim of >= {AIM_OF_REFERENCE * 100:.0f} %)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
