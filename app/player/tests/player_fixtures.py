#!/usr/bin/python3
"""Fixtures of the player's tag tests, and mutagen's view of WMA files.

  player_fixtures.py make FOLDER   every fixture into FOLDER (made with struct, ffmpeg, mutagen)
  player_fixtures.py asf FILE      the file's ASF attributes as JSON (name -> list of values)
"""
import json
import os
import struct
import subprocess
import sys

AUDIO = bytes(range(256)) * 8  # stands for audio: the ID3 readers never look into it


def v1(title=b"", artist=b"", album=b"", year=b"", comment=b"", track=None, genre=255, raw=None):
    """An ID3v1 block; track None gives a v1.0 block whose comment runs over 30 bytes."""
    if raw is not None:
        return raw
    def field(s, n):
        return s[:n] + b"\0" * (n - len(s[:n]))
    if track is None:
        tail = field(comment, 30)
    else:
        tail = field(comment, 28) + b"\0" + struct.pack("B", track)
    return b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) + \
        tail + struct.pack("B", genre)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(fid, text):
    body = b"\0" + text.encode("latin-1")
    return fid.encode() + struct.pack(">I", len(body)) + b"\0\0" + body


def v23(frames, padding=32):
    data = b"".join(frames) + b"\0" * padding
    return b"ID3\x03\x00\x00" + syncsafe(len(data)) + data


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def asf_tag(path, values):
    from mutagen.asf import ASF
    f = ASF(path)
    for k, v in values.items():
        f[k] = v
    f.save()


def make(folder):
    os.makedirs(folder, exist_ok=True)
    write(folder, "v1_whole_title.mp3", AUDIO + v1(title=b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", track=1))
    write(folder, "v1_whole_title.mp2", AUDIO + v1(title=b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", track=1))
    write(folder, "v1_padded.MP3", AUDIO + v1(title=b"Zero", artist=b"Blank" + b" " * 25,
                                              album=b"Mixed  \0\0 ", year=b"1987", track=0))
    write(folder, "v1_0_comment.mp3",
          AUDIO + v1(comment=b"A comment of thirty bytes: 30Z", track=None, genre=17))
    write(folder, "v1_cp1252.mp3", AUDIO + v1(title=b"Caf\xe9 \x80", track=2))
    for genre in (255, 17, 147, 29, 40, 62, 81, 85, 100, 123, 127, 133, 136, 140, 146, 148):
        write(folder, "v1_genre_%d.mp3" % genre, AUDIO + v1(title=b"G", genre=genre, track=3))
    write(folder, "no_marker.mp3", AUDIO + b"TAX" + b"x" * 125)
    for name, text in (("paren", "(17)"), ("paren_word", "(17)Rock"), ("word", "Rock"),
                       ("paren_255", "(255)")):
        write(folder, "v2_genre_%s.mp3" % name, v23([frame("TCON", text)]) + AUDIO)
    write(folder, "v2_title_v1_rest.mp3",
          v23([frame("TIT2", "V2 Title")]) + AUDIO +
          v1(title=b"V1 Title", artist=b"V1 Artist", album=b"V1 Album", year=b"1987",
             comment=b"V1 comment", track=9, genre=17))
    # A frame that claims more bytes than its tag holds.
    damaged = b"ID3\x03\x00\x00" + syncsafe(40) + b"TIT2" + struct.pack(">I", 5000) + b"\0\0\0abc"
    write(folder, "v2_damaged.mp3", damaged + b"\0" * 27 + AUDIO + v1(title=b"Behind", track=1))
    # WMA: 5.5 s of a sine at 128 kbit/s, tagged by mutagen.
    plain = os.path.join(folder, "plain.wma")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=5.5", "-ac", "2", "-c:a", "wmav2", "-b:a", "128k",
                    plain], check=True)
    for name, values in (
            ("tagged.wma", {"Title": "The Title", "Author": "The Author",
                            "WM/AlbumArtist": "The Album Artist", "WM/AlbumTitle": "L" * 300,
                            "WM/Genre": "\ufeffGenre behind a mark", "WM/Year": "1999",
                            "WM/Lyrics": "la la la"}),
            ("album_artist.wma", {"Title": "No author", "WM/AlbumArtist": "The Album Artist"}),
            ("description_open.wma", {"Description": "first\nAlbum=Desc Album\r\nGenre=Desc Genre"}),
            ("description_closed.wma",
             {"Description": "first\nAlbum=Desc Album\r\nGenre=Desc Genre\n"})):
        path = os.path.join(folder, name)
        with open(plain, "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        asf_tag(path, values)


def show_asf(path):
    from mutagen.asf import ASF
    f = ASF(path)
    out = {}
    for k, values in f.tags.items():
        out[k] = [v.value if not isinstance(v.value, bytes) else v.value.hex() for v in values]
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        show_asf(sys.argv[2])
