#!/usr/bin/python3
"""Reads an uncompressed 24- or 32-bit BMP with the standard library alone and prints, for each
transparent range given as COLOR,TOLERANCE (hex 0x00BBGGRR), one line: '1' for every pixel that
is not transparent, '0' for one that is, rows from the top, left to right."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from skin_pixels import pixels  # noqa: E402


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
