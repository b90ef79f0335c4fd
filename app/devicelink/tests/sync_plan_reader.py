#!/usr/bin/python3
"""An independent planner of what a synchronisation copies to the player.

It reads the library database with sqlite3 and the player's music folder with os.walk, pairs
library and player songs by file name and applies the six planning rules. It prints four lines:
the SongIDs to copy joined by ",", the copy size and the replaced size in KB, and the new-song
counter.

usage: sync_plan_reader.py DB PLAYER_ROOT [--candidates TEXT] [--removed IDS]
                           [--widths T,A,L,G] [--counter N]
PLAYER_ROOT is the player's root folder (the parent of Media/Music), or "" for no player.
"""
import argparse
import os
import re
import sqlite3
import sys

SUPPORTED = {"mp3", "wma", "wav", "cda", "m3u", "pls"}


def load_songs(db_path):
    con = sqlite3.connect(db_path)
    rows = con.execute(
        "SELECT s.SongID, s.FilePath, s.FileSizeBytes, s.SourceTypeEnum, s.AvailabilityFlag, "
        "t.Title, a.Artist, l.Album, g.Genre FROM Songs s "
        "LEFT JOIN Titles t ON t.TitleID = s.TitleID "
        "LEFT JOIN Artists a ON a.ArtistID = s.ArtistID "
        "LEFT JOIN Albums l ON l.AlbumID = s.AlbumID "
        "LEFT JOIN Genres g ON g.GenreID = s.GenreID "
        "WHERE s.SourceTypeEnum IN (1, 2, 3, 4)").fetchall()
    con.close()
    songs = {}
    for song_id, path, size, source, avail, title, artist, album, genre in rows:
        path = path or ""
        songs[song_id] = {
            "id": song_id,
            "name": path.rsplit("\\", 1)[-1].lower(),
            "size": size if size and size > 0 else 0,
            "source": source,
            "avail": avail or 0,
            "title": title or "", "artist": artist or "", "album": album or "",
            "genre": genre or "",
            "partner": 0,
        }
    return songs


def match(songs):
    for s in songs.values():
        s["partner"] = 0
    first_player, first_library = {}, {}
    for song_id in sorted(songs):
        s = songs[song_id]
        if s["source"] == 4:
            first_player.setdefault(s["name"], song_id)
        elif s["source"] == 1:
            first_library.setdefault(s["name"], song_id)
    for s in songs.values():
        if s["source"] == 1 and s["name"] in first_player:
            s["partner"] = first_player[s["name"]]
        elif s["source"] == 4 and s["name"] in first_library:
            library = songs[first_library[s["name"]]]
            s["partner"] = library["id"]
            if s["size"] == 0:
                s["size"] = library["size"]


def device_folder_name(text):
    name = re.sub(r'[\\/:*?"<>|\x00-\x1f]', "", text).rstrip(".")
    return name or "Error"


def player_names(music):
    names = set()
    try:
        entries = os.listdir(music)
    except OSError:
        return names
    for entry in entries:
        names.add(entry.lower())
        full = os.path.join(music, entry)
        if os.path.isdir(full):
            for _folder, _dirs, files in os.walk(full):
                for f in files:
                    if f.rsplit(".", 1)[-1].lower() in SUPPORTED and "." in f:
                        names.add(f.lower())
    return names


def plan(songs, root, candidates, widths, counter):
    music = os.path.join(root, "Media", "Music") if root else None
    on_player = player_names(music) if music else set()
    planned, result = set(), []
    copy_total = replaced_total = 0
    seen = set()

    def cut(text, width):
        return text[:max(width - 2, 0)]

    if candidates is None:
        order = sorted(songs)
    else:
        order = [int(t) for t in re.split(r'[,"]', candidates) if t.isdigit()]
    for song_id in order:
        if song_id not in songs or song_id in seen:
            continue
        seen.add(song_id)
        s = songs[song_id]
        if s["source"] != 1:
            continue
        copy = replaced = 0
        new = False
        if s["partner"] == 0:
            copy, new = s["size"], True
            if s["name"] in on_player:
                path = os.path.join(music, device_folder_name(s["artist"]), s["name"])
                try:
                    replaced = os.stat(path).st_size
                except OSError:
                    replaced = 0
        elif s["partner"] not in songs:
            s["partner"] = 0
            copy, new = s["size"], True
        else:
            p = songs[s["partner"]]
            same = all(cut(s[k], w) == cut(p[k], w)
                       for k, w in zip(("title", "artist", "album", "genre"), widths))
            if same and s["avail"] != 1 and s["name"] in on_player:
                continue
            copy, replaced = s["size"], p["size"]
        if s["name"] in planned:
            continue
        planned.add(s["name"])
        result.append(song_id)
        copy_total += copy
        replaced_total += replaced
        if new:
            counter += 1
    cap = 0xFFFFFFFF
    return (",".join(str(i) for i in result), min(copy_total // 1024, cap),
            min(replaced_total // 1024, cap), counter)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("root")
    ap.add_argument("--candidates")
    ap.add_argument("--removed", default="")
    ap.add_argument("--widths", default="39,39,39,19")
    ap.add_argument("--counter", type=int, default=0)
    args = ap.parse_args()
    songs = load_songs(args.db)
    match(songs)
    for t in args.removed.split(","):
        if t.isdigit():
            songs.pop(int(t), None)
    widths = [int(w) for w in args.widths.split(",")]
    result, copy_kb, replaced_kb, counter = plan(songs, args.root, args.candidates, widths,
                                                 args.counter)
    sys.stdout.write("%s\n%d\n%d\n%d\n" % (result, copy_kb, replaced_kb, counter))


if __name__ == "__main__":
    main()
