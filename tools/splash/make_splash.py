#!/usr/bin/env python3
"""Draws the launcher's splash picture and writes it as a 480 x 300 8-bit RGBA PNG.

The picture: a night sky over layered mountain ridges, a crescent moon, stars, the title VELDRITH in
gilded block letters and a dark band at the bottom where the window's three status lines and the
progress bar sit. The corners fade out in alpha (the window composes the picture over black).

Only the Python standard library is used (zlib and struct), and every "random" value comes from a
fixed linear congruential generator, so the same script always writes the same bytes.

    python3 tools/splash/make_splash.py src/app/splash.png
"""

import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 480, 300
BAND_TOP = 222  # from here down the picture is the dark band behind the status text

# 5 x 7 block letters, '#' set.
FONT = {
    'A': [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    'D': ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    'E': ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    'H': ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    'I': ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####"],
    'L': ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    'N': ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    'O': [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    'R': ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    'S': [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    'T': ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    'U': ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    'V': ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    'X': ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    ' ': ["     "] * 7,
}


class Lcg:
    """A fixed pseudo-random sequence (the classic 32-bit LCG constants)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state / 4294967296.0


def mix(a, b, t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def ridge(x, base, waves):
    return base + sum(amp * math.sin(x * freq + phase) for amp, freq, phase in waves)


def text_mask(text, scale, spacing):
    """Set pixels of the text in block letters: a set of (x, y) offsets, and its width and height."""
    cells = set()
    pen = 0
    for ch in text:
        glyph = FONT[ch]
        for gy, line in enumerate(glyph):
            for gx, c in enumerate(line):
                if c == '#':
                    for sy in range(scale):
                        for sx in range(scale):
                            cells.add((pen + gx * scale + sx, gy * scale + sy))
        pen += 5 * scale + spacing
    return cells, pen - spacing, 7 * scale


def draw():
    px = [[(0.0, 0.0, 0.0)] * WIDTH for _ in range(HEIGHT)]
    sky_top, sky_low = (10, 8, 34), (78, 42, 92)
    for y in range(HEIGHT):
        row = mix(sky_top, sky_low, y / 210.0)
        px[y] = [row] * WIDTH

    rng = Lcg(0x5EED)
    for _ in range(170):
        x, y = int(rng.next() * WIDTH), int(rng.next() * 190)
        b = 120 + int(rng.next() * 135)
        px[y][x] = (b, b, min(255, b + 20))
        if rng.next() < 0.12 and 0 < x < WIDTH - 1 and 0 < y < HEIGHT - 1:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                px[y + dy][x + dx] = mix(px[y + dy][x + dx], (b, b, b), 0.5)

    # Crescent moon with a soft glow.
    mx, my, mr = 424, 44, 22
    for y in range(max(0, my - 70), min(HEIGHT, my + 70)):
        for x in range(max(0, mx - 70), min(WIDTH, mx + 70)):
            d = math.hypot(x - mx, y - my)
            if d < 70:
                px[y][x] = mix(px[y][x], (120, 100, 150), (1 - d / 70) ** 2 * 0.6)
            if d <= mr and math.hypot(x - mx - 11, y - my + 6) > mr - 3:
                edge = min(1.0, mr - d)
                px[y][x] = mix(px[y][x], (246, 232, 196), edge)

    # Mountain ridges, far to near.
    layers = [
        (150, [(14, 0.021, 0.5), (7, 0.057, 1.9), (3, 0.13, 0.2)], (58, 36, 80)),
        (175, [(18, 0.016, 2.4), (6, 0.049, 0.7), (2, 0.19, 1.1)], (38, 24, 58)),
        (200, [(12, 0.027, 4.0), (5, 0.071, 2.2), (2, 0.23, 0.4)], (22, 14, 36)),
    ]
    for base, waves, colour in layers:
        for x in range(WIDTH):
            top = int(ridge(x, base, waves))
            for y in range(max(0, top), HEIGHT):
                shade = mix(colour, (0, 0, 0), (y - top) / 160.0)
                px[y][x] = shade

    # A lone tower on the near ridge, with one lit window.
    tx = 96
    ttop = int(ridge(tx, 200, layers[2][1]))
    for y in range(ttop - 46, ttop + 2):
        for x in range(tx - 6, tx + 7):
            px[y][x] = (14, 9, 24)
    for y in range(ttop - 56, ttop - 45):
        half = (y - (ttop - 56)) * 9 // 11
        for x in range(tx - half, tx + half + 1):
            px[y][x] = (14, 9, 24)
    for y in range(ttop - 36, ttop - 30):
        for x in range(tx - 1, tx + 2):
            px[y][x] = (255, 196, 92)

    # Title: gilded letters with a dark drop shadow and a thin outline.
    cells, tw, th = text_mask("VELDRITH", 6, 6)
    ox, oy = (WIDTH - tw) // 2, 58
    for (cx, cy) in cells:
        for dx, dy in ((3, 3), (4, 4)):
            x, y = ox + cx + dx, oy + cy + dy
            if (cx + dx, cy + dy) not in cells:
                px[y][x] = mix(px[y][x], (0, 0, 0), 0.75)
    for (cx, cy) in cells:
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                if (cx + dx, cy + dy) not in cells:
                    x, y = ox + cx + dx, oy + cy + dy
                    px[y][x] = (60, 30, 10)
    for (cx, cy) in cells:
        t = cy / float(th)
        gold = mix((255, 236, 150), (196, 118, 30), t)
        if cy % 6 == 0:
            gold = mix(gold, (255, 255, 230), 0.5)
        px[oy + cy][ox + cx] = gold

    cells, sw, sh = text_mask("A TEXT ADVENTURE", 2, 2)
    sx, sy = (WIDTH - sw) // 2, oy + th + 16
    for (cx, cy) in cells:
        px[sy + cy][sx + cx] = (214, 196, 226)

    # The dark band behind the status lines, with a soft top edge.
    for y in range(BAND_TOP - 12, HEIGHT):
        t = 1.0 if y >= BAND_TOP else (y - (BAND_TOP - 12)) / 12.0
        for x in range(WIDTH):
            px[y][x] = mix(px[y][x], (6, 4, 10), t * 0.85)

    # Alpha: opaque, fading to 160 in the corners.
    alpha = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            dx = min(x, WIDTH - 1 - x)
            dy = min(y, HEIGHT - 1 - y)
            d = math.hypot(max(0, 40 - dx), max(0, 40 - dy))
            row.append(255 - int(min(95.0, d * 95.0 / 56.0)))
        alpha.append(row)
    return px, alpha


def png_bytes(px, alpha):
    raw = bytearray()
    for y in range(HEIGHT):
        raw.append(0)  # filter: none
        for x in range(WIDTH):
            r, g, b = px[y][x]
            raw += bytes((int(r + 0.5) & 255, int(g + 0.5) & 255, int(b + 0.5) & 255, alpha[y][x]))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_splash.py OUTPUT.png\n")
        return 2
    px, alpha = draw()
    with open(sys.argv[1], "wb") as f:
        f.write(png_bytes(px, alpha))
    return 0


if __name__ == "__main__":
    sys.exit(main())
