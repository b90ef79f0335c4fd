#!/usr/bin/python3
"""Turns `isoinfo -l` into one line per entry: path, size and extent, tab-separated, sorted.

usage: isoinfo_list.py IMAGE [isoinfo options, e.g. -J or -N 1000 or -T 1000]
Version suffixes (";1") and the '.' of an identifier without extension are dropped.
"""
import re
import subprocess
import sys

LINE = re.compile(r"^\S+\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\w+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\d+\]\s\s(.*?) ?$")


def main(argv):
    out = subprocess.run(["isoinfo", "-l", "-i", argv[1]] + argv[2:], capture_output=True,
                         check=True).stdout.decode("utf-8", errors="replace")
    current = "/"
    rows = []
    for line in out.splitlines():
        if line.startswith("Directory listing of "):
            current = line[len("Directory listing of "):]
            continue
        m = LINE.match(line)
        if not m:
            continue
        size, extent, name = m.group(1), m.group(2), m.group(3)
        if name in (".", ".."):
            continue
        if name.endswith(";1"):
            name = name[:-2]
        if name.endswith("."):
            name = name[:-1]
        rows.append("%s%s\t%s\t%s" % (current, name, size, extent))
    for r in sorted(rows):
        print(r)


if __name__ == "__main__":
    main(sys.argv)
