#!/usr/bin/python3
"""Two processes on one player database: the shared lock, and a writer killed mid-rewrite.

Usage: two_process_test.py PROBE   (the devicedb_probe program, beside lib/MirrorBook6.so)
"""

import os
import random
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_env  # noqa: E402

N = 2000
C = 100
COLUMNS = [("FPTH", "C", 64, 0), ("FNAM", "C", 64, 1), ("TIT2", "C", 32, 1), ("TRCK", "N", 4, 1)]


class TwoProcesses(probe_env.ProbeCase):
    def settings(self):
        return probe_env.registry_text(N, COLUMNS, C)

    def assert_opens(self, what):
        r = self.probe("check")
        self.assertEqual(r.returncode, 0, "%s: the engine cannot open it: %s" % (what, r.stdout))
        return self.peer_check(what, N, C)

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
        # Creating the empty database: the header, the data file and 3 index files.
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

    def owned_folders(self):
        """The engines' private folders whose owner file has taken its name: each is held by its
        engine from then on, for as long as that engine lives."""
        return [d for d in self.engine_folders() if os.path.exists(os.path.join(d, "owner"))]

    def wait_for_owned_folder(self, process, besides=()):
        """Waits until an engine's private folder other than `besides` has its owner file (or the
        process ends); answers it. The writer makes its folder at its first commit."""
        while True:
            self.assertIsNone(process.poll(), "the writer ended before it made its folder")
            owned = [d for d in self.owned_folders() if d not in besides]
            if owned:
                return owned
            time.sleep(0.01)

    def test_a_gone_writers_private_folder_goes_and_a_live_ones_stays(self):
        """A writer killed before it removed its private folder in the user's cache: the next
        engine's open removes it, never the folder of a writer that still runs."""
        self.assertEqual(self.probe("create", 300).returncode, 0)
        self.assertEqual(self.engine_folders(), [])
        gone = self.start("header-loop", 1000000)
        self.assertEqual(gone.stdout.readline().strip(), "ready")
        # Killed once its folder is its own: a folder whose owner file has not taken its name yet
        # is young and ownerless, and rightly kept (see the test of that rule below).
        left = self.wait_for_owned_folder(gone)
        self.assertEqual(len(left), 1)
        gone.send_signal(signal.SIGKILL)
        gone.wait()
        gone.stdout.close()
        gone.stdin.close()
        self.assertEqual(self.engine_folders(), left, "the killed writer's folder is left")
        # The next writer's open removes it before the writer makes a folder of its own.
        live = self.start("header-loop", 1000000)
        try:
            self.assertEqual(live.stdout.readline().strip(), "ready")
            ours = self.wait_for_owned_folder(live, besides=left)
            self.assertEqual(self.engine_folders(), ours)  # the killed writer's went first
            # Another engine opens the set while the writer works: the live folder stays.
            self.probe("check")
            self.assertEqual(self.engine_folders(), ours)
            self.assertIsNone(live.poll())
        finally:
            live.send_signal(signal.SIGKILL)
            live.wait()
            live.stdout.close()
            live.stdin.close()
        self.assertEqual(self.probe("check").returncode, 0)
        self.assertEqual(self.engine_folders(), [])

    def engines_cache(self):
        """The folder of the cache in which engines make their private folders."""
        for folder, dirs, _ in os.walk(os.path.join(self.scratch, "cache")):
            if any(d.startswith("devicedb-") for d in dirs) or os.path.basename(folder) == "talmo":
                return folder
        self.fail("no folder of the engines in the cache")

    def test_an_ownerless_folder_goes_only_once_no_engine_can_be_making_it(self):
        """A private folder without its owner file is an engine's between the making of the folder
        and its owner file's taking its name ("owner.new", locked, then renamed), or one whose
        engine was killed in that moment. It is kept while young, and removed once older than
        any engine's making of one (a minute), whether it holds nothing or the "owner.new" of an
        engine that is gone. The folders' times are set, not waited for."""
        self.assertEqual(self.probe("create", 3).returncode, 0)
        cache = self.engines_cache()
        now = time.time()
        cases = {  # name: (what the folder holds, its age in seconds)
            "devicedb-young-empty": (None, 0),
            "devicedb-young-taking": ("owner.new", 0),
            "devicedb-old-empty": (None, 120),
            "devicedb-old-taking": ("owner.new", 120),
        }
        for name, (inside, age) in cases.items():
            folder = os.path.join(cache, name)
            os.mkdir(folder)
            if inside:
                open(os.path.join(folder, inside), "w").close()
            os.utime(folder, (now - age, now - age))
        # The next engine's open sweeps the folder (a young one stays young well within the
        # minute its rule gives it, at any load: the open takes a second or two).
        self.assertEqual(self.probe("check").returncode, 0)
        self.assertEqual(sorted(os.path.basename(d) for d in self.engine_folders()),
                         ["devicedb-young-empty", "devicedb-young-taking"])


if __name__ == "__main__":
    probe_env.PROBE = sys.argv.pop(1)
    unittest.main()
