#!/usr/bin/env python3
"""Draws the two tray icons (the product mark: a ring on a dark rounded tile; grey when not
connected, green with a centre dot when connected) as ICO files with seven PNG images each.
Run: make_tray_icons.py OUTDIR   (writes tray-disconnected.ico and tray-connected.ico)."""
import struct, sys, zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
TILE = (18, 23, 31)
STATES = {
    "disconnected": {"ring": (138, 148, 166), "dot": None},
    "connected": {"ring": (46, 204, 113), "dot": (46, 204, 113)},
}


def coverage(size, inside):
    """Per pixel, the share of 4 x 4 sample points (in unit coordinates) that inside() accepts."""
    out = []
    for y in range(size):
        row = []
        for x in range(size):
            n = 0
            for sy in range(4):
                for sx in range(4):
                    u = (x + (sx + 0.5) / 4) / size
                    v = (y + (sy + 0.5) / 4) / size
                    n += inside(u, v)
            row.append(n / 16)
        out.append(row)
    return out


def tile(u, v):
    r, lo, hi = 0.2, 0.02, 0.98
    cx = min(max(u, lo + r), hi - r)
    cy = min(max(v, lo + r), hi - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r and lo <= u <= hi and lo <= v <= hi


def ring(u, v):
    d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
    return 0.22 <= d <= 0.36


def dot(u, v):
    return (u - 0.5) ** 2 + (v - 0.5) ** 2 <= 0.11 ** 2


def draw(size, state):
    t, r = coverage(size, tile), coverage(size, ring)
    d = coverage(size, dot) if state["dot"] else None
    rgba = bytearray()
    for y in range(size):
        rgba.append(0)  # PNG filter byte
        for x in range(size):
            a = t[y][x]
            col = list(TILE)
            for cov, c in ((r[y][x], state["ring"]), (d[y][x] if d else 0, state["dot"])):
                if cov:
                    col = [round(col[i] * (1 - cov) + c[i] * cov) for i in range(3)]
            rgba += bytes(col) + bytes([round(255 * max(a, r[y][x]))])
    return rgba


def png(size, raw):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, body in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(body), offset + len(data))
        data += body
    return head + entries + data


def main():
    out = sys.argv[1]
    for name, state in STATES.items():
        images = [(s, png(s, draw(s, state))) for s in SIZES]
        with open("%s/tray-%s.ico" % (out, name), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main()
