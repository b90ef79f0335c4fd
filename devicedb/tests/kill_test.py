#!/usr/bin/python3
"""A writer killed with SIGKILL at random points: batch adds, single applied adds, deletion marks
and header saves on a set of 21 columns, 6 of them indexed. After every kill the engine opens the
set, the peer finds no problem in it, and it holds the last committed state or the one after it.

Usage: kill_test.py PROBE   (the devicedb_probe program, beside lib/MirrorBook6.so)
"""

import os
import random
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_env  # noqa: E402

N = probe_env.WORK_RECORDS
C = probe_env.WORK_COLUMN_COUNT
KILLS = 32          # at least 30
BUDGET = 60.0       # seconds of kill rounds, once the kills are in
SET_FULL = N - 200  # a set this full is made afresh, so that adds go on


class KilledWriter(probe_env.WorkSetCase):
    def fresh(self):
        r = self.probe("fresh", self.state)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_every_kill_leaves_a_committed_state_that_opens(self):
        rng = random.Random(40)
        self.state = os.path.join(self.scratch, "state")
        log = os.path.join(self.scratch, "log")
        self.fresh()
        started = time.monotonic()
        kills = 0
        songs = 0
        while kills < KILLS or (time.monotonic() - started < BUDGET and kills < 2 * KILLS):
            seed = rng.randrange(1, 1 << 30)
            if os.path.exists(log):
                os.remove(log)
            writer = self.start("work", seed, self.state, log)
            # Most kills fall while the writer works; some while it opens (and repairs) the set.
            if kills % 4 != 3:
                self.assertEqual(writer.stdout.readline().strip(), "ready")
            time.sleep(rng.uniform(0.0, 0.5))
            self.assertIsNone(writer.poll(), "the writer stopped before it was killed")
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
            writer.stdin.close()
            kills += 1
            what = "kill %d (seed %d)" % (kills, seed)
            r = self.probe("verify", seed, self.state, log)
            self.assertEqual(r.returncode, 0, "%s: %s" % (what, r.stdout))
            if os.environ.get("KILL_TEST_VERBOSE"):
                sys.stderr.write("%s: %s" % (what, r.stdout))
            fs = self.peer_check(what, N, C)
            songs = len(fs.records)
            if songs > SET_FULL:
                self.fresh()
        self.assertGreaterEqual(kills, 30)


if __name__ == "__main__":
    probe_env.PROBE = sys.argv.pop(1)
    unittest.main()
