#!/usr/bin/env python3
"""Makes the tag benchmarks' data: COUNT distinct MP3 files and COUNT distinct WMA files.

MP3: CBR and VBR encodes, ID3v2.3 and v2.4 tags, Latin-1 and UTF-16 texts, a picture on half
of them, an ID3v1 tag on a third. WMA: three encodes, Latin and other texts, a picture on half.
Every file has texts of its own. Usage: make_tag_set.py FOLDER COUNT
"""
import os
import subprocess
import sys

from mutagen.asf import ASF, ASFByteArrayAttribute
from mutagen.id3 import (APIC, COMM, ID3, TALB, TCON, TDRC, TIT2, TPE1, TRCK, TYER, USLT,
                         Encoding)
from mutagen.mp3 import MP3

GENRES = ["Rock", "Pop", "Jazz", "Classical", "Hip-Hop", "Blues", "Country", "Electronic"]
OTHER = ["가수", "アーティスト", "Исполнитель", "Künstler", "歌手", "Καλλιτέχνης"]


def ffmpeg(out, *args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=8:sample_rate=44100", *args, out], check=True)


def picture(i):
    # A JPEG-like block of 20 to 60 KB, different per file.
    size = 20000 + (i * 7919) % 40000
    return b"\xff\xd8\xff\xe0" + bytes((i + k) & 0xFF for k in range(size))


def texts(i, latin):
    if latin:
        return ("Artist %d" % (i % 400), "Album %d of the year" % (i % 150),
                "Song number %d (Live)" % i)
    o = OTHER[i % len(OTHER)]
    return ("%s %d" % (o, i % 400), "%s 앨범 %d" % (o, i % 150), "노래 %d — %s" % (i, o))


def make_mp3(folder, bases, i):
    src = bases[i % len(bases)]
    path = os.path.join(folder, "mp3", "song%04d.mp3" % i)
    with open(src, "rb") as f, open(path, "wb") as g:
        g.write(f.read())
    latin = i % 2 == 0
    artist, album, title = texts(i, latin)
    enc = Encoding.LATIN1 if latin else Encoding.UTF16
    tags = ID3()
    tags.add(TPE1(encoding=enc, text=artist))
    tags.add(TALB(encoding=enc, text=album))
    tags.add(TIT2(encoding=enc, text=title))
    tags.add(TCON(encoding=enc, text=GENRES[i % len(GENRES)]))
    tags.add(TRCK(encoding=enc, text="%d/20" % (i % 20 + 1)))
    tags.add(COMM(encoding=enc, lang="eng", desc="", text="comment %d" % i))
    if i % 5 == 0:
        tags.add(USLT(encoding=enc, lang="eng", desc="", text="la la la %d\n" % i * 20))
    v23 = (i // 2) % 2 == 0
    if v23:
        tags.add(TYER(encoding=enc, text=str(1960 + i % 60)))
    else:
        tags.add(TDRC(encoding=enc, text=str(1960 + i % 60)))
    if i % 2 == 1:
        tags.add(APIC(encoding=enc, mime="image/jpeg", type=3, desc="cover", data=picture(i)))
    tags.save(path, v2_version=3 if v23 else 4, v1=2 if i % 3 == 0 else 0)


def make_wma(folder, bases, i):
    src = bases[i % len(bases)]
    path = os.path.join(folder, "wma", "song%04d.wma" % i)
    with open(src, "rb") as f, open(path, "wb") as g:
        g.write(f.read())
    artist, album, title = texts(i, i % 2 == 0)
    f = ASF(path)
    f["Title"] = [title]
    f["Author"] = [artist]
    f["WM/AlbumTitle"] = [album]
    f["WM/Genre"] = [GENRES[i % len(GENRES)]]
    f["WM/Year"] = [str(1960 + i % 60)]
    f["WM/TrackNumber"] = ["%d" % (i % 20 + 1)]
    if i % 3 == 0:
        f["Description"] = ["notes %d" % i]
    if i % 2 == 1:
        # WM/Picture: type 3, MIME, description, data.
        mime = "image/jpeg".encode("utf-16-le") + b"\0\0"
        data = picture(i)
        value = bytes([3]) + len(data).to_bytes(4, "little") + mime + b"\0\0" + data
        f["WM/Picture"] = [ASFByteArrayAttribute(value)]
    f.save()


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    for sub in ("mp3", "wma", "base"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    base = os.path.join(folder, "base")
    mp3 = []
    for name, args in [("cbr128", ["-c:a", "libmp3lame", "-b:a", "128k"]),
                       ("cbr192", ["-c:a", "libmp3lame", "-b:a", "192k", "-ac", "2"]),
                       ("vbr2", ["-c:a", "libmp3lame", "-q:a", "2"]),
                       ("vbr5mono", ["-c:a", "libmp3lame", "-q:a", "5", "-ac", "1",
                                     "-ar", "22050"])]:
        out = os.path.join(base, name + ".mp3")
        if not os.path.exists(out):
            ffmpeg(out, *args, "-map_metadata", "-1", "-id3v2_version", "0")
        mp3.append(out)
    wma = []
    for name, args in [("wma64", ["-c:a", "wmav2", "-b:a", "64k", "-ac", "1"]),
                       ("wma128", ["-c:a", "wmav2", "-b:a", "128k", "-ac", "2"]),
                       ("wma192", ["-c:a", "wmav2", "-b:a", "192k", "-ac", "2"])]:
        out = os.path.join(base, name + ".wma")
        if not os.path.exists(out):
            ffmpeg(out, *args, "-map_metadata", "-1")
        wma.append(out)
    for i in range(count):
        make_mp3(folder, mp3, i)
        make_wma(folder, wma, i)


if __name__ == "__main__":
    main()
