"""Our Noise channel against dissononce, an independent Noise implementation.

The noise_peer program runs our framed handshake (either role) on 127.0.0.1; this side
plays the other role with dissononce over the same session frames (0x15, u32 LE length,
body), then checks the handshake result and transport messages in both directions.
"""

import json
import os
import select
import socket
import subprocess
import sys
import unittest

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

PEER = os.path.join(os.environ.get("TD_BIN_DIR", ""), "noise_peer")
TIMEOUT = 10.0
GREETING = b"hello from tandemdesk"


def public_of(private_key):
    key = x25519.X25519PrivateKey.from_private_bytes(private_key).public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Peer:
    """The noise_peer process and its JSON event lines."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PEER, *args], stdout=subprocess.PIPE)
        self.pending = b""

    def event(self):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
            if not ready:
                raise AssertionError("noise_peer said nothing for %.0f s" % TIMEOUT)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("noise_peer ended its output (status %s)" % self.proc.poll())
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def wait(self):
        return self.proc.wait(timeout=TIMEOUT)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def handshake_state(initiator, static_private):
    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    state.initialize(XXHandshakePattern(), initiator, b"", s=dh.generate_keypair(PrivateKey(static_private)))
    return state


def their_initiator(sock, static_private):
    """Returns (state, sending cipher, receiving cipher, sizes of the messages received)."""
    state = handshake_state(True, static_private)
    message = bytearray()
    state.write_message(b"", message)
    send_frame(sock, bytes(message))
    second = recv_frame(sock, 1024)
    state.read_message(second, bytearray())
    message = bytearray()
    first_to_second, second_to_first = state.write_message(b"", message)
    send_frame(sock, bytes(message))
    return state, first_to_second, second_to_first, [len(second)]


def their_responder(sock, static_private):
    state = handshake_state(False, static_private)
    first = recv_frame(sock, 1024)
    state.read_message(first, bytearray())
    message = bytearray()
    state.write_message(b"", message)
    send_frame(sock, bytes(message))
    third = recv_frame(sock, 1024)
    first_to_second, second_to_first = state.read_message(third, bytearray())
    return state, second_to_first, first_to_second, [len(first), len(third)]


class NoiseInterop(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PEER):
            self.fail("noise_peer not built at %s" % PEER)
        self.our_key = os.urandom(32)
        self.their_key = os.urandom(32)
        self.peer = None
        self.sock = None

    def tearDown(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.peer:
            self.peer.close()
            self.peer = None

    def connect(self, our_role):
        """Starts noise_peer in `our_role` and returns the dissononce handshake result."""
        if our_role == "responder":
            self.peer = Peer("responder", "--key", self.our_key.hex())
            listening = self.peer.event()
            self.assertEqual(listening["event"], "listening")
            self.sock = socket.create_connection(("127.0.0.1", listening["port"]), timeout=TIMEOUT)
            result = their_initiator(self.sock, self.their_key)
            self.assertEqual(result[3], [96])
        else:
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            server.settimeout(TIMEOUT)
            self.peer = Peer("initiator", "--port", str(server.getsockname()[1]), "--key", self.our_key.hex())
            self.sock, _ = server.accept()
            server.close()
            self.sock.settimeout(TIMEOUT)
            result = their_responder(self.sock, self.their_key)
            self.assertEqual(result[3], [32, 64])
        return result[:3]

    def check_handshake(self, state):
        done = self.peer.event()
        self.assertEqual(done["event"], "handshake", done)
        self.assertEqual(done["handshake_hash"], state.symmetricstate.get_handshake_hash().hex())
        self.assertEqual(done["remote_static"], public_of(self.their_key).hex())
        self.assertEqual(done["local_static"], public_of(self.our_key).hex())
        self.assertEqual(state.rs.data, public_of(self.our_key))

    def test_sessions_in_both_roles(self):
        for our_role in ("responder", "initiator"):
            with self.subTest(our_role=our_role):
                state, sending, receiving = self.connect(our_role)
                self.check_handshake(state)
                self.assertEqual(receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535)), GREETING)
                # 65,519 bytes is the largest plaintext one transport message carries.
                for size in (0, 1, 1000, 65519):
                    message = os.urandom(size)
                    sealed = sending.encrypt_with_ad(b"", message)
                    self.assertEqual(len(sealed), size + 16)
                    send_frame(self.sock, sealed)
                    echoed = recv_frame(self.sock, 65535)
                    self.assertEqual(len(echoed), size + 16)
                    self.assertEqual(receiving.decrypt_with_ad(b"", echoed), message)
                self.sock.shutdown(socket.SHUT_WR)
                self.assertEqual(self.peer.event(), {"event": "closed"})
                self.assertEqual(self.peer.wait(), 0)
                self.tearDown()

    def test_tampered_message_ends_the_session(self):
        for our_role in ("responder", "initiator"):
            with self.subTest(our_role=our_role):
                state, sending, receiving = self.connect(our_role)
                self.check_handshake(state)
                self.assertEqual(receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535)), GREETING)
                sealed = bytearray(sending.encrypt_with_ad(b"", b"do not trust this"))
                sealed[3] ^= 0x04
                send_frame(self.sock, bytes(sealed))
                self.assertEqual(self.peer.event(), {"event": "error", "error": "noise error: decrypt error"})
                self.assertEqual(self.peer.wait(), 3)
                self.tearDown()


if __name__ == "__main__":
    preconditions.built("noise_peer")
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
