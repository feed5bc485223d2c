#!/usr/bin/env python3
"""Draws Quorvane's application picture (a sheet of paper coming out of a cloud on a blue
rounded square) and writes every form the program and its package use:

  icon.png          512 x 512 RGBA, the tray picture
  32x32.rgba        the window icon as raw 8-bit RGBA rows, top to bottom (4,096 bytes)
  32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns   packaging

Run it from anywhere; it writes next to itself. Only the standard library is needed.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TOP = (0x3B, 0x82, 0xF6)
BOTTOM = (0x1D, 0x4E, 0xD8)
WHITE = (0xF9, 0xFA, 0xFB)
SHEET = (0xFF, 0xFF, 0xFF)
EDGE = (0x1E, 0x3A, 0x8A)
LINE = (0x3B, 0x82, 0xF6)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_cloud(x, y):
    for cx, cy, r in ((0.36, 0.47, 0.135), (0.53, 0.37, 0.185), (0.70, 0.47, 0.125)):
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            return True
    return rounded_rect(x, y, 0.225, 0.40, 0.825, 0.605, 0.10)


def colour_at(x, y):
    """Colour (r, g, b, a) of one sample at unit coordinates, painted back to front."""
    if not rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.21):
        return (0, 0, 0, 0)
    t = (y - 0.04) / 0.92
    c = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    if in_cloud(x, y):
        c = WHITE
    # The sheet leaves the cloud downwards, framed so it stands apart from it.
    if rounded_rect(x, y, 0.335, 0.505, 0.665, 0.835, 0.03):
        c = EDGE
        if rounded_rect(x, y, 0.355, 0.525, 0.645, 0.815, 0.02):
            c = SHEET
            for ly, lx1 in ((0.60, 0.60), (0.67, 0.60), (0.74, 0.52)):
                if abs(y - ly) <= 0.018 and 0.40 <= x <= lx1:
                    c = LINE
    return (*c, 255)


def render(size):
    n = 4 if size <= 128 else 3
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] > 0:
                row += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(alpha))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    pictures = {}
    for size in (16, 24, 32, 48, 64, 128, 256, 512):
        rows = render(size)
        pictures[size] = (rows, png(size, rows))

    def write(name, data):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)

    write("icon.png", pictures[512][1])
    write("32x32.rgba", b"".join(pictures[32][0]))
    write("32x32.png", pictures[32][1])
    write("128x128.png", pictures[128][1])
    write("128x128@2x.png", pictures[256][1])
    # The order of the program file's icon group: 32, 16, 24, 48, 64, 256.
    write("icon.ico", ico([(s, pictures[s][1]) for s in (32, 16, 24, 48, 64, 256)]))
    write("icon.icns", icns([(b"ic11", pictures[32][1]), (b"ic12", pictures[64][1]), (b"ic07", pictures[128][1]),
                             (b"ic08", pictures[256][1]), (b"ic09", pictures[512][1])]))


if __name__ == "__main__":
    main()
