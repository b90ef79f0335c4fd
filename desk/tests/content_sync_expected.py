#!/usr/bin/python3
"""The statistics a content sync listing must answer, computed independently from the library's
rows (sqlite3) and the disks' figures (df).

usage: content_sync_expected.py DB MODE SIDE KIND PC_VOLUME PC_FOLDERS PC_SYNC PC_DISK
                                PLAYER_VOLUME PLAYER_FOLDERS PLAYER_SYNC PLAYER_DISK
MODE all | only; SIDE pc | player; KIND 0 songs | 1 pictures; *_FOLDERS the folder texts apart
by "|" ("@needle" for the player: every player folder holding the needle); *_SYNC the side's sync folder text; *_DISK the Linux path whose disk the side's figures
describe. Prints the eight elements, one "TYPE value" line each.
"""
import sqlite3
import subprocess
import sys

MAX = 0xFFFFFFFF


def disk(path):
    """(total bytes, available bytes) by df, or (0, 0) when df cannot tell."""
    try:
        out = subprocess.run(["df", "-B1", "--output=size,avail", path], capture_output=True,
                             text=True, check=True).stdout.split("\n")[1].split()
        return int(out[0]), int(out[1])
    except (subprocess.CalledProcessError, IndexError, ValueError):
        return 0, 0


def song_id(db, path):
    row = db.execute("SELECT SongID FROM Songs WHERE FilePath = ? COLLATE NOCASE",
                     (path,)).fetchone()
    return row[0] if row else None


def song_size(db, song):
    row = db.execute("SELECT FileSizeBytes FROM Songs WHERE SongID = ?", (song,)).fetchone()
    return row[0] if row else 0


def name_of(path):
    return path.rsplit("\\", 1)[-1]


def side_rows(db, kind, source, volume, folders, sync):
    """(songs, pictures): lists of (key, id, size) of one side."""
    songs, pictures = [], []
    if kind == 0:
        for sid, size, path in db.execute(
                "SELECT SongID, FileSizeBytes, FilePath FROM Songs WHERE SourceTypeEnum = ?",
                (source,)):
            songs.append((name_of(path), sid, size))
        return songs, pictures
    if not sync.endswith("\\"):
        sync += "\\"
    start = len(sync) - 1
    for folder in folders:
        for iid, size, path, related in db.execute(
                "SELECT ImageID, FileSizeBytes, FilePath, RelatedAudio FROM Images WHERE "
                "SourceTypeEnum = ? AND FolderName = ? COLLATE NOCASE AND FileVolume = ? "
                "COLLATE NOCASE", (source, folder, volume)):
            pictures.append((path[start:] if len(path) >= start else path, iid, size))
            if related:
                sid = song_id(db, related)
                if sid is not None:
                    songs.append((name_of(related), sid, song_size(db, sid)))
    return songs, pictures


def main():
    (db_path, mode, side, kind, pc_volume, pc_folders, pc_sync, pc_disk, pl_volume, pl_folders,
     pl_sync, pl_disk) = sys.argv[1:13]
    kind = int(kind)
    db = sqlite3.connect(db_path)
    pc = side_rows(db, kind, 1, pc_volume, [f for f in pc_folders.split("|") if f], pc_sync)
    if pl_folders.startswith("@"):
        # Every player folder holding the needle, as the library lists them.
        needle = pl_folders[1:]
        pl_list = [f for (f,) in db.execute(
            "SELECT DISTINCT FolderName FROM Images WHERE SourceTypeEnum = 4") if needle in f]
    else:
        pl_list = [f for f in pl_folders.split("|") if f]
    player = side_rows(db, kind, 4, pl_volume, pl_list, pl_sync)
    mine, other = (pc, player) if side == "pc" else (player, pc)
    song_ids, picture_ids, kb = [], [], 0
    for index, ids in ((0, song_ids), (1, picture_ids)):
        if index == 1 and kind == 0:
            continue
        taken = set(ids)
        against = {key.casefold() for key, _, _ in other[index]}
        for key, ident, size in mine[index]:
            if mode == "only" and key.casefold() in against:
                continue
            if ident in taken:
                continue
            taken.add(ident)
            ids.append(ident)
            kb += size // 1024 if mode == "only" else 0
            if mode == "all":
                kb += size  # bytes here, cut to KB below
    listed_kb = kb // 1024 if mode == "all" else kb
    total, free = disk(pc_disk if side == "pc" else pl_disk)
    _, other_free = disk(pl_disk if side == "pc" else pc_disk)
    used = total // 1024 - free // 1024 - listed_kb
    print("UI4", len(song_ids) + len(picture_ids))
    print("UI4", min(listed_kb, MAX))
    print("UI4", min(max(used, 0), MAX))
    print("UI4", min(total // 1024, MAX))
    print("UI4", min(free // 1024, MAX))
    print("BSTR", ",".join(str(i) for i in picture_ids))
    print("BSTR", ",".join(str(i) for i in song_ids))
    print("UI4", min(other_free // 1024, MAX))


if __name__ == "__main__":
    main()
