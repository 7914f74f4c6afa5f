"""Floats in config.toml as another TOML reader sees them: every value that a save writes
reads back equal with tomllib, and is written as the fewest digits that do so, as a plain
decimal (".0" on whole numbers) unless that would be too long for the program's own
reader, when the exponent form is used instead."""

import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import tomllib
import unittest
from decimal import Decimal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import preconditions  # noqa: E402

BIN = os.environ.get("TD_BIN_DIR", "")
STORE_TOOL = os.path.join(BIN, "store_tool")

# The longest number text the program's own TOML reader takes back, sign included.
MAX_PLAIN_CHARS = 128


def plain_form(value):
    """The expected plain decimal: Python's shortest round-trip digits, written out."""
    text = format(Decimal(repr(value)), "f")
    if "." not in text:
        text += ".0"
    return text


def random_values(rng):
    values = []
    while len(values) < 400:
        v = struct.unpack("<d", rng.randbytes(8))[0]
        if math.isfinite(v):
            values.append(v)
    values += [rng.uniform(-5000, 5000) for _ in range(200)]
    values += [math.copysign(10 ** rng.uniform(-30, 30), rng.choice((-1, 1))) for _ in range(200)]
    values += [float(rng.randint(-10**6, 10**6)) / 8 for _ in range(100)]
    return values


class Floats(unittest.TestCase):
    FIXED = [0.0, -0.0, 1.5, 3.0, 1920.0, 0.1, 1 / 3, 1e16, 5e-05, 1e-07, 123456789.125, 2.0 ** 53 + 1,
             1e21, 1e22, 1e100, -1e124, 1e125, -1e125, 1e126, 1.5e-125, -1.5e-125, 1e300,
             sys.float_info.max, sys.float_info.min, 5e-324, -2.5e-10]

    def save(self, values):
        with tempfile.TemporaryDirectory() as cfg:
            env = dict(os.environ, TANDEMDESK_CONFIG_DIR=cfg, HOSTNAME="testhost")
            run = subprocess.run([STORE_TOOL, "save-floats", *[v.hex() for v in values]], env=env,
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(cfg, "config.toml"), encoding="utf-8") as f:
                text = f.read()
        written, device = {}, None
        for line in text.splitlines():
            if line.startswith("[devices."):
                device = line[len("[devices."):-1]
            elif line.startswith("align = ") and device is not None:
                written[device] = line[len("align = "):]
        return tomllib.loads(text), written

    def check(self, values):
        doc, written = self.save(values)
        self.assertEqual(len(written), len(values))
        for i, v in enumerate(values):
            key = f"f{i:03}"
            text = written[key]
            with self.subTest(value=repr(v), text=text):
                back = doc["devices"][key]["align"]
                self.assertIs(type(back), float)
                self.assertEqual(back, v)
                self.assertEqual(math.copysign(1, back), math.copysign(1, v))
                plain = plain_form(v)
                if len(plain) <= MAX_PLAIN_CHARS:
                    self.assertEqual(text, plain)
                else:
                    self.assertIn("e", text)
                    # Still the fewest digits: the same as Python's shortest repr.
                    self.assertEqual(Decimal(text).normalize().as_tuple(), Decimal(repr(v)).normalize().as_tuple())

    def test_chosen_values(self):
        self.check(self.FIXED)

    def test_random_values(self):
        seed = int(os.environ.get("TD_SEED", "0")) or random.randrange(1 << 30)
        print(f"TD_SEED={seed}")
        self.check(random_values(random.Random(seed)))


if __name__ == "__main__":
    preconditions.built("store_tool")
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
