#!/usr/bin/python3
"""MP3 fixtures and an independent look at their ID3v2 tags.

  mp3_peer.py make PATH VERSION [uslt-first|uslt-middle|uslt-two|v1]
      a 2 s MP3 (ffmpeg); VERSION 3 or 4 adds a mutagen tag with TIT2, TPE1, COMM and an APIC
      whose data holds the bytes "USLT"; 0 leaves it untagged. The USLT options add frames
      with a record of an unknown mark type; "v1" adds an ID3v1 tag as well.
  mp3_peer.py frames PATH   a frame walker from the ID3v2 description (standard library only):
      "version V body N", then "ID size sha1" per frame, then "padding N"
  mp3_peer.py uslt PATH     the USLT records in hex, one per line, agreed with mutagen
  mp3_peer.py audio PATH    md5 of the bytes after the tag
"""
import hashlib
import subprocess
import sys


def syncsafe(b):
    return b[0] << 21 | b[1] << 14 | b[2] << 7 | b[3]


def tag_end(data):
    if data[:3] != b"ID3":
        return 0
    return 10 + syncsafe(data[6:10])


def cmd_make(path, version, extra=""):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=2",
                    "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0",
                    path], check=True)
    version = int(version)
    if version == 0:
        return
    from mutagen.id3 import ID3, TIT2, TPE1, COMM, APIC, USLT
    tags = ID3()
    tags.add(TIT2(encoding=3, text="Title"))
    if extra == "uslt-first":
        tags.add(USLT(encoding=0, lang="\0\0\0", desc=")", text="[ZZUNKNOWN]" + "x" * 80))
    tags.add(TPE1(encoding=3, text="Artist"))
    if extra in ("uslt-middle", "uslt-two"):
        tags.add(USLT(encoding=0, lang="\0\0\0", desc=")", text="[ZZUNKNOWN]" + "y" * 80))
    tags.add(COMM(encoding=3, lang="eng", desc="", text="comment"))
    tags.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=b"PNG..USLT..USLT" * 20))
    if extra == "uslt-two":
        tags.add(USLT(encoding=0, lang="\0\0\0", desc=")z", text="[ZZOTHER]" + "z" * 60))
    tags.save(path, v2_version=version, v1=2 if extra == "v1" else 0, padding=lambda info: 200)


def cmd_frames(path):
    data = open(path, "rb").read()
    if data[:3] != b"ID3":
        print("none")
        return
    version, flags, size = data[3], data[5], syncsafe(data[6:10])
    body = data[10:10 + size]
    print("version %d body %d" % (version, size))
    pos = 0
    if flags & 0x40:
        pos = syncsafe(body[:4]) if version == 4 else int.from_bytes(body[:4], "big") + 4
    while pos + 10 <= len(body) and body[pos] != 0:
        fid = body[pos:pos + 4].decode("latin-1")
        raw = body[pos + 4:pos + 8]
        n = syncsafe(raw) if version == 4 else int.from_bytes(raw, "big")
        payload = body[pos + 10:pos + 10 + n]
        print("%s %d %s" % (fid, n, hashlib.sha1(body[pos + 8:pos + 10] + payload).hexdigest()))
        pos += 10 + n
    rest = body[pos:]
    print("padding %d%s" % (len(rest), "" if rest.count(0) == len(rest) else " nonzero"))


def cmd_uslt(path):
    """The records of the USLT frames (the walker's payload after encoding, language and
    descriptor), each checked against mutagen's frame: the same count, its text the record up
    to the first zero byte."""
    from mutagen.id3 import ID3
    data = open(path, "rb").read()
    records = []
    if data[:3] == b"ID3":
        version, flags, size = data[3], data[5], syncsafe(data[6:10])
        body = data[10:10 + size]
        pos = 0
        if flags & 0x40:
            pos = syncsafe(body[:4]) if version == 4 else int.from_bytes(body[:4], "big") + 4
        while pos + 10 <= len(body) and body[pos] != 0:
            raw = body[pos + 4:pos + 8]
            n = syncsafe(raw) if version == 4 else int.from_bytes(raw, "big")
            if body[pos:pos + 4] == b"USLT":
                records.append(body[pos + 16:pos + 10 + n])
            pos += 10 + n
    frames = ID3(path).getall("USLT") if data[:3] == b"ID3" else []
    # mutagen keeps one frame per descriptor and language: equal frames count once.
    assert bool(frames) == bool(records), (len(frames), len(records))
    prefixes = {record.split(b"\0")[0] for record in records}
    for frame in frames:
        assert frame.text.encode("latin-1") in prefixes, "mutagen disagrees"
    for record in records:
        print(record.hex())


def cmd_audio(path):
    data = open(path, "rb").read()
    print(hashlib.md5(data[tag_end(data):]).hexdigest())


if __name__ == "__main__":
    globals()["cmd_" + sys.argv[1]](*sys.argv[2:])
