#!/usr/bin/python3
"""The tests' independent view of MP3 tags, through mutagen and struct.

  song_peer.py mp3 OUT [padding]     a short MP3 (ffmpeg) with an ID3v2.3 tag of every kind the
                                     tests keep: text frames, COMM, APIC, USLT, two UFID owners
  song_peer.py genre OUT TEXT        a short MP3 whose only frame is TCON = TEXT
  song_peer.py dump FILE             one line per ID3v2 frame: key, then text or a digest
  song_peer.py v1 FILE               the ID3v1 block's fields (title artist album year comment
                                     track genre), tab-separated, or "none"
  song_peer.py v1make OUT TITLE ARTIST ALBUM YEAR COMMENT TRACK GENRE
                                     OUT (an existing file) with an ID3v1 block appended, fields
                                     as hex bytes (empty: zeros); TRACK and GENRE numbers, -1 none
"""
import hashlib
import os
import struct
import subprocess
import sys

from mutagen.id3 import (APIC, COMM, ID3, TALB, TCON, TIT2, TPE1, TRCK, TYER, UFID, USLT,
                         ID3NoHeaderError)

PICTURE = bytes(range(256)) * 400  # 100 KB
LYRIC = "\x01\x02 binary lyric record \u00e9"


def audio(out):
    tmp = out + ".%d.tmp.mp3" % os.getpid()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1:sample_rate=44100", "-c:a", "libmp3lame",
                    "-b:a", "64k", "-map_metadata", "-1", "-id3v2_version", "0",
                    "-write_xing", "0", tmp], check=True)
    os.replace(tmp, out)


def mp3(out, padding):
    audio(out)
    t = ID3()
    t.add(TIT2(encoding=0, text="Old Title"))
    t.add(TPE1(encoding=0, text="Old Artist"))
    t.add(TALB(encoding=0, text="Old Album"))
    t.add(TCON(encoding=0, text="Rock"))
    t.add(TYER(encoding=0, text="1990"))
    t.add(TRCK(encoding=0, text="3"))
    t.add(COMM(encoding=0, lang="eng", desc="", text="old comment"))
    t.add(COMM(encoding=0, lang="eng", desc="keep", text="described comment"))
    t.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=PICTURE))
    t.add(USLT(encoding=1, lang="eng", desc="LyricStore", text=LYRIC))
    t.add(UFID(owner="http://musicbrainz.org", data=b"old-id"))
    t.add(UFID(owner="http://example.org/other", data=b"other-id"))
    t.save(out, v1=2, v2_version=3, padding=lambda info: padding)


def genre(out, text):
    audio(out)
    t = ID3()
    t.add(TCON(encoding=0, text=text))
    t.save(out, v1=0, v2_version=3)


def retrack(path, text):
    t = ID3(path)
    t.setall("TRCK", [TRCK(encoding=0, text=text)])
    t.save(path, v1=0, v2_version=3)


def covers(path, version, *pictures):
    """Replaces the file's pictures: type:file pairs, in this order."""
    t = ID3(path)
    t.delall("APIC")
    for i, item in enumerate(pictures):
        kind, picture = item.split(":", 1)
        with open(picture, "rb") as f:
            t.add(APIC(encoding=1, mime="image/png", type=int(kind), desc="p%d" % i,
                       data=f.read()))
    t.save(path, v1=2, v2_version=int(version))


def dump(path):
    try:
        t = ID3(path)
    except ID3NoHeaderError:
        return
    for key in sorted(t.keys()):
        f = t[key]
        if key.startswith("APIC"):
            value = hashlib.sha1(f.data).hexdigest()
        elif key.startswith("USLT"):
            value = hashlib.sha1(f.text.encode("utf-8")).hexdigest()
        elif key.startswith("UFID"):
            value = f.data.decode("latin-1")
        else:
            value = "/".join(str(x) for x in f.text)
        print("%s\t%s" % (key, value))


def v1(path):
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < 128:
            print("none")
            return
        f.seek(-128, 2)
        b = f.read(128)
    if b[:3] != b"TAG":
        print("none")
        return
    text = lambda x: x.split(b"\0")[0].decode("latin-1").rstrip(" ")
    track = b[126] if b[125] == 0 else 0
    print("\t".join([text(b[3:33]), text(b[33:63]), text(b[63:93]), text(b[93:97]),
                     text(b[97:125] if b[125] == 0 else b[97:127]), str(track), str(b[127])]))


def v1make(out, title, artist, album, year, comment, track, genre_):
    field = lambda h, n: bytes.fromhex(h)[:n].ljust(n, b"\0")
    block = b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
    if int(track) >= 0:
        block += field(comment, 28) + b"\0" + struct.pack("B", int(track))
    else:
        block += field(comment, 30)
    block += struct.pack("B", int(genre_) if int(genre_) >= 0 else 255)
    assert len(block) == 128
    with open(out, "ab") as f:
        f.write(block)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "mp3":
        mp3(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif cmd == "genre":
        genre(sys.argv[2], sys.argv[3])
    elif cmd == "retrack":
        retrack(sys.argv[2], sys.argv[3])
    elif cmd == "covers":
        covers(*sys.argv[2:])
    elif cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "v1":
        v1(sys.argv[2])
    elif cmd == "v1make":
        v1make(*sys.argv[2:10])
    else:
        raise SystemExit("unknown command " + cmd)
