"""A computer that asks to pair: it dials a Tandemdesk session listener, runs the Noise XX handshake with
dissononce, introduces itself with Hello (python3-msgpack), and then keeps the session alive (answering
pings) until it is closed or ends. Nothing of the program's own code is used.

    peer = PairPeer("Laptop")
    peer.dial(("127.0.0.1", port))
    peer.code        # the verification code both screens show: 12 bytes of the handshake hash
    peer.closed      # set once the program ended the session

A peer the program already trusts writes its own entry into the program's trusted_devices.toml
(`peer.trusted_entry()`) before it dials; then it can speak any packet, as a hostile computer would:

    peer.send(offer(7, drag_files(["a"], [3]), 3))
    reply = peer.wait_packet(lambda p: packet_of(p, 7) is not None)   # the first reply for id 7
"""
import hashlib
import os
import socket
import sys
import threading
import time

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
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()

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
        # The serving thread answers pings meanwhile: one frame, one nonce at a time.
        with self.send_lock:
            send_frame(self.sock, self.sending.encrypt_with_ad(b"", msgpack.packb(packet)))

    def trusted_entry(self):
        """This peer's entry for the program's trusted_devices.toml."""
        return (f'[devices."{self.uuid}"]\nname = "{self.name}"\npublic_key = "{self.public.hex()}"\n'
                "added_at_ms = 1\n\n")

    def mark(self):
        """A position in the packets received: waits after it see only what came later."""
        with self.cond:
            return len(self.packets)

    def wait_packet(self, pred, timeout=10.0, since=0):
        """The first packet at or after `since` for which `pred` holds; None when none came in time."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for packet in self.packets[since:]:
                    if pred(packet):
                        return packet
                left = end - time.monotonic()
                if left <= 0 or self.closed.is_set():
                    return None
                self.cond.wait(left)

    def received(self, name, since=0):
        """The bodies of the packets named `name` received at or after `since`."""
        with self.cond:
            return [p[name] for p in self.packets[since:] if isinstance(p, dict) and name in p]

    def recv(self):
        return msgpack.unpackb(self.receiving.decrypt_with_ad(b"", recv_frame(self.sock, 65535)))

    def _serve(self):
        try:
            while True:
                packet = self.recv()
                with self.cond:
                    self.packets.append(packet)
                    self.cond.notify_all()
                if isinstance(packet, dict) and "Ping" in packet:
                    self.send({"Pong": packet["Ping"]})
                elif packet == "Goodbye":
                    break
        except (EOFError, OSError, ValueError):
            pass
        finally:
            with self.cond:
                self.closed.set()
                self.cond.notify_all()

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass


# Packets as the program encodes them: a one-entry map from the variant's name to its fields in
# order; a variant without fields is its name alone. Bytes are MessagePack bin.

def drag_files(names, sizes, dirs=()):
    return {"DragFiles": [list(names), list(sizes), list(dirs)]}


def text_kind():
    return "Text"


def offer(transfer_id, kind, total_bytes, content_hash=0):
    return {"TransferOffer": [transfer_id, kind, total_bytes, content_hash]}


def chunk(transfer_id, seq, data):
    return {"TransferChunk": [transfer_id, seq, bytes(data)]}


def done(transfer_id, data):
    """TransferDone with the SHA-256 of all of `data`."""
    return {"TransferDone": [transfer_id, hashlib.sha256(bytes(data)).digest()]}


def ack(transfer_id, seq):
    return {"TransferAck": [transfer_id, seq]}


def accept(transfer_id):
    return {"TransferAccept": [transfer_id]}


def cancel(transfer_id, reason):
    return {"TransferCancel": [transfer_id, reason]}


def drag_start(transfer_id):
    return {"FileDragStart": [transfer_id]}


def edge_enter(seq, edge="Left", position=0.5):
    """Takes control of the program's computer, coming from this computer's `edge`. `seq`, as in every
    input and control packet, must be above the last one sent: the program drops the others."""
    return {"EdgeEnter": [seq, edge, float(position)]}


def mouse_move(seq, dx, dy):
    return {"MouseMove": [seq, float(dx), float(dy)]}


TRANSFER_REPLIES = ("TransferAccept", "TransferReject", "TransferAck", "TransferCancel", "TransferChunk",
                    "TransferDone", "TransferOffer")


def packet_of(packet, transfer_id, names=TRANSFER_REPLIES):
    """(name, fields) when `packet` is one of the transfer packets `names` for `transfer_id`, else None."""
    if not isinstance(packet, dict) or len(packet) != 1:
        return None
    (name, fields), = packet.items()
    if name in names and isinstance(fields, list) and fields and fields[0] == transfer_id:
        return name, fields
    return None
