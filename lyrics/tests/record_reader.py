#!/usr/bin/python3
"""Decodes player lyric records (one hex line each) from the record's description and the
scramble constants header given first. Prints per record: mark type, high and low version,
count, bit-rate byte, then kind, time and text (spaces as "_") of every entry."""
import re
import sys

consts = open(sys.argv[1]).read()


def const(name):
    return int(re.search(r"k%s\s*=\s*(0x[0-9a-fA-F]+|\d+)" % name, consts).group(1), 0)


fixed_bit = 1 << int(re.search(r"kFixedBit\s*=\s*1u\s*<<\s*(\d+)", consts).group(1))
group_of_byte = [int(v) for v in re.search(r"kGroupOfByte\[3\]\s*=\s*\{([^}]*)\}", consts)
                 .group(1).split(",")]


def key(a, b, c):
    return fixed_bit | (a & 0x7F) << 12 | (b & 0x3F) << 6 | (c & 0x3F)


def unscramble(t, k):
    total = 0
    for i in range(3):
        total |= (t[i] & 0x7F) << (7 * group_of_byte[i])
    return (total - k) & ((1 << 21) - 1)


for line in open(sys.argv[2]):
    r = bytes.fromhex(line.strip())
    mark = r[1:16].split(b"]")[0].decode("ascii")
    hi, lo = r[16], r[17]
    k = key(r[18], r[19], r[20])
    count = r[21] << 8 | r[22]
    out = [mark, str(hi), str(lo), str(count), str(r[24])]
    pos = 64
    for _ in range(count):
        e = r[pos:]
        if hi == 0 and lo == 9:
            t = (e[1], e[3], e[4])
            text = "".join(chr(e[6 + 3 * c] | e[7 + 3 * c] << 8) for c in range(16)).rstrip(" ")
            pos += 54
        else:
            t = (e[2], e[3], e[4])
            n = e[5]
            text = e[6:6 + n].decode("utf-16-le")
            pos += 6 + n
        out += [str(e[0]), str(unscramble(t, k)), text.replace(" ", "_") or "-"]
    print(" ".join(out))
