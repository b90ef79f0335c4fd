#!/usr/bin/python3
"""The device database kill check, run by hand: devicedb_probe creates the database with 2,000
songs and is killed at a random moment between 0.7 and 2.0 s; then `devicedb_probe check` must
open it and read every record, and the peer reader's `check` must find it sound.

Usage: devicedb_create_kill.py PROBE [KILLS] [--fresh]
  PROBE    the devicedb_probe program of a build (beside lib/MirrorBook6.so)
  KILLS    how many kills (50 by default)
  --fresh  empty the database folder before each run, as on a player without a database; a kill
           before the probe made its header leaves no database, counted apart
Prints one line per kill and the counts; exits 1 when any check failed.
"""

import os
import random
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "devicedb", "tests"))
import probe_env  # noqa: E402
from probe_env import playerdb  # noqa: E402

N, C = 2000, 100
COLUMNS = [("FPTH", "C", 64, 0), ("FNAM", "C", 64, 1), ("TIT2", "C", 32, 1), ("TRCK", "N", 4, 1)]


class Drive(probe_env.ProbeCase):
    def settings(self):
        return probe_env.registry_text(N, COLUMNS, C)

    def runTest(self):
        pass


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args:
        sys.stderr.write(__doc__)
        return 64
    probe_env.PROBE = args[0]
    kills = int(args[1]) if len(args) > 1 else 50
    fresh = "--fresh" in argv
    drive = Drive()
    drive.setUp()
    rng = random.Random(int(os.environ.get("KILL_SEED", "1")))
    failed = unmade = 0
    try:
        for k in range(kills):
            if fresh:
                for name in os.listdir(drive.folder):
                    os.remove(os.path.join(drive.folder, name))
            writer = subprocess.Popen([probe_env.PROBE, "create", str(N)], env=drive.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            at = rng.uniform(0.7, 2.0)
            try:
                writer.wait(timeout=at)
                how = "ended"
            except subprocess.TimeoutExpired:
                writer.send_signal(signal.SIGKILL)
                writer.wait()
                how = "killed"
            files = sorted(os.listdir(drive.folder))
            if "DB.hdr" not in files:
                unmade += 1
                print("%d: %s at %.2f s before the database was made: %s" % (k, how, at, files))
                continue
            engine = drive.probe("check")
            peer = subprocess.run(["/usr/bin/python3", playerdb.__file__, "check", drive.folder,
                                   "DB", str(N), str(C)], stdout=subprocess.PIPE, text=True)
            ok = engine.returncode == 0 and peer.returncode == 0
            failed += 0 if ok else 1
            print("%d: %s at %.2f s: %s; engine: %s; peer: %s" % (
                k, how, at, "ok" if ok else "FAILED", engine.stdout.strip().splitlines()[-1:],
                peer.stdout.strip() or "sound"), flush=True)
    finally:
        drive.tearDown()
    print("%d kills: %d failed, %d before the database was made" % (kills, failed, unmade))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
