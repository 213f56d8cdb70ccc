#!/usr/bin/env python3
"""Draws src/tray/logo.png: the tray logo, 220 x 247 RGBA, a shield with an "H".

Only fully opaque or fully transparent pixels, on a transparent background,
so the icon renderer's premultiplied arithmetic has crisp edges to work on.
"""
import struct
import zlib
from pathlib import Path

W, H = 220, 247
ORANGE = (232, 119, 34, 255)
DARK = (40, 34, 30, 255)
CLEAR = (0, 0, 0, 0)


def inside_shield(x, y):
    # Straight sides down to 60 % of the height, then a point at the bottom.
    if y < 6 or x < 6 or x >= W - 6:
        return False
    shoulder = int(H * 0.6)
    if y <= shoulder:
        return True
    half = (W - 12) / 2 * (1 - (y - shoulder) / (H - 4 - shoulder))
    return abs(x + 0.5 - W / 2) <= half


def inside_h(x, y):
    top, bottom = 50, 180
    if not (top <= y < bottom):
        return False
    left = 55 <= x < 88
    right = 132 <= x < 165
    bar = 100 <= y < 128 and 55 <= x < 165
    return left or right or bar


def pixel(x, y):
    if not inside_shield(x, y):
        return CLEAR
    return DARK if inside_h(x, y) else ORANGE


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


rows = [[pixel(x, y) for x in range(W)] for y in range(H)]
out = Path(__file__).resolve().parent.parent / "src" / "tray" / "logo.png"
out.write_bytes(png(W, H, rows))
print(f"wrote {out} ({out.stat().st_size} bytes)")
