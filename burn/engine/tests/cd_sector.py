#!/usr/bin/env python3
"""Checks CD-ROM sectors of a BIN from ECMA-130: sync, header, EDC and the P and Q parity.

usage: cd_sector.py BIN FIRST COUNT ADDRESS [--descramble]
Sectors FIRST .. FIRST+COUNT-1 of the BIN (2352 bytes each) must be data sectors whose header
gives ADDRESS, ADDRESS+1, ...; mode 1 and mode 2 form 1 sectors must carry a valid EDC and parity
(form 2: EDC 0 or valid). --descramble undoes the scrambling first. Prints "ok N" or the first
fault and exits 1.
"""
import sys

import crcmod

# EDC polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), least significant bit first.
edc = crcmod.mkCrcFun(0x18001801B, initCrc=0, rev=True, xorOut=0)

# GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1.
EXP = [0] * 512
LOG = [0] * 256
v = 1
for i in range(255):
    EXP[i] = v
    LOG[v] = i
    v <<= 1
    if v & 0x100:
        v ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]


def syndromes_zero(vector):
    # H = [1 1 ... 1; a^(n-1) ... a 1]: both checks must be zero.
    n = len(vector)
    s0 = 0
    s1 = 0
    for j, c in enumerate(vector):
        s0 ^= c
        s1 ^= mul(c, EXP[n - 1 - j])
    return s0 == 0 and s1 == 0


def parity_ok(sector):
    body = sector[12:]  # 2340 bytes: 1170 16-bit words, each byte plane on its own
    for plane in (0, 1):
        words = body[plane::2]
        for col in range(43):  # P: 43 columns of 26 words
            if not syndromes_zero([words[col + 43 * row] for row in range(26)]):
                return False
        for diag in range(26):  # Q: 26 diagonals of 43 words plus 2 parity words
            vec = [words[(43 * diag + 44 * k) % 1118] for k in range(43)]
            vec += [words[1118 + diag], words[1144 + diag]]
            if not syndromes_zero(vec):
                return False
    return True


def scramble_table():
    reg = 1
    out = bytearray()
    for _ in range(2340):
        byte = 0
        for b in range(8):
            byte |= (reg & 1) << b
            fb = (reg ^ (reg >> 1)) & 1
            reg = (reg >> 1) | (fb << 14)
        out.append(byte)
    return bytes(out)


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def main(argv):
    path, first, count, address = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    descramble = "--descramble" in argv
    table = scramble_table()
    with open(path, "rb") as f:
        f.seek(first * 2352)
        data = f.read(count * 2352)
    if len(data) != count * 2352:
        print("short BIN")
        return 1
    for i in range(count):
        s = bytearray(data[i * 2352:(i + 1) * 2352])
        if descramble:
            for k in range(2340):
                s[12 + k] ^= table[k]
        lba = address + i
        x = lba + 150 if lba >= -150 else lba + 450150
        want = bytes([0] + [0xFF] * 10 + [0]) + bytes([bcd(x // 4500), bcd(x % 4500 // 75),
                                                        bcd(x % 75)])
        if bytes(s[:15]) != want:
            print("sector %d: sync or header wrong: %s" % (lba, s[:16].hex()))
            return 1
        mode = s[15]
        if mode == 1:
            ok = edc(bytes(s[:2064])) == int.from_bytes(s[2064:2068], "little") and \
                parity_ok(s)
        elif mode == 2 and not (s[18] & 0x20):
            stored = int.from_bytes(s[2072:2076], "little")
            ok = edc(bytes(s[16:2072])) == stored
            s[12:16] = b"\0\0\0\0"
            ok = ok and parity_ok(s)
        elif mode == 2:
            stored = int.from_bytes(s[2348:2352], "little")
            ok = stored == 0 or edc(bytes(s[16:2348])) == stored
        else:
            print("sector %d: mode %d" % (lba, mode))
            return 1
        if not ok:
            print("sector %d: EDC or parity wrong (mode %d)" % (lba, mode))
            return 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
