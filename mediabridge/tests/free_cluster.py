#!/usr/bin/env python3
"""Leaves a file of a FAT image on freed clusters, as a power cut inside the file's growth by
two clusters leaves it when the disk kept the file's size but not the new clusters' own entries:
its last two clusters are marked free in every FAT while the one before still points to them
("Contains a free cluster"), or, with --past-chain, the one before ends the chain ("cluster chain
length is ..."), or, with --whole-chain, every cluster of the file is free, its entry still
naming the first (a new file's size and first cluster on the disk, none of its table's entries);
the volume's hint of the next free cluster points just before them, so that the driver's next
allocation hands them out.

    free_cluster.py IMAGE PATH [--past-chain | --whole-chain | --past-size | --past-size-next |
                                --size-past-chain]

With --past-size the file keeps its size and chain, and its last cluster points on to one more,
marked free, near the volume's end (far from the driver's next allocations): a growth whose link
reached the disk and whose new cluster's own entry did not, the file's size never grown. A read
of the file to its size does not meet it; the file's next growth does. With --past-size-next the
cluster it points on to is the first free one after the volume's hint of the next free cluster
(the hint left just before it, as the growth's own write of it was lost too): the driver's next
allocation, whatever file it is for, hands that cluster out. With --size-past-chain the chain
stays as it is and the file's size grows by a cluster (a growth whose size reached the disk and
whose link did not): a read to the size runs past the chain's end.

With --noted (with --past-size, --past-size-next or --size-past-chain), the growth is also noted as the
program notes a growth of a set's file before it: the first slot of the note beside the set's
folder ("System/DB.growth", which the program made at an earlier growth) names the file, its size
before the growth and after it (a cluster more), the volume's free clusters and the time now;
where no note stands (a program that keeps none), nothing is noted.

PATH is the file's path from the volume's root ("System/DB/DB.dat"). Prints the first cluster
freed. Exits 1 (with why) when the file is not there or holds fewer than three clusters.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from second_name import Fat  # noqa: E402


class Layout:
    """The image's FATs, its last cluster's number and its FSInfo sector, read from the boot
    sector."""

    def __init__(self, fat):
        boot = fat.read(0, 512)
        self.fat = fat
        self.nfats = boot[16]
        self.fat_bytes = struct.unpack_from("<I", boot, 36)[0] * fat.bps
        total = struct.unpack_from("<H", boot, 19)[0] or struct.unpack_from("<I", boot, 32)[0]
        self.last = (total * fat.bps - fat.data_start) // fat.cluster_bytes + 1
        self.fsinfo = struct.unpack_from("<H", boot, 48)[0] * fat.bps

    def set_next(self, cluster, value):
        """The entry of `cluster` set to `value` in every FAT."""
        for k in range(self.nfats):
            self.fat.write(self.fat_start_of(k) + 4 * cluster, struct.pack("<I", value))

    def fat_start_of(self, k):
        return self.fat.fat_start + k * self.fat_bytes

    def hint(self):
        """The FSInfo's hint of the next free cluster, or None where there is no FSInfo."""
        if self.fat.read(self.fsinfo, 4) != b"RRaA":
            return None
        return struct.unpack_from("<I", self.fat.read(self.fsinfo + 492, 4))[0]

    def set_hint(self, cluster):
        if self.fat.read(self.fsinfo, 4) == b"RRaA":
            self.fat.write(self.fsinfo + 492, struct.pack("<I", cluster))


def note_growth(fat, layout, path, size):
    """The growth of the file at `path` (from `size` by a cluster) noted in the note beside its
    set's folder, as the program writes its slot."""
    parts = path.split("/")
    if len(parts) < 2:
        print("the file lies in no folder", file=sys.stderr)
        sys.exit(1)
    folder = "/".join(parts[:-2] + [parts[-2] + ".growth"])
    parent, _, leaf = folder.rpartition("/")
    if not fat.find(fat.first_cluster(parent), leaf):
        print("no note beside the set (a program that keeps none): nothing noted", file=sys.stderr)
        return
    first = fat.first_cluster(folder)
    free = sum(1 for c in range(2, layout.last + 1) if fat.next_cluster(c) == 0)
    line = "talmo growth 1\t%s\t%d\t%d\t%d\t%d\n" % (
        "/".join(parts[-2:]), size, size + fat.cluster_bytes, free, int(time.time()))
    fat.write(fat.data_start + (first - 2) * fat.cluster_bytes,
              line.encode().ljust(512, b"\0"))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    past_chain = "--past-chain" in sys.argv
    whole_chain = "--whole-chain" in sys.argv
    past_size = "--past-size" in sys.argv
    past_size_next = "--past-size-next" in sys.argv
    size_past_chain = "--size-past-chain" in sys.argv
    noted = "--noted" in sys.argv
    if len(args) != 2:
        raise SystemExit(__doc__)
    fat = Fat(args[0])
    if fat.kind != 32:
        print("not a FAT32 image", file=sys.stderr)
        sys.exit(1)
    cluster = fat.first_cluster(args[1])
    chain = []
    c = cluster
    while not fat.end(c) and len(chain) < 1 << 20:
        chain.append(c)
        c = fat.next_cluster(c)
    if len(chain) < 3:
        print("the file holds fewer than three clusters", file=sys.stderr)
        sys.exit(1)
    if size_past_chain:
        parent, _, leaf = args[1].rpartition("/")
        at, e = fat.find(fat.first_cluster(parent), leaf)
        size = struct.unpack_from("<I", e, 28)[0]
        if noted:
            note_growth(fat, Layout(fat), args[1], size)
        fat.write(at[-1] + 28, struct.pack("<I", size + fat.cluster_bytes))
        fat.f.close()
        print(chain[-1])
        return
    layout = Layout(fat)
    if past_size_next:
        hint = layout.hint()
        start = hint + 1 if hint is not None and 2 <= hint < layout.last else 2
        order = list(range(start, layout.last + 1)) + list(range(2, start))
        nxt = next((c for c in order if fat.next_cluster(c) == 0), None)
        if nxt is None:
            print("no free cluster", file=sys.stderr)
            sys.exit(1)
        if noted:
            parent, _, leaf = args[1].rpartition("/")
            size = struct.unpack_from("<I", fat.find(fat.first_cluster(parent), leaf)[1], 28)[0]
            note_growth(fat, layout, args[1], size)
        layout.set_next(chain[-1], nxt)
        layout.set_hint(nxt - 1)
        fat.f.close()
        print(nxt)
        return
    if past_size:
        far = layout.last
        while far > 2 and fat.next_cluster(far) != 0:
            far -= 1
        if noted:
            parent, _, leaf = args[1].rpartition("/")
            size = struct.unpack_from("<I", fat.find(fat.first_cluster(parent), leaf)[1], 28)[0]
            note_growth(fat, layout, args[1], size)
        layout.set_next(chain[-1], far)
        fat.f.close()
        print(far)
        return
    freed = chain if whole_chain else chain[-2:]
    for c in freed:
        layout.set_next(c, 0)
    if past_chain:
        layout.set_next(chain[-3], 0x0FFFFFFF)
    layout.set_hint(freed[0] - 1)
    fat.f.close()
    print(freed[0])


if __name__ == "__main__":
    main()
