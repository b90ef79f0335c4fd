#!/usr/bin/python3
"""Composes a player layout's background from a skin's main.bmp and skin.ini with the standard
library alone, written from the layout rules (not from the window's code), and prints how many
of its pixels are not the skin's transparent colour.

Usage: player_mask.py <skin folder> normal|extended|mini <width> <height>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))
from skin_pixels import ini, pixels  # noqa: E402


def main():
    folder, layout, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    sw, sh, src = pixels(folder + '/main.bmp')
    v = ini(folder + '/skin.ini')
    trans = int(v[('MAIN_BODY', 'trans_color')])
    key = (trans & 0xFF, (trans >> 8) & 0xFF, (trans >> 16) & 0xFF)
    out = [[(255, 255, 255)] * w for _ in range(h)]

    def piece(name):
        return v[('MAIN_SKIN_RECT', name)]

    def size(r):
        return r[2] - r[0], r[3] - r[1]

    def copy(x, y, r):
        for yy in range(r[1], r[3]):
            for xx in range(r[0], r[2]):
                tx, ty = x + xx - r[0], y + yy - r[1]
                if 0 <= tx < w and 0 <= ty < h and 0 <= xx < sw and 0 <= yy < sh:
                    out[ty][tx] = src[yy][xx]

    if layout == 'normal':
        copy(0, 0, piece('body'))
    elif layout == 'mini':
        lw = size(piece('miniL'))[0]
        tw = size(piece('miniT'))[0]
        rw = size(piece('miniR'))[0]
        copy(0, 0, piece('miniL'))
        x = lw
        while x <= w - rw:
            copy(x, 0, piece('miniT'))
            x += tw
        copy(w - rw, 0, piece('miniR'))
    else:
        top = size(piece('bodyex'))[1]
        bottom = h - size(piece('plB'))[1]
        left = size(piece('plLT'))[0]
        right = w - size(piece('plRT'))[0]
        copy(0, 0, piece('bodyex'))
        y = top
        while y <= bottom:
            copy(0, y, piece('plLT'))
            y += size(piece('plLT'))[1]
        y = top
        while y <= bottom:
            copy(right, y, piece('plRT'))
            y += size(piece('plRT'))[1]
        copy(0, h - size(piece('plB'))[1], piece('plB'))
        copy(0, top, piece('plLU'))
        copy(0, bottom - size(piece('plLB'))[1], piece('plLB'))
        copy(right, top, piece('plRU'))
        copy(right, bottom - size(piece('plRB'))[1], piece('plRB'))
        del left
    print(sum(1 for row in out for p in row if p != key))


main()
