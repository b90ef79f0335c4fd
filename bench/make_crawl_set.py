#!/usr/bin/env python3
"""Makes the library-scan benchmark's tree: COUNT files in nested folders (50 per folder, ten
folders per level), mostly MP3s with an ID3v2.4 tag, an ID3v1 tag and a 100 KB picture, plus one
WMA in twenty and one WAV in fifty. Usage: make_crawl_set.py FOLDER COUNT
"""
import os
import subprocess
import sys

from mutagen.asf import ASF
from mutagen.id3 import APIC, ID3, TALB, TCON, TDRC, TIT2, TPE1, TRCK

folder, count = sys.argv[1], int(sys.argv[2])
GENRES = ["Rock", "Pop", "Jazz", "Classical", "Hip-Hop", "Blues", "Country", "Electronic"]


def ffmpeg(out, *args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=6:sample_rate=44100", *args, out], check=True)


bases = os.path.join(folder, "bases")
os.makedirs(bases, exist_ok=True)
mp3 = os.path.join(bases, "base.mp3")
wma = os.path.join(bases, "base.wma")
wav = os.path.join(bases, "base.wav")
ffmpeg(mp3, "-c:a", "libmp3lame", "-b:a", "128k")
ffmpeg(wma, "-c:a", "wmav2", "-b:a", "128k")
ffmpeg(wav, "-c:a", "pcm_s16le")
data = {p: open(p, "rb").read() for p in (mp3, wma, wav)}
picture = b"\xff\xd8\xff\xe0" + bytes(k & 0xFF for k in range(100 * 1024))

tree = os.path.join(folder, "tree")
for i in range(count):
    sub = os.path.join(tree, "d%d" % (i // 500), "e%d" % (i // 50 % 10))
    os.makedirs(sub, exist_ok=True)
    kind = "wav" if i % 50 == 7 else "wma" if i % 20 == 3 else "mp3"
    path = os.path.join(sub, "song%05d.%s" % (i, kind))
    with open(path, "wb") as f:
        f.write(data[{"mp3": mp3, "wma": wma, "wav": wav}[kind]])
    title, artist, album = "Song %d" % i, "Artist %d" % (i % 300), "Album %d" % (i % 120)
    if kind == "mp3":
        tags = ID3()
        tags.add(TPE1(encoding=3, text=artist))
        tags.add(TALB(encoding=3, text=album))
        tags.add(TIT2(encoding=3, text=title))
        tags.add(TCON(encoding=3, text=GENRES[i % len(GENRES)]))
        tags.add(TRCK(encoding=3, text="%d" % (i % 20 + 1)))
        tags.add(TDRC(encoding=3, text=str(1960 + i % 60)))
        tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="cover", data=picture))
        tags.save(path, v2_version=4, v1=2)
    elif kind == "wma":
        f = ASF(path)
        f["Title"] = [title]
        f["Author"] = [artist]
        f["WM/AlbumTitle"] = [album]
        f.save()
open(os.path.join(folder, "complete"), "w").write(str(count))
