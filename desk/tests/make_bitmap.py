#!/usr/bin/python3
"""Writes test bitmaps in the forms ImageMagick does not write, and pictures for it to convert.

make_bitmap.py ppm OUT WIDTH HEIGHT COLOURS        a binary PPM using exactly COLOURS colours
make_bitmap.py bmp OUT WIDTH HEIGHT BITS [--used N] [--topdown] [--palette grey|colour]
    an uncompressed bitmap with a 40-byte header: palette depths get N colours (all used by the
    pixels), 16 bits are RGB555.
"""
import argparse
import struct


def colour(i, n):
    # distinct colours spread over the cube, so that their luminances differ
    return ((i * 97) % 256, (i * 57 + 30) % 256, (i * 255 // max(n - 1, 1)) % 256)


p = argparse.ArgumentParser()
p.add_argument("kind")
p.add_argument("out")
p.add_argument("width", type=int)
p.add_argument("height", type=int)
p.add_argument("n", type=int)
p.add_argument("--used", type=int, default=0)
p.add_argument("--topdown", action="store_true")
a = p.parse_args()

if a.kind == "ppm":
    colours = [colour(i, a.n) for i in range(a.n)]
    assert len(set(colours)) == a.n
    body = bytearray()
    for y in range(a.height):
        for x in range(a.width):
            body += bytes(colours[(x + y * a.width) % a.n])
    open(a.out, "wb").write(b"P6\n%d %d\n255\n" % (a.width, a.height) + body)
else:
    bits = a.n
    ncol = a.used if bits <= 8 else 0
    table = b"".join(struct.pack("<BBBB", *reversed(colour(i, ncol)), 0) for i in range(ncol))
    row_bytes = (a.width * bits + 31) // 32 * 4
    rows = []
    for y in range(a.height):
        row = bytearray(row_bytes)
        for x in range(a.width):
            v = (x + y * a.width) % max(ncol, 1) if bits <= 8 else (x * 13 + y * 7)
            if bits == 8:
                row[x] = v
            elif bits == 4:
                row[x // 2] |= v << (4 if x % 2 == 0 else 0)
            elif bits == 16:
                row[2 * x: 2 * x + 2] = struct.pack("<H", v & 0x7FFF)
            elif bits in (24, 32):
                row[x * bits // 8: x * bits // 8 + 3] = bytes(((v * 3) % 256, v % 256, (v * 7) % 256))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    offset = 14 + 40 + len(table)
    height = -a.height if a.topdown else a.height
    info = struct.pack("<IiiHHIIiiII", 40, a.width, height, 1, bits, 0, len(pixels), 2835, 2835,
                       a.used, 0)
    head = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    open(a.out, "wb").write(head + info + table + pixels)
