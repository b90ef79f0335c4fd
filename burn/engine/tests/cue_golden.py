#!/usr/bin/env python3
"""The SEND CUE SHEET parameter list a session should produce, from the MMC cue sheet layout.

usage: cue_golden.py ENTRIES [--simple] [--gap150] [--hp] [--cdtext] [--audio-form HEX]
ENTRIES: "type,datatype,track,index,start;..." (type 2 track index, 3 session end).
Prints the lines as hex, 16 digits a line.
"""
import sys


def msf(lba):
    # Absolute time of the line: binary minutes, seconds, frames of (address + 150).
    x = lba + 150
    return [x // 4500, (x % 4500) // 75, x % 75]


def main(argv):
    entries = [tuple(int(v) for v in e.split(",")) for e in argv[1].split(";") if e]
    simple = "--simple" in argv
    gap150 = "--gap150" in argv
    hp = "--hp" in argv
    cdtext = "--cdtext" in argv
    audio = int(argv[argv.index("--audio-form") + 1], 16) if "--audio-form" in argv else 0
    lines = []
    first = entries[0]
    # Lead-in: track 0, index 0 at 00:00:00; data form 01h (41h with CD-TEXT in R-W).
    form = 0x41 if cdtext else 0x01
    if hp and first[1] == 2:
        form = 0x14
    if hp and first[1] in (4, 5):
        form = 0x24
    lines.append([0x01 if first[1] == 1 else 0x41, 0, 0, form, 0] + msf(-150))
    last_form = None
    for i, (kind, dtype, track, index, start) in enumerate(entries):
        if kind == 3:
            end = start
            break
        if gap150 and index == 0 and i + 1 < len(entries) and entries[i + 1][4] - start < 150:
            start = entries[i + 1][4] - 150
        if dtype == 1:
            ctl, form = 0x01, audio
        elif dtype == 2:
            ctl, form = 0x41, (0x10 if simple else 0x11)
        else:
            ctl, form = 0x41, (0x20 if simple else 0x21)
        lines.append([ctl, track, index, form, 0] + msf(start))
        last_form = form
    out_form = 0x01
    if hp:
        out_form = {1: 0x14, 2: 0x24, 3: 0x34}.get(last_form >> 4, 0x01)
    lines.append([lines[-1][0], 0xAA, 1, out_form, 0] + msf(end))
    for line in lines:
        print("".join("%02x" % b for b in line))


if __name__ == "__main__":
    main(sys.argv)
