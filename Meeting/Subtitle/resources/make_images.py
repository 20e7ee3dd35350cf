#!/usr/bin/env python3
"""Draws the subtitle panel's small images as PNG files (RGBA, no outside modules).

Run it from anywhere; it writes into the Images folder beside it:
  icon_time.png        16x16 white clock
  icon_hide.png        16x16 white closed eye
  icon_head_blue.png   22x22 blue speaker head
  icon_head_green.png  22x22 green speaker head
"""
import math
import os
import struct
import zlib


def png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x + 0.5, y + 0.5))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    body = b"\x89PNG\r\n\x1a\n"
    body += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    body += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    body += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(body)


def coverage(inside, x, y, n=4):
    """Share of n*n sub-samples of the pixel centred at (x, y) for which inside() holds."""
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside(x - 0.5 + (i + 0.5) / n, y - 0.5 + (j + 0.5) / n):
                hits += 1
    return hits / (n * n)


def solid(rgb, inside):
    def pixel(x, y):
        a = coverage(inside, x, y)
        return (rgb[0], rgb[1], rgb[2], int(round(255 * a)))
    return pixel


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def clock(x, y):
    r = math.hypot(x - 8, y - 8)
    ring = 5.6 <= r <= 7.0
    hands = seg_dist(x, y, 8, 8, 8, 4) <= 0.7 or seg_dist(x, y, 8, 8, 11, 8) <= 0.7
    return ring or hands


def closed_eye(x, y):
    # The lower lid as an arc, with three lashes below it.
    r = math.hypot(x - 8, y - 2)
    lid = 7.3 <= r <= 8.5 and y > 6
    lashes = any(seg_dist(x, y, ax, ay, bx, by) <= 0.6 for ax, ay, bx, by in
                 ((4, 9.5, 3, 12), (8, 10.5, 8, 13.5), (12, 9.5, 13, 12)))
    return lid or lashes


def head(x, y):
    face = math.hypot(x - 11, y - 8) <= 4.5
    shoulders = y >= 14 and ((x - 11) / 8.5) ** 2 + ((y - 21) / 7) ** 2 <= 1
    return face or shoulders


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Images")
    os.makedirs(out, exist_ok=True)
    white = (255, 255, 255)
    png(os.path.join(out, "icon_time.png"), 16, 16, solid(white, clock))
    png(os.path.join(out, "icon_hide.png"), 16, 16, solid(white, closed_eye))
    png(os.path.join(out, "icon_head_blue.png"), 22, 22, solid((35, 128, 245), head))
    png(os.path.join(out, "icon_head_green.png"), 22, 22, solid((46, 184, 92), head))


if __name__ == "__main__":
    main()
