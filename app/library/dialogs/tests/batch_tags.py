#!/usr/bin/python3
"""Fixtures and an independent reader for the batch tag tests.

  batch_tags.py make FOLDER        two MP3s and a WMA with artist "Old", album "Old Album"
  batch_tags.py show PATH          artist|album|genre as mutagen reads them
  batch_tags.py retag ARTIST ALBUM PATH...   writes the two texts with mutagen (the benchmark's
                                             reference)
"""
import os
import subprocess
import sys


def make(folder):
    base = os.path.join(folder, "base.mp3")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=0.5", "-ac", "1", "-c:a", "libmp3lame",
                    "-b:a", "64k", "-id3v2_version", "3", "-metadata", "title=Song",
                    "-metadata", "artist=Old", "-metadata", "album=Old Album",
                    "-metadata", "genre=Rock", base], check=True)
    wma = os.path.join(folder, "c.wma")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=0.5", "-ac", "1", "-c:a", "wmav2",
                    "-b:a", "64k", wma], check=True)
    from mutagen.asf import ASF
    tags = ASF(wma)
    tags["Title"] = "Song"
    tags["Author"] = "Old"
    tags["WM/AlbumTitle"] = "Old Album"
    tags["WM/Genre"] = "Rock"
    tags.save()


def show(path):
    if path.lower().endswith(".wma"):
        from mutagen.asf import ASF
        tags = ASF(path)
        def get(key):
            return str(tags[key][0]) if key in tags else ""
        print("%s|%s|%s" % (get("Author"), get("WM/AlbumTitle"), get("WM/Genre")))
    else:
        from mutagen.easyid3 import EasyID3
        tags = EasyID3(path)
        def get(key):
            return tags[key][0] if key in tags else ""
        print("%s|%s|%s" % (get("artist"), get("album"), get("genre")))


def retag(artist, album, paths):
    from mutagen.easyid3 import EasyID3
    for path in paths:
        tags = EasyID3(path)
        tags["artist"] = artist
        tags["album"] = album
        tags.save()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "show":
        show(sys.argv[2])
    elif sys.argv[1] == "retag":
        retag(sys.argv[2], sys.argv[3], sys.argv[4:])
