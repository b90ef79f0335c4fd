#!/usr/bin/env python3
"""Gives a file of a FAT image a second name on its own clusters, as an unplug inside a rename
whose two folder entries lie in different sectors leaves it: a new entry in the file's folder
with the file's first cluster and size (the old entry never removed).

    second_name.py IMAGE FOLDER FILE NAME [--short-only]
    second_name.py IMAGE FOLDER --drop NAME...
    second_name.py IMAGE FOLDER --empty NAME...
    second_name.py IMAGE FOLDER --times-of FILE NAME

FOLDER is the file's folder from the volume's root ("System/DB"), FILE its name, NAME the second
name. With --short-only the entry has no long name (its long name never reached the disk): only
the short name the kernel's driver makes of NAME ("DB_TCO~1.NEW"). Prints the short name.
With --drop the names' entries are removed from FOLDER and their clusters left as they are: the
volume as it would be had the second names never been made. With --empty each name's entry is
cut to nothing (no cluster, length 0), as fsck.fat -a cuts one of two files on one chain, its
clusters left to the other name. With --times-of NAME's entry takes FILE's creation, access and
write times (a copy of FILE's bytes under NAME then shows what a second name on FILE's chain
shows, on clusters of its own). Exits 1 (with why) when the image or
the folder does not allow it.
"""
import struct
import sys


class Fat:
    def __init__(self, path):
        self.f = open(path, "r+b")
        b = self.read(0, 512)
        self.bps = struct.unpack_from("<H", b, 11)[0]
        self.spc = b[13]
        reserved = struct.unpack_from("<H", b, 14)[0]
        nfats = b[16]
        root_entries = struct.unpack_from("<H", b, 17)[0]
        sectors = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
        fat_size = struct.unpack_from("<H", b, 22)[0] or struct.unpack_from("<I", b, 36)[0]
        self.root_cluster = struct.unpack_from("<I", b, 44)[0] if root_entries == 0 else 0
        self.fat_start = reserved * self.bps
        root_start = (reserved + nfats * fat_size) * self.bps
        root_bytes = root_entries * 32
        self.data_start = root_start + ((root_bytes + self.bps - 1) // self.bps) * self.bps
        self.root_region = (root_start, root_bytes) if root_entries else None
        clusters = (sectors * self.bps - self.data_start) // (self.spc * self.bps)
        self.kind = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
        self.cluster_bytes = self.spc * self.bps

    def read(self, at, n):
        self.f.seek(at)
        return self.f.read(n)

    def write(self, at, data):
        self.f.seek(at)
        self.f.write(data)

    def next_cluster(self, c):
        if self.kind == 32:
            return struct.unpack_from("<I", self.read(self.fat_start + 4 * c, 4))[0] & 0x0FFFFFFF
        if self.kind == 16:
            return struct.unpack_from("<H", self.read(self.fat_start + 2 * c, 2))[0]
        v = struct.unpack_from("<H", self.read(self.fat_start + c * 3 // 2, 2))[0]
        return v >> 4 if c & 1 else v & 0xFFF

    def end(self, c):
        return c >= {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[self.kind] or c < 2

    # The byte ranges a folder's entries occupy.
    def regions(self, cluster):
        if cluster == 0 and self.root_region:
            return [self.root_region]
        out = []
        c = cluster or self.root_cluster
        while not self.end(c):
            out.append((self.data_start + (c - 2) * self.cluster_bytes, self.cluster_bytes))
            c = self.next_cluster(c)
        return out

    # The entries of a folder, each (long name, short name, offsets of its entries, short entry's
    # bytes), and the offsets of all its slots.
    def entries(self, cluster):
        found, pieces, at_pieces = [], [], []
        offsets = [at + k for at, n in self.regions(cluster) for k in range(0, n, 32)]
        for at in offsets:
            e = self.read(at, 32)
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                pieces, at_pieces = [], []
                continue
            if e[11] == 0x0F:
                chars = e[1:11] + e[14:26] + e[28:32]
                part = chars.decode("utf-16-le", "replace")
                # The last piece of a name comes first; each next one goes before it.
                if e[0] & 0x40:
                    pieces, at_pieces = [part], []
                else:
                    pieces = [part] + pieces
                at_pieces.append(at)
                continue
            short = e[0:8].decode("ascii", "replace").rstrip()
            ext = e[8:11].decode("ascii", "replace").rstrip()
            longname = "".join(pieces).split("\x00")[0] if pieces else ""
            found.append((longname, short + ("." + ext if ext else ""), at_pieces + [at], e))
            pieces, at_pieces = [], []
        return found, offsets

    def find(self, cluster, name):
        for longname, short, at, e in self.entries(cluster)[0]:
            if name.lower() in (longname.lower(), short.lower()):
                return at, e
        return None

    # The first cluster of the folder or file at `path` (parts split by "/", "" for the root);
    # exits 1, saying which part is missing, when it is not there.
    def first_cluster(self, path):
        cluster = 0 if self.root_region else self.root_cluster
        for part in [p for p in path.split("/") if p]:
            hit = self.find(cluster, part)
            if not hit:
                print("no " + part, file=sys.stderr)
                sys.exit(1)
            e = hit[1]
            cluster = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16)
        return cluster

    # Cuts a name's entry to nothing (no first cluster, length 0), its clusters left as they are.
    def empty(self, cluster, name):
        hit = self.find(cluster, name)
        if not hit:
            return False
        at = hit[0][-1]
        self.write(at + 20, b"\0\0")
        self.write(at + 26, b"\0\0\0\0\0\0")
        return True

    # Removes a name's entries from its folder, its clusters left as they are.
    def drop(self, cluster, name):
        hit = self.find(cluster, name)
        if not hit:
            return False
        for at in hit[0]:
            self.write(at, b"\xe5")
        return True


def short_for(name, taken):
    stem, _, ext = name.rpartition(".")
    basis = "".join(c for c in stem.upper() if c not in ". ")
    for n in range(1, 10):
        candidate = basis[:6] + "~" + str(n)
        if (candidate + "." + ext.upper()[:3]) not in taken:
            return candidate, ext.upper()[:3]
    raise SystemExit("no free short name")


def checksum(short11):
    s = 0
    for b in short11:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    return s


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    short_only = "--short-only" in sys.argv
    dropping = "--drop" in sys.argv
    emptying = "--empty" in sys.argv
    if "--times-of" in sys.argv:
        if len(args) != 4:
            raise SystemExit(__doc__)
        fat = Fat(args[0])
        cluster = fat.first_cluster(args[1])
        of, to = fat.find(cluster, args[2]), fat.find(cluster, args[3])
        if not of or not to:
            print("no file " + (args[3] if of else args[2]), file=sys.stderr)
            sys.exit(1)
        at = to[0][-1]
        fat.write(at + 13, of[1][13:20])
        fat.write(at + 22, of[1][22:26])
        fat.f.close()
        return
    if len(args) < 3 or (not (dropping or emptying) and len(args) != 4):
        raise SystemExit(__doc__)
    image, folder = args[0], args[1]
    fat = Fat(image)
    cluster = fat.first_cluster(folder)
    if dropping or emptying:
        for name in args[2:]:
            if not (fat.drop(cluster, name) if dropping else fat.empty(cluster, name)):
                print("no file " + name, file=sys.stderr)
                sys.exit(1)
        return
    live, name = args[2], args[3]
    hit = fat.find(cluster, live)
    if not hit:
        print("no file " + live, file=sys.stderr)
        sys.exit(1)
    live_entry = hit[1]
    found, offsets = fat.entries(cluster)
    taken = {short.upper() for _, short, _, _ in found}
    base, ext = short_for(name, taken)
    short11 = (base.ljust(8) + ext.ljust(3)).encode("ascii")
    units = name.encode("utf-16-le")
    chars = [units[i : i + 2] for i in range(0, len(units), 2)]
    longs = [] if short_only else [chars[i : i + 13] for i in range(0, len(chars), 13)]
    need = len(longs) + 1
    # A run of free entries (removed or never used) long enough for the names.
    run = []
    for at in offsets:
        first = fat.read(at, 1)[0]
        run = run + [at] if first in (0, 0xE5) else []
        if len(run) == need:
            break
    if len(run) < need:
        print("no room in the folder", file=sys.stderr)
        sys.exit(1)
    slot = iter(run)
    sum_ = checksum(short11)
    for k in range(len(longs), 0, -1):
        piece = longs[k - 1]
        piece = piece + ([b"\x00\x00"] if len(piece) < 13 else [])
        piece = (piece + [b"\xff\xff"] * 13)[:13]
        raw = b"".join(piece)
        order = k | (0x40 if k == len(longs) else 0)
        entry = bytes([order]) + raw[0:10] + bytes([0x0F, 0, sum_]) + raw[10:22] + b"\0\0"
        entry += raw[22:26]
        fat.write(next(slot), entry)
    fat.write(next(slot), short11 + live_entry[11:32])
    fat.f.close()
    print(base + "." + ext)


if __name__ == "__main__":
    main()
