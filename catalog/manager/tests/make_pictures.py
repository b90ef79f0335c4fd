#!/usr/bin/python3
"""Makes the MP3 files of the embedded-picture tests in the folder given, with the expected
picture bytes beside them (<name>.expected)."""
import os
import struct
import sys

from mutagen.id3 import APIC, ID3

out = sys.argv[1]
audio = b"\xff\xfb\x90\x64" + b"\x00" * 400


def path(name):
    return os.path.join(out, name)


def plain(name):
    with open(path(name), "wb") as f:
        f.write(audio)


def expect(name, data):
    with open(path(name + ".expected"), "wb") as f:
        f.write(data)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsync(data):
    res = bytearray()
    for i, b in enumerate(data):
        res.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            res.append(0)
    return bytes(res)


first = b"\x89PNG first picture" + bytes(range(256))
second = b"\xff\xd8\xff\xe0 second picture \xff\x00\xff\xd8" + bytes(range(255, -1, -1))

# Version 2.3 with two pictures, by mutagen: the second wins.
plain("two_v23.mp3")
tags = ID3()
tags.add(APIC(encoding=0, mime="image/png", type=3, desc="front", data=first))
tags.add(APIC(encoding=0, mime="image/jpeg", type=4, desc="back", data=second))
tags.save(path("two_v23.mp3"), v2_version=3)
expect("two_v23.mp3", second)

# A 70,000-byte picture frame ends the walk; a UTF-16 picture frame gives none.
plain("big.mp3")
tags = ID3()
tags.add(APIC(encoding=0, mime="image/png", type=3, desc="big", data=b"\x01" * 70000))
tags.save(path("big.mp3"), v2_version=3)
plain("utf16.mp3")
tags = ID3()
tags.add(APIC(encoding=1, mime="image/png", type=3, desc="wide", data=first))
tags.save(path("utf16.mp3"), v2_version=3)


def frame24(ident, body):
    return ident + syncsafe(len(body)) + b"\x00\x00" + body


def apic(mime, desc, data):
    return b"\x00" + mime + b"\x00" + b"\x03" + desc + b"\x00" + data


# Version 2.4 with the unsynchronisation flag: every frame body is unsynchronised and its size
# counts the stored bytes.
frames = frame24(b"APIC", unsync(apic(b"image/png", b"a", first)))
frames += frame24(b"APIC", unsync(apic(b"image/jpeg", b"b", second)))
frames += b"\x00" * 20
with open(path("two_v24_unsync.mp3"), "wb") as f:
    f.write(b"ID3\x04\x00\x80" + syncsafe(len(frames)) + frames + audio)
expect("two_v24_unsync.mp3", second)

# Version 2.2: not walked.
body = b"\x00PNG\x03\x00" + first
frame = b"PIC" + struct.pack(">I", len(body))[1:] + body
with open(path("v22.mp3"), "wb") as f:
    f.write(b"ID3\x02\x00\x00" + syncsafe(len(frame)) + frame + audio)


def frame23(ident, body):
    return ident + struct.pack(">I", len(body)) + b"\x00\x00" + body


# A description that runs to the end of the body leaves no picture data.
frames = frame23(b"APIC", b"\x00image/png\x00\x03" + b"no end to this description")
with open(path("desc_end.mp3"), "wb") as f:
    f.write(b"ID3\x03\x00\x00" + syncsafe(len(frames)) + frames + audio)

# A MIME type whose last three characters could leave the folder gives no file.
frames = frame23(b"APIC", apic(b"image/../", b"x", first))
with open(path("bad_mime.mp3"), "wb") as f:
    f.write(b"ID3\x03\x00\x00" + syncsafe(len(frames)) + frames + audio)

# A tag cut short inside its second picture: the first one is kept.
frames = frame23(b"APIC", apic(b"image/png", b"a", first))
frames += frame23(b"APIC", apic(b"image/jpeg", b"b", second))
data = b"ID3\x03\x00\x00" + syncsafe(len(frames)) + frames
with open(path("truncated.mp3"), "wb") as f:
    f.write(data[: len(data) - 40])
expect("truncated.mp3", first)

# No tag at all.
plain("notag.mp3")
