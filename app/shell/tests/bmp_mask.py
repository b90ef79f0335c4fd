#!/usr/bin/python3
"""Reads an uncompressed 24- or 32-bit BMP with the standard library alone and prints, for each
transparent range given as COLOR,TOLERANCE (hex 0x00BBGGRR), one line: '1' for every pixel that
is not transparent, '0' for one that is, rows from the top, left to right."""
import struct
import sys


def pixels(path):
    data = open(path, 'rb').read()
    if data[:2] != b'BM':
        raise SystemExit('not a BMP')
    offset, = struct.unpack_from('<I', data, 10)
    header, width, height, planes, bits, compression = struct.unpack_from('<IiiHHI', data, 14)
    if bits not in (24, 32) or compression not in (0, 3):
        raise SystemExit('unsupported BMP: %d bits, compression %d' % (bits, compression))
    stride = (width * bits // 8 + 3) & ~3
    rows = []
    for r in range(abs(height)):
        y = abs(height) - 1 - r if height > 0 else r  # bottom-up unless the height is negative
        start = offset + y * stride
        row = []
        for x in range(width):
            b, g, red = data[start + x * bits // 8: start + x * bits // 8 + 3]
            row.append((red, g, b))
        rows.append(row)
    return width, abs(height), rows


def main():
    width, height, rows = pixels(sys.argv[1])
    for case in sys.argv[2:]:
        color, tolerance = (int(v, 16) for v in case.split(','))
        ranges = []
        for shift in (0, 8, 16):  # red, green, blue
            low = (color >> shift) & 0xFF
            ranges.append((low, min(255, low + ((tolerance >> shift) & 0xFF))))
        out = []
        for row in rows:
            for p in row:
                clear = all(lo <= v <= hi for v, (lo, hi) in zip(p, ranges))
                out.append('0' if clear else '1')
        print(''.join(out))


main()
