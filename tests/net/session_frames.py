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
