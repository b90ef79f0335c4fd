#!/usr/bin/python3
"""What an unplug can take from the player's database: the system calls of a writer, traced by
strace, against a model of a disk that keeps only what was forced to it.

A write stays in the page cache until the file is flushed (fsync); a name made or changed in a
folder stays there until the folder is flushed; a flush of the volume (syncfs) forces everything
(the drive and the computer's cache share the test's volume). An unplug keeps any mix of what was not forced,
so the engine's order holds only when each commit point forces what it depends on:
- a file written aside is on the disk before it is renamed into place;
- the data file (contents and name) is on the disk before a header that counts its records is
  renamed into place;
- when a step is reported done, nothing of the set is left only in the cache (the step survives);
- a copy puts the data file in place before the header, and leaves nothing in the cache;
- a header is never put in place while its data file does not exist;
- the index files a header names are in place, their names forced, before the header is put in
  place, and no index file is put in place after a header until the folder is forced: a kill or
  an unplug never leaves a header beside an index file older than itself;
- an index file is put in place only once the records and marks of the data file are forced; a
  mark is rewritten in the data file only while every index file of the set is cut to nothing,
  and that cut is forced before the data file is: an index file of the size the header counts
  always agrees with the data on the disk;
- each index file keeps the one name the set was created with ("DB_<tag>.idx");
- nothing but the set's own files is made in the player's database folder: a commit writes its new
  files on the computer (whose cache shares the test drive's volume) and renames them in;
- the data file takes the blocks (clusters on FAT) its records need ahead of them: that growth
  (its new size, zeros) is forced before anything else is written, and no write of its records
  takes it past the blocks it has. On FAT a growth's size and
  its chain reach the disk in any order within one flush: a cut among other writes would leave
  the records' chain on a freed cluster that no read to the file's size meets.

Usage: order_test.py PROBE   (the devicedb_probe program, beside lib/MirrorBook6.so)
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_env  # noqa: E402

N = probe_env.WORK_RECORDS
C = probe_env.WORK_COLUMN_COUNT
STEPS = 40
SYSCALLS = ("openat,creat,mkdir,write,pwrite64,writev,pwritev,ftruncate,fallocate,lseek,"
            "copy_file_range,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat")
SET_FILE = re.compile(r"DB\.hdr$|DB\.dat$|DB_[^.]+\.idx$")
INDEX_FILE = re.compile(r"DB_[^.]+\.idx$")

CALL = re.compile(r"^(?:\[pid\s+)?\d*\]?\s*(\w+)\((.*)$")
FD_PATH = re.compile(r"^-?\d+<([^>]*)>")
FD_TOKEN = re.compile(r"^(-?\d+<[^>]*>)")
RESULT = re.compile(r"\)\s*=\s*(\d+)")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


class DiskModel:
    """Files and folders under `root` (the drive) and `aside` (the computer's cache) with what is
    not yet forced to the disk."""

    def __init__(self, root, log, aside, existing, sizes):
        self.root = root
        self.log = log
        self.aside = aside
        self.dirty_files = set()
        self.dirty_folders = set()
        self.dirty_names = set()  # files made or renamed whose folder is not flushed since
        self.renames = []  # (source, target) in order
        self.faults = []
        self.existing = set(existing)  # files on the drive before the traced run
        self.headers_placed = set()  # folders whose header was renamed in since their last flush
        self.cut = set()  # index files cut to nothing and not put in place again since
        self.indexes_placed = {}  # folder -> index files renamed in since the last header there
        # The data files' sizes as the trace changes them, and the file offset of each open
        # descriptor (by its number and path) that writes one.
        self.sizes = {f: n for f, n in sizes.items() if self.is_data(f)}
        self.offsets = {}
        self.growing = None  # a data file grown and not yet forced

    def inside(self, path):
        return path.startswith(self.root + os.sep)

    def is_data(self, path):
        return self.inside(path) and path.endswith(os.sep + "DB.dat")

    def step_of_its_own(self, what):
        """Anything written, made or moved on the drive while a data file's growth is not yet
        forced (the computer's own files share no flush with the player's disk)."""
        if self.growing and what != self.growing and self.inside(what):
            self.fault("%s before the growth of %s was forced" %
                       (what.replace(self.root + os.sep, ""), os.path.basename(self.growing)))
            self.growing = None

    def data_write(self, token, path, count, offset=None):
        """A write of `count` bytes to a data file, at `offset` or the descriptor's own."""
        at = self.offsets.get(token, 0) if offset is None else offset
        end = at + count
        if self.growing == path:
            self.fault("%s written before its growth was forced" % os.path.basename(path))
            self.growing = None
        unit = os.statvfs(os.path.dirname(path)).f_bsize
        had = self.sizes.get(path, 0)
        if (end + unit - 1) // unit > (had + unit - 1) // unit:
            self.fault("a write of records takes %s past its blocks (%d to %d bytes), not a "
                       "growth of its own" % (os.path.basename(path), had, end))
        self.sizes[path] = max(had, end)
        if offset is None:
            self.offsets[token] = end

    def resized(self, path, length):
        """A growth that takes blocks (clusters on FAT) the file did not have must reach the disk
        alone; one within its last block only changes the size, which goes with the records."""
        unit = os.statvfs(os.path.dirname(path)).f_bsize
        had = self.sizes.get(path, 0)
        if length > had:
            self.step_of_its_own(path)
            if (length + unit - 1) // unit != (had + unit - 1) // unit:
                self.growing = path
        self.sizes[path] = length

    def tracked(self, path):
        return self.inside(path) or path.startswith(self.aside + os.sep)

    def fault(self, text):
        self.faults.append(text)

    def unforced(self):
        return sorted(self.dirty_files) + sorted(f + "/ (entries)" for f in self.dirty_folders)

    def written(self, path):
        if path == self.log:
            # A step was reported done: it must survive an unplug.
            left = self.unforced()
            if left:
                self.fault("step reported done with %s only in the cache" % ", ".join(left))
        elif self.tracked(path):
            self.dirty_files.add(path)

    def named(self, path):
        if self.inside(path):
            self.dirty_folders.add(os.path.dirname(path))
            self.dirty_names.add(path)
            self.existing.add(path)
            if (os.path.dirname(path) == os.path.join(self.root, "db") and
                    not SET_FILE.match(os.path.basename(path))):
                self.fault("%s made in the player's folder" % os.path.basename(path))

    def removed(self, path):
        if self.inside(path):
            self.existing.discard(path)
            self.dirty_folders.add(os.path.dirname(path))

    def mark_written(self, data):
        """A DELETED word rewritten in place (a write of 4 bytes to the data file; records are
        appended whole, always longer): every index file of the set holds that word's record with
        its flag, so each must be cut to nothing, by the size its header does not count, until
        its new content takes its place."""
        folder = os.path.dirname(data)
        for f in sorted(self.existing):
            if (os.path.dirname(f) == folder and INDEX_FILE.match(os.path.basename(f)) and
                    f not in self.cut):
                self.fault("a mark written to %s while %s holds the old marks" %
                           (os.path.basename(data), os.path.basename(f)))

    def forced(self, path):
        if path == self.growing:
            self.growing = None
        if path.endswith(os.sep + "DB.dat"):
            folder = os.path.dirname(path)
            for f in sorted(self.dirty_files):
                if os.path.dirname(f) == folder and INDEX_FILE.match(os.path.basename(f)):
                    self.fault("%s forced before the cut of %s" %
                               (os.path.basename(path), os.path.basename(f)))
        self.dirty_files.discard(path)
        self.headers_placed.discard(path)
        if path in self.dirty_folders:
            self.dirty_folders.discard(path)
            self.dirty_names = {n for n in self.dirty_names if os.path.dirname(n) != path}

    def volume_forced(self):
        """Everything not yet forced, written at once: a data file among them after its index
        files' cut (the order a volume flush does not promise is judged as forced() does)."""
        self.growing = None
        data = sorted(f for f in self.dirty_files if f.endswith(os.sep + "DB.dat"))
        for path in data + sorted(set(self.dirty_files) - set(data)):
            self.forced(path)
        for folder in sorted(self.dirty_folders):
            self.forced(folder)
        self.headers_placed.clear()

    def renamed(self, source, target):
        if not self.inside(target):
            return
        if source in self.dirty_files:
            self.fault("%s renamed into place before its contents were forced" %
                       os.path.basename(target))
            self.dirty_files.discard(source)
            self.dirty_files.add(target)
        folder = os.path.dirname(target)
        if INDEX_FILE.match(os.path.basename(target)):
            if os.path.join(folder, "DB.dat") in self.dirty_files:
                self.fault("%s put in place before the records of DB.dat were forced" %
                           os.path.basename(target))
            if folder in self.headers_placed:
                self.fault("%s put in place after the header, before the folder was forced" %
                           os.path.basename(target))
            self.indexes_placed.setdefault(folder, set()).add(target)
        if target.endswith(".hdr"):
            for index in sorted(self.indexes_placed.pop(folder, set())):
                if index in self.dirty_names:
                    self.fault("%s renamed into place before the name of %s was forced" %
                               (os.path.basename(target), os.path.basename(index)))
            self.headers_placed.add(folder)
            data = target[:-4] + ".dat"
            if data not in self.existing:
                self.fault("%s put in place while %s does not exist" %
                           (os.path.basename(target), os.path.basename(data)))
            if data in self.dirty_files:
                self.fault("%s renamed into place before the records of %s were forced" %
                           (os.path.basename(target), os.path.basename(data)))
            if data in self.dirty_names:
                self.fault("%s renamed into place before the name of %s was forced" %
                           (os.path.basename(target), os.path.basename(data)))
        if source.endswith(".cut") and source not in self.dirty_files:
            # An empty file renamed over an index file empties it, and that must be on the disk
            # before the data file is, as a cut in place.
            self.cut.add(target)
            self.dirty_files.add(target)
        else:
            self.cut.discard(target)
        self.renames.append((source, target))
        self.removed(source)
        self.named(target)

    def feed(self, line):
        m = CALL.match(line.strip())
        if not m or "= -1 " in line:
            return
        name, rest = m.group(1), m.group(2)
        fd = FD_PATH.match(rest)
        paths = QUOTED.findall(rest)
        if name in ("write", "pwrite64", "writev", "pwritev", "ftruncate", "fallocate",
                    "copy_file_range") and fd:
            self.step_of_its_own(fd.group(1))
        elif name in ("rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir") and paths:
            self.step_of_its_own(self.absolute(paths[-1]))
        elif name in ("openat", "creat") and paths and ("O_CREAT" in rest or "O_TRUNC" in rest):
            self.step_of_its_own(self.absolute(paths[0]))
        result = RESULT.search(rest)
        if name == "lseek" and fd and result:
            self.offsets[FD_TOKEN.match(rest).group(1)] = int(result.group(1))
        elif name in ("write", "writev") and fd and result and self.is_data(fd.group(1)):
            self.data_write(FD_TOKEN.match(rest).group(1), fd.group(1), int(result.group(1)))
        elif name in ("pwrite64", "pwritev") and fd and result and self.is_data(fd.group(1)):
            at = re.search(r",\s*(\d+)\)\s*=", rest)
            self.data_write(None, fd.group(1), int(result.group(1)),
                            int(at.group(1)) if at else 0)
        elif name == "ftruncate" and fd and self.is_data(fd.group(1)):
            length = re.match(r"-?\d+<[^>]*>,\s*(\d+)\)", rest)
            if length:
                self.resized(fd.group(1), int(length.group(1)))
        if name in ("write", "pwrite64", "writev", "pwritev", "ftruncate", "fallocate") and fd:
            path = fd.group(1)
            self.written(path)
            if name == "ftruncate" and re.match(r"-?\d+<[^>]*>,\s*0\)", rest):
                self.cut.add(path)
            size = re.search(r",\s*(\d+)\)\s*=", rest)
            if name == "write" and path.endswith(os.sep + "DB.dat") and size and \
                    int(size.group(1)) == 4:
                self.mark_written(path)
        elif name == "copy_file_range":
            fds = re.findall(r"-?\d+<([^>]*)>", rest)
            if len(fds) >= 2:
                self.written(fds[1])
        elif name in ("fsync", "fdatasync") and fd:
            self.forced(fd.group(1))
        elif name == "syncfs" and fd:
            self.volume_forced()
        elif name in ("openat", "creat") and paths:
            path = self.absolute(paths[0])
            opened = re.search(r"=\s*(\d+<[^>]*>)", rest)
            if opened:
                self.offsets[opened.group(1)] = 0
            if self.is_data(path) and ("O_TRUNC" in rest or path not in self.existing):
                self.sizes[path] = 0
            if name == "creat" or "O_CREAT" in rest:
                self.named(path)
            if "O_TRUNC" in rest:
                self.written(path)
        elif name == "mkdir" and paths:
            self.named(self.absolute(paths[0]))
        elif name.startswith("rename") and len(paths) >= 2:
            self.renamed(self.absolute(paths[0]), self.absolute(paths[1]))
        elif name.startswith("unlink") and paths:
            self.removed(self.absolute(paths[0]))

    def absolute(self, path):
        return os.path.normpath(path)


class UnplugOrder(probe_env.WorkSetCase):
    @classmethod
    def setUpClass(cls):
        # A container without the right to trace its own children cannot judge the order.
        r = subprocess.run(["strace", "-o", os.devnull, "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60)
        if r.returncode != 0:
            raise unittest.SkipTest("strace cannot trace here: " + r.stdout.strip())

    def traced(self, *args):
        """Runs the probe under strace; the model fed with every call it made on the drive."""
        trace = os.path.join(self.scratch, "trace")
        drive = os.path.realpath(os.path.join(self.scratch, "drive"))
        existing = [os.path.join(folder, n) for folder, _, names in os.walk(drive) for n in names]
        sizes = {f: os.path.getsize(f) for f in existing}
        env = dict(self.env)
        # The leak checker stops the process with ptrace, which a traced process cannot take.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        r = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "signal=none",
                            "-e", "trace=" + SYSCALLS, "-o", trace, probe_env.PROBE] +
                           [str(a) for a in args], env=env, timeout=240,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        model = DiskModel(drive, os.path.realpath(os.path.join(self.scratch, "log")),
                          os.path.realpath(os.path.join(self.scratch, "cache")), existing, sizes)
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                model.feed(line)
        return model

    def test_every_commit_point_forces_what_it_depends_on(self):
        state = os.path.join(self.scratch, "state")
        self.assertEqual(self.probe("fresh", state).returncode, 0)
        model = self.traced("work", 40, state, os.path.join(self.scratch, "log"), STEPS)
        with open(os.path.join(self.scratch, "log")) as f:
            self.assertEqual(len(f.read().split("\n")) - 1, STEPS)
        hdr = [t for _, t in model.renames if t.endswith(os.sep + "DB.hdr")]
        self.assertGreaterEqual(len(hdr), STEPS // 2, "the header is renamed into place")
        self.maxDiff = None
        self.assertEqual(sorted(set(model.faults)), [])

    def test_a_new_set_never_has_a_header_without_its_data_file(self):
        model = self.traced("init-loop", 1)
        self.assertIn("DB.hdr", [os.path.basename(t) for _, t in model.renames])
        self.maxDiff = None
        self.assertEqual(sorted(set(model.faults)), [])

    def test_a_copy_puts_the_records_before_the_header_and_forces_both(self):
        self.assertEqual(self.probe("create", 300).returncode, 0)
        model = self.traced("copy", "copied")
        targets = [os.path.basename(t) for _, t in model.renames
                   if os.path.dirname(t).endswith(os.sep + "copied")]
        self.assertIn("DB.dat", targets)
        self.assertIn("DB.hdr", targets)
        self.assertLess(targets.index("DB.dat"), targets.index("DB.hdr"))
        self.maxDiff = None
        self.assertEqual(sorted(set(model.faults)), [])
        self.assertEqual(model.unforced(), [], "the copy left only in the cache")
        copied = probe_env.playerdb.FileSet(os.path.join(self.scratch, "drive", "copied"), "DB",
                                            N, C)
        self.assertEqual(copied.index_problems, [])
        self.assertEqual(len(copied.records), 300)


if __name__ == "__main__":
    if not shutil.which("strace"):
        print("strace is not installed")
        sys.exit(1)
    probe_env.PROBE = sys.argv.pop(1)
    unittest.main()
