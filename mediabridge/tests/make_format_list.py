#!/usr/bin/env python3
"""Writes the player's format list as GetFormatSupport must hand it out: 100 records of the
20-byte wave format (tag, channels, rate, average rate, block align, bits, extra size, padding),
built from the table of the format list alone. Usage: make_format_list.py OUT"""
import struct
import sys

MP3, WMA, PCM = 0x55, 0x161, 1


def rec(tag, ch=0, rate=0, avg=0, bits=0):
    return struct.pack('<HHIIHHHxx', tag, ch, rate, avg, 0, bits, 0)


def first_four(tag):
    return [rec(tag, 2, 48000, 40000), rec(tag, 2, 0, 40000),
            rec(tag, 1, 48000, 40000), rec(tag, 1, 0, 40000)]


def rate_rows(tag):
    rows = []
    table = [(8000, [(2, 8), (2, 16), (2, 24), (1, 8), (1, 16), (1, 24)]),
             (11025, [(1, 8), (2, 8), (2, 24)]),
             (12000, [(1, 8), (2, 8), (2, 24)]),
             (16000, [(1, 8), (1, 16), (2, 16), (2, 24)]),
             (22050, [(1, 8), (1, 16), (1, 24), (2, 8), (2, 16), (2, 24)]),
             (24000, [(1, 8), (1, 16), (1, 24), (2, 8), (2, 16), (2, 24)])]
    for rate, entries in table:
        rows += [rec(tag, ch, rate, 0, bits) for ch, bits in entries]
    return rows


def bit_rows(tag):
    return [rec(tag, 2, 0, 0, b) for b in (320, 256, 224, 192)] + [rec(tag, 2, 48000, 0, 192)]


rows = first_four(MP3) + rate_rows(MP3) + first_four(PCM)
rows += [rec(PCM, 1, 32000, 0, 8), rec(PCM, 1, 32000, 0, 16), rec(PCM, 1, 44100, 0, 8),
         rec(PCM, 1, 44100, 0, 16), rec(PCM, 1, 48000, 0, 8), rec(PCM, 1, 48000, 0, 16),
         rec(PCM, 2, 32000, 0, 8), rec(PCM, 2, 44000, 0, 8), rec(PCM, 1, 48000, 0, 16)]
rows += [rec(PCM, 2, r) for r in (11025, 12000, 16000, 22050, 24000, 32000, 11025, 44100, 48000)]
rows += first_four(WMA) + rate_rows(WMA) + bit_rows(MP3) + bit_rows(WMA)
rows += [rec(MP3, 2, 0, 0, b) for b in (16, 24, 8)] + [rec(MP3)]
assert len(rows) == 100, len(rows)
with open(sys.argv[1], 'wb') as out:
    out.write(b''.join(rows))
