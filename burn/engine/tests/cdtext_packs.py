#!/usr/bin/env python3
"""CD-TEXT packs from the public pack rules, and their check in a lead-in's R-W symbols.

usage: cdtext_packs.py make OUT ALBUM ARTIST TITLE1 [TITLE2 ...]
       cdtext_packs.py check LEADIN_RW PACKS
       cdtext_packs.py read PACKS
make: block 0 in ISO 8859-1: title packs (80h) and performer packs (81h, ARTIST for every
track), then the three size information packs (8Fh); 18 bytes each with the CRC.
check: the R-W bytes (6 bits each) regroup 4 -> 3 into 18-byte packs that repeat PACKS in order
from the first one, every CRC checked with crcmod. Prints "ok PACKS CYCLES" or the fault.
read: block 0 of a packs file (READ TOC format 5's packs, or a bare set): every CRC, the
sequence numbers and the size information (first and last track, pack counts per type, last
sequence number) checked; then one line per text, "TYPE TRACK TEXT" (TITLE, PERFORMER,
SONGWRITER; TRACK 0 is the disc), decoded in ISO 8859-1 and printed in UTF-8.
"""
import sys

import crcmod

# x^16 + x^12 + x^5 + 1 with a zero register, stored inverted, most significant byte first
# (crcmod takes the start value already XORed with the final XOR).
crc16 = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=False, xorOut=0xFFFF)


def packs_of(kind, texts, seq):
    data = b"".join(t.encode("latin-1") + b"\0" for t in texts)
    # Which track each byte belongs to, and its place in that track's text.
    owner = []
    for n, t in enumerate(texts):
        owner += [(n, k) for k in range(len(t) + 1)]
    out = []
    for at in range(0, len(data), 12):
        chunk = data[at:at + 12].ljust(12, b"\0")
        track, pos = owner[at]
        head = bytes([kind, track, seq, min(pos, 15)])
        body = head + chunk
        out.append(body + crc16(body).to_bytes(2, "big"))
        seq += 1
    return out, seq


def make(path, album, artist, titles):
    titles_all = [album] + titles
    performers = [artist] * (len(titles) + 1)
    packs, seq = packs_of(0x80, titles_all, 0)
    more, seq = packs_of(0x81, performers, seq)
    packs += more
    counts = [0] * 16
    counts[0] = sum(1 for p in packs if p[0] == 0x80)
    counts[1] = sum(1 for p in packs if p[0] == 0x81)
    counts[15] = 3
    info = bytes([0x00, 1, len(titles), 0]) + bytes(counts) + bytes([seq + 2] + [0] * 7) + \
        bytes([0x09] + [0] * 7)
    for k in range(3):
        body = bytes([0x8F, k, seq, 0]) + info[12 * k:12 * k + 12]
        packs.append(body + crc16(body).to_bytes(2, "big"))
        seq += 1
    with open(path, "wb") as f:
        f.write(b"".join(packs))


def check(rw_path, packs_path):
    rw = open(rw_path, "rb").read()
    want = open(packs_path, "rb").read()
    n = len(want) // 18
    data = bytearray()
    for i in range(0, len(rw) - 3, 4):
        a, b, c, d = (x & 0x3F for x in rw[i:i + 4])
        data += bytes([(a << 2) | (b >> 4), ((b & 0xF) << 4) | (c >> 2), ((c & 3) << 6) | d])
    got = len(data) // 18
    if got < n:
        print("only %d packs in the lead-in" % got)
        return 1
    for k in range(got):
        pack = bytes(data[18 * k:18 * k + 18])
        if pack != want[18 * (k % n):18 * (k % n) + 18]:
            print("pack %d differs from pack %d of the set" % (k, k % n))
            return 1
        if crc16(pack[:16]) != int.from_bytes(pack[16:], "big"):
            print("pack %d: CRC wrong" % k)
            return 1
    print("ok %d %d" % (n, got // n))
    return 0


def read(packs_path):
    data = open(packs_path, "rb").read()
    data = data[:len(data) // 18 * 18]
    names = {0x80: "TITLE", 0x81: "PERFORMER", 0x82: "SONGWRITER"}
    texts = {}
    counts = [0] * 16
    info = b""
    packs = [data[i:i + 18] for i in range(0, len(data), 18)]
    for k, pack in enumerate(packs):
        if crc16(pack[:16]) != int.from_bytes(pack[16:], "big"):
            print("pack %d: CRC wrong" % k)
            return 1
        if pack[2] != k:
            print("pack %d: sequence number %d" % (k, pack[2]))
            return 1
        if (pack[3] >> 4) & 7:
            print("pack %d: not block 0" % k)
            return 1
        kind = pack[0]
        if not 0x80 <= kind <= 0x8F:
            print("pack %d: type %02x" % (k, kind))
            return 1
        counts[kind - 0x80] += 1
        if kind == 0x8F:
            info += pack[4:16]
        elif kind in names:
            texts.setdefault(kind, []).append(pack)
    if len(info) != 36:
        print("size information: %d bytes" % len(info))
        return 1
    first, last = info[1], info[2]
    if list(info[4:20]) != counts:
        print("size information counts %s, packs %s" % (list(info[4:20]), counts))
        return 1
    if info[20] != len(packs) - 1:
        print("size information: last sequence number %d of %d packs" % (info[20], len(packs)))
        return 1
    if info[0] != 0:
        print("character code %02x" % info[0])
        return 1
    out = []
    for kind in sorted(texts):
        run = texts[kind]
        stream = b"".join(p[4:16] for p in run)
        # The first pack names the track its first byte belongs to, and that byte's place.
        track = run[0][1] & 0x7F
        if track != 0 or run[0][3] & 0x0F:
            print("%s: starts at track %d" % (names[kind], track))
            return 1
        parts = stream.split(b"\0")
        if len(parts) < last - first + 3:
            print("%s: %d texts for tracks %d..%d" % (names[kind], len(parts) - 1, first, last))
            return 1
        for i in range(last - first + 2):
            out.append("%s %d %s" % (names[kind], 0 if i == 0 else first + i - 1,
                                      parts[i].decode("latin-1")))
        # Each pack's track and place agree with the NUL-separated texts.
        at = 0
        bounds = []
        for n, t in enumerate(parts[:last - first + 2]):
            bounds.append((at, at + len(t) + 1, 0 if n == 0 else first + n - 1))
            at += len(t) + 1
        for j, p in enumerate(run):
            pos = 12 * j
            for lo, hi, tr in bounds:
                if lo <= pos < hi:
                    if (p[1] & 0x7F) != tr or (p[3] & 0x0F) != min(pos - lo, 15):
                        print("%s pack %d: track %d place %d" % (names[kind], j, p[1], p[3]))
                        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "read":
        sys.exit(read(sys.argv[2]))
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        sys.exit(0)
    sys.exit(check(sys.argv[2], sys.argv[3]))
