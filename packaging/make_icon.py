#!/usr/bin/env python3
"""Makes the launcher's desktop icon from its embedded background picture.

The icon is the emblem of the picture (the ring with the horned head), cut out as a disc and
shown as the window shows it: colours weighted by alpha onto black. It is resampled to the size
asked for with a tent filter and written as an 8-bit RGBA PNG with zlib and struct only, so the
same input always gives the same bytes.

    python3 make_icon.py BACKGROUND.png SIZE OUTPUT.png
"""

import struct
import sys
import zlib

# The emblem's ring in the picture: centre and outer radius, in pixels.
RING_X, RING_Y, RING_RADIUS = 240, 148, 72
# The square cut around it: one pixel beyond the ring for its anti-aliased edge.
CUT_HALF = RING_RADIUS + 1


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
        for x in range(stride):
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
            elif kind != 0:
                raise ValueError("bad PNG filter type")
        rows.append(line)
        previous = line
    return width, height, rows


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


def make_icon(background, size):
    width, height, rows = read_png(background)

    def on_black(x, y):
        x = min(max(x, 0), width - 1)
        y = min(max(y, 0), height - 1)
        r, g, b, a = rows[y][4 * x:4 * x + 4]
        return (r * a / 255, g * a / 255, b * a / 255)

    side = 2 * CUT_HALF
    columns = weights(size, side, RING_X - CUT_HALF)
    lines = weights(size, side, RING_Y - CUT_HALF)
    # Horizontal pass over the source rows the vertical pass needs, then the vertical pass.
    needed = sorted({s for taps in lines for s, _ in taps})
    across = {}
    for y in needed:
        row = []
        for taps in columns:
            acc = [0.0, 0.0, 0.0]
            for s, w in taps:
                p = on_black(s, y)
                for k in range(3):
                    acc[k] += w * p[k]
            row.append(acc)
        across[y] = row
    # The disc: the ring's outer edge, anti-aliased over one output pixel.
    radius = size / 2 * RING_RADIUS / CUT_HALF
    out = bytearray()
    for j in range(size):
        out.append(0)   # filter: none
        for i in range(size):
            acc = [0.0, 0.0, 0.0]
            for s, w in lines[j]:
                p = across[s][i]
                for k in range(3):
                    acc[k] += w * p[k]
            dx, dy = i + 0.5 - size / 2, j + 0.5 - size / 2
            coverage = min(1.0, max(0.0, radius - (dx * dx + dy * dy) ** 0.5 + 0.5))
            alpha = round(coverage * 255)
            if alpha == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes(min(255, max(0, round(v))) for v in acc) + bytes([alpha])
    return png(size, bytes(out))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 3 or not argv[1].isdigit() or int(argv[1]) < 1:
        sys.stderr.write(__doc__)
        return 2
    data = make_icon(argv[0], int(argv[1]))
    with open(argv[2] + ".tmp", "wb") as f:
        f.write(data)
    import os
    os.replace(argv[2] + ".tmp", argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
