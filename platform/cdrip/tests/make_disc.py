#!/usr/bin/python3
"""Disc images for the CD tests: a CUE sheet and its BIN file.

  make_disc.py OUT.cue SECTORS...      audio tracks of these lengths (in 1/75 s sectors)
  make_disc.py --data OUT.cue SECTORS  one data track (MODE1/2352)
  make_disc.py --silent OUT.cue SECTORS...  audio tracks of silence (a sparse BIN file)
  make_disc.py --data-last OUT.cue SECTORS...  audio tracks, the last one a data track
  make_disc.py --pcm FILE OUT.cue SECTORS...  audio tracks cut from raw 16-bit stereo 44.1 kHz
                                              PCM (silence where the file ends)
"""
import os
import sys


def main(args):
    pcm = None
    if args[0] == "--pcm":
        pcm, args = args[1], args[2:]
    data = args[0] == "--data"
    silent = args[0] == "--silent"
    data_last = args[0] == "--data-last"
    if data or silent or data_last:
        args = args[1:]
    cue_path, lengths = args[0], [int(a) for a in args[1:]]
    bin_name = os.path.splitext(os.path.basename(cue_path))[0] + ".bin"
    bin_path = os.path.join(os.path.dirname(cue_path), bin_name)
    with open(bin_path + ".tmp", "wb") as f:
        if silent:
            f.truncate(sum(lengths) * 2352)
            lengths_written = []
        elif pcm:
            with open(pcm, "rb") as source:
                for n in lengths:
                    block = source.read(n * 2352)
                    f.write(block + bytes(n * 2352 - len(block)))
            lengths_written = []
        else:
            lengths_written = lengths
        for i, n in enumerate(lengths_written):
            # A quiet square wave, different per track.
            sample = (i + 1) * 64
            f.write((sample.to_bytes(2, "little", signed=True) * 2 * 588) * n)
    os.replace(bin_path + ".tmp", bin_path)
    cue = 'FILE "%s" BINARY\n' % bin_name
    pos = 0
    for i, n in enumerate(lengths, 1):
        m, s, fr = pos // (75 * 60), (pos // 75) % 60, pos % 75
        kind = "MODE1/2352" if data or (data_last and i == len(lengths)) else "AUDIO"
        cue += "  TRACK %02d %s\n    INDEX 01 %02d:%02d:%02d\n" % (i, kind, m, s, fr)
        pos += n
    with open(cue_path + ".tmp", "w") as f:
        f.write(cue)
    os.replace(cue_path + ".tmp", cue_path)


if __name__ == "__main__":
    main(sys.argv[1:])
