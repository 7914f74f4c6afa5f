"""The packet codec against python3-msgpack.

The packet shapes are described here independently of the C++ code. For every variant
the bytes that msgpack.packb(..., use_bin_type=True) makes must be what our encoder
makes; our decoder must read them (and the map forms a peer may send) back to the
same packet.
"""

import math
import os
import random
import struct
import subprocess
import sys
import unittest

import msgpack
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

BIN_DIR = os.environ.get("TD_BIN_DIR", "")
TOOL = os.path.join(BIN_DIR, "packet_tool")

# ---- the shapes ------------------------------------------------------------------
# Kinds: "u8".."u64", "f32", "f64", "bool", "str", "bin", "uuid", ("opt", k),
# ("list", k), ("rec", name), ("enum", name). A trailing "?" on a field name means the
# decoder fills a default when the peer leaves the field out.

TEXTS = ("list", "str")

PACKETS = [
    ("Hello", [("device_name", "str"), ("os", "str"), ("version", "str"), ("uuid", "uuid"),
               ("features?", TEXTS), ("role?", ("enum", "StreamRole")), ("intent?", ("enum", "DialIntent"))]),
    ("Welcome", [("device_name", "str"), ("os", "str"), ("version", "str"), ("uuid", "uuid"),
                 ("features?", TEXTS), ("role?", ("enum", "StreamRole"))]),
    ("Features", [("features", TEXTS)]),
    ("Ping", [("seq", "u64"), ("sent_at_ms", "u64")]),
    ("Pong", [("seq", "u64"), ("sent_at_ms", "u64")]),
    ("Goodbye", None),
    ("Bye", [("reason", ("enum", "ByeReason"))]),
    ("MouseMove", [("seq", "u64"), ("dx", "f64"), ("dy", "f64")]),
    ("MouseWarp", [("seq", "u64"), ("x", "f64"), ("y", "f64")]),
    ("MouseButton", [("seq", "u64"), ("button", ("enum", "MouseButton")), ("pressed", "bool"), ("modifiers", "u8")]),
    ("Scroll", [("seq", "u64"), ("dx", "f64"), ("dy", "f64")]),
    ("KeyDown", [("seq", "u64"), ("keycode", "u32"), ("modifiers", "u8")]),
    ("KeyUp", [("seq", "u64"), ("keycode", "u32"), ("modifiers", "u8")]),
    ("KeyText", [("seq", "u64"), ("keycode", "u32"), ("text", "str")]),
    ("InputHeld", [("seq", "u64"), ("keys", ("list", "u32"))]),
    ("ClipboardText", [("seq", "u64"), ("hash", "u64"), ("text", "str")]),
    ("TransferOffer", [("id", "u64"), ("kind", ("enum", "TransferKind")), ("total_bytes", "u64"), ("hash", "u64")]),
    ("TransferAccept", [("id", "u64")]),
    ("TransferReject", [("id", "u64"), ("reason", "str")]),
    ("TransferChunk", [("id", "u64"), ("seq", "u32"), ("data", "bin")]),
    ("TransferAck", [("id", "u64"), ("seq", "u32")]),
    ("TransferDone", [("id", "u64"), ("sha256?", "bin")]),
    ("TransferCancel", [("id", "u64"), ("reason", "str")]),
    ("FileDragStart", [("id", "u64")]),
    ("ClipFilesOffer", [("seq", "u64"), ("clip_seq", "u64"), ("names", TEXTS), ("sizes", ("list", "u64")),
                        ("hash", "u64"), ("dirs?", TEXTS)]),
    ("ClipFilesOfferPart", [("seq", "u64"), ("clip_seq", "u64"), ("names", TEXTS), ("sizes", ("list", "u64")),
                            ("dirs", TEXTS)]),
    ("ClipFilesPull", [("clip_seq", "u64")]),
    ("ClipFilesPullNack", [("clip_seq", "u64"), ("reason", "str")]),
    ("EdgeEnter", [("seq", "u64"), ("edge", ("enum", "Edge")), ("position", "f64")]),
    ("EdgeLeave", [("seq", "u64"), ("position", "f64")]),
    ("EdgeHandoff", [("seq", "u64"), ("to", "uuid"), ("edge", ("enum", "Edge")), ("position", "f64")]),
    ("DesktopChanged", [("desktop", ("rec", "DesktopSize"))]),
    ("LayoutSync", [("revision", "u64"), ("edited_by", "uuid"), ("places", ("list", ("rec", "LayoutPlace")))]),
    ("InputLockToggle", [("seq", "u64")]),
    ("Focus", [("seq", "u64"), ("held", "bool")]),
    ("PointerHeld", [("seq", "u64"), ("by", ("opt", "uuid"))]),
    ("DiagRequest", [("id", "u64")]),
    ("DiagReply", [("id", "u64"), ("report", "str")]),
    ("ExtendStart", None),
    ("ExtendStop", [("reason", "str")]),
    ("ExtendState", [("active", "bool"), ("reason", "str")]),
    ("VideoFrame", [("frame_seq", "u64"), ("flags", "u8"), ("chunk", "u16"), ("chunks", "u16"),
                    ("stamp_ms", "u64"), ("data", "bin")]),
    ("VideoConfig", [("codec", "u8"), ("width_px", "u32"), ("height_px", "u32")]),
    ("VideoNack", [("frame_seq", "u64")]),
    ("CursorPos", [("x", "f64"), ("y", "f64")]),
    ("CursorSprite", [("width", "u16"), ("height", "u16"), ("hot_x", "f32"), ("hot_y", "f32"), ("rgba", "bin")]),
    ("DisplayCatalog", [("width_px", "u32"), ("height_px", "u32"), ("scale_milli", "u32"), ("refresh_mhz", "u32"),
                        ("codecs?", ("list", "u8"))]),
]
assert len(PACKETS) == 47

RECORDS = {
    "DesktopSize": [("w", "u32"), ("h", "u32")],
    "LayoutPlace": [("uuid", "uuid"), ("x", "f64"), ("y", "f64"), ("w", "f64"), ("h", "f64")],
}

# Enum values: (name, None) for a unit value, (name, kind) for one unnamed value,
# (name, [fields]) for named fields.
ENUMS = {
    "StreamRole": [("control", None), ("video", None)],
    "DialIntent": [("manual", None), ("auto", None), ("recover", None)],
    "ByeReason": [("user_disconnected", None), ("auto_connect_off", None)],
    "Edge": [("Left", None), ("Right", None), ("Top", None), ("Bottom", None)],
    "MouseButton": [("Left", None), ("Right", None), ("Middle", None), ("Back", None), ("Forward", None),
                    ("Other", "u8")],
    "TransferKind": [("Text", None), ("ImagePng", [("width", "u32"), ("height", "u32")]),
                     ("PulledFiles", [("clip_seq", "u64"), ("names", TEXTS), ("sizes", ("list", "u64")),
                                      ("dirs?", TEXTS)]),
                     ("DragFiles", [("names", TEXTS), ("sizes", ("list", "u64")), ("dirs?", TEXTS)])],
}

UINT_MAX = {"u8": 0xFF, "u16": 0xFFFF, "u32": 0xFFFFFFFF, "u64": 0xFFFFFFFFFFFFFFFF}


def fname(f):
    return f.rstrip("?")


# ---- random values in wire form ----------------------------------------------------

def rand_uint(rng, kind):
    top = UINT_MAX[kind]
    pick = rng.random()
    if pick < 0.3:
        return rng.randint(0, 127)
    if pick < 0.5:
        return rng.choice([v for v in (0, 127, 128, 255, 256, 65535, 65536, 0xFFFFFFFF, 0x100000000, top) if v <= top])
    return rng.randint(0, top)


def rand_float(rng, single):
    pick = rng.random()
    if pick < 0.2:
        v = rng.choice([0.0, -0.0, 1.0, -1.0, 0.5, 1e300, -1e-300, math.inf, -math.inf, 15.0])
    elif pick < 0.4:
        v = float(rng.randint(-100000, 100000))
    else:
        v = rng.uniform(-1e6, 1e6)
    if single:
        v = struct.unpack(">f", struct.pack(">f", v if abs(v) < 3e38 or math.isinf(v) else 1.0))[0]
    return v


ALPHABET = "abcXYZ 019/._-\"\\\n\t\u00e9\u20ac\u4e2d\U0001F600\u0000\u007f"


def rand_text(rng):
    n = rng.choice([0, 1, 5, 31, 32, 40, rng.randint(0, 300)])
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def rand_value(rng, kind, depth=0):
    if kind in UINT_MAX:
        return rand_uint(rng, kind)
    if kind == "f64":
        return rand_float(rng, False)
    if kind == "f32":
        return rand_float(rng, True)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "str":
        return rand_text(rng)
    if kind == "bin":
        n = rng.choice([0, 1, 16, 255, 256, rng.randint(0, 2000)])
        return bytes(rng.getrandbits(8) for _ in range(n))
    if kind == "uuid":
        return bytes(rng.getrandbits(8) for _ in range(16))
    tag = kind[0]
    if tag == "opt":
        return None if rng.random() < 0.4 else rand_value(rng, kind[1], depth)
    if tag == "list":
        n = rng.choice([0, 1, 3, 15, 16, 17]) if depth == 0 else rng.randint(0, 3)
        return [rand_value(rng, kind[1], depth + 1) for _ in range(n)]
    if tag == "rec":
        return [rand_value(rng, k, depth + 1) for _, k in RECORDS[kind[1]]]
    if tag == "enum":
        name, data = rng.choice(ENUMS[kind[1]])
        if data is None:
            return name
        if isinstance(data, str):
            return {name: rand_value(rng, data, depth + 1)}
        return {name: [rand_value(rng, k, depth + 1) for _, k in data]}
    raise ValueError(kind)


def rand_packet(rng, index):
    name, fields = PACKETS[index]
    if fields is None:
        return name
    return {name: [rand_value(rng, k) for _, k in fields]}


def has_f32(packet):
    return isinstance(packet, dict) and next(iter(packet)) == "CursorSprite"


def pack(packet):
    # CursorSprite is the only packet with f32 fields, and it has no f64 ones.
    return msgpack.packb(packet, use_bin_type=True, use_single_float=has_f32(packet))


# ---- lenient rewrites of a compact packet ------------------------------------------

def as_map_body(rng, fields, values, by_index):
    """A body as a map with shuffled keys, defaulted and optional-absent fields maybe left out."""
    entries = []
    for i, ((f, k), v) in enumerate(zip(fields, values)):
        leave_out = (f.endswith("?") and rng.random() < 0.3) or (
            isinstance(k, tuple) and k[0] == "opt" and v is None and rng.random() < 0.5)
        if leave_out:
            continue
        entries.append((i if by_index else fname(f), v))
    if rng.random() < 0.5:
        entries.append(("unknown_field", [[1, {"k": b"v"}], "x"]))
    if rng.random() < 0.3:
        entries.append((len(fields) + rng.randint(0, 300), {"nested": [None, True, 1.5]}))
    rng.shuffle(entries)
    return dict(entries)


def default_of(kind):
    if isinstance(kind, tuple) and kind[0] == "list":
        return []
    if kind == "bin":
        return b""
    if isinstance(kind, tuple) and kind[0] == "enum":
        return ENUMS[kind[1]][0][0]
    raise ValueError(kind)


def canonical_with_defaults(fields, values, body):
    """What the compact form of a decoded map body is: left-out fields take their defaults."""
    out = []
    for i, ((f, k), v) in enumerate(zip(fields, values)):
        present = fname(f) in body or i in body
        if present:
            out.append(v)
        elif f.endswith("?"):
            out.append(default_of(k))
        else:
            out.append(None)  # optional left out: absent
    return out


# ---- the tool ----------------------------------------------------------------------

def run_tool(mode, lines=()):
    res = subprocess.run([TOOL, mode], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                         timeout=120, check=True)
    return res.stdout.splitlines()


def show(blob):
    return repr(msgpack.unpackb(blob, raw=True, strict_map_key=False))


def roundtrip(blobs):
    out = run_tool("roundtrip", [b.hex() for b in blobs])
    assert len(out) == len(blobs), (len(out), len(blobs))
    return [line.split("\t") for line in out]


# The values behind `packet_tool samples`, in the same order.
def uuid_from(first):
    return bytes((first + i) & 0xFF for i in range(16))


def siphash13_zero(*blobs):
    """Python's own bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its keys are zero."""
    code = "import sys\nfor l in sys.stdin.read().split():\n print(hash(bytes.fromhex(l)) % 2**64)"
    env = dict(os.environ, PYTHONHASHSEED="0")
    res = subprocess.run([sys.executable, "-c", code], input="\n".join(b.hex() for b in blobs) + "\n",
                         capture_output=True, text=True, env=env, check=True)
    values = [int(v) for v in res.stdout.split()]
    assert len(values) == len(blobs)
    return values


A, B = uuid_from(0x10), uuid_from(0xA0)
SAMPLES = [
    {"Hello": ["Desk \u00e9", "linux", "0.1.0", A, ["pref:hide-stats-overlay"], "video", "auto"]},
    {"Welcome": ["Laptop", "macos", "0.1.0", B, [], "control"]},
    {"Features": [["x", "pref:hide-stats-overlay"]]},
    {"Ping": [1, 1700000000000]},
    {"Pong": [200, 70000]},
    "Goodbye",
    {"Bye": ["user_disconnected"]},
    {"MouseMove": [2, 1.5, -2.0]},
    {"MouseWarp": [3, 100.0, 200.25]},
    {"MouseButton": [4, {"Other": 21}, True, 130]},
    {"Scroll": [5, -15.0, 30.0]},
    {"KeyDown": [6, 4, 2]},
    {"KeyUp": [7, 70000, 0]},
    {"KeyText": [8, 5, "\u00e9t\u00e9"]},
    {"InputHeld": [9, [4, 22, 300]]},
    {"ClipboardText": [10, None, "hi"]},  # hash filled in below
    {"TransferOffer": [11, {"ImagePng": [1920, 1080]}, 123456, 99]},
    {"TransferAccept": [12]},
    {"TransferReject": [13, "busy"]},
    {"TransferChunk": [14, 3, b"\xde\xad\xbe\xef"]},
    {"TransferAck": [15, 70000]},
    {"TransferDone": [16, b"\x5a" * 32]},
    {"TransferCancel": [17, "cancelled"]},
    {"FileDragStart": [18]},
    {"ClipFilesOffer": [19, 5, ["a.txt", "d/b.txt"], [1, 300], 77, ["d", "e"]]},
    {"ClipFilesOfferPart": [20, 5, ["c"], [70000], []]},
    {"ClipFilesPull": [5]},
    {"ClipFilesPullNack": [5, "clipboard changed on the copying machine"]},
    {"EdgeEnter": [21, "Right", 0.25]},
    {"EdgeLeave": [22, 0.5]},
    {"EdgeHandoff": [23, B, "Bottom", 0.75]},
    {"DesktopChanged": [[2560, 1440]]},
    {"LayoutSync": [3, A, [[A, 0.0, 0.0, 1920.0, 1080.0], [B, 1920.0, -100.5, 1280.0, 800.0]]]},
    {"InputLockToggle": [24]},
    {"Focus": [25, True]},
    {"PointerHeld": [26, B]},
    {"DiagRequest": [27]},
    {"DiagReply": [27, "line 1\nline 2"]},
    "ExtendStart",
    {"ExtendStop": ["stopped"]},
    {"ExtendState": [False, "an extend session is already active on the receiver"]},
    {"VideoFrame": [28, 1, 0, 2, 1700000000001, b"\x00\x00\x00\x01\x65"]},
    {"VideoConfig": [1, 1920, 1080]},
    {"VideoNack": [29]},
    {"CursorPos": [10.0, -1.0]},
    {"CursorSprite": [1, 2, 0.5, 1.0, bytes([255, 0, 0, 255, 0, 255, 0, 128])]},
    {"DisplayCatalog": [3840, 2160, 1500, 144000, [1]]},
]


class PacketInterop(unittest.TestCase):
    def test_samples_match_packb_byte_for_byte(self):
        SAMPLES[15]["ClipboardText"][1] = siphash13_zero(b"hi\xff")[0]
        lines = run_tool("samples")
        self.assertEqual(len(lines), len(SAMPLES))
        for (name, _), line, value in zip(PACKETS, lines, SAMPLES):
            got_name, got_hex = line.split("\t")
            self.assertEqual(got_name, name)
            self.assertEqual(got_hex, pack(value).hex(), name)

    def test_random_packets_of_every_variant_round_trip_to_the_same_bytes(self):
        rng = random.Random(20240611)
        blobs = [pack(rand_packet(rng, i)) for _ in range(60) for i in range(len(PACKETS))]
        for blob, res in zip(blobs, roundtrip(blobs)):
            self.assertEqual(res[0], "ok", f"{show(blob)}: {res}")
            self.assertEqual(res[1], blob.hex(), res[2])

    def test_map_bodies_and_variant_indexes_decode_like_the_compact_form(self):
        rng = random.Random(7)
        blobs, expected = [], []
        for _ in range(30):
            for i, (name, fields) in enumerate(PACKETS):
                if fields is None:
                    blobs.append(pack({i: None}))
                    expected.append(pack(name))
                    continue
                values = [rand_value(rng, k) for _, k in fields]
                body = as_map_body(rng, fields, values, by_index=rng.random() < 0.3)
                key = i if rng.random() < 0.3 else name
                blobs.append(pack({key: body}))
                expected.append(pack({name: canonical_with_defaults(fields, values, body)}))
        for blob, want, res in zip(blobs, expected, roundtrip(blobs)):
            self.assertEqual(res[0], "ok", f"{show(blob)}: {res}")
            self.assertEqual(res[1], want.hex(), res[2])

    def test_values_out_of_range_are_refused(self):
        cases = [
            ({"Ping": [-1, 0]}, "invalid value: integer `-1`, expected u64"),
            ({"KeyDown": [1, 4, 256]}, "invalid value: integer `256`, expected u8"),
            ({"TransferAck": [1, 2 ** 32]}, "invalid value: integer `4294967296`, expected u32"),
            ({"VideoFrame": [1, 0, 65536, 1, 0, b""]}, "invalid value: integer `65536`, expected u16"),
            ({"Ping": [1.5, 0]}, "invalid type: floating point `1.5`, expected u64"),
            ({"Focus": [1, 1]}, "invalid type: integer `1`, expected a boolean"),
            ({"Ping": [1]}, "invalid length 1, expected struct variant Packet::Ping with 2 elements"),
            ({"Hello": ["a", "b", "c", "00010203-0405-0607-0809-0a0b0c0d0e0f"]},
             "invalid type: string \"00010203-0405-0607-0809-0a0b0c0d0e0f\", expected a 16 byte array"),
        ]
        results = roundtrip([pack(v) for v, _ in cases])
        for (value, error), res in zip(cases, results):
            self.assertEqual(res, ["err", error], value)

    def test_content_hash_is_siphash13_with_zero_keys(self):
        rng = random.Random(3)
        texts = [b"", b"hi", b"a" * 7, b"b" * 8, b"c" * 9] + [rand_text(rng).encode() for _ in range(40)]
        got = [int(v) for v in run_tool("hash", [t.hex() for t in texts])]
        want = siphash13_zero(*(t + b"\xff" for t in texts))
        self.assertEqual(len(got), len(texts))
        for text, g, w in zip(texts, got, want):
            self.assertEqual(g, w, text)

    def test_image_hash_is_siphash13_over_the_sizes_and_the_pixels(self):
        rng = random.Random(5)
        images = [(0, 0, b""), (1, 1, b"\x01\x02\x03\x04"), (3, 2, bytes(range(24))), (70000, 2, b"\xff" * 5)]
        images += [(w, h, rng.randbytes(w * h * 4)) for w, h in ((2, 3), (17, 5), (64, 64))]
        got = [int(v) for v in run_tool("image-hash", [f"{w} {h} {p.hex() or '-'}" for w, h, p in images])]
        want = siphash13_zero(*(struct.pack("<IIQ", w, h, len(p)) + p for w, h, p in images))
        self.assertEqual(len(got), len(images))
        for (w, h, _), g, v in zip(images, got, want):
            self.assertEqual(g, v, (w, h))
        # The sizes count: the same bytes as another shape hash apart.
        self.assertNotEqual(got[4], int(run_tool("image-hash", [f"3 2 {images[4][2].hex()}"])[0]))


if __name__ == "__main__":
    preconditions.built("packet_tool")
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
