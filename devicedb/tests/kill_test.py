#!/usr/bin/python3
"""A writer killed with SIGKILL at random points: batch adds, single applied adds, deletion marks,
a sync's rewrites and header saves on a set of 21 columns, 6 of them indexed.

After every kill, first the files as the kill left them are read by the peer, as the player would
find them if it were unplugged now, before any repair; each state is sorted into sound or one of
the known windows of a commit (see RAW_STATES) and anything else fails, as does any file in the
player's database folder that is not the set's own (a commit's new files and its undo record stay
on the computer, whose cache here shares the drive's volume; the set's own index files go by the
names it was created with, "DB_<tag>.idx", only). Then the engine opens the set, the
peer finds no problem in it, and it holds the last committed state or the one after it; the
private folder the killed writer kept in the user's cache is gone with that open.

Usage: kill_test.py PROBE   (the devicedb_probe program, beside lib/MirrorBook6.so)
KILL_TEST_KILLS=N sets the number of kills (32 by default; the run by hand uses 220) and prints
the count of each raw state at the end; KILL_TEST_LITTER=count counts the kills that left other
files in the folder instead of failing at the first.
"""

import collections
import os
import random
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_env  # noqa: E402
from probe_env import playerdb  # noqa: E402

N = probe_env.WORK_RECORDS
C = probe_env.WORK_COLUMN_COUNT
KILLS = int(os.environ.get("KILL_TEST_KILLS", "32"))  # at least 30 in the bounded run
BUDGET = 60.0       # seconds of kill rounds, once the kills are in
SET_FULL = N - 200  # a set this full is made afresh, so that adds go on

# What the raw files can show after a kill. A commit writes its new header and index files aside
# and forces them; then, when it changes marks of records the old header counts, cuts each index
# file it replaces to nothing (forced); then writes the held records and marks (forced), renames
# each index file whole over its one name (the folder forced), and renames the header into place
# last (the folder forced). The index files always go by the names the set was created with. A
# kill between two of the last steps leaves one of the windows below; none is left at any other
# time. In every state an index file either agrees with the header and the data, or has a size
# other than the header's count times 12, which a reader rebuilds from the data file; in the two
# windows of the data file that is judged as a reader that ignores them would read the set.
RAW_STATES = (
    "sound",
    "records past the data size",  # the held records written, the header not yet renamed
    "uncounted deletion mark",     # the held marks written, the header not yet renamed
    "index files of the wrong size",  # cut, or of a commit whose header is not in place yet
)
# Of those, the states that are not one whole commit but that the size rule repairs.
REPAIRED = ("index files of the wrong size",)


def index_verdict(fs):
    """None when every index file agrees with the header and the data or has the wrong size (the
    reader rebuilds it); else what is wrong. Any index file under a name other than the created
    one, or missing, is wrong: a reader of the created names would not find it."""
    for k, entries in fs.indexes.items():
        records = [e[1] for e in entries]
        if len(set(records)) != len(records) or any(not 0 <= r < fs.used for r in records):
            return "an index file names a record the header does not hold"
    for problem in fs.index_problems:
        if not re.search(r"index file is \d+ bytes, expected \d+", problem):
            return problem
    return None


def raw_state(folder, n, c):
    """The state of the files as the player would read them, before any repair."""
    try:
        fs = playerdb.FileSet(folder, "DB", n, c)
    except playerdb.FormatError as e:
        text = str(e)
        m = re.match(r"data file is (\d+) bytes, dataSize is (\d+)$", text)
        if m and int(m.group(1)) > int(m.group(2)):
            window = "records past the data size"
        elif text.startswith("deletedRecordCount") and "records are marked" in text:
            window = "uncounted deletion mark"
        else:
            return "unreadable", text
        try:
            lenient = playerdb.FileSet(folder, "DB", n, c, lenient=True)
        except playerdb.FormatError as e2:
            return "unreadable", "%s; %s" % (text, e2)
        wrong = index_verdict(lenient)
        if wrong:
            return "a stale or lost index file", "%s; %s" % (text, wrong)
        return window, text + "; " + "; ".join(lenient.index_problems)
    if not fs.index_problems:
        return "sound", ""
    wrong = index_verdict(fs)
    if wrong:
        return "a stale or lost index file", wrong
    return "index files of the wrong size", "; ".join(fs.index_problems)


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
        states = collections.Counter()
        littered = 0
        count_litter = os.environ.get("KILL_TEST_LITTER") == "count"
        kills = 0
        songs = 0
        budget = BUDGET if KILLS <= 32 else 0  # a long run by hand stops at its count
        while kills < KILLS or (time.monotonic() - started < budget and kills < 2 * KILLS):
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
            state, detail = raw_state(self.folder, N, C)
            states[state] += 1
            if state != "sound" and os.environ.get("KILL_TEST_VERBOSE"):
                sys.stderr.write("%s: %s: %s\n" % (what, state, detail))
            self.assertIn(state, RAW_STATES, "%s: the raw files: %s" % (what, detail))
            litter = self.litter()
            littered += 1 if litter else 0
            if not count_litter:
                self.assertEqual(litter, [], "%s: left in the player's folder" % what)
            r = self.probe("verify", seed, self.state, log)
            self.assertEqual(r.returncode, 0, "%s: %s" % (what, r.stdout))
            # The killed writer's private folder went with the next engine's open, once it was
            # the writer's own (its owner file in place). A writer killed before its owner file
            # took its name leaves a young folder without one, which is kept as a folder an
            # engine may be making at that moment, and goes at an open once it is old.
            owned = [d for d in self.engine_folders() if os.path.exists(os.path.join(d, "owner"))]
            self.assertEqual(owned, [], "%s: left in the cache" % what)
            if os.environ.get("KILL_TEST_VERBOSE"):
                sys.stderr.write("%s: %s" % (what, r.stdout))
            fs = self.peer_check(what, N, C)
            songs = len(fs.records)
            if songs > SET_FULL:
                self.fresh()
        sys.stderr.write("%d kills; raw states before the engine opened the set: %s; one whole "
                         "commit %d, in a window of the data file with sound index files %d, "
                         "repaired by the size rule %d, neither %d; other files left in the "
                         "folder %d\n" % (
                             kills, ", ".join("%s %d" % (k, states[k]) for k in RAW_STATES),
                             states["sound"],
                             sum(states[k] for k in RAW_STATES
                                 if k != "sound" and k not in REPAIRED),
                             sum(states[k] for k in REPAIRED),
                             sum(v for k, v in states.items() if k not in RAW_STATES),
                             littered))
        self.assertGreaterEqual(kills, min(KILLS, 30))


if __name__ == "__main__":
    probe_env.PROBE = sys.argv.pop(1)
    unittest.main()
