#!/usr/bin/python3
"""The reference of bench_songinfo_tags: mutagen saving SongLookup's fields in one process.

  songinfo_tags_reference.py make DIR N    N MP3s (ID3v2.3, a 100 KB picture; the even ones with
                                           room to write in place) and N WMAs under DIR/mp3, DIR/wma
  songinfo_tags_reference.py mp3 LIST      seven fields and the unique id into each MP3
  songinfo_tags_reference.py wma LIST      the same into each WMA
Prints the seconds the saving took (interpreter start and imports not counted).
"""
import os
import subprocess
import sys
import time

from mutagen.asf import ASF, ASFDWordAttribute
from mutagen.id3 import APIC, COMM, ID3, TALB, TCON, TIT2, TPE1, TRCK, TYER, UFID


def make(folder, n):
    os.makedirs(folder + "/mp3", exist_ok=True)
    os.makedirs(folder + "/wma", exist_ok=True)
    audio = folder + "/audio.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-b:a", "128k",
                    "-map_metadata", "-1", "-id3v2_version", "0", audio], check=True)
    wma = folder + "/audio.wma"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=3", "-c:a", "wmav2", "-b:a", "128k",
                    "-map_metadata", "-1", wma], check=True)
    data = open(audio, "rb").read()
    wdata = open(wma, "rb").read()
    picture = bytes(range(256)) * 400
    for i in range(n):
        path = "%s/mp3/song%04d.mp3" % (folder, i)
        open(path, "wb").write(data)
        t = ID3()
        t.add(TIT2(encoding=0, text="Old %d" % i))
        t.add(TPE1(encoding=0, text="Old Artist"))
        t.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=picture))
        t.save(path, v2_version=3, v1=2, padding=(lambda info: 4096) if i % 2 == 0 else
               (lambda info: 0))
        open("%s/wma/song%04d.wma" % (folder, i), "wb").write(wdata)


def fields(i):
    return ("Title %d" % i, "Artist %d" % i, "Album %d" % i, "Rock", "2001", "Comment %d" % i,
            i % 20 + 1, "id-%d" % i)


def mp3(files):
    for i, path in enumerate(files):
        title, artist, album, genre, year, comment, track, uid = fields(i)
        t = ID3(path)
        t.setall("TIT2", [TIT2(encoding=0, text=title)])
        t.setall("TPE1", [TPE1(encoding=0, text=artist)])
        t.setall("TALB", [TALB(encoding=0, text=album)])
        t.setall("TCON", [TCON(encoding=0, text=genre)])
        t.setall("TYER", [TYER(encoding=0, text=year)])
        t.setall("TRCK", [TRCK(encoding=0, text="%02d" % track)])
        t.setall("COMM", [COMM(encoding=0, lang="eng", desc="", text=comment)])
        t.setall("UFID", [UFID(owner="http://musicbrainz.org", data=uid.encode())])
        t.save(path, v2_version=3, v1=2)


def wma(files):
    for i, path in enumerate(files):
        title, artist, album, genre, year, comment, track, uid = fields(i)
        f = ASF(path)
        f["Title"] = [title]
        f["Author"] = [artist]
        f["WM/AlbumTitle"] = [album]
        f["WM/Genre"] = [genre]
        f["WM/Year"] = [year]
        f["WM/Track"] = [ASFDWordAttribute(track - 1)]
        f["WM/TrackNumber"] = [ASFDWordAttribute(track)]
        f["Description"] = [comment]
        f["GN/UniqueFileIdentifier"] = [uid]
        f.save()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    files = [f for f in open(sys.argv[2]).read().split("\n") if f]
    start = time.perf_counter()
    (mp3 if sys.argv[1] == "mp3" else wma)(files)
    print("%.6f" % (time.perf_counter() - start))
