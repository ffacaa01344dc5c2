#!/usr/bin/env python3
"""Makes the launcher's desktop icons from its embedded background picture.

The icon is the emblem of the picture (the ring with the horned head, horns whole), cut from the
square that the scalable icon's viewBox names, so the two always show the same thing. Inside the
ring's disc it is the picture as the window shows it (colours weighted by alpha onto black);
outside, the horns that reach beyond the ring keep their own anti-aliased edges and the rest is
transparent. The cut is resampled to each size with a tent filter (on premultiplied colours)
and written as an 8-bit RGBA PNG with zlib and struct only, so the same input always gives the
same bytes. The picture may be drawn at any whole multiple of its 480-pixel width (use the 2x
picture: then even the 256-pixel icon is a reduction).

    python3 make_icon.py BACKGROUND.png ICON.svg OUTPUT_DIR SIZE...

writes OUTPUT_DIR/SIZExSIZE/morvelle-launcher.png for each SIZE.
"""

import os
import re
import struct
import sys
import zlib

PICTURE_WIDTH = 480      # the picture's width at 1x, in which the SVG's coordinates are given
BACKGROUND_ALPHA = 2     # the picture's flat, practically transparent background
ICON_NAME = "morvelle-launcher.png"


def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError("only 8-bit RGBA, non-interlaced PNG files are read")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride if kind != 0 else 0):
            a = line[x - 4] if x >= 4 else 0
            b = previous[x]
            c = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            else:
                raise ValueError("bad PNG filter type")
        rows.append(line)
        previous = line
    return width, height, rows


def read_icon_geometry(svg_path):
    """((left, top, side) of the viewBox, (cx, cy, r) of the ring's disc) from the scalable icon,
    in the picture's 1x coordinates."""
    with open(svg_path, encoding="utf-8") as f:
        text = f.read()
    box = re.search(r'viewBox="([-\d.]+) ([-\d.]+) ([-\d.]+) ([-\d.]+)"', text)
    disc = re.search(r'<circle cx="([-\d.]+)" cy="([-\d.]+)" r="([-\d.]+)"', text)
    if not box or not disc or box.group(3) != box.group(4):
        raise ValueError(svg_path + ": no square viewBox or no disc")
    return tuple(float(v) for v in box.groups()[:3]), tuple(float(v) for v in disc.groups())


def weights(size, source_size, origin):
    """For each output index: [(source index, weight)] of a tent filter, summing to 1."""
    scale = source_size / size
    radius = max(1.0, scale)
    table = []
    for i in range(size):
        centre = origin + (i + 0.5) * scale - 0.5
        taps = []
        for s in range(int(centre - radius) - 1, int(centre + radius) + 2):
            w = 1.0 - abs(s - centre) / radius
            if w > 0:
                taps.append((s, w))
        total = sum(w for _, w in taps)
        table.append([(s, w / total) for s, w in taps])
    return table


def icon_source(picture, square, disc):
    """The cut as premultiplied (r, g, b, alpha) floats by picture pixel, keyed by (x, y) (the
    filters find nothing beyond it: transparent), and its origin and side in pixels."""
    width, height, rows = picture
    scale = width // PICTURE_WIDTH
    left, top, side = (round(v * scale) for v in square)
    cx, cy, r = (v * scale for v in disc)
    pixels = {}
    for y in range(max(0, top), min(height, top + side)):
        for x in range(max(0, left), min(width, left + side)):
            red, green, blue, a = rows[y][4 * x:4 * x + 4]
            # Inside the disc: opaque; outside: the emblem's own coverage over the background.
            inside = min(1.0, max(0.0, r - ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5 + 0.5))
            own = min(1.0, max(0.0, (a - BACKGROUND_ALPHA) / (255 - BACKGROUND_ALPHA)))
            alpha = max(inside, own)
            if alpha > 0:
                # The colour as the window shows it is already weighted by the picture's alpha.
                pixels[(x, y)] = (red * a / 255, green * a / 255, blue * a / 255, alpha * 255)
    return pixels, left, top, side


def make_icon(source, size):
    pixels, left, top, side = source
    transparent = (0.0, 0.0, 0.0, 0.0)
    columns = weights(size, side, left)
    lines = weights(size, side, top)
    across = {}
    for y in sorted({s for taps in lines for s, _ in taps}):
        row = []
        for taps in columns:
            acc = [0.0, 0.0, 0.0, 0.0]
            for s, w in taps:
                p = pixels.get((s, y), transparent)
                for k in range(4):
                    acc[k] += w * p[k]
            row.append(acc)
        across[y] = row
    out = bytearray()
    for j in range(size):
        out.append(0)   # filter: none
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for s, w in lines[j]:
                p = across[s][i]
                for k in range(4):
                    acc[k] += w * p[k]
            alpha = round(acc[3])
            if alpha <= 0:
                out += b"\0\0\0\0"
            else:
                out += bytes(min(255, max(0, round(v * 255 / acc[3]))) for v in acc[:3])
                out += bytes([min(255, alpha)])
    return png(size, bytes(out))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main(argv):
    if len(argv) < 4 or not all(a.isdigit() and int(a) >= 1 for a in argv[3:]):
        sys.stderr.write(__doc__)
        return 2
    picture = read_png(argv[0])
    if picture[0] % PICTURE_WIDTH != 0:
        sys.stderr.write("%s: not a whole multiple of the picture's width\n" % argv[0])
        return 1
    source = icon_source(picture, *read_icon_geometry(argv[1]))
    for size in (int(a) for a in argv[3:]):
        folder = os.path.join(argv[2], "%dx%d" % (size, size))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, ICON_NAME)
        with open(path + ".tmp", "wb") as f:
            f.write(make_icon(source, size))
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
