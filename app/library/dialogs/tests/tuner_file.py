#!/usr/bin/python3
"""Reads and writes the tuner's 525-byte preset file with struct, for the editor's tests.

  tuner_file.py read FILE        prints the header, then one line per record:
                                 "index|name|digits" (name decoded from UTF-16LE up to the first
                                 zero unit), and "raw|<hex of the name field>" after each record
  tuner_file.py write FILE REGION NAME=DIGITS ...
                                 writes a file: header 1, 0, region, count, 1 and 20 records;
                                 the given presets fill records 0, 1, ... in order
"""
import struct
import sys

HEADER = struct.Struct("<BBBBB")
RECORD = struct.Struct("<B20s5s")
COUNT = 20


def read(path):
    data = open(path, "rb").read()
    if len(data) != HEADER.size + COUNT * RECORD.size:
        print("size %d" % len(data))
        return 1
    print("header %d %d %d %d %d" % HEADER.unpack_from(data, 0))
    for i in range(COUNT):
        index, name, digits = RECORD.unpack_from(data, HEADER.size + i * RECORD.size)
        units = [name[j:j + 2] for j in range(0, 20, 2)]
        text = b""
        for u in units:
            if u == b"\0\0":
                break
            text += u
        print("%d|%s|%s" % (index, text.decode("utf-16-le"), digits.decode("ascii")))
        print("raw|%s" % name.hex())
    return 0


def write(path, region, presets):
    out = HEADER.pack(1, 0, region, len(presets), 1)
    for i in range(COUNT):
        name, digits = presets[i] if i < len(presets) else ("", "00000")
        out += RECORD.pack(i, name.encode("utf-16-le").ljust(20, b"\0"), digits.encode("ascii"))
    open(path, "wb").write(out)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "read":
        sys.exit(read(sys.argv[2]))
    presets = [tuple(p.split("=", 1)) for p in sys.argv[4:]]
    sys.exit(write(sys.argv[2], int(sys.argv[3]), presets))
