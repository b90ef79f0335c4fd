#!/usr/bin/python3
"""Composes the library window's frame from a skin's medialibrary.bmp and skin.ini with the
standard library alone, written from the frame's layout rules (not from the window's code), and
prints how many of its pixels are not the skin's transparent colour.

Usage: library_mask.py <skin folder> <width> <height> <stored splitter position> <tile width>
The tile width is the width of the scroll bars' splitter tile (scrollbar.bmp's spliter_v_tile).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))
from skin_pixels import ini, pixels  # noqa: E402


def main():
    folder, W, H, stored, tile = sys.argv[1], *(int(a) for a in sys.argv[2:6])
    v = ini(os.path.join(folder, 'skin.ini'))
    pw, ph, pic = pixels(os.path.join(folder, 'medialibrary.bmp'))
    trans = int(v[('ML_BODY', 'trans_color')])
    clear = (trans & 0xFF, (trans >> 8) & 0xFF, (trans >> 16) & 0xFF)
    white = (255, 255, 255)
    canvas = [[white] * W for _ in range(H)]

    def r(key):
        return v[('ML_SKIN_RECT', key)]

    def w(key):
        a = r(key)
        return max(0, a[2] - a[0])

    def h(key):
        a = r(key)
        return max(0, a[3] - a[1])

    def put(key, x, y):
        l, t, rr, b = r(key)
        for j in range(max(0, t), min(ph, b)):
            for i in range(max(0, l), min(pw, rr)):
                cx, cy = x + i - l, y + j - t
                if 0 <= cx < W and 0 <= cy < H:
                    canvas[cy][cx] = pic[j][i]

    def tile_down(key, x, start, last):
        if h(key) > 0:
            for y in range(start, last + 1, h(key)):
                put(key, x, y)

    def tile_right(key, y, start, last):
        if w(key) > 0:
            for x in range(start, last + 1, w(key)):
                put(key, x, y)

    ctl = lambda key: v[('ML_CTRL_RECT', key)]
    rect_ml = v[('ML_BODY', 'rect_ml')]
    dW, dH = W - (rect_ml[2] - rect_ml[0]), H - (rect_ml[3] - rect_ml[1])

    tile_down('mlLT', 0, h('mlUL'), H - h('mlBL'))
    tile_down('mlRT', W - w('mlRT'), h('mlUR'), H - h('mlBR'))
    tile_right('mlUT', 0, w('mlUT'), W - w('mlUR'))
    tile_right('mlBT', H - h('mlBT'), w('mlBT'), W - w('mlBR'))
    put('mlUL', 0, 0)
    put('mlUR', W - w('mlUR'), 0)
    put('mlBL', 0, H - h('mlBL'))
    put('mlBR', W - w('mlBR'), H - h('mlBR'))
    top, bottom, right = h('mlUT'), H - h('mlBT'), W - w('mlRT')
    left = w('mlLT')
    s = stored
    if s < left:
        s = W // 3
    s = min(s, W - w('mlRT') - tile - 180)
    if w('mlHTT') > 0:
        for x in range(left, s - w('mlHTT'), w('mlHTT')):
            put('mlHTT', x, top)
    put('mlHTL', left, top)
    put('mlHTR', s - w('mlHTR'), top)
    put('mlLU', 0, top)
    put('mlLB', 0, bottom - h('mlLB'))
    put('mlRU', right, top)
    put('mlRB', right, bottom - h('mlRB'))
    up = ctl('upper_border')
    put('mlULB', up[0], up[1])
    bl = ctl('bottom_left_border')
    put('mlBLB', bl[0], bl[1] + dH)
    br = ctl('bottom_right_border')
    put('mlBRB', br[0] + dW, br[1] + dH)
    sr = ctl('searchrange')
    put('mlSTL', sr[0], sr[1])
    tile_right('mlSTT', sr[1], sr[0] + w('mlSTL'), sr[0] + w('mlSTL') + 70 - w('mlSTT'))
    put('mlSTR', sr[0] + w('mlSTL') + 70, sr[1])
    box_right = sr[0] + w('mlSTL') + 70 + w('mlSTR')
    search_left = ctl('search')[0] + dW
    put('mlETL', box_right + 5, sr[1])
    tile_right('mlETT', sr[1], box_right + 5 + w('mlETL'), search_left - 5 - w('mlETT'))
    put('mlETR', search_left - 5 - w('mlETR'), sr[1])
    print(sum(1 for row in canvas for p in row if p != clear))


main()
