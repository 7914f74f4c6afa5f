"""A computer that asks to pair: it dials a Tandemdesk session listener, runs the Noise XX handshake with
dissononce, introduces itself with Hello (python3-msgpack), and then keeps the session alive (answering
pings) until it is closed or ends. Nothing of the program's own code is used.

    peer = PairPeer("Laptop")
    peer.dial(("127.0.0.1", port))
    peer.code        # the verification code both screens show: 12 bytes of the handshake hash
    peer.closed      # set once the program ended the session
"""
import hashlib
import os
import socket
import sys
import threading

import msgpack
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "net"))
from session_frames import initiate_xx, recv_frame, send_frame  # noqa: E402

# The namespace every computer's UUID is derived in: SHA-1 over it and the public key, as a version 5 UUID.
DEVICE_NAMESPACE = bytes.fromhex("00757336118b4296a35d3d8e5a0e47be")


def uuid_of(public_key):
    digest = bytearray(hashlib.sha1(DEVICE_NAMESPACE + public_key).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = (digest[8] & 0x3F) | 0x80
    h = digest.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def verification_code(handshake_hash):
    """The first 12 bytes in upper-case hex, in groups of two bytes joined by '-'."""
    h = handshake_hash[:12].hex().upper()
    return "-".join(h[i:i + 4] for i in range(0, 24, 4))


class PairPeer:
    def __init__(self, name):
        private = x25519.X25519PrivateKey.generate()
        self.private = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                             serialization.NoEncryption())
        self.public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.uuid = uuid_of(self.public)
        self.name = name
        self.sock = None
        self.code = None
        self.welcome = None
        self.closed = threading.Event()
        self.packets = []

    def dial(self, address, timeout=10.0):
        self.sock = socket.create_connection(address, timeout=timeout)
        self.sending, self.receiving, handshake_hash = initiate_xx(self.sock, self.private)
        self.code = verification_code(handshake_hash)
        claimed = bytes.fromhex(self.uuid.replace("-", ""))
        self.send({"Hello": [self.name, "linux", "0.1.0", claimed, [], "control", "manual"]})
        self.welcome = self.recv()
        self.sock.settimeout(None)
        threading.Thread(target=self._serve, daemon=True).start()

    def send(self, packet):
        send_frame(self.sock, self.sending.encrypt_with_ad(b"", msgpack.packb(packet)))

    def recv(self):
        return msgpack.unpackb(self.receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535)))

    def _serve(self):
        try:
            while True:
                packet = self.recv()
                self.packets.append(packet)
                if isinstance(packet, dict) and "Ping" in packet:
                    self.send({"Pong": packet["Ping"]})
                elif packet == "Goodbye":
                    break
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.closed.set()

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
