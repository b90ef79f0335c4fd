#!/usr/bin/python3
"""Writes a small skin for the tests of the skinned windows and controls: a skin.ini holding every
section and key of the skin description, and the skin's pictures, in which every piece and every
frame of every image strip has a solid colour of its own, so that a pixel probe names what was
drawn.

Usage: make_skin.py <folder>
Writes <folder>/skin.ini, scrollbar.bmp, main_imagelist.bmp, filetype_imagelist.bmp and
rating.bmp, the player's main.bmp, button strips and digit strips, and the library window's
medialibrary.bmp and btn_ml_* strips. The colours of the skin.ini keys and of the pieces are
all different from each other.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                "tests"))
import skin_golden  # noqa: E402  (the table of every section and key)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "skins"))
import make_default_skin  # noqa: E402  (the player's layout, drawn here in probe colours)

BACKGROUND = (16, 16, 16)  # picture pixels no piece covers
MASK = (255, 0, 255)


class Colours:
    """Distinct colours, none of them the background or the mask colour."""

    def __init__(self):
        self.used = {BACKGROUND, MASK}
        self.n = 0

    def next(self):
        while True:
            self.n += 1
            n = self.n
            c = (40 + (n * 67) % 200, 30 + (n * 131) % 210, 50 + (n * 29) % 190)
            if c not in self.used:
                self.used.add(c)
                return c


# The pieces of scrollbar.bmp: (key, width, height). The vertical bar is 12 wide, the horizontal
# bar 12 high; arrows 12, thumbs 20 long, shades 2, the corner square 12; header pieces 20 high.
SCROLLBAR_PIECES = [
    ("left", 12, 12), ("right", 12, 12), ("left_shadow", 2, 12), ("right_shadow", 2, 12),
    ("tick_horz", 20, 12), ("tile_horz", 4, 12),
    ("top", 12, 12), ("bottom", 12, 12), ("top_shadow", 12, 2), ("bottom_shadow", 12, 2),
    ("tick_vert", 12, 20), ("tile_vert", 12, 4), ("corner_bottom", 12, 12),
    ("header_left", 2, 20), ("header_right", 2, 20), ("header_tile", 4, 20),
    ("header_focus_left", 2, 20), ("header_focus_tile", 4, 20), ("header_focus_right", 2, 20),
    ("header_up_arrow", 8, 20), ("header_down_arrow", 8, 20), ("header_drop_arrow", 10, 20),
    ("header_drop_focus_arrow", 10, 20),
    ("spliter_v_upper", 6, 6), ("spliter_v_tile", 6, 4), ("spliter_v_center", 6, 10),
    ("spliter_v_bottom", 6, 6),
]
# Image strips: (file, image width, image height, count).
STRIPS = [
    ("main_imagelist.bmp", 16, 16, 24),
    ("filetype_imagelist.bmp", 12, 12, 15),
    ("rating.bmp", 40, 12, 5),
]
FONT = "DejaVu Sans"


write_bmp = make_default_skin.write_bmp


def pack(pieces, colours, width):
    """Places the pieces in rows of a picture `width` wide, 1 pixel apart. Returns the rectangles
    (left, top, right, bottom) by key, the colours by key and the picture's height."""
    rects, height = make_default_skin.pack_pieces(pieces, width)
    fills = {key: colours.next() for key, _, _ in pieces}
    return rects, fills, height


def paint(width, height, rects, fills):
    pixels = [[BACKGROUND] * width for _ in range(height)]
    for key, (l, t, r, b) in rects.items():
        for yy in range(t, b):
            for xx in range(l, r):
                pixels[yy][xx] = fills[key]
    return pixels


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    colours = Colours()

    # Colours of the skin.ini keys first, so the pieces never take one of them.
    values = {}
    for section, _record, _mode, entries in skin_golden.SECTIONS:
        for normal, mini, kind in entries:
            for name in {normal, mini}:
                if kind == skin_golden.C:
                    r, g, b = colours.next()
                    values[(section, name)] = str(r | (g << 8) | (b << 16))
    trans = str(MASK[0] | (MASK[1] << 8) | (MASK[2] << 16))
    for section in ("MAIN_BODY", "ML_BODY", "SCROLLBAR_ELEMENT"):
        values[(section, "trans_color")] = trans

    rects, fills, height = pack(SCROLLBAR_PIECES, colours, 128)
    write_bmp(os.path.join(folder, "scrollbar.bmp"), 128, height, paint(128, height, rects, fills))
    for key, rect in rects.items():
        values[("SCROLLBAR_CTRL_RECT", key)] = "RECT(%d,%d,%d,%d)" % rect

    # The library window's pictures and rectangles: the Default skin's layout, every piece and
    # strip frame in a colour of its own.
    values.update(make_default_skin.library_skin(folder, probe=True, colours=colours))

    # The player's pictures and rectangles: the Default skin's layout, every piece and frame in a
    # colour of its own.
    values.update(make_default_skin.player_skin(folder, probe=True, colours=colours))

    for name, w, h, count in STRIPS:
        pixels = [[None] * (w * count) for _ in range(h)]
        for i in range(count):
            c = colours.next()
            for yy in range(h):
                for xx in range(w):
                    # A mask-coloured corner in every frame: it must come out transparent.
                    pixels[yy][i * w + xx] = MASK if (xx == 0 and yy == 0) else c
        write_bmp(os.path.join(folder, name), w * count, h, pixels)

    lines = ["; fixture skin"]
    for section, _record, _mode, entries in skin_golden.SECTIONS:
        lines.append("")
        lines.append("[%s]" % section)
        for normal, mini, kind in entries:
            for name in sorted({normal, mini}):
                value = values.get((section, name))
                if value is None:
                    if kind == skin_golden.T:
                        value = FONT
                    elif kind == skin_golden.I:
                        value = {"height": "16" if section == "LIST_ELEMENT" else "20",
                                 "type": "1", "version": "1", "align": "2"}.get(name, "9")
                        if name in ("bold", "shadow"):
                            value = "0"
                    elif kind == skin_golden.R:
                        value = "RECT(0,0,0,0)"
                    elif kind == skin_golden.P:
                        value = "POINT(0,0)"
                    else:
                        value = "0"
                lines.append("%s = %s" % (name, value))
    with open(os.path.join(folder, "skin.ini"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp949"))


main()
