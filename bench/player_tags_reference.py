#!/usr/bin/python3
"""The reference of bench_player_tags: mutagen doing the player's tag work in one process.

  player_tags_reference.py read LIST    reads title, artist, album, genre, track, year and
                                        comment of each MP3 (ID3v2, completed from ID3v1)
  player_tags_reference.py write LIST   saves the eight attributes of the WMA writer in each file
Prints the seconds the work took (interpreter start and imports not counted).
"""
import sys
import time

from mutagen.asf import ASF, ASFDWordAttribute
from mutagen.id3 import ID3

files = open(sys.argv[2]).read().split("\n")
files = [f for f in files if f]
start = time.perf_counter()
if sys.argv[1] == "read":
    for path in files:
        tags = ID3(path, load_v1=True)
        fields = []
        for key in ("TIT2", "TPE1", "TALB", "TCON", "TRCK", "TYER", "TDRC"):
            frame = tags.get(key)
            fields.append(str(frame.text[0]) if frame and frame.text else "")
        comments = tags.getall("COMM")
        fields.append(str(comments[0].text[0]) if comments and comments[0].text else "")
else:
    for i, path in enumerate(files):
        f = ASF(path)
        f["Title"] = ["Title %d" % i]
        f["Author"] = ["Artist %d" % i]
        f["WM/AlbumTitle"] = ["Album %d" % i]
        f["WM/Genre"] = ["Rock"]
        f["WM/Year"] = ["2001"]
        f["WM/Track"] = [ASFDWordAttribute(i % 20)]
        f["WM/TrackNumber"] = ["%02d" % (i % 20 + 1)]
        f["Description"] = ["Comment %d" % i]
        f.save()
print("%.6f" % (time.perf_counter() - start))
