#!/usr/bin/python3
"""Writes a drive database record (912 bytes, little-endian) as a .reg value line.

Layout: 28 bytes unread; list 1 count at 28 and 8 entries of 28 bytes from 32; list 2 count at 256,
entries from 260; list 3 count at 484, entries from 488; flag pair count at 712, 8 pairs of
(key, value) from 716; 4 bytes unread at 780; code text (128 bytes, NUL-terminated) at 784.
A list entry: three u32 values and a 16-byte NUL-terminated name.

usage: drivedb_record.py NAME [list1=a,b,c,name;...] [list2=...] [list3=...] [flags=k:v,k:v]
                         [code=TEXT] [count1=N] [count2=N] [count3=N] [flagcount=N] [size=N]
Numbers may be written in hex (0x...). size cuts the record to its first N bytes.
"""
import struct
import sys


def number(text):
    return int(text, 0)


def main(argv):
    name = argv[0]
    record = bytearray(912)
    counts = {}
    for arg in argv[1:]:
        key, _, value = arg.partition("=")
        if key in ("list1", "list2", "list3"):
            base = {"list1": 28, "list2": 256, "list3": 484}[key]
            entries = [e for e in value.split(";") if e]
            for i, entry in enumerate(entries[:8]):
                a, b, c, label = entry.split(",")
                struct.pack_into("<III16s", record, base + 4 + i * 28, number(a), number(b),
                                 number(c), label.encode("ascii")[:16])
            counts.setdefault(base, len(entries))
        elif key == "flags":
            pairs = [p for p in value.split(",") if p]
            for i, pair in enumerate(pairs[:8]):
                k, v = pair.split(":")
                struct.pack_into("<II", record, 716 + i * 8, number(k), number(v))
            counts.setdefault(712, len(pairs))
        elif key == "code":
            struct.pack_into("128s", record, 784, value.encode("ascii")[:128])
        elif key in ("count1", "count2", "count3", "flagcount"):
            base = {"count1": 28, "count2": 256, "count3": 484, "flagcount": 712}[key]
            counts[base] = number(value)
        elif key == "size":
            counts["size"] = number(value)
        else:
            raise SystemExit("unknown field " + key)
    for base, n in counts.items():
        if base != "size":
            struct.pack_into("<I", record, base, n)
    if "size" in counts:
        record = record[:counts["size"]]
    escaped = name.replace("\\", "\\\\").replace('"', '\\"')
    print('"%s"=hex:%s' % (escaped, ",".join("%02x" % b for b in record)))


if __name__ == "__main__":
    main(sys.argv[1:])
