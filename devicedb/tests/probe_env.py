"""The environment of the tests that run devicedb_probe: a scratch drive T:, a registry store and
a runtime folder of their own, and the settings of the player model Dev0."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer"))
import playerdb  # noqa: E402

PROBE = None

# The set that the probe's work and verify commands run on: 21 columns, 6 of them indexed.
WORK_RECORDS = 1500
WORK_COLUMN_COUNT = 21
WORK_COLUMNS = [("FPTH", "C", 64, 0), ("FNAM", "C", 64, 1), ("TIT2", "C", 32, 1),
                ("TPE1", "C", 32, 1), ("TALB", "C", 48, 1), ("TCON", "C", 16, 1),
                ("TRCK", "N", 4, 1), ("TYER", "N", 4, 0), ("BITRATE", "N", 4, 0)]


def registry_text(n, columns, fill_to=0):
    """Dev0 with n records and the columns given as (tag, letter, width, indexed), followed by
    text tags of width 16 until there are fill_to columns."""
    root = r"HKEY_CURRENT_USER\Software\TalmoTest\Hub\PortableDevice\Devices\Dev0\DB"
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_CURRENT_USER\Software\QS_CASCADE_001]",
             '"company"="TalmoTest"', '"product"="Hub"', "",
             "[%s]" % root, '"MAX_DATABASE_RECORDS"=dword:%08x' % n,
             '"MAX_CACHE_MEMORY"=dword:7fffffff', ""]
    columns = list(columns)
    used = {c[0] for c in columns}
    for tid in sorted(playerdb.TAGS):
        tag, letter = playerdb.TAGS[tid]
        if len(columns) >= fill_to:
            break
        if tag and letter == "C" and tag not in used:
            columns.append((tag, "C", 16, 0))
    for serial, (tag, letter, width, indexed) in enumerate(columns, 1):
        lines += ["[%s\\Columns\\%s]" % (root, tag), '"SerNum"=dword:%08x' % serial,
                  '"ColumnIndexed"=dword:%08x' % indexed, '"ColumnWidth"=dword:%08x' % width,
                  '"ColumnType"="%s"' % letter, ""]
    return "\n".join(lines) + "\n"


class ProbeCase(unittest.TestCase):
    """Each test gets its own drive, registry and runtime folder; the database is T:\\db\\DB."""

    def settings(self):
        raise NotImplementedError

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="talmo-devicedb-probe-")
        drive = os.path.join(self.scratch, "drive")
        os.makedirs(os.path.join(drive, "db"))
        runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.folder = os.path.join(drive, "db")
        self.env = dict(os.environ)
        self.env.update({
            "TALMO_REGISTRY": os.path.join(self.scratch, "registry.db"),
            "TALMO_DRIVES": "T=%s:fixed" % drive,
            "TALMO_SYSTEM_DRIVES": "0",
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.scratch, "config"),
            "XDG_CACHE_HOME": os.path.join(self.scratch, "cache"),
            "HOME": self.scratch,
        })
        reg = os.path.join(self.scratch, "settings.reg")
        with open(reg, "w", encoding="utf-8") as f:
            f.write(self.settings())
        self.assertEqual(self.probe("import", reg).returncode, 0)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def probe(self, *args, timeout=60):
        return subprocess.run([PROBE] + [str(a) for a in args], env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self, *args):
        return subprocess.Popen([PROBE] + [str(a) for a in args], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)

    def litter(self):
        """Files in the player's database folder other than the set's own: a commit's new files
        and its undo record belong on the computer, whose cache shares the test drive's volume.
        An index file goes by the one name the set was created with ("DB_TAG.idx")."""
        own = re.compile(r"DB\.hdr$|DB\.dat$|DB_[^.]+\.idx$")
        return sorted(n for n in os.listdir(self.folder) if not own.match(n))

    def engine_folders(self):
        """The private folders engines made in the user's cache and did not remove."""
        cache = os.path.join(self.scratch, "cache")
        return sorted(os.path.join(folder, d) for folder, dirs, _ in os.walk(cache)
                      for d in dirs if d.startswith("devicedb-"))

    def peer_check(self, what, n, c):
        """The peer finds no problem in the header, the data or the index files."""
        try:
            fs = playerdb.FileSet(self.folder, "DB", n, c)
        except playerdb.FormatError as e:
            self.fail("%s: the peer cannot open it: %s" % (what, e))
        self.assertEqual(fs.index_problems, [], what)
        return fs


class WorkSetCase(ProbeCase):
    """A probe case on the set of the work and verify commands."""

    def settings(self):
        return registry_text(WORK_RECORDS, WORK_COLUMNS, WORK_COLUMN_COUNT)
