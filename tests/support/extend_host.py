"""A trusted computer that hosts an extend session over the real protocol (its control session and a
video session under the same key), the stream it sends cut into access units, and where the program
under test listens."""
import socket
import subprocess
import threading

from pair_peer import PairPeer, verification_code
from session_frames import initiate_xx


class ExtendHost(PairPeer):
    def dial_as(self, address, role, features=()):
        self.sock = socket.create_connection(address, timeout=10.0)
        self.sending, self.receiving, handshake_hash = initiate_xx(self.sock, self.private)
        self.code = verification_code(handshake_hash)
        claimed = bytes.fromhex(self.uuid.replace("-", ""))
        self.send({"Hello": [self.name, "linux", "0.1.0", claimed, list(features), role, "manual"]})
        self.welcome = self.recv()
        self.sock.settimeout(None)
        # Frames go out as written, as the program's own sessions send them.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self._serve, daemon=True).start()

    def video_twin(self):
        twin = type(self)(self.name)
        twin.private, twin.public, twin.uuid = self.private, self.public, self.uuid
        return twin


def access_units(h264):
    """An Annex-B stream cut at its access-unit delimiters, each unit from its delimiter's start code on."""
    starts, i = [], 0
    while True:
        i = h264.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        if i + 3 < len(h264) and h264[i + 3] & 0x1F == 9:
            starts.append(i - 1 if i > 0 and h264[i - 1] == 0 else i)
        i += 3
    return [h264[a:b] for a, b in zip(starts, starts[1:] + [len(h264)])]


def listener_port(pid):
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f"pid={pid}," in line:
            return int(line.split()[3].rsplit(":", 1)[1])
    return None
