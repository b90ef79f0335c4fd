#!/usr/bin/python3
"""Computes the player's raw screen image for a Windows bitmap, as the converter must write it.

screen_image_judge.py BITMAP OUT    exit 0 and OUT written; exit 6 when no chain of stages fits.

Written from the format's description alone: stages 8 bits/256 greys, 4 bits/16 greys,
4 bits/4 greys and 2 bits/4 greys, each mapping the incoming palette to its own levels.
"""
import struct
import sys


def stride(width, bits):
    return (width * bits + 31) // 32 * 4


def lum(b, g, r):
    v = int(0.3 * b + 0.3 * g + 0.4 * r)
    return min(v, 255)


def greys(levels):
    if levels == 256:
        return [(255 - i,) * 3 for i in range(256)]
    step = 255 // (levels - 1)
    return [(255 - step * i,) * 3 for i in range(levels)]


def spread(table, levels):
    avgs = [(b + g + r) // 3 for (b, g, r) in table]
    lo, hi = min(avgs), max(avgs)
    return [hi - (hi - lo) // levels * j for j in range(levels)] + [lo]


def banded(t, d, levels, closed_last):
    for j in range(levels):
        if j == levels - 1 and closed_last:
            if t[j + 1] <= d <= t[j]:
                return j
        elif t[j + 1] < d <= t[j]:
            return j
    return 0


def level8(d):
    t = [255 - j for j in range(256)] + [255]
    found = 0
    for j in range(256):
        if t[j + 1] <= d <= t[j]:
            found = j
    return found


def main():
    data = open(sys.argv[1], "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    hsize, width, height, _planes, bits, _comp = struct.unpack_from("<IiiHHI", data, 14)
    used = struct.unpack_from("<I", data, 46)[0]
    count = used if used else (1 << bits if bits <= 8 else 0)
    table = [struct.unpack_from("<BBB", data, 14 + hsize + 4 * i) for i in range(count)]
    colours = used if used else (1 << bits if bits < 32 else 1)
    src_stride = stride(width, bits)
    rows = [data[offset + y * src_stride: offset + (y + 1) * src_stride] for y in range(height)]

    if bits == 4 and colours <= 4:
        chain = ["2_4"]
    elif bits == 4 and colours == 16:
        chain = ["4_4", "2_4"]
    elif bits in (8, 24) and colours >= 256:
        chain = ["8_256", "4_16", "2_4"]
    else:
        sys.exit(6)

    in_bits, palette = bits, table
    for stage in chain:
        out_bits, levels = {"8_256": (8, 256), "4_16": (4, 16), "4_4": (4, 4), "2_4": (2, 4)}[stage]
        level = [0] * 256
        if stage == "8_256":
            if in_bits > 8:
                level = [level8(d) for d in range(256)]
            else:
                for i, (b, g, r) in enumerate(palette):
                    level[i] = level8(lum(b, g, r))
        else:
            t = spread(palette, levels)
            for i, (b, g, r) in enumerate(palette):
                level[i] = banded(t, lum(b, g, r), levels, stage != "4_16")
        out_stride = stride(width, out_bits)
        used_bytes = (width * out_bits + 7) // 8
        out_rows = []
        for row in rows:
            out = bytearray(out_stride)
            if stage == "8_256" and in_bits == 8:
                out = bytearray(level[v] for v in row)
            elif stage == "8_256":
                for x in range(width):
                    b, g, r = row[3 * x: 3 * x + 3]
                    out[x] = level[int(0.3 * b) + int(0.3 * g) + int(0.4 * r)]
            elif stage == "4_16":
                for k in range(used_bytes):
                    out[k] = level[row[2 * k]] << 4 | level[row[2 * k + 1]]
            elif stage == "4_4":
                for k in range(used_bytes):
                    out[k] = level[row[k] >> 4] << 4 | level[row[k] & 15]
            else:
                for k in range(used_bytes):
                    a, c = row[2 * k], row[2 * k + 1]
                    out[k] = (level[a >> 4] << 6 | level[a & 15] << 4 |
                              level[c >> 4] << 2 | level[c & 15])
            out_rows.append(bytes(out))
        rows, in_bits, palette = out_rows, out_bits, greys(levels)

    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<8I", 32, 2, width, height, 0, 0, width, height))
        for row in reversed(rows):
            f.write(row)


main()
