#!/usr/bin/python3
"""Writes one MP3 test fixture: make_fixtures.py <folder> <name>.

Audio comes from ffmpeg (libmp3lame); ID3v2.3/2.4 tags from mutagen; ID3v1 blocks, ID3v2.2 tags and
the damaged or unusual tags that no tagger writes are built byte by byte below. The file is
written under a temporary name and renamed, so test processes running at once can share fixtures.
"""
import os
import random
import struct
import subprocess
import sys

from mutagen.id3 import (
    APIC, COMM, ID3, TALB, TCON, TDRC, TIT2, TPE1, TRCK, TXXX, TYER, UFID, USLT, Frames)


def ffmpeg(out, *args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-nostdin", "-y", *args, "-f", "mp3", out],
                   check=True)


def raw_audio(tmp, seconds=2, rate=44100, bitrate="128k", channels=2, xing=False):
    """MPEG audio frames without any tag."""
    ffmpeg(tmp, "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}:sample_rate={rate}",
           "-ac", str(channels), "-c:a", "libmp3lame", "-b:a", bitrate,
           "-id3v2_version", "0", "-write_xing", "1" if xing else "0")
    with open(tmp, "rb") as f:
        data = f.read()
    os.unlink(tmp)
    return data


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsynchronise(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] >= 0xE0 or data[i + 1] == 0):
            out.append(0)
    return bytes(out)


def frame(major, fid, body, flags=b"\0\0"):
    if major == 2:
        return fid.encode() + struct.pack(">I", len(body))[1:] + body
    size = syncsafe(len(body)) if major == 4 else struct.pack(">I", len(body))
    return fid.encode() + size + flags + body


def tag(major, frames, flags=0, ext=b"", padding=64, unsync=False):
    data = ext + b"".join(frames) + b"\0" * padding
    if unsync:
        data = unsynchronise(data)
        flags |= 0x80
    return b"ID3" + bytes([major, 0, flags]) + syncsafe(len(data)) + data


def v1(title=b"", artist=b"", album=b"", year=b"", comment=b"", track=None, genre=255):
    def field(s, n):
        return s[:n].ljust(n, b"\0")
    if track is None:
        body = field(comment, 30)
    else:
        body = field(comment, 28) + b"\0" + bytes([track])
    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) +
            body + bytes([genre]))


def latin(text):
    return b"\0" + text.encode("latin-1")


def utf16le(text):
    return b"\x01\xff\xfe" + text.encode("utf-16-le")


def utf16be_bom(text):
    return b"\x01\xfe\xff" + text.encode("utf-16-be")


def mutagen_tag(path, version, frames, v1=0):
    tags = ID3()
    for f in frames:
        tags.add(f)
    tags.save(path, v2_version=version, v1=v1)


def build(folder, name):
    tmp = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    audio_tmp = tmp + ".audio.mp3"
    out = tmp
    data = None

    # ---- audio made by ffmpeg --------------------------------------------------------------
    if name == "cbr128.mp3":  # with an Info header and ffmpeg's own ID3v2 tag
        ffmpeg(out, "-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-c:a", "libmp3lame",
               "-b:a", "128k")
    elif name == "cbr128_plain.mp3":  # constant bit rate without any Xing/Info header
        ffmpeg(out, "-f", "lavfi", "-i", "sine=frequency=440:duration=7", "-ac", "2",
               "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0")
    elif name == "vbr.mp3":  # Xing header
        ffmpeg(out, "-f", "lavfi", "-i", "anoisesrc=d=9:c=pink:a=0.3", "-af",
               "volume='if(lt(t,4),0.02,1)':eval=frame", "-ac", "2", "-c:a", "libmp3lame",
               "-q:a", "4")
    elif name == "vbr_plain.mp3":  # variable bit rate, no Xing header
        ffmpeg(out, "-f", "lavfi", "-i", "anoisesrc=d=6:c=pink:a=0.3", "-af",
               "volume='if(lt(t,0.5),0.02,1)':eval=frame", "-c:a", "libmp3lame",
               "-q:a", "2", "-write_xing", "0")
    elif name == "mpeg2_mono.mp3":  # MPEG-2, 22050 Hz, mono, 32 kbit/s
        ffmpeg(out, "-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=22050",
               "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k")
    elif name == "long_vbr.mp3":  # a few minutes: duration from the Xing totals
        ffmpeg(out, "-f", "lavfi", "-i", "anoisesrc=d=200:c=brown:a=0.2:r=22050",
               "-c:a", "libmp3lame", "-q:a", "9")
    elif name == "noise.bin":
        data = random.Random(7).randbytes(200 * 1024)
    elif name == "junk_after_tag.mp3":
        data = (tag(3, [frame(3, "TIT2", latin("junk"))]) + random.Random(3).randbytes(200 * 1024)
                + raw_audio(audio_tmp))
    # ---- tags on a short audio stream --------------------------------------------------------
    else:
        audio = raw_audio(audio_tmp)
        if name == "plain.mp3":
            data = audio
        elif name == "v1.mp3":
            data = audio + v1(b"V1 Title   ", b"V1 Artist", b"V1 Album", b"1999",
                              b"C" * 29 + b"!", genre=17)
        elif name == "v11.mp3":
            data = audio + v1(b"Track Seven", b"Someone", b"", b"2001", b"short comment",
                              track=7, genre=255)
        elif name == "v1_spaces.mp3":
            data = audio + v1(b"     ", b"Artist  ", b"Album", b"19xx", b"", genre=0)
        elif name == "v22.mp3":
            data = tag(2, [frame(2, "TT2", latin("Two Two")), frame(2, "TP1", latin("Artist 22")),
                           frame(2, "TAL", utf16le("Album 22")), frame(2, "TRK", latin("4/9")),
                           frame(2, "TYE", latin("1987")), frame(2, "TCO", latin("(0)")),
                           frame(2, "COM", b"\0eng\0v2.2 comment"),
                           frame(2, "PIC", b"\0JPG\x03\0" + b"\xff\xd8\xff\xe0pic22")]) + audio
        elif name == "v22_tco_rx.mp3":
            data = tag(2, [frame(2, "TCO", latin("(RX)"))]) + audio
        elif name in ("v23_latin1.mp3", "v23_utf16.mp3", "v24_utf8.mp3", "v24_utf16be.mp3",
                      "v24_utf16.mp3"):
            version = 3 if name.startswith("v23") else 4
            enc = {"v23_latin1.mp3": 0, "v23_utf16.mp3": 1, "v24_utf8.mp3": 3,
                   "v24_utf16be.mp3": 2, "v24_utf16.mp3": 1}[name]
            korean = enc != 0
            with open(out, "wb") as f:
                f.write(audio)
            frames = [TIT2(encoding=enc, text="Café Ünïcode" if not korean else "노래 제목"),
                      TPE1(encoding=enc, text="Artíst" if not korean else "가수"),
                      TALB(encoding=enc, text="Albüm"),
                      TRCK(encoding=enc, text="3/12"),
                      TCON(encoding=enc, text="(17)Rock")]
            frames.append(TYER(encoding=enc, text="2004") if version == 3
                          else TDRC(encoding=enc, text="2004-05-06"))
            frames.append(USLT(encoding=enc, lang="eng", desc="d", text="La la la"))
            frames.append(COMM(encoding=enc, lang="eng", desc="", text="v2 comment"))
            mutagen_tag(out, version, frames)
        elif name == "v23_utf16be_bom.mp3":
            data = tag(3, [frame(3, "TIT2", utf16be_bom("Big Endian")),
                           frame(3, "TPE1", utf16le("Little Endian"))]) + audio
        elif name == "v23_tcon0.mp3":
            data = tag(3, [frame(3, "TCON", latin("(0)")), frame(3, "TIT2", latin("Blues"))]) + audio
        elif name == "v23_ext.mp3":
            ext = struct.pack(">I", 6) + b"\0\0" + struct.pack(">I", 0)
            data = tag(3, [frame(3, "TIT2", latin("Extended 3")), frame(3, "TRCK", latin("5"))],
                       flags=0x40, ext=ext) + audio
        elif name == "v24_ext.mp3":
            ext = syncsafe(6) + b"\x01\x00"
            data = tag(4, [frame(4, "TIT2", latin("Extended 4")), frame(4, "TRCK", latin("6"))],
                       flags=0x40, ext=ext) + audio
        elif name == "v23_unsync.mp3":
            data = tag(3, [frame(3, "TIT2", latin("ÿÿ Ünsync")),
                           frame(3, "TPE1", utf16le("ÿ가수")),
                           frame(3, "TALB", latin("After"))], unsync=True) + audio
        elif name == "v24_unsync.mp3":
            body = unsynchronise(utf16le("ÿ가수 4"))
            data = tag(4, [frame(4, "TIT2", latin("Plain")),
                           frame(4, "TPE1", body, flags=b"\0\x02"),
                           frame(4, "TALB", latin("After 4"))]) + audio
        elif name == "v23_xsrc.mp3":
            data = tag(3, [frame(3, "XSRC", latin("42abc")),
                           frame(3, "USLT", b"\0eng" + b"desc\0" + "Lyrics line".encode())]) + audio
        elif name == "both.mp3":
            data = (tag(3, [frame(3, "TIT2", latin("")), frame(3, "TPE1", latin("V2 Artist")),
                            frame(3, "TYER", latin("0")), frame(3, "TRCK", latin("2"))])
                    + audio + v1(b"V1 Title", b"V1 Artist", b"V1 Album", b"1990", b"v1 comment",
                                 track=9, genre=13))
        elif name == "damaged_frame.mp3":  # the second frame claims more than the tag holds
            good = frame(3, "TIT2", latin("Before damage"))
            bad = b"TPE1" + struct.pack(">I", 0x7FFFFFF0) + b"\0\0" + latin("x")
            data = tag(3, [good, bad], padding=0) + audio
        elif name == "damaged_utf16.mp3":  # odd byte count, no terminator
            data = tag(3, [frame(3, "TIT2", b"\x01\xff\xfeA\0B"), frame(3, "TPE1", b"\x01\xff")]) + audio
        elif name == "huge_tag_size.mp3":  # a header claiming a 256 MB tag in a small file
            data = b"ID3\x03\0\0\x7f\x7f\x7f\x7f" + frame(3, "TIT2", latin("Huge")) + audio
        elif name == "bench.mp3":  # the benchmark's file: v2.4 with a 100 KB picture, and ID3v1
            with open(out, "wb") as f:
                f.write(audio)
            pic = random.Random(5).randbytes(100 * 1024)
            mutagen_tag(out, 4, [TIT2(encoding=3, text="Bench Title"),
                                 TPE1(encoding=3, text="Bench Artist"),
                                 TALB(encoding=3, text="Bench Album"),
                                 TRCK(encoding=3, text="7/10"), TDRC(encoding=3, text="2011"),
                                 TCON(encoding=3, text="Rock"),
                                 COMM(encoding=3, lang="eng", desc="", text="comment"),
                                 USLT(encoding=3, lang="eng", desc="", text="lyrics " * 40),
                                 APIC(encoding=3, mime="image/jpeg", type=3, desc="cover",
                                      data=pic)], v1=2)
        elif name == "write_v23.mp3":  # a v2.3 tag with room, a picture, a comment and more
            with open(out, "wb") as f:
                f.write(audio)
            tags = ID3()
            for f in [TIT2(encoding=0, text="Old Title"), TPE1(encoding=0, text="Old Artist"),
                      TYER(encoding=0, text="1980"), TRCK(encoding=0, text="1"),
                      COMM(encoding=1, lang="eng", desc="", text="Keep this comment"),
                      TXXX(encoding=1, desc="Custom", text="Custom value"),
                      APIC(encoding=0, mime="image/png", type=3, desc="c", data=b"\x89PNG" * 300)]:
                tags.add(f)
            tags.save(out, v2_version=3, v1=2, padding=lambda info: 4000)
        elif name == "write_ufid.mp3":  # a plain comment and two owners' unique ids
            with open(out, "wb") as f:
                f.write(audio)
            mutagen_tag(out, 3, [TIT2(encoding=0, text="Old Title"),
                                 COMM(encoding=0, lang="eng", desc="", text="Old comment"),
                                 UFID(owner="http://musicbrainz.org", data=b"old-id"),
                                 UFID(owner="http://example.org/", data=b"other-id")])
        elif name == "write_v24.mp3":
            with open(out, "wb") as f:
                f.write(audio)
            mutagen_tag(out, 4, [TIT2(encoding=3, text="Old 2.4"), TDRC(encoding=3, text="1977"),
                                 TXXX(encoding=3, desc="Mood", text="Héllo 가"),
                                 COMM(encoding=3, lang="eng", desc="", text="Comment 2.4 가"),
                                 APIC(encoding=3, mime="image/jpeg", type=3, desc="가",
                                      data=b"\xff\xd8" * 500)])
        elif name == "pictures_v23.mp3":  # a back cover before the front cover
            with open(out, "wb") as f:
                f.write(audio)
            mutagen_tag(out, 3, [TIT2(encoding=0, text="Covers"),
                                 APIC(encoding=1, mime="image/png", type=4, desc="back",
                                      data=b"BACK" * 50),
                                 APIC(encoding=1, mime="image/png", type=3, desc="front",
                                      data=b"FRONT" * 60)])
        elif name == "picture_other_v24.mp3":  # one picture, not a front cover
            with open(out, "wb") as f:
                f.write(audio)
            mutagen_tag(out, 4, [APIC(encoding=0, mime="image/gif", type=0, desc="",
                                      data=b"GIF89a" + bytes(range(256)) * 4)])
        elif name == "picture_v22.mp3":  # version 2.2's picture frame: a format, not a MIME type
            pic = b"\xff\xd8" + bytes(range(256))
            data = tag(2, [frame(2, "TT2", latin("Old")),
                           frame(2, "PIC", b"\0JPG\x03cover\0" + pic)]) + audio
        elif name == "picture_cut.mp3":  # a picture frame that runs past its tag
            data = (b"ID3\x03\0\0" + syncsafe(40) + b"APIC" + struct.pack(">I", 4000) +
                    b"\0\0\0image/png\0\x03\0" + b"P" * 10 + audio)
        else:
            raise SystemExit(f"unknown fixture {name}")

    if data is not None:
        with open(out, "wb") as f:
            f.write(data)
    os.replace(out, os.path.join(folder, name))


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    build(sys.argv[1], sys.argv[2])
