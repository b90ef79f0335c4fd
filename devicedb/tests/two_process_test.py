#!/usr/bin/python3
"""Two processes on one player database: the shared lock, and a writer killed mid-rewrite.

Usage: two_process_test.py PROBE   (the devicedb_probe program, beside lib/MirrorBook6.so)
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer"))
import playerdb  # noqa: E402

PROBE = None
N = 2000
C = 100


def registry_text():
    """Dev0 with N records and C columns: the path columns first, then text tags to fill C."""
    root = r"HKEY_CURRENT_USER\Software\TalmoTest\Hub\PortableDevice\Devices\Dev0\DB"
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_CURRENT_USER\Software\QS_CASCADE_001]",
             '"company"="TalmoTest"', '"product"="Hub"', "",
             "[%s]" % root, '"MAX_DATABASE_RECORDS"=dword:%08x' % N,
             '"MAX_CACHE_MEMORY"=dword:7fffffff', ""]
    columns = [("FPTH", "C", 64, 0), ("FNAM", "C", 64, 1), ("TIT2", "C", 32, 1),
               ("TRCK", "N", 4, 1)]
    used = {c[0] for c in columns}
    for tid in sorted(playerdb.TAGS):
        tag, letter = playerdb.TAGS[tid]
        if len(columns) == C:
            break
        if tag and letter == "C" and tag not in used:
            columns.append((tag, "C", 16, 0))
    for serial, (tag, letter, width, indexed) in enumerate(columns, 1):
        lines += ["[%s\\Columns\\%s]" % (root, tag), '"SerNum"=dword:%08x' % serial,
                  '"ColumnIndexed"=dword:%08x' % indexed, '"ColumnWidth"=dword:%08x' % width,
                  '"ColumnType"="%s"' % letter, ""]
    return "\n".join(lines) + "\n"


class TwoProcesses(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="talmo-devicedb-2p-")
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
            "HOME": self.scratch,
        })
        reg = os.path.join(self.scratch, "settings.reg")
        with open(reg, "w", encoding="utf-8") as f:
            f.write(registry_text())
        self.assertEqual(self.probe("import", reg).returncode, 0)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def probe(self, *args, timeout=60):
        return subprocess.run([PROBE] + [str(a) for a in args], env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self, *args):
        return subprocess.Popen([PROBE] + [str(a) for a in args], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def assert_opens(self, what):
        r = self.probe("check")
        self.assertEqual(r.returncode, 0, "%s: the engine cannot open it: %s" % (what, r.stdout))
        try:
            fs = playerdb.FileSet(self.folder, "DB", N, C)
        except playerdb.FormatError as e:
            self.fail("%s: the peer cannot open it: %s" % (what, e))
        self.assertEqual(fs.index_problems, [], what)
        return fs

    def kill_during(self, command, rounds, duration, trial):
        writer = self.start(command, rounds)
        self.assertEqual(writer.stdout.readline().strip(), "ready")
        time.sleep(random.uniform(0, duration))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        writer.stdin.close()
        self.assert_opens("%s, trial %d" % (command, trial))

    def timed(self, command, rounds):
        start = time.monotonic()
        r = self.probe(command, rounds)
        self.assertEqual(r.returncode, 0, r.stdout)
        return time.monotonic() - start

    def test_killed_header_rewrites_leave_a_set_that_opens(self):
        random.seed(8)
        # Creating the empty database rewrites the header once per column: 101 rewrites.
        self.assertEqual(self.probe("init-loop", 1).returncode, 0)
        duration = self.timed("init-loop", 1)
        for trial in range(6):
            self.kill_during("init-loop", 1, duration, trial)
        # A database with songs whose header is rewritten 100 times.
        self.assertEqual(self.probe("create", 300).returncode, 0)
        duration = self.timed("header-loop", 100)
        for trial in range(6):
            self.kill_during("header-loop", 100, duration, trial)
        fs = self.assert_opens("at the end")
        self.assertEqual(len(fs.records), 300)

    def test_lock_excludes_another_process(self):
        holder = self.start("lock", -1, "hold")
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        r = self.probe("lock", 0)
        self.assertEqual(r.stdout.strip(), "refused")
        r = self.probe("lock", 200)
        self.assertEqual(r.stdout.strip(), "refused")
        waiter = self.start("lock", -1)
        time.sleep(0.5)
        self.assertIsNone(waiter.poll())  # still waiting
        holder.stdin.write("\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "unlocked")
        self.assertEqual(waiter.stdout.readline().strip(), "locked")
        self.assertEqual(waiter.wait(timeout=30), 0)
        self.assertEqual(holder.wait(timeout=30), 0)
        for p in (holder, waiter):
            p.stdout.close()
            p.stdin.close()

    def test_a_killed_holder_lets_the_other_acquire(self):
        holder = self.start("lock", -1, "hold")
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        self.assertEqual(self.probe("lock", 0).stdout.strip(), "refused")
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        holder.stdout.close()
        holder.stdin.close()
        r = self.probe("lock", 5000)
        self.assertEqual(r.stdout.splitlines()[0], "locked", r.stdout)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
