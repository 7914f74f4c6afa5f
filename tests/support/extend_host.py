"""A trusted computer that hosts an extend session over the real protocol (its control session and a
video session under the same key), and where the program under test listens."""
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


def listener_port(pid):
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f"pid={pid}," in line:
            return int(line.split()[3].rsplit(":", 1)[1])
    return None
