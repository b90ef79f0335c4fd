#!/usr/bin/python3
"""A second, independent implementation of the lyrics wrapping: the cutting and time schemes of
the seven variants written from their description, with python's codecs for the measures.

  wrap_reference.py cases FOLDER SEED COUNT
      writes FOLDER/table-N.bin (random width tables) and prints, per random case:
        CASE variant width lines two one duration table(-1 = none) text-hex
        PIECE kind time text-utf16le-hex        (one per expected piece)
        END
Variants: wfix, wvt, wvn (wide fixed, variable with and without a width table),
nfix, nfixt, nvt, nvn (narrow ones). The system's ANSI code page is 949.
"""
import os
import random
import sys

ACP = "cp949"
MAX_LINES = 2048
MAX_PIECES = 2048
MAX_PER_LINE = 20
MAX_LINE = 255


def is_lead(b):
    return 0x81 <= b <= 0xFE


def script_page(c):
    o = ord(c)
    if 0x0400 <= o <= 0x04FF:
        return "cp1251"
    if 0x0530 <= o <= 0x058F or 0x0600 <= o <= 0x06FF:
        return "cp1256"
    if 0x3000 <= o <= 0x303F:
        return "cp949"
    if 0x3040 <= o <= 0x30FF:
        return "cp932"
    if 0x3130 <= o <= 0x318F or 0xAC00 <= o <= 0xD7A3:
        return "cp949"
    if 0x4E00 <= o <= 0x9FFF:
        return "gbk"
    return ACP


def converted(c):
    try:
        return c.encode(script_page(c))
    except UnicodeEncodeError:
        return b"?"


def wmeasure(c):
    b = converted(c)
    return 2 if b and is_lead(b[0]) else 1


def byte_length(line):
    return sum(len(converted(c)) for c in line)


# ---- parsing ------------------------------------------------------------------------------------

def read_number(text, pos, digit):
    v = 0
    while pos < len(text) and digit(text[pos]):
        v = min(v * 10 + int(text[pos]) if isinstance(text, str) else v * 10 + text[pos] - 48,
                1_000_000_000)
        pos += 1
    return v


def read_time(text, pos):
    if isinstance(text, str):
        digit = lambda ch: "0" <= ch <= "9"
    else:
        digit = lambda ch: 48 <= ch <= 57
    return (read_number(text, pos, digit) * 6000 + read_number(text, pos + 3, digit) * 100 +
            read_number(text, pos + 6, digit))


def parse(text):
    """[(time, line)] from a str (wide) or bytes (narrow)."""
    if isinstance(text, str):
        lf, br, sp, cr = "\n", "[", " ", "\r"
    else:
        lf, br, sp, cr = b"\n"[0], b"["[0], b" "[0], b"\r"[0]
    if len(text) == 0:
        return []

    def skip(pos):
        while pos < len(text) and text[pos] == sp:
            pos += 1
        return min(pos, len(text))

    def trimmed(start, end):
        while end > start and text[end - 1] in (cr, lf, sp):
            end -= 1
        return text[start:end]

    lines = []
    t = read_time(text, 1)
    start = skip(min(10, len(text)))
    while True:
        p = start
        found = -1
        while p + 1 < len(text):
            if text[p] == lf and text[p + 1] == br:
                found = p
                break
            p += 1
        if found < 0:
            break
        lines.append((t, trimmed(start, found)))
        t = read_time(text, found + 2)
        start = skip(min(found + 11, len(text)))
    lines.append((t, trimmed(start, len(text))))
    lines = lines[:MAX_LINES]
    out = []
    for t, line in lines:
        if isinstance(line, str):
            line = line[:MAX_LINE]
        else:
            line = cut_bytes(line, MAX_LINE)
        out.append((t, line))
    return out


def cut_bytes(b, limit):
    i = 0
    while i < len(b):
        n = 2 if is_lead(b[i]) and i + 1 < len(b) else 1
        if i + n > limit:
            break
        i += n
    return b[:i]


def chars_of(b):
    out, i = [], 0
    while i < len(b):
        n = 2 if is_lead(b[i]) and i + 1 < len(b) else 1
        out.append(b[i:i + n])
        i += n
    return out


def to_wide(b):
    return b.decode(ACP, errors="replace")


# ---- the common cutting scheme -------------------------------------------------------------------

def cut(items, limit, measure, drop_leading_space=False, space=" "):
    """items: list of characters; returns [(chars, closed_by_limit)]."""
    pieces, cur, total = [], [], 0
    for ch in items:
        if drop_leading_space and not cur and ch == space:
            continue
        m = measure(ch)
        total += m
        if total < limit:
            cur.append(ch)
        elif total == limit:
            cur.append(ch)
            pieces.append((cur, True))
            cur, total = [], 0
        else:
            if cur:
                pieces.append((cur, True))
            cur, total = [ch], m
            if m >= limit:
                pieces.append((cur, True))
                cur, total = [], 0
    if cur:
        pieces.append((cur, False))
    return pieces


# ---- times ------------------------------------------------------------------------------------------

def line_times(n, t, end, keep):
    """The first `keep` pieces take t, the rest are spread towards `end`."""
    if end <= t:
        return [t] * n
    step = (end - t) // n  # end > t: the same as truncating toward zero
    return [t if k < keep else end - (n - k) * step for k in range(n)]


def end_of(lines, i, rule, duration):
    if i + 1 < len(lines):
        return lines[i + 1][0]
    t = lines[i][0]
    prev = lines[i - 1][0] if i > 0 else 0
    if rule == "min":
        return min(2 * t - prev, duration)
    if rule == "double":
        return 2 * t - prev
    return duration


# ---- variants -------------------------------------------------------------------------------------

def piece_texts_fixed(line, pieces_chars, whole):
    """Fixed layouts: an empty last piece goes, one piece left means the whole line, pieces
    trimmed, empty pieces kept only first. Items are (text, pad) pairs."""
    if pieces_chars and not pieces_chars[-1][0].strip(" "):
        pieces_chars = pieces_chars[:-1]
    if len(pieces_chars) == 1:
        pieces_chars = [(whole, "")]
    out = []
    for i, (text, pad) in enumerate(pieces_chars):
        text = text.strip(" ") + pad
        if text == "" and i > 0:
            continue
        out.append(text)
    return out


def wrap(variant, p, text, table, duration):
    width, lines_n, two, one = p["width"], p["lines"], p["two"], p["one"]
    narrow = variant.startswith("n")
    lines = parse(text)
    result = []  # [(kind, time, text)]

    def tw(c):
        o = ord(c)
        return table[16 + o] if 16 + o < len(table) else 0

    for i, (t, line) in enumerate(lines):
        pieces = None
        if variant == "wfix":
            limit = width // one
            if byte_length(line) == 0:
                pieces = []
            elif byte_length(line) <= limit:
                pieces = [line.lstrip(" ")]
            else:
                cs = cut(list(line), limit, wmeasure, drop_leading_space=True)
                pieces = piece_texts_fixed(line, [("".join(c), "") for c, _ in cs],
                                           line.lstrip(" "))
            keep, rule = 2, "min"
        elif variant == "nfix":
            limit = width // one
            if len(line) < 2:
                pieces = []
            elif len(line) <= limit:
                pieces = [to_wide(line.lstrip(b" "))]
            else:
                cs, cur, pad = [], b"", False
                for ch in chars_of(line):
                    if ch == b" " and not cur:
                        continue
                    if len(ch) == 1:
                        cur += ch
                        if len(cur) >= limit:
                            cs.append((cur, False))
                            cur = b""
                    else:
                        if len(cur) + 2 <= limit:
                            cur += ch
                            if len(cur) == limit:
                                cs.append((cur, False))
                                cur = b""
                        elif cur:
                            cs.append((cur, True))  # completed with a space
                            cur = ch
                            if len(cur) >= limit:
                                cs.append((cur, False))
                                cur = b""
                        else:
                            cs.append((ch, False))  # a character wider than the piece
                if cur:
                    cs.append((cur, False))
                pieces = piece_texts_fixed(
                    line, [(to_wide(c), " " if padded else "") for c, padded in cs],
                    to_wide(line.lstrip(b" ")))
            keep, rule = 2, "min"
        elif variant == "nfixt":
            wline = to_wide(line)
            if len(wline) == 0:
                pieces = []
            else:
                closed, cur, total, skipped = [], [], 0, False
                for c in wline:
                    if len(cur) == 15:
                        closed.append(cur)
                        cur, total, skipped = [], 0, False
                    if not cur and c == " " and not skipped:
                        skipped = True
                        continue
                    w = tw(c)
                    ch = c if w else " "
                    total += w
                    if total < width:
                        cur.append(ch)
                    elif total == width:
                        cur.append(ch)
                        closed.append(cur)
                        cur, total, skipped = [], 0, False
                    else:
                        if cur:
                            closed.append(cur)
                        cur, total, skipped = [ch], w, False
                        if w >= width:
                            closed.append(cur)
                            cur, total = [], 0
                if not closed:
                    pieces = [wline]
                else:
                    pieces = []
                    for c in closed:
                        s = "".join(c)
                        if s.endswith(" "):
                            s = s[:-1]
                        pieces.append(s)
                    if cur:
                        pieces.append("".join(cur))
            keep, rule = max(lines_n, 2), "min"
        elif variant in ("wvt", "nvt"):
            wline = to_wide(line) if narrow else line
            if len(wline) == 0:
                pieces = [] if narrow else [("", "")]
            else:
                space_w = tw(" ")
                items = [(c if tw(c) else " ", tw(c) if tw(c) else space_w) for c in wline]
                cs = cut(items, width, lambda it: it[1])
                if not any(closed for _, closed in cs):
                    pieces = [("".join(it[0] for it in items), wline)]
                else:
                    pieces = []
                    for c, closed in cs:
                        s = "".join(it[0] for it in c)
                        if closed and s.endswith(" "):
                            s = s[:-1]
                        pieces.append((s, s))
            keep, rule = 1, "double"
        else:  # wvn, nvn
            if narrow:
                items = chars_of(line)
                measure = lambda ch: two if len(ch) == 2 else one
                join = lambda cs: to_wide(b"".join(cs))
                empty = len(line) == 0
            else:
                items = list(line)
                measure = lambda ch: one if wmeasure(ch) == 1 else two
                join = lambda cs: "".join(cs)
                empty = len(line) == 0 or width == 0
            if empty:
                pieces = [] if narrow else [""]
            else:
                cs = cut(items, width, measure)
                if not any(closed for _, closed in cs):
                    pieces = [join(items)]
                else:
                    pieces = [join(c) for c, _ in cs]
            keep, rule = 2, "end"
        pieces = pieces[:MAX_PER_LINE]
        if not pieces:
            continue
        end = end_of(lines, i, rule, duration)
        times = line_times(len(pieces), t, end, keep)
        for k, piece in enumerate(pieces):
            if len(result) >= MAX_PIECES:
                break
            entry = piece[0] if isinstance(piece, tuple) else piece
            result.append((8 if k == 0 else 7, times[k], entry))
    return result


# ---- random cases --------------------------------------------------------------------------------

ALPHABETS = [
    "abcdefghijklmnopqrstuvwxyz ABCDEFG0123456789.,!?",
    "".join(chr(c) for c in range(0xAC00, 0xAC00 + 400, 7)) + "  ",
    "".join(chr(c) for c in range(0x3041, 0x3094)) + " ",
    "".join(chr(c) for c in range(0x4E00, 0x4E00 + 300, 3)) + " ",
    "".join(chr(c) for c in range(0x0410, 0x0450)) + " ",
    "     a",
]


def random_line(rng):
    alphabet = "".join(rng.sample(ALPHABETS, rng.randint(1, 3)))
    n = rng.choice([0, 1, 2, 5, 10, 16, 17, 25, 40, 80, 200, 300])
    return "".join(rng.choice(alphabet) for _ in range(n))


def random_text(rng, narrow):
    t = rng.randint(0, 3000)
    out = []
    for _ in range(rng.randint(1, 12)):
        t += rng.choice([0, 1, 50, 300, 1000, 4000]) if out else 0
        if rng.random() < 0.05:
            t = max(0, t - rng.randint(0, 500))  # marks out of order
        mark = "[%02d:%02d:%02d]" % (t // 6000 % 100, t // 100 % 60, t % 100)
        line = random_line(rng)
        if rng.random() < 0.2:
            line = " " * rng.randint(1, 3) + line + " \r"
        out.append(mark + line)
    text = "\n".join(out)
    if narrow:
        return text.encode(ACP, errors="replace")
    return text


def random_table(rng):
    size = rng.choice([65552, 65552, 65552, 40000, 20])
    body = bytearray(rng.choice([0, 1, 5, 6, 7, 8, 12, 16, 24]) for _ in range(65536))
    for c in range(0x20, 0x7F):
        body[c] = rng.choice([4, 5, 6, 7, 8])
    body[0x20] = rng.choice([0, 3, 4])
    head = bytearray(16)
    return bytes(head + body)[:size]


def main():
    folder, seed, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    tables = [random_table(rng) for _ in range(4)]
    for k, t in enumerate(tables):
        with open(os.path.join(folder, "table-%d.bin" % k), "wb") as f:
            f.write(t)
    out = sys.stdout
    for variant in ("wfix", "wvt", "wvn", "nfix", "nfixt", "nvt", "nvn"):
        for _ in range(count):
            p = {
                "width": rng.choice([64, 96, 128, 128, 160, 320, 1600]),
                "lines": rng.choice([1, 2, 2, 3, 4]),
                "two": rng.choice([12, 16, 16, 20]),
                "one": rng.choice([6, 8, 8, 10, 40]),
            }
            duration = rng.choice([0, 100, 5000, 20000, 100000])
            table_index = rng.randrange(len(tables)) if variant in ("wvt", "nfixt", "nvt") else -1
            table = tables[table_index] if table_index >= 0 else b""
            narrow = variant.startswith("n")
            text = random_text(rng, narrow)
            raw = text if narrow else text.encode("utf-16-le")
            out.write("CASE %s %d %d %d %d %d %d %s\n" % (variant, p["width"], p["lines"], p["two"],
                                                          p["one"], duration, table_index,
                                                          raw.hex() or "-"))
            for kind, time, piece in wrap(variant, p, text, table, duration):
                out.write("PIECE %d %d %s\n" % (kind, time, piece.encode("utf-16-le").hex() or "-"))
            out.write("END\n")


if __name__ == "__main__":
    main()
