#!/usr/bin/env python3
"""Draws the four 32x32 status-bar icons and writes them as RGBA PNGs.

Run from anywhere: python3 tray/icons/make_icons.py [output folder]
The output is deterministic, so the committed PNGs can be checked against it.

0  a teal ring (outer radius 14, inner 7.5) centred in the image
1  the ring with a filled disc of radius 4.2 at its centre
2  the ring at 40 % opacity
3  the ring broken at the upper right (cleared within 8.3 px of (25.6, 6.4))
   with an orange disc of radius 6 on that point

Edges are anti-aliased by sampling each pixel on a 16 x 16 grid.
"""

import os
import struct
import sys
import zlib

SIZE = 32
GRID = 16
TEAL = (0x2A, 0x9D, 0x8F)
ORANGE = (0xE7, 0x6F, 0x51)
CENTRE = (16.0, 16.0)
OUTER, INNER = 14.0, 7.5
DOT = 4.2
GAP_POINT, GAP_RADIUS = (25.6, 6.4), 8.3
BADGE_RADIUS = 6.0


def dist2(x, y, point):
    return (x - point[0]) ** 2 + (y - point[1]) ** 2


def in_ring(x, y):
    d = dist2(x, y, CENTRE)
    return INNER * INNER <= d <= OUTER * OUTER


def colour_at(icon, x, y):
    """The colour of one sample point, or None where it is transparent."""
    if icon == 3:
        if dist2(x, y, GAP_POINT) <= BADGE_RADIUS ** 2:
            return ORANGE
        if dist2(x, y, GAP_POINT) <= GAP_RADIUS ** 2:
            return None
    if in_ring(x, y):
        return TEAL
    if icon == 1 and dist2(x, y, CENTRE) <= DOT * DOT:
        return TEAL
    return None


def near_an_edge(x, y):
    """Whether a circle's edge may cross the pixel centred at (x, y)."""
    dc = dist2(x, y, CENTRE) ** 0.5
    dp = dist2(x, y, GAP_POINT) ** 0.5
    edges = [abs(dc - r) for r in (OUTER, INNER, DOT)] + [abs(dp - r) for r in (GAP_RADIUS, BADGE_RADIUS)]
    return min(edges) <= 0.75  # a pixel's corners lie within 0.71 of its centre


def pixels(icon):
    opacity = 102 / 255 if icon == 2 else 1.0
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            covered = 0
            sums = [0, 0, 0]
            if not near_an_edge(px + 0.5, py + 0.5):
                # Every sample has the centre's colour: sample it once.
                c = colour_at(icon, px + 0.5, py + 0.5)
                if c is not None:
                    covered = GRID * GRID
                    sums = [v * covered for v in c]
            else:
                for sy in range(GRID):
                    for sx in range(GRID):
                        c = colour_at(icon, px + (sx + 0.5) / GRID, py + (sy + 0.5) / GRID)
                        if c is not None:
                            covered += 1
                            for i in range(3):
                                sums[i] += c[i]
            if covered == 0:
                row += bytes(4)
                continue
            colour = [round(s / covered) for s in sums]
            alpha = round(covered / (GRID * GRID) * opacity * 255)
            row += bytes(colour + [alpha]) if alpha else bytes(4)
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for icon in range(4):
        path = os.path.join(out, f"icon-{icon}.png")
        with open(path, "wb") as f:
            f.write(png(pixels(icon)))
        print(path)


if __name__ == "__main__":
    main()
