#!/usr/bin/python3
"""Draws the Default skin's player, equaliser, playlist-frame, library-window and scroll-bar
pictures and writes its skin.ini, with the standard library alone.

Usage: make_default_skin.py <template skin.ini> <output folder> [<rating bitmap path> ...]
The template gives every section the pictures here do not draw (fonts and colours); the player's
and the library window's sections and the scroll bar rectangles are replaced by the ones laid out
below. Each
further argument names a file to receive the five-frame rating bitmap (the language bundles').

The layout is also used by the tests' fixture skin (`player_skin(probe=True)`,
`library_skin(probe=True)`), which fills every
piece and every strip frame with a solid colour of its own so that a pixel probe names it.
"""
import os
import struct
import sys

MASK = (255, 0, 255)
TRANS = MASK[0] | (MASK[1] << 8) | (MASK[2] << 16)


def write_bmp(path, width, height, pixels):
    """24-bit bottom-up BMP; pixels[y][x] = (r, g, b)."""
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixels[y][x]
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        body += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


class Canvas:
    def __init__(self, width, height, fill=MASK):
        self.w, self.h = width, height
        self.px = [[fill] * width for _ in range(height)]

    def rect(self, l, t, r, b, c):
        for y in range(max(0, t), min(self.h, b)):
            row = self.px[y]
            for x in range(max(0, l), min(self.w, r)):
                row[x] = c

    def frame(self, l, t, r, b, c):
        self.rect(l, t, r, t + 1, c)
        self.rect(l, b - 1, r, b, c)
        self.rect(l, t, l + 1, b, c)
        self.rect(r - 1, t, r, b, c)

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def cut_corners(self, l, t, r, b, n, corners="lt rt lb rb"):
        """Round a piece's outer corners by making small triangles transparent; `corners` names
        those that lie on the window's outline (a piece's side that joins another stays square)."""
        for i in range(n):
            for j in range(n - i):
                if "lt" in corners:
                    self.dot(l + j, t + i, MASK)
                if "rt" in corners:
                    self.dot(r - 1 - j, t + i, MASK)
                if "lb" in corners:
                    self.dot(l + j, b - 1 - i, MASK)
                if "rb" in corners:
                    self.dot(r - 1 - j, b - 1 - i, MASK)

    def save(self, path):
        write_bmp(path, self.w, self.h, self.px)


# ---- The player's layout: outer sizes, pieces of main.bmp and zones (client coordinates).
BODY = (300, 120)
MAIN_BODY = {
    "rect_default": (0, 0, 300, 360),
    "rect_main": (0, 0, 300, 120),
    "rect_mainex": (0, 0, 300, 360),
    "rect_mini": (0, 0, 400, 28),
}
PIECES = {
    "body": (0, 0, 300, 120),
    "bodyex": (0, 120, 300, 240),
    "miniL": (0, 240, 210, 268),
    "miniT": (210, 240, 218, 268),
    "miniR": (218, 240, 358, 268),
    "plB": (0, 268, 300, 292),
    "plLU": (0, 292, 6, 298),
    "plLT": (6, 292, 12, 300),
    "plLB": (12, 292, 18, 298),
    "plRU": (18, 292, 24, 298),
    "plRT": (24, 292, 30, 300),
    "plRB": (30, 292, 36, 298),
    "eq": (0, 340, 210, 386),
    "image": (220, 340, 230, 350),
}
for _k in range(1, 11):
    PIECES["visualL%d" % _k] = (40 + (_k - 1) * 8, 292, 46 + (_k - 1) * 8, 316)
    PIECES["visualR%d" % _k] = (120 + (_k - 1) * 8, 292, 126 + (_k - 1) * 8, 316)
    PIECES["visualLM%d" % _k] = ((_k - 1) * 42, 320, (_k - 1) * 42 + 40, 324)
    PIECES["visualRM%d" % _k] = ((_k - 1) * 42, 328, (_k - 1) * 42 + 40, 332)
MAIN_BMP = (420, 390)

MAIN_CTRL = {
    "logo": (6, 4, 60, 16),
    "eqwnd": (6, 20, 216, 66),
    "imagewnd": (0, 0, 0, 0),
    "mini": (246, 4, 258, 16),
    "hide": (262, 4, 274, 16),
    "close": (282, 4, 294, 16),
    "title": (10, 22, 210, 36),
    "artist": (10, 38, 210, 50),
    "type": (10, 52, 210, 64),
    "time": (222, 22, 277, 38),
    "volume": (222, 44, 278, 52),
    "visual_left": (282, 24, 288, 48),
    "visual_right": (290, 24, 296, 48),
    "position": (10, 70, 290, 78),
    "prev": (10, 86, 30, 106),
    "play": (32, 86, 52, 106),
    "next": (54, 86, 74, 106),
    "mute": (80, 88, 96, 104),
    "remain": (98, 88, 114, 104),
    "repeat": (122, 88, 138, 104),
    "random": (140, 88, 156, 104),
    "pl": (166, 88, 182, 104),
    "eq": (184, 88, 200, 104),
    "viz": (202, 88, 218, 104),
    "ml": (220, 88, 236, 104),
    # The playlist frame's buttons and the size grip lie in plB of the extended layout.
    "add": (8, 340, 24, 356),
    "save": (26, 340, 42, 356),
    "clear": (44, 340, 60, 356),
    "musicid": (62, 340, 78, 356),
    "size": (288, 348, 300, 360),
}
MINI_CTRL = {
    "logo": (4, 6, 20, 22),
    "prev": (22, 7, 36, 21),
    "play": (38, 7, 52, 21),
    "next": (54, 7, 68, 21),
    "volume": (72, 11, 120, 17),
    "mute": (124, 8, 136, 20),
    "remain": (138, 8, 150, 20),
    "time": (154, 9, 181, 19),
    "ml": (190, 8, 202, 20),
    "title": (214, 7, 256, 21),
    "preset": (262, 4, 312, 15),
    "visual_left": (262, 17, 302, 21),
    "visual_right": (262, 22, 302, 26),
    "mini": (346, 8, 358, 20),
    "hide": (362, 8, 374, 20),
    "close": (378, 8, 390, 20),
    "size": (392, 20, 400, 28),
}
EQ_CTRL = {
    "preset": (12, 22, 110, 34),
    "save": (150, 22, 162, 34),
    "delete": (164, 22, 176, 34),
    "reset": (178, 22, 190, 34),
    "close": (200, 22, 212, 34),
}
for _i in range(10):
    EQ_CTRL["eq%d" % (_i + 1)] = (12 + _i * 18, 36, 24 + _i * 18, 64)

# Strips: file -> (frames, frame width, frame height, glyph).
STRIPS = {
    "btn_main_pl.bmp": (6, 16, 16, "pl"), "btn_main_eq.bmp": (6, 16, 16, "eq"),
    "btn_main_viz.bmp": (6, 16, 16, "viz"), "btn_main_ml.bmp": (6, 16, 16, "ml"),
    "btn_main_mini.bmp": (4, 12, 12, "mini"), "btn_main_hide.bmp": (4, 12, 12, "hide"),
    "btn_main_close.bmp": (4, 12, 12, "close"), "btn_main_play.bmp": (4, 20, 20, "play"),
    "btn_main_pause.bmp": (4, 20, 20, "pause"), "btn_main_prev.bmp": (4, 20, 20, "prev"),
    "btn_main_next.bmp": (4, 20, 20, "next"), "btn_main_repeat.bmp": (6, 16, 16, "repeat"),
    "btn_main_random.bmp": (6, 16, 16, "random"), "btn_main_add.bmp": (4, 16, 16, "add"),
    "btn_main_save.bmp": (4, 16, 16, "save"), "btn_main_clear.bmp": (4, 16, 16, "clear"),
    "btn_main_musicid.bmp": (4, 16, 16, "musicid"), "btn_main_volume.bmp": (4, 8, 8, "thumb"),
    "btn_main_mute.bmp": (4, 16, 16, "mute"), "btn_main_remain.bmp": (4, 16, 16, "remain"),
    "btn_main_position.bmp": (4, 12, 8, "thumb"),
    "btn_mini_ml.bmp": (6, 12, 12, "ml"), "btn_mini_mini.bmp": (4, 12, 12, "mini"),
    "btn_mini_hide.bmp": (4, 12, 12, "hide"), "btn_mini_close.bmp": (4, 12, 12, "close"),
    "btn_mini_play.bmp": (4, 14, 14, "play"), "btn_mini_pause.bmp": (4, 14, 14, "pause"),
    "btn_mini_prev.bmp": (4, 14, 14, "prev"), "btn_mini_next.bmp": (4, 14, 14, "next"),
    "btn_mini_volume.bmp": (4, 6, 6, "thumb"), "btn_mini_mute.bmp": (4, 12, 12, "mute"),
    "btn_mini_remain.bmp": (4, 12, 12, "remain"),
    "btn_eq_close.bmp": (4, 12, 12, "close"), "btn_eq_save.bmp": (4, 12, 12, "save"),
    "btn_eq_delete.bmp": (4, 12, 12, "clear"), "btn_eq_reset.bmp": (4, 12, 12, "reset"),
    "btn_eq_slider.bmp": (2, 12, 28, "slider"), "btn_eq_tick.bmp": (4, 12, 6, "thumb"),
    "number_main.bmp": (13, 10, 16, "digits"), "number_mini.bmp": (13, 6, 10, "digits"),
}
IMAGE_LISTS = {
    "main_imagelist.bmp": (24, 16, 16),
    "filetype_imagelist.bmp": (15, 12, 12),
}
SCROLL_PIECE = 12

# ---- Colours of the Default skin.
DARK = (40, 44, 52)
PANEL = (58, 64, 76)
EDGE = (96, 104, 120)
LIGHT = (200, 206, 216)
ACCENT = (90, 170, 240)
FRAME_TINTS = [(150, 156, 168), (210, 216, 228), (90, 170, 240), (80, 84, 92),
               (120, 200, 255), (60, 120, 180)]
# The player's six-frame toggles rest on frame 0 while on and frame 2 while off (1 and 3 hovered,
# 4 and 5 pressed), so their strips hold the lit look first.
TOGGLE_KINDS = {"pl", "eq", "viz", "ml", "repeat", "random"}
TOGGLE_TINTS = [ACCENT, (120, 200, 255), (150, 156, 168), (210, 216, 228), (60, 120, 180),
                (80, 84, 92)]

# Digits as 3 x 5 cells.
DIGITS = ["111101101101111", "010110010010111", "111001111100111", "111001111001111",
          "101101111001001", "111100111001111", "111100111101111", "111001001001001",
          "111101111101111", "111101111001111"]


# Pictures of what each button does, on a 9 x 9 grid ("X" drawn), scaled to the button's face.
GLYPHS = {
    "play": [".........",
             ".XX......",
             ".XXXX....",
             ".XXXXXX..",
             ".XXXXXXX.",
             ".XXXXXX..",
             ".XXXX....",
             ".XX......",
             "........."],
    "pause": [".........",
              ".XX...XX.",
              ".XX...XX.",
              ".XX...XX.",
              ".XX...XX.",
              ".XX...XX.",
              ".XX...XX.",
              ".XX...XX.",
              "........."],
    "stop": [".........",
             "..XXXXX..",
             ".XXXXXXX.",
             ".XXXXXXX.",
             ".XXXXXXX.",
             ".XXXXXXX.",
             ".XXXXXXX.",
             "..XXXXX..",
             "........."],
    "prev": [".........",
             ".X.....X.",
             ".X....XX.",
             ".X..XXXX.",
             ".XXXXXXX.",
             ".X..XXXX.",
             ".X....XX.",
             ".X.....X.",
             "........."],
    "close": [".........",
              ".XX...XX.",
              "..XX.XX..",
              "...XXX...",
              "....X....",
              "...XXX...",
              "..XX.XX..",
              ".XX...XX.",
              "........."],
    # Down to the small player: an arrow into the lower left corner.
    "mini": [".........",
             ".......X.",
             "......X..",
             ".X...X...",
             ".X..X....",
             ".X.X.....",
             ".XX......",
             ".XXXXX...",
             "........."],
    # Out of sight: a chevron down onto the task bar's line.
    "hide": [".........",
             ".........",
             ".X.....X.",
             "..X...X..",
             "...X.X...",
             "....X....",
             ".........",
             ".XXXXXXX.",
             "........."],
    "add": [".........",
            "....X....",
            "....X....",
            "....X....",
            ".XXXXXXX.",
            "....X....",
            "....X....",
            "....X....",
            "........."],
    # A diskette.
    "save": [".........",
             ".XXXXXX..",
             ".X.XX.XX.",
             ".X.XX..X.",
             ".X.....X.",
             ".X.XXX.X.",
             ".X.X.X.X.",
             ".XXXXXXX.",
             "........."],
    # A waste bin.
    "clear": ["....X....",
              "..XXXXX..",
              ".XXXXXXX.",
              "..X.X.X..",
              "..X.X.X..",
              "..X.X.X..",
              "..X.X.X..",
              "..XXXXX..",
              "........."],
    # Back to the start: a circling arrow.
    "reset": [".........",
              "...XXX.X.",
              "..X...XX.",
              ".X...XXX.",
              ".X.......",
              ".X.....X.",
              "..X...X..",
              "...XXX...",
              "........."],
    # The play list: bullets and lines.
    "pl": [".........",
           ".X.XXXXX.",
           ".........",
           ".X.XXXXX.",
           ".........",
           ".X.XXXXX.",
           ".........",
           ".X.XXXXX.",
           "........."],
    # The equaliser: three sliders, each at its own height.
    "eq": [".........",
           ".X...X.X.",
           ".X..XXXX.",
           ".X...X.X.",
           "XXX..X.X.",
           ".X...XXXX",
           ".X...X.X.",
           ".X...X.X.",
           "........."],
    # The level meters: rising bars.
    "viz": [".........",
            ".......X.",
            ".......X.",
            ".....X.X.",
            ".....X.X.",
            "...X.X.X.",
            "...X.X.X.",
            ".X.X.X.X.",
            "........."],
    # The media library: books on a shelf, one leaning.
    "ml": [".........",
           ".XX.X..X.",
           ".XX.X..X.",
           ".XX.X.X..",
           ".XX.X.X..",
           ".XX.XX...",
           ".XX.XX...",
           "XXXXXXXXX",
           "........."],
    # Repeat: a circle closed by an arrow head.
    "repeat": [".........",
               "...XXXX..",
               "..X....X.",
               ".X....XXX",
               ".X.....X.",
               ".X.......",
               "..X....X.",
               "...XXXX..",
               "........."],
    # Shuffle: two crossing arrows.
    "random": [".........",
               ".......X.",
               ".XX..XXXX",
               "...XX..X.",
               "....X....",
               "...XX..X.",
               ".XX..XXXX",
               ".......X.",
               "........."],
    # Mute: a loudspeaker with a cross.
    "mute": [".........",
             "...X.....",
             "..XX.....",
             "XXXX.X.X.",
             "XXXX..X..",
             "XXXX.X.X.",
             "..XX.....",
             "...X.....",
             "........."],
    # Remaining or elapsed time: a clock.
    "remain": [".........",
               "..XXXXX..",
               ".X..X..X.",
               ".X..X..X.",
               ".X..XX.X.",
               ".X.....X.",
               ".X.....X.",
               "..XXXXX..",
               "........."],
    # Music information: a pair of notes.
    "musicid": [".........",
                "...XXXXX.",
                "...X...X.",
                "...X...X.",
                "...X...X.",
                ".XXX.XXX.",
                "XXXXXXXX.",
                ".XX..XX..",
                "........."],
    # Search: a magnifying glass.
    "search": [".........",
               "..XXX....",
               ".X...X...",
               ".X...X...",
               ".X...X...",
               "..XXXX...",
               "......X..",
               ".......X.",
               "........."],
    # A new play list: lines with a plus.
    "playlist": [".........",
                 ".XXXXXX..",
                 ".........",
                 ".XXXXXX..",
                 "......X..",
                 ".XXX.XXX.",
                 "......X..",
                 ".........",
                 "........."],
    # Rip the CD: a disc.
    "encoding": ["..XXXXX..",
                 ".X.....X.",
                 "X.......X",
                 "X...X...X",
                 "X..X.X..X",
                 "X...X...X",
                 "X.......X",
                 ".X.....X.",
                 "..XXXXX.."],
    # Send to the player: an arrow into the player.
    "transfer": [".........",
                 ".....XXX.",
                 "..X..X.X.",
                 "..XX.X.X.",
                 "XXXXXX.X.",
                 "..XX.X.X.",
                 "..X..XXX.",
                 ".....XXX.",
                 "........."],
}
GLYPHS.update({
    # Lyrics: lines of text beside a note.
    "lyrics": [".........",
               ".XXX.XXX.",
               ".....X.X.",
               ".XXX.X.X.",
               "...XXX.X.",
               "..XXXX...",
               ".XXXX....",
               "..XX.....",
               "........."],
    "star": ["....X....",
             "....X....",
             "...XXX...",
             "XXXXXXXXX",
             ".XXXXXXX.",
             "..XXXXX..",
             "..XX.XX..",
             ".XX...XX.",
             "........."],
    # The portable player: a body, its screen and its wheel.
    "player": ["..XXXXX..",
               "..X...X..",
               "..X...X..",
               "..XXXXX..",
               "..X...X..",
               "..X.X.X..",
               "..X...X..",
               "..XXXXX..",
               "........."],
    "info": ["....X....",
             ".........",
             "...XX....",
             "....X....",
             "....X....",
             "....X....",
             "....X....",
             "...XXX...",
             "........."],
    # A missing file: a page with a cross.
    "missing": [".XXXXX...",
                ".X...XX..",
                ".X....XX.",
                ".XX..XXX.",
                ".X.XX..X.",
                ".X.XX..X.",
                ".XX..X.X.",
                ".XXXXXXX.",
                "........."],
    # A synchronised play list: lines with a check mark.
    "synced": [".........",
               ".XXXXXX..",
               ".........",
               ".XXXX..X.",
               "......X..",
               ".XX.XX...",
               "...X.....",
               ".........",
               "........."],
    # Tree expanders: closed points right, open points down.
    "collapsed": [".........",
                  "..X......",
                  "..XX.....",
                  "..XXX....",
                  "..XXXX...",
                  "..XXX....",
                  "..XX.....",
                  "..X......",
                  "........."],
    "expanded": [".........",
                 ".........",
                 ".XXXXXXX.",
                 "..XXXXX..",
                 "...XXX...",
                 "....X....",
                 ".........",
                 ".........",
                 "........."],
})
GLYPHS["next"] = [row[::-1] for row in GLYPHS["prev"]]
# What each picture of main_imagelist.bmp shows, by index; the rest are drawn in code.
IMAGE_GLYPHS = {
    0: "play", 1: "lyrics", 2: "musicid", 3: "ml", 4: "remain", 5: "viz", 6: "pl", 7: "synced",
    8: "eq", 9: "search", 10: "transfer", 11: "playlist", 12: "player", 13: "encoding", 14: "add",
    15: "info", 16: "missing", 17: "collapsed", 18: "expanded", 21: "star", 22: "save",
    23: "repeat",
}
CHECK_BOX_UNCHECKED = 19
CHECK_BOX_CHECKED = 20


def draw_pattern(c, l, t, w, h, kind, tint):
    """The picture of `kind`, scaled by whole steps to the largest size that fits inside the
    frame (l, t, w, h) with a pixel to spare on each side, and centred."""
    rows = GLYPHS[kind]
    n = len(rows)
    scale = max(1, min(w - 2, h - 2) // n)
    x0, y0 = l + (w - n * scale) // 2, t + (h - n * scale) // 2
    for y, row in enumerate(rows):
        for x, cell in enumerate(row):
            if cell == "X":
                c.rect(x0 + x * scale, y0 + y * scale, x0 + (x + 1) * scale,
                       y0 + (y + 1) * scale, tint)


def glyph(c, l, t, w, h, kind, tint):
    """The picture for a button kind inside the frame (l, t, w, h)."""
    if kind == "thumb":
        c.rect(l + 1, t + 1, l + w - 1, t + h - 1, tint)
    else:
        draw_pattern(c, l, t, w, h, kind, tint)


def draw_strip(path, frames, fw, fh, kind, probe, colours):
    c = Canvas(fw * frames, fh, MASK)
    for i in range(frames):
        l = i * fw
        if probe:
            col = colours.next()
            c.rect(l, 0, l + fw, fh, col)
            c.dot(l, 0, MASK)  # a transparent corner in every frame
            continue
        if kind == "digits":
            if i < 10:
                cells = DIGITS[i]
                cw, ch = max(1, (fw - 2) // 3), max(1, (fh - 2) // 5)
                for k, on in enumerate(cells):
                    if on == "1":
                        x, y = l + 1 + (k % 3) * cw, 1 + (k // 3) * ch
                        c.rect(x, y, x + cw, y + ch, ACCENT)
            elif i == 10:
                c.rect(l + 1, fh // 2 - 1, l + fw - 1, fh // 2 + 1, ACCENT)
            elif i == 12:
                # The seconds are drawn half a digit to the left: the colon keeps to the left.
                x = l + fw // 4
                c.rect(x, fh // 3, x + 2, fh // 3 + 2, ACCENT)
                c.rect(x, 2 * fh // 3, x + 2, 2 * fh // 3 + 2, ACCENT)
            continue
        if kind == "slider":
            c.rect(l + fw // 2 - 1, 0, l + fw // 2 + 1, fh, ACCENT if i == 1 else EDGE)
            continue
        toggle = frames == 6 and kind in TOGGLE_KINDS
        tint = (TOGGLE_TINTS if toggle else FRAME_TINTS)[i % len(FRAME_TINTS)]
        shown = kind
        if kind == "start_stop":
            # Images 0 to 2 start the queue, 3 to 5 stop it.
            shown = "play" if i < 3 else "stop"
        if kind != "thumb":
            c.rect(l, 0, l + fw, fh, PANEL if i != 3 or toggle else DARK)
            c.frame(l, 0, l + fw, fh, EDGE)
            c.cut_corners(l, 0, l + fw, fh, 2)
        glyph(c, l, 0, fw, fh, shown, tint)
    c.save(path)


class Colours:
    """Distinct colours for probes, none of them the mask colour."""

    def __init__(self, used=()):
        self.used = set(used) | {MASK}
        self.n = 1000

    def next(self):
        while True:
            self.n += 1
            n = self.n
            col = (20 + (n * 71) % 230, 20 + (n * 137) % 230, 20 + (n * 43) % 230)
            if col not in self.used:
                self.used.add(col)
                return col


def draw_main(path, probe, colours):
    c = Canvas(*MAIN_BMP, fill=MASK)
    for key, (l, t, r, b) in PIECES.items():
        col = colours.next() if probe else (PANEL if key.startswith(("body", "mini", "pl"))
                                             else DARK)
        c.rect(l, t, r, b, col)
    if probe:
        # Transparent corners, so that the window region has a shape to check.
        for key in ("body", "bodyex", "miniL", "miniR", "plB"):
            l, t, r, b = PIECES[key]
            c.cut_corners(l, t, r, b, 3)
        # Every meter picture: a band per row so that a probe finds the row's picture.
        c.save(path)
        return
    # The bodies: a panel with a rim, rounded corners, recessed display and slider tracks.
    for key in ("body", "bodyex"):
        l, t, r, b = PIECES[key]
        c.frame(l, t, r, b, EDGE)
        c.rect(l + 4, t + 19, l + 288 - 70, t + 67, DARK)
        c.frame(l + 4, t + 19, l + 218, t + 67, EDGE)
        c.rect(l + 220, t + 20, l + 280, t + 40, DARK)
        c.rect(l + 222, t + 47, l + 278, t + 49, EDGE)
        c.rect(l + 280, t + 22, l + 298, t + 50, DARK)
        c.rect(l + 10, t + 73, l + 290, t + 75, EDGE)
        for x in range(l + 64, l + 236, 4):
            c.dot(x, t + 10, EDGE)
        c.cut_corners(l, t, r, b, 4)
    lb, tb, rb, bb = PIECES["bodyex"]
    # The extended body opens into the list frame: no rounded bottom corners.
    c.rect(lb, bb - 4, lb + 4, bb, PANEL)
    c.rect(rb - 4, bb - 4, rb, bb, PANEL)
    c.rect(lb, bb - 1, rb, bb, EDGE)
    # The mini layout's ends join the tile between them: each is framed and rounded on its outer
    # side only, and draws nothing into the tile's columns.
    l, t, r, b = PIECES["miniL"]
    c.rect(l, t, r, t + 1, EDGE)
    c.rect(l, b - 1, r, b, EDGE)
    c.rect(l, t, l + 1, b, EDGE)
    c.rect(l + 152, t + 7, l + 184, t + 21, DARK)
    c.rect(l + 72, t + 13, l + 120, t + 15, EDGE)
    c.cut_corners(l, t, r, b, 4, "lt lb")
    l, t, r, b = PIECES["miniT"]
    c.rect(l, t, r, t + 1, EDGE)
    c.rect(l, b - 1, r, b, EDGE)
    c.rect(l, t + 6, r, t + 22, DARK)
    l, t, r, b = PIECES["miniR"]
    c.rect(l, t, r, t + 1, EDGE)
    c.rect(l, b - 1, r, b, EDGE)
    c.rect(r - 1, t, r, b, EDGE)
    c.rect(l, t + 6, l + 40, t + 22, DARK)
    c.rect(l + 44, t + 3, l + 96, t + 16, DARK)
    c.cut_corners(l, t, r, b, 4, "rt rb")
    # The list's bottom joins the list frame's sides above it: only its lower corners are round.
    l, t, r, b = PIECES["plB"]
    c.frame(l, t - 1, r, b, EDGE)
    c.cut_corners(l, t - 1, r, b, 4, "lb rb")
    c.rect(l, t, l + 6, t + 1, PANEL)
    c.rect(r - 6, t, r, t + 1, PANEL)
    for key in ("plLT", "plRT", "plLU", "plRU", "plLB", "plRB"):
        l, t, r, b = PIECES[key]
        c.rect(l, t, r, b, PANEL)
        edge_x = l if key.startswith("plL") else r - 1
        c.rect(edge_x, t, edge_x + 1, b, EDGE)
    # Meter pictures: each a full meter at one colour, from green through yellow to red.
    for k in range(1, 11):
        col = (min(255, 40 + k * 22), max(40, 240 - max(0, k - 5) * 40), 60)
        for side in ("L", "R", "LM", "RM"):
            c.rect(*PIECES["visual%s%d" % (side, k)], col)
    l, t, r, b = PIECES["eq"]
    c.rect(l, t, r, b, DARK)
    c.frame(l, t, r, b, EDGE)
    c.save(path)


def draw_check_box(c, l, t, fw, fh, checked):
    """A white box with a dark rim; a checked one carries a check mark, so that the two differ in
    shape and not only in colour."""
    side = min(fw, fh) - 4
    x0, y0 = l + (fw - side) // 2, t + (fh - side) // 2
    c.rect(x0, y0, x0 + side, y0 + side, (255, 255, 255))
    c.frame(x0, y0, x0 + side, y0 + side, DARK)
    if not checked:
        return
    # A tick: a short stroke down to the right, then a long one up to the right, two pixels thick.
    bottom_x, bottom_y = x0 + side // 3 + 1, y0 + side - 4
    for i in range(side // 3):
        c.rect(bottom_x - i, bottom_y - i - 1, bottom_x - i + 1, bottom_y - i + 1, DARK)
    for i in range(side - side // 3 - 3):
        c.rect(bottom_x + i, bottom_y - i - 1, bottom_x + i + 1, bottom_y - i + 1, DARK)


def draw_image_list(path, count, fw, fh, probe, colours, glyphs=None):
    c = Canvas(count * fw, fh, MASK)
    for i in range(count):
        l = i * fw
        if probe:
            c.rect(l, 0, l + fw, fh, colours.next())
            c.dot(l, 0, MASK)
        elif glyphs is not None and i in (CHECK_BOX_UNCHECKED, CHECK_BOX_CHECKED):
            draw_check_box(c, l, 0, fw, fh, i == CHECK_BOX_CHECKED)
        elif glyphs is not None and i in glyphs:
            draw_pattern(c, l, 0, fw, fh, glyphs[i], ACCENT if i < 16 else LIGHT)
        else:
            tint = FRAME_TINTS[i % len(FRAME_TINTS)]
            c.frame(l + 2, 2, l + fw - 2, fh - 2, tint)
            c.rect(l + 4, 4 + i % max(1, fh - 8), l + fw - 4, 5 + i % max(1, fh - 8), tint)
    c.save(path)


# Which way each arrow of scrollbar.bmp points.
ARROW_WAYS = {"left": "left", "right": "right", "top": "up", "bottom": "down",
              "header_up_arrow": "up", "header_down_arrow": "down"}


def triangle(c, l, t, r, b, way, tint):
    """A filled triangle pointing `way` in the middle of (l, t, r, b)."""
    n = max(2, (min(r - l, b - t) - 4) // 2)
    cx, cy = (l + r) // 2, (t + b) // 2
    for i in range(n):
        half = i
        if way in ("up", "down"):
            y = cy - n // 2 + (i if way == "up" else n - 1 - i)
            c.rect(cx - half - 1, y, cx + half + 1, y + 1, tint)
        else:
            x = cx - n // 2 + (i if way == "left" else n - 1 - i)
            c.rect(x, cy - half - 1, x + 1, cy + half + 1, tint)


def draw_scrollbar(path, rects):
    width = max(r[2] for r in rects.values()) + 1
    height = max(r[3] for r in rects.values()) + 1
    c = Canvas(width, height, MASK)
    for key, (l, t, r, b) in rects.items():
        c.rect(l, t, r, b, PANEL)
        if "tile" in key or "shadow" in key:
            c.rect(l, t, r, b, DARK)
        elif "arrow" in key or key in ("left", "right", "top", "bottom"):
            c.frame(l, t, r, b, EDGE)
            triangle(c, l, t, r, b, ARROW_WAYS.get(key, "down"), LIGHT)
        elif "tick" in key:
            c.rect(l + 1, t + 1, r - 1, b - 1, EDGE)
    c.save(path)


def rect_text(r):
    return "RECT(%d,%d,%d,%d)" % tuple(r)


def player_skin(folder, probe=False, colours=None):
    """Writes main.bmp, every player, mini and EQ strip, the digit strips and the image lists to
    `folder`; answers the skin.ini values {(section, key): text} of the player's sections."""
    colours = colours or Colours()
    draw_main(os.path.join(folder, "main.bmp"), probe, colours)
    for name, (frames, fw, fh, kind) in STRIPS.items():
        draw_strip(os.path.join(folder, name), frames, fw, fh, kind, probe, colours)
    values = {("MAIN_BODY", "trans_color"): str(TRANS), ("MAIN_BODY", "type"): "1"}
    for key, r in MAIN_BODY.items():
        values[("MAIN_BODY", key)] = rect_text(r)
    for key, r in PIECES.items():
        values[("MAIN_SKIN_RECT", key)] = rect_text(r)
    for key, r in MAIN_CTRL.items():
        values[("MAIN_CTRL_RECT", key)] = rect_text(r)
    for key, r in MINI_CTRL.items():
        values[("MINI_CTRL_RECT", key)] = rect_text(r)
    for key, r in EQ_CTRL.items():
        values[("EQ_CTRL_RECT", key)] = rect_text(r)
    return values


# ---- The library window's layout (design size 760 x 520): pieces of medialibrary.bmp by key
# (width, height) and zones (client coordinates; the frame anchors them to the right and bottom
# edges as the window grows).
ML_BODY = {"rect_default": (0, 0, 760, 520), "rect_ml": (0, 0, 760, 520)}
ML_PIECES = [
    ("mlUL", 16, 60), ("mlUT", 8, 60), ("mlUR", 16, 60),
    ("mlBL", 16, 64), ("mlBT", 8, 64), ("mlBR", 16, 64),
    ("mlLT", 8, 8), ("mlRT", 8, 8),
    ("mlLU", 8, 8), ("mlLB", 8, 8), ("mlRU", 8, 8), ("mlRB", 8, 8),
    ("mlULB", 80, 16), ("mlBLB", 160, 2), ("mlBRB", 160, 2),
    ("mlHTL", 4, 20), ("mlHTT", 8, 20), ("mlHTR", 4, 20),
    ("mlSTL", 6, 22), ("mlSTT", 4, 22), ("mlSTR", 14, 22),
    ("mlETL", 4, 22), ("mlETT", 4, 22), ("mlETR", 4, 22),
    ("msTTL", 6, 24), ("msTTT", 8, 24), ("msTTR", 6, 24),
    ("msPNL", 4, 10), ("msPNT", 8, 10), ("msPNR", 4, 10),
    ("msPFL", 4, 10), ("msPFT", 8, 10), ("msPFR", 4, 10),
    ("mlMFL", 4, 20), ("mlMFT", 8, 20), ("mlMFR", 4, 20),
    ("mlMDL", 4, 20), ("mlMDT", 8, 20), ("mlMDR", 4, 20),
    ("progress", 20, 10), ("localtreebar", 40, 20), ("devicetreebar", 40, 20),
    ("cdtreebar", 40, 20),
]
ML_CTRL = {
    "menu_file": (16, 6), "menu_play": (0, 6), "menu_view": (0, 6), "menu_option": (0, 6),
    "menu_help": (0, 6),
    "close": (734, 6, 750, 22), "size": (740, 500, 756, 516),
    "search": (690, 32, 744, 54), "searchrange": (16, 32, 106, 54),
    "searchpoint": (16, 34), "editpoint": (34, 52),
    "upper_border": (600, 8, 680, 24), "bottom_left_border": (8, 488, 168, 490),
    "bottom_right_border": (592, 488, 752, 490), "information": (16, 492, 736, 512),
    "play": (16, 460, 60, 484), "add": (64, 460, 108, 484), "new_playlist": (112, 460, 156, 484),
    "clear": (160, 460, 204, 484), "encoding": (604, 460, 648, 484),
    "transfer": (652, 460, 696, 484), "musicid": (700, 460, 744, 484),
}
# The image buttons' strips (four frames: normal, hot, pressed, disabled) and the transfer
# strip's button (six frames).
ML_STRIPS = {
    "btn_ml_close.bmp": (4, 16, 16, "close"), "btn_ml_search.bmp": (4, 54, 22, "search"),
    "btn_ml_play.bmp": (4, 44, 24, "play"), "btn_ml_add.bmp": (4, 44, 24, "add"),
    "btn_ml_playlist.bmp": (4, 44, 24, "playlist"), "btn_ml_clear.bmp": (4, 44, 24, "clear"),
    "btn_ml_encoding.bmp": (4, 44, 24, "encoding"), "btn_ml_transfer.bmp": (4, 44, 24, "transfer"),
    "btn_ml_musicid.bmp": (4, 44, 24, "musicid"),
    "btn_ml_start_stop.bmp": (6, 30, 16, "start_stop"),
}


def pack_pieces(pieces, width):
    """Places the pieces in rows of a picture `width` wide, 1 pixel apart: rectangles by key and
    the picture's height."""
    rects = {}
    x = y = 1
    row = 0
    for key, w, h in pieces:
        if x + w + 1 > width:
            x, y, row = 1, y + row + 1, 0
        rects[key] = (x, y, x + w, y + h)
        x += w + 1
        row = max(row, h)
    return rects, y + row + 1


def cut_corner(c, x, y, sx, sy, n):
    """Makes the triangle of n rows at the corner pixel (x, y) transparent; sx and sy (1 or -1)
    point into the piece."""
    for i in range(n):
        for j in range(n - i):
            c.dot(x + sx * j, y + sy * i, MASK)


def draw_library_piece(c, key, l, t, r, b):
    """The Default look of one piece of medialibrary.bmp."""
    c.rect(l, t, r, b, PANEL)
    if key in ("mlUT", "mlUL", "mlUR"):
        c.rect(l, t, r, t + 1, EDGE)
        c.rect(l, b - 2, r, b, DARK)
        if key == "mlUL":
            c.rect(l, t, l + 1, b, EDGE)
            cut_corner(c, l, t, 1, 1, 3)
        if key == "mlUR":
            c.rect(r - 1, t, r, b, EDGE)
            cut_corner(c, r - 1, t, -1, 1, 3)
    elif key in ("mlBT", "mlBL", "mlBR"):
        c.rect(l, b - 1, r, b, EDGE)
        c.rect(l, t, r, t + 2, DARK)
        if key == "mlBL":
            c.rect(l, t, l + 1, b, EDGE)
            cut_corner(c, l, b - 1, 1, -1, 3)
        if key == "mlBR":
            c.rect(r - 1, t, r, b, EDGE)
            cut_corner(c, r - 1, b - 1, -1, -1, 3)
            for i in range(3):  # the size grip's ridges
                for j in range(i + 1):
                    c.rect(r - 5 - 4 * j, b - 5 - 4 * (i - j), r - 3 - 4 * j, b - 3 - 4 * (i - j),
                           LIGHT)
    elif key in ("mlLT", "mlLU", "mlLB"):
        c.rect(l, t, l + 1, b, EDGE)
        c.rect(r - 2, t, r, b, DARK)
    elif key in ("mlRT", "mlRU", "mlRB"):
        c.rect(r - 1, t, r, b, EDGE)
        c.rect(l, t, l + 2, b, DARK)
    elif key == "mlULB":
        c.rect(l, t, r, b, DARK)
        for i in range(4):
            c.rect(l + 4 + i * 19, t + 5, l + 18 + i * 19, b - 5, ACCENT if i % 2 == 0 else EDGE)
    elif key in ("mlBLB", "mlBRB"):
        c.rect(l, t, r, b, EDGE)
    elif key.startswith("mlHT"):
        c.rect(l, t, r, b, DARK)
        c.rect(l, b - 1, r, b, EDGE)
    elif key.startswith("mlST") or key.startswith("mlET"):
        c.rect(l, t, r, b, (255, 255, 255))
        c.rect(l, t, r, t + 1, EDGE)
        c.rect(l, b - 1, r, b, EDGE)
        if key in ("mlSTL", "mlETL"):
            c.rect(l, t, l + 1, b, EDGE)
        if key in ("mlSTR", "mlETR"):
            c.rect(r - 1, t, r, b, EDGE)
        if key == "mlSTR":
            for i in range(4):  # the range's drop arrow
                c.rect(l + 3 + i, t + 9 + i, r - 4 - i, t + 10 + i, DARK)
    elif key.startswith("msTT"):
        c.rect(l, t, r, b, DARK)
        c.rect(l, t, r, t + 1, EDGE)
    elif key.startswith("msPN"):
        c.rect(l, t, r, b, DARK)
        c.frame(l, t, r, b, EDGE) if key != "msPNT" else c.rect(l, t, r, t + 1, EDGE)
    elif key.startswith("msPF") or key == "progress":
        c.rect(l, t, r, b, ACCENT)
    elif key in ("mlMFL", "mlMFT", "mlMFR"):
        c.rect(l, t, r, b, EDGE)
    elif key in ("mlMDL", "mlMDT", "mlMDR"):
        c.rect(l, t, r, b, DARK)
        c.rect(l, t, r, t + 1, ACCENT)
    elif key == "localtreebar":
        c.rect(l, t, r, b, (60, 110, 160))
    elif key == "devicetreebar":
        c.rect(l, t, r, b, (60, 140, 110))
    elif key == "cdtreebar":
        c.rect(l, t, r, b, (140, 110, 60))


def library_skin(folder, probe=False, colours=None):
    """Writes medialibrary.bmp and the btn_ml_* strips to `folder`; answers the skin.ini values
    {(section, key): text} of ML_BODY, ML_SKIN_RECT and ML_CTRL_RECT."""
    colours = colours or Colours()
    rects, height = pack_pieces(ML_PIECES, 256)
    c = Canvas(256, height, MASK)
    for key, (l, t, r, b) in rects.items():
        if probe:
            c.rect(l, t, r, b, colours.next())
        else:
            draw_library_piece(c, key, l, t, r, b)
    c.save(os.path.join(folder, "medialibrary.bmp"))
    for name, (frames, fw, fh, kind) in ML_STRIPS.items():
        draw_strip(os.path.join(folder, name), frames, fw, fh, kind, probe, colours)
    values = {("ML_BODY", "trans_color"): str(TRANS), ("ML_BODY", "type"): "1"}
    for key, r in ML_BODY.items():
        values[("ML_BODY", key)] = rect_text(r)
    for key, r in rects.items():
        values[("ML_SKIN_RECT", key)] = rect_text(r)
    for key, v in ML_CTRL.items():
        values[("ML_CTRL_RECT", key)] = rect_text(v) if len(v) == 4 else "POINT(%d,%d)" % v
    return values


def rating_bitmap(path):
    """Five frames of 60 x 12, one per rating: frame i holds i + 1 diamonds (stars of our own)
    and dim dots for the rest, so that the ratings differ at a glance; magenta around them."""
    c = Canvas(300, 12, MASK)
    for i in range(5):
        for k in range(5):
            l = i * 60 + k * 12
            if k <= i:
                for y in range(11):
                    half = 5 - abs(5 - y)
                    c.rect(l + 6 - half, y, l + 6 + half, y + 1, ACCENT)
            else:
                c.rect(l + 5, 5, l + 7, 7, EDGE)
    c.save(path)


def parse_template(path):
    """Sections in order, each a list of (key, value)."""
    sections, current = [], None
    with open(path, encoding="cp949") as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = (line[1:-1], [])
                sections.append(current)
            elif "=" in line and current is not None and not line.startswith(";"):
                k, v = line.split("=", 1)
                current[1].append((k.strip(), v.strip()))
    return sections


def main():
    template, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    values = player_skin(folder)
    values.update(library_skin(folder))
    sections = parse_template(template)
    scroll = {}
    for name, entries in sections:
        if name == "SCROLLBAR_CTRL_RECT":
            for k, v in entries:
                scroll[k] = tuple(int(n) for n in v[v.index("(") + 1:v.index(")")].split(","))
    draw_scrollbar(os.path.join(folder, "scrollbar.bmp"), scroll)
    for name, (count, fw, fh) in IMAGE_LISTS.items():
        draw_image_list(os.path.join(folder, name), count, fw, fh, False, None,
                        IMAGE_GLYPHS if name == "main_imagelist.bmp" else None)
    lines = ["; Default skin"]
    replaced = {"MAIN_BODY", "MAIN_SKIN_RECT", "MAIN_CTRL_RECT", "MINI_CTRL_RECT", "EQ_CTRL_RECT",
                "ML_BODY", "ML_SKIN_RECT", "ML_CTRL_RECT"}
    for name, entries in sections:
        lines.append("")
        lines.append("[%s]" % name)
        if name in replaced:
            keys = [k for (s, k) in values if s == name]
            for k in keys:
                lines.append("%s = %s" % (k, values[(name, k)]))
        else:
            for k, v in entries:
                lines.append("%s = %s" % (k, v))
    with open(os.path.join(folder, "skin.ini"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp949"))
    for path in sys.argv[3:]:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        rating_bitmap(path)


if __name__ == "__main__":
    main()
