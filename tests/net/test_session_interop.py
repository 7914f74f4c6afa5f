"""Our sessions against independent implementations: dissononce for Noise, msgpack for packets.

session_peer runs our session code (listener, dialler, pumps, runner) and prints every
core event as a JSON line. This side plays the other computer with dissononce over the
session frames, builds and reads packets with python3-msgpack, and checks the intro
exchange, the liveness pings and the end of the session in both roles.
"""

import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import unittest

import msgpack
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_frames import recv_frame, send_frame  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

PEER = os.path.join(os.environ.get("TD_BIN_DIR", ""), "session_peer")
TIMEOUT = 10.0


class Peer:
    """One session_peer process with its JSON event lines."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.pending = b""

    def event(self, timeout=TIMEOUT):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                raise AssertionError("session_peer said nothing for %.0f s" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("session_peer ended its output (status %s)" % self.proc.poll())
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def event_of(self, kind, timeout=TIMEOUT):
        """The next event of `kind`, skipping the liveness reports."""
        while True:
            ev = self.event(timeout)
            if ev["event"] == kind:
                return ev
            if ev["event"] not in ("round_trip", "ping_age", "queued"):
                raise AssertionError("expected %s, got %r" % (kind, ev))

    def send_packet(self, packet):
        self.proc.stdin.write(msgpack.packb(packet).hex().encode() + b"\n")
        self.proc.stdin.flush()

    def end_input(self):
        self.proc.stdin.close()

    def stderr(self):
        """Everything it logged; ends the process first."""
        self.stop()
        return self.proc.stderr.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def close(self):
        self.stop()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Them:
    """The independent computer: a key pair, its UUID (as our code derives it) and the
    Noise state of one connection."""

    def __init__(self, config_dir):
        private = x25519.X25519PrivateKey.generate()
        self.private = private.private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()
        )
        public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public = public
        # The identity file in its documented form; session_peer names the UUID of the key.
        with open(os.path.join(config_dir, "identity.key"), "w") as f:
            f.write(self.private.hex() + "\n" + public.hex() + "\n")
        out = subprocess.run([PEER, "--config-dir", config_dir, "identity"], capture_output=True, check=True)
        identity = json.loads(out.stdout)
        assert identity["public_key"] == public.hex()
        self.uuid = identity["uuid"]
        self.sock = None

    def state(self, initiator):
        dh = X25519DH()
        state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
        state.initialize(XXHandshakePattern(), initiator, b"", s=dh.generate_keypair(PrivateKey(self.private)))
        return state

    def initiate(self, sock):
        self.sock = sock
        state = self.state(True)
        message = bytearray()
        state.write_message(b"", message)
        send_frame(sock, bytes(message))
        state.read_message(recv_frame(sock, 1024), bytearray())
        message = bytearray()
        self.sending, self.receiving = state.write_message(b"", message)
        send_frame(sock, bytes(message))
        return state

    def respond(self, sock):
        self.sock = sock
        state = self.state(False)
        state.read_message(recv_frame(sock, 1024), bytearray())
        message = bytearray()
        state.write_message(b"", message)
        send_frame(sock, bytes(message))
        self.receiving, self.sending = state.read_message(recv_frame(sock, 1024), bytearray())
        return state

    def send(self, packet):
        send_frame(self.sock, self.sending.encrypt_with_ad(b"", msgpack.packb(packet)))

    def recv(self):
        plain = self.receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535))
        return msgpack.unpackb(plain)

    def recv_skipping_pings(self):
        """The next packet that is not a Ping; Pings are answered as a live peer does."""
        while True:
            packet = self.recv()
            if isinstance(packet, dict) and "Ping" in packet:
                seq, sent_at = packet["Ping"]
                self.send({"Pong": [seq, sent_at]})
                continue
            return packet

    def hello(self, name="Their\tdesk ", uuid=None):
        claimed = bytes.fromhex((uuid or self.uuid).replace("-", ""))
        return {"Hello": [name, "linux", "0.1.0", claimed, ["x-test"], "control", "auto"]}


class SessionInterop(unittest.TestCase):
    def setUp(self):
        self.dirs = [tempfile.TemporaryDirectory() for _ in range(3)]
        self.ours_dir, self.theirs_dir, self.other_dir = (d.name for d in self.dirs)
        out = subprocess.run([PEER, "--config-dir", self.ours_dir, "identity"], capture_output=True, check=True)
        self.ours = json.loads(out.stdout)
        self.them = Them(self.theirs_dir)
        self.peers = []
        self.sockets = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        for s in self.sockets:
            s.close()
        for d in self.dirs:
            d.cleanup()

    def peer(self, *args):
        p = Peer("--config-dir", self.ours_dir, "--name", "Our  Desk", "--ping-period-ms", "200", *args)
        self.peers.append(p)
        return p

    def connect(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sockets.append(sock)
        return sock

    def test_they_dial_us(self):
        peer = self.peer("listen")
        listening = peer.event()
        self.assertEqual(listening["event"], "listening")
        state = self.them.initiate(self.connect(listening["port"]))
        self.them.send(self.them.hello())

        welcome = self.them.recv()
        self.assertEqual(
            welcome,
            {"Welcome": ["Our  Desk", "linux", "0.1.0", bytes.fromhex(self.ours["uuid"].replace("-", "")), [],
                         "control"]},
        )
        up = peer.event_of("session_up")
        self.assertEqual(up["name"], "Their desk")
        self.assertEqual(up["uuid"], self.them.uuid)
        self.assertEqual(up["peer_key"], self.them.public.hex())
        self.assertEqual(up["handshake_hash"], state.symmetricstate.get_handshake_hash().hex())
        self.assertEqual(up["intent"], "auto")
        self.assertEqual(up["features"], ["x-test"])
        self.assertFalse(up["initiated_by_us"])

        # Our runner pings at once; answering it gives our side a round trip.
        ping = self.them.recv()
        self.assertEqual(list(ping), ["Ping"])
        self.assertEqual(ping["Ping"][0], 1)
        self.them.send({"Pong": ping["Ping"]})
        self.assertGreaterEqual(peer.event_of("round_trip")["rtt_ms"], 0)

        # A packet typed into session_peer reaches us; one from us reaches its core.
        peer.send_packet({"DiagRequest": [5]})
        self.assertEqual(self.them.recv_skipping_pings(), {"DiagRequest": [5]})
        self.them.send({"Bye": ["user_disconnected"]})
        packet = peer.event_of("packet")
        self.assertEqual(packet["debug"], "Bye { reason: UserDisconnected }")

        # End of input closes the session: Goodbye is the last packet.
        peer.end_input()
        self.assertEqual(self.them.recv_skipping_pings(), "Goodbye")

    def test_we_dial_them(self):
        server = socket.socket()
        self.sockets.append(server)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(TIMEOUT)
        peer = self.peer("dial", "127.0.0.1:%d" % server.getsockname()[1], "--expect", self.them.uuid)
        sock, _ = server.accept()
        self.sockets.append(sock)
        state = self.them.respond(sock)

        hello = self.them.recv()
        self.assertEqual(
            hello,
            {"Hello": ["Our  Desk", "linux", "0.1.0", bytes.fromhex(self.ours["uuid"].replace("-", "")), [],
                       "control", "manual"]},
        )
        welcome = self.them.hello(name="Them")
        welcome = {"Welcome": welcome["Hello"][:6]}
        self.them.send(welcome)

        up = peer.event_of("session_up")
        self.assertEqual(up["name"], "Them")
        self.assertEqual(up["uuid"], self.them.uuid)
        self.assertEqual(up["handshake_hash"], state.symmetricstate.get_handshake_hash().hex())
        self.assertTrue(up["initiated_by_us"])

        self.them.send("Goodbye")
        closed = peer.event_of("session_closed")
        self.assertTrue(closed["by_peer"])
        self.assertEqual(peer.proc.wait(timeout=TIMEOUT), 0)

    def test_a_claimed_uuid_that_is_not_the_proven_key_is_refused(self):
        peer = self.peer("listen")
        port = peer.event()["port"]
        sock = self.connect(port)
        self.them.initiate(sock)
        other = Them(self.other_dir)
        self.them.send(self.them.hello(uuid=other.uuid))
        # We say Goodbye and close; no session reaches the core.
        self.assertEqual(self.them.recv(), "Goodbye")
        peer.end_input()
        self.assertEqual(peer.event_of("exiting")["code"], 0)
        log = peer.stderr()
        self.assertIn("failed: noise error: peer's claimed UUID does not match its key", log)
        self.assertIn("incoming connection from 127.0.0.1:%d" % sock.getsockname()[1], log)

    def test_two_of_ours_talk(self):
        listener = self.peer("listen")
        port = listener.event()["port"]
        dialler = Peer("--config-dir", self.other_dir, "--name", "Second", "dial", "127.0.0.1:%d" % port,
                       "--expect", self.ours["uuid"])
        self.peers.append(dialler)
        up_there = dialler.event_of("session_up")
        up_here = listener.event_of("session_up")
        self.assertEqual(up_there["handshake_hash"], up_here["handshake_hash"])
        self.assertEqual(up_there["name"], "Our Desk")
        self.assertEqual(up_here["name"], "Second")

        dialler.send_packet({"KeyDown": [3, 4, 0]})
        self.assertEqual(listener.event_of("packet")["debug"], "KeyDown { seq: 3, keycode: 4, modifiers: 0 }")
        dialler.end_input()
        self.assertTrue(listener.event_of("session_closed")["by_peer"])


if __name__ == "__main__":
    preconditions.built("session_peer")
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
