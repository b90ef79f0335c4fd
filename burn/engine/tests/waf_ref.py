#!/usr/bin/env python3
"""The WAV samples an extraction should write, from the 44.1 kHz 16-bit stereo source.

usage: waf_ref.py SOURCE.raw RATE CHANNELS BITS OUT
The source is converted in blocks of 32,768 bytes as delivered by the stream: 22,050 Hz keeps
every second 4-byte frame, 11,025 Hz does so twice; mono makes each frame (left + right) / 2
rounded toward zero; 8 bits makes each 16-bit sample (s + 32768) // 256.
"""
import struct
import sys


def convert(block, rate, channels, bits):
    frames = [block[i:i + 4] for i in range(0, len(block) - len(block) % 4, 4)]
    for _ in range({11025: 2, 22050: 1}.get(rate, 0)):
        frames = frames[0::2]
    samples = []
    for f in frames:
        left, right = struct.unpack("<hh", f)
        if channels < 2:
            total = left + right
            samples.append(int(total / 2))  # toward zero
        else:
            samples += [left, right]
    if bits < 16:
        return bytes((s + 32768) // 256 for s in samples)
    return struct.pack("<%dh" % len(samples), *samples)


def main(argv):
    data = open(argv[1], "rb").read()
    rate, channels, bits = int(argv[2]), int(argv[3]), int(argv[4])
    out = b"".join(convert(data[i:i + 32768], rate, channels, bits)
                   for i in range(0, len(data), 32768))
    open(argv[5], "wb").write(out)


if __name__ == "__main__":
    main(sys.argv)
