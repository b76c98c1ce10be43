#!/usr/bin/env python3
"""Draws the application icon (a white ring with a key notch on a teal rounded square) as
ostrell.svg and as PNGs of 48, 128 and 256 pixels, with no library beyond Python's own."""

import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEAL = (17, 122, 139)
WHITE = (255, 255, 255)


def coverage(x, y):
    """Colour and alpha at a point of the unit square."""
    # Rounded square, corner radius 0.18.
    r = 0.18
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    d = math.hypot(x - 0.5, y - 0.5)
    ring = 0.22 <= d <= 0.32
    notch = abs(x - 0.5) < 0.05 and 0.5 < y < 0.86
    return WHITE if ring or notch else TEAL


def png(size):
    rows = []
    ss = 4
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = coverage((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = ss * ss
            a = acc[3] // n
            if a:
                row += bytes([acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], a])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect width="256" height="256" rx="46" fill="#117a8b"/>
  <circle cx="128" cy="128" r="69" fill="none" stroke="#fff" stroke-width="25.6"/>
  <rect x="115.2" y="128" width="25.6" height="92" fill="#fff"/>
</svg>
"""

if __name__ == "__main__":
    (HERE / "ostrell.svg").write_text(SVG)
    for s in (48, 128, 256):
        (HERE / f"ostrell-{s}.png").write_bytes(png(s))
