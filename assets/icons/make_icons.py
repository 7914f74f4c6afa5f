#!/usr/bin/env python3
"""Draws the application icon (two overlapping screens and an arrow from one to the
other) and writes it as tandemdesk-128.png, tandemdesk-256.png and tandemdesk-512.png
beside this script. Only the standard library: shapes are signed distance functions,
edges are anti-aliased by their distance to the pixel centre.

Run it by hand after changing the drawing; the build embeds the PNGs as they are.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (128, 256, 512)


def hex_color(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255, int(text[2:4], 16) / 255, int(text[4:6], 16) / 255, alpha)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


# Shapes in the unit square, y downwards. Each returns the signed distance (negative inside).
def rounded_box(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def sdf(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return sdf


def convex_polygon(points):
    # Points in clockwise order on screen (y down); the distance to the farthest edge
    # line is exact along the edges, which is all anti-aliasing needs.
    edges = []
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        length = math.hypot(bx - ax, by - ay)
        nx, ny = (by - ay) / length, -(bx - ax) / length
        edges.append((nx, ny, -(nx * ax + ny * ay)))

    def sdf(x, y):
        return max(nx * x + ny * y + c for nx, ny, c in edges)

    return sdf


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def grown(shape, d):
    return lambda x, y: shape(x, y) - d


def vertical(top, bottom, y0, y1):
    return lambda x, y: mix(top, bottom, min(max((y - y0) / (y1 - y0), 0.0), 1.0))


def solid(color):
    return lambda x, y: color


def monitor(x0, y0, x1, y1):
    """Bezel, glass and stand of one screen (the one behind shows no stand)."""
    bezel = rounded_box(x0, y0, x1, y1, 0.035)
    glass = rounded_box(x0 + 0.028, y0 + 0.028, x1 - 0.028, y1 - 0.028, 0.012)
    mid = (x0 + x1) / 2
    neck = rounded_box(mid - 0.035, y1 - 0.01, mid + 0.035, y1 + 0.075, 0.0)
    base = rounded_box(mid - 0.12, y1 + 0.065, mid + 0.12, y1 + 0.095, 0.015)
    return bezel, glass, union(neck, base)


def arrow(x0, x1, y, shaft, head_len, head_half):
    body = rounded_box(x0, y - shaft, x1 - head_len + 0.01, y + shaft, shaft * 0.6)
    head = convex_polygon([(x1 - head_len, y - head_half), (x1, y), (x1 - head_len, y + head_half)])
    return union(body, head)


def layers():
    plate = rounded_box(0.03, 0.03, 0.97, 0.97, 0.2)
    back_bezel, back_glass, _ = monitor(0.10, 0.17, 0.58, 0.50)
    front_bezel, front_glass, front_stand = monitor(0.40, 0.36, 0.90, 0.70)
    pointer = arrow(0.24, 0.74, 0.53, 0.032, 0.15, 0.095)
    ink = hex_color("0f172a")
    return [
        (plate, vertical(hex_color("3b82f6"), hex_color("1e3a8a"), 0.03, 0.97)),
        (back_bezel, solid(hex_color("e2e8f0"))),
        (back_glass, vertical(hex_color("64748b"), hex_color("334155"), 0.2, 0.47)),
        # A dark rim keeps the front screen apart from the one behind it.
        (grown(front_bezel, 0.018), solid(hex_color("0f172a", 0.55))),
        (front_stand, solid(hex_color("f1f5f9"))),
        (front_bezel, solid(hex_color("ffffff"))),
        (front_glass, vertical(hex_color("22d3ee"), hex_color("0284c7"), 0.39, 0.67)),
        (grown(pointer, 0.022), solid(ink)),
        (pointer, vertical(hex_color("fde047"), hex_color("f59e0b"), 0.44, 0.62)),
    ]


def render(size):
    pixel = 1.0 / size
    shapes = layers()
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel
            r = g = b = a = 0.0
            for shape, paint in shapes:
                coverage = min(max(0.5 - shape(x, y) / pixel, 0.0), 1.0)
                if coverage <= 0.0:
                    continue
                cr, cg, cb, ca = paint(x, y)
                sa = ca * coverage
                out_a = sa + a * (1 - sa)
                if out_a > 0:
                    r = (cr * sa + r * a * (1 - sa)) / out_a
                    g = (cg * sa + g * a * (1 - sa)) / out_a
                    b = (cb * sa + b * a * (1 - sa)) / out_a
                a = out_a
            row += bytes(int(round(v * 255)) for v in (r, g, b, a))
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows, bpp=4):
    # Per row the filter with the smallest sum of magnitudes, as most encoders do.
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            f = bytearray(len(row))
            for k, v in enumerate(row):
                left = row[k - bpp] if k >= bpp else 0
                up = prev[k]
                up_left = prev[k - bpp] if k >= bpp else 0
                pred = (0, left, up, (left + up) // 2, paeth(left, up, up_left))[kind]
                f[k] = (v - pred) & 0xFF
            candidates.append((sum(min(v, 256 - v) for v in f), kind, f))
        _, kind, f = min(candidates, key=lambda c: c[0])
        out.append(kind)
        out += f
        prev = row
    return bytes(out)


def png(rows):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    height, width = len(rows), len(rows[0]) // 4
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(filtered(rows), 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        data = png(render(size))
        path = os.path.join(here, f"tandemdesk-{size}.png")
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
