#!/usr/bin/python3
"""The tests' independent view of ASF files, through mutagen.

  asf_peer.py make OUT SECONDS CHANNELS RATE BITRATE   a wmav2 file made by ffmpeg
  asf_peer.py tag FILE NAME=TYPE:VALUE ...             sets attributes (TYPE s d q w b x; x = hex bytes)
  asf_peer.py dump FILE                                one line per value: name, type, stream, hex
  asf_peer.py info FILE                                length bitrate sample_rate channels
  asf_peer.py protect IN OUT                           IN with a content encryption object added
"""
import os
import struct
import subprocess
import sys
import uuid

from mutagen.asf import (ASF, ASFBoolAttribute, ASFByteArrayAttribute, ASFDWordAttribute,
                         ASFQWordAttribute, ASFUnicodeAttribute, ASFWordAttribute)

TYPES = {0: "STRING", 1: "BINARY", 2: "BOOL", 3: "DWORD", 4: "QWORD", 5: "WORD", 6: "GUID"}


def make(out, seconds, channels, rate, bitrate):
    tmp = out + ".%d.tmp.wma" % os.getpid()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=%s:sample_rate=%s" % (seconds, rate),
                    "-ac", channels, "-c:a", "wmav2", "-b:a", bitrate, "-fflags", "+bitexact",
                    "-map_metadata", "-1", tmp], check=True)
    os.replace(tmp, out)


def attribute(kind, value):
    if kind == "s":
        return ASFUnicodeAttribute(value)
    if kind == "d":
        return ASFDWordAttribute(int(value))
    if kind == "q":
        return ASFQWordAttribute(int(value))
    if kind == "w":
        return ASFWordAttribute(int(value))
    if kind == "b":
        return ASFBoolAttribute(value == "1")
    if kind == "x":
        return ASFByteArrayAttribute(bytes.fromhex(value))
    raise SystemExit("unknown type " + kind)


def tag(path, specs):
    f = ASF(path)
    values = {}
    for spec in specs:
        name, rest = spec.split("=", 1)
        kind, value = rest.split(":", 1)
        values.setdefault(name, []).append(attribute(kind, value))
    for name, list_ in values.items():
        f.tags[name] = list_
    f.save()


def dump(path):
    f = ASF(path)
    for name, values in f.tags.items():
        for v in values:
            if v.TYPE == 0:
                data = v.value.encode("utf-8")
            elif v.TYPE in (1, 6):
                data = bytes(v.value)
            elif v.TYPE == 2:
                data = b"1" if v.value else b"0"
            else:
                data = str(v.value).encode()
            stream = getattr(v, "stream", None) or 0
            print("%s\t%s\t%d\t%s" % (name, TYPES[v.TYPE], stream, data.hex()))


def info(path):
    i = ASF(path).info
    print("%f %d %d %d" % (i.length, i.bitrate, i.sample_rate, i.channels))


def protect(src, dst):
    data = open(src, "rb").read()
    size, count = struct.unpack("<QI", data[16:28])
    body = b""
    for part in (b"\x01\x02\x03\x04", b"DRM\x00", b"key\x00", b"http://127.0.0.1/\x00"):
        body += struct.pack("<I", len(part)) + part
    guid = uuid.UUID("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E").bytes_le
    obj = guid + struct.pack("<Q", 24 + len(body)) + body
    header = data[:16] + struct.pack("<QI", size + len(obj), count + 1) + data[28:30]
    out = header + obj + data[30:]
    tmp = dst + ".%d.tmp" % os.getpid()
    open(tmp, "wb").write(out)
    os.replace(tmp, dst)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(*sys.argv[2:7])
    elif cmd == "tag":
        tag(sys.argv[2], sys.argv[3:])
    elif cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "info":
        info(sys.argv[2])
    elif cmd == "protect":
        protect(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit("unknown command " + cmd)
