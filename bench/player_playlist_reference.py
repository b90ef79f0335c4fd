#!/usr/bin/python3
"""The reference of bench_player_playlist: mutagen reading what a playlist row needs.

  player_playlist_reference.py LIST   reads the length, title, artist, album, genre, year and
                                      track of each file (MP3, WMA, WAV)
Prints the seconds the work took (interpreter start and imports not counted).
"""
import sys
import time

import mutagen
from mutagen.asf import ASF

EASY = ("title", "artist", "album", "genre", "date", "tracknumber")
WMA = ("Title", "Author", "WM/AlbumTitle", "WM/Genre", "WM/Year", "WM/TrackNumber")

files = [f for f in open(sys.argv[1]).read().split("\n") if f]
start = time.perf_counter()
for path in files:
    f = mutagen.File(path, easy=True)
    length = int(f.info.length) if f is not None else 0
    tags = f.tags if f is not None and f.tags is not None else {}
    row = [length]
    for key in WMA if isinstance(f, ASF) else EASY:
        try:
            value = tags.get(key)
        except Exception:
            value = None
        row.append(str(value[0]) if value else "")
print("%.6f" % (time.perf_counter() - start))
