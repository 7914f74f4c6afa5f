"""Session frames for the Python peers: tag 0x15, a 32-bit little-endian length, the body."""

import struct


def send_frame(sock, body):
    sock.sendall(b"\x15" + struct.pack("<I", len(body)) + body)


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def recv_frame(sock, max_len):
    tag = recv_exact(sock, 1)
    if tag != b"\x15":
        raise AssertionError("frame tag %r" % tag)
    (length,) = struct.unpack("<I", recv_exact(sock, 4))
    if length > max_len:
        raise AssertionError("frame of %d bytes over %d" % (length, max_len))
    return recv_exact(sock, length)


def initiate_xx(sock, private):
    """Our side of the Noise XX handshake as the dialler, with the 32-byte static key `private`;
    returns the sending and receiving cipher states and the handshake hash."""
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.blake2s import Blake2sHash
    from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState

    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    state.initialize(XXHandshakePattern(), True, b"", s=dh.generate_keypair(PrivateKey(private)))
    message = bytearray()
    state.write_message(b"", message)
    send_frame(sock, bytes(message))
    state.read_message(recv_frame(sock, 1024), bytearray())
    message = bytearray()
    sending, receiving = state.write_message(b"", message)
    send_frame(sock, bytes(message))
    return sending, receiving, state.symmetricstate.get_handshake_hash()
