#!/usr/bin/env python3
"""Checks the Q (and P) sub-channel of a raw-written session against the Red Book layout.

usage: raw_q.py SUB TYPE LEADIN SESSIONTYPE ENTRIES
SUB: the sub-channel of every sector from LEADIN to the end of the lead-out (16 bytes a sector
for data block type 1, 96 for type 3). ENTRIES: "type,datatype,track,index,start;..." ending
with the session end (type 3). Prints "ok N" or the first difference and exits 1.

The expected channel: the lead-in repeats the table of contents (A0h first track and disc type,
A1h last track, A2h lead-out, then each track's start), every entry in three consecutive sectors,
with the running lead-in time; the program area gives track, index, the relative time (counting
down to index 1 in a pause) and the absolute time; the lead-out runs for 6750 sectors with track
AAh. P is set over the first track's pause, over the last track's last 224 sectors, and in the
lead-out from its 150th sector, flashing at 2 Hz (on for 38 of every 75 sectors). The Q CRC is
CRC-16/CCITT with start 0, stored inverted (type 3; type 1 leaves it zero).
"""
import binascii
import sys

import crcmod

# A zero register: crcmod takes the start value already XORed with the final XOR.
crc_ccitt = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=False, xorOut=0xFFFF)


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def msf_bcd(count):
    return [bcd(count // 4500), bcd(count % 4500 // 75), bcd(count % 75)]


def absolute(lba):
    return msf_bcd(lba + 150 if lba >= -150 else lba + 450150)


def main(argv):
    path, kind, lead_in, session_type = argv[1], int(argv[2]), int(argv[3]), int(argv[4], 0)
    entries = [tuple(int(v) for v in e.split(",")) for e in argv[5].split(";") if e]
    index_entries = [e for e in entries if e[0] == 2]
    lead_out = [e for e in entries if e[0] == 3][0][4]
    first = min(index_entries, key=lambda e: e[2])
    last = max(index_entries, key=lambda e: e[2])

    def ctl(dtype):
        return 0x01 if dtype == 1 else 0x41

    toc = [[ctl(first[1]), 0, 0xA0, 0, 0, 0, 0, bcd(first[2]), session_type, 0],
           [ctl(first[1]), 0, 0xA1, 0, 0, 0, 0, bcd(last[2]), 0, 0],
           [ctl(first[1]), 0, 0xA2, 0, 0, 0, 0] + absolute(lead_out)]
    for e in index_entries:
        if e[3] == 1:
            toc.append([ctl(e[1]), 0, bcd(e[2]), 0, 0, 0, 0] + absolute(e[4]))

    def expected(lba):
        if lba < -150:
            q = list(toc[((lba - lead_in) // 3) % len(toc)])
            q[3:6] = absolute(lba)
            return q, 0
        if lba < lead_out:
            for i, e in enumerate(index_entries):
                nxt = index_entries[i + 1][4] if i + 1 < len(index_entries) else lead_out
                if e[4] <= lba < nxt:
                    p = 0
                    if e[3] == 0:
                        rel = msf_bcd(nxt - lba)
                        if e[2] == first[2]:
                            p = 0x80
                    else:
                        rel = msf_bcd(lba - e[4])
                    if e[2] == last[2] and lba > nxt - 225:
                        p = 0x80
                    return [ctl(e[1]), bcd(e[2]), bcd(e[3])] + rel + [0] + absolute(lba), p
            return [0] * 10, 0
        into = lba - lead_out
        p = 0x80 if into >= 150 and into % 75 < 38 else 0
        return [ctl(last[1]), 0xAA, 0x01] + msf_bcd(into) + [0] + absolute(lba), p

    size = 16 if kind == 1 else 96
    data = open(path, "rb").read()
    count = lead_out + 6750 - lead_in
    if len(data) != count * size:
        print("sub-channel of %d sectors, expected %d" % (len(data) // size, count))
        return 1
    for k in range(count):
        lba = lead_in + k
        sub = data[k * size:(k + 1) * size]
        q_want, p_want = expected(lba)
        if kind == 1:
            q, crc, p = list(sub[:10]), sub[10:12], sub[15]
            if crc != b"\0\0":
                print("sector %d: type 1 CRC not zero" % lba)
                return 1
        else:
            bits = [(b >> 6) & 1 for b in sub]
            qb = bytes(int("".join(str(x) for x in bits[8 * i:8 * i + 8]), 2) for i in range(12))
            q = list(qb[:10])
            stored = int.from_bytes(qb[10:12], "big")
            if stored != crc_ccitt(qb[:10]) or stored != (~binascii.crc_hqx(qb[:10], 0)) & 0xFFFF:
                print("sector %d: Q CRC wrong" % lba)
                return 1
            ps = set(b & 0x80 for b in sub)
            if len(ps) != 1:
                print("sector %d: P differs within the sector" % lba)
                return 1
            p = ps.pop()
        if q != q_want or p != p_want:
            print("sector %d: Q %s P %02x, expected Q %s P %02x" %
                  (lba, bytes(q).hex(), p, bytes(q_want).hex(), p_want))
            return 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
