#!/usr/bin/python3
"""The disc id of a CUE/BIN image by the published disc id algorithm, from cd-info's track list.

  discid_peer.py DISC.cue   ->  "<disc id> <toc>" on one line

Data tracks after the last audio track are left out, the lead-out then lying 11400 sectors
before the first of them. Offsets count the 150 sectors of the lead-in.
"""
import base64
import hashlib
import re
import subprocess
import sys

out = subprocess.run(
    ["cd-info", "--no-header", "--no-device-info", "--no-disc-mode", "-q", "--cue-file", sys.argv[1]],
    capture_output=True, text=True).stdout
tracks = []
leadout = None
for line in out.splitlines():
    m = re.match(r"\s*(\d+): \d+:\d+:\d+\s+(\d+)\s+(\S+)", line)
    if not m:
        continue
    number, lsn, kind = int(m.group(1)), int(m.group(2)), m.group(3)
    if number == 170:
        leadout = lsn + 150
    else:
        tracks.append((number, lsn + 150, kind))
while tracks and tracks[-1][2] != "audio":
    leadout = tracks[-1][1] - 11400
    tracks.pop()
first, last = tracks[0][0], tracks[-1][0]
text = "%02X%02X%08X" % (first, last, leadout)
offsets = {n: o for n, o, _ in tracks}
for i in range(1, 100):
    text += "%08X" % offsets.get(i, 0)
digest = hashlib.sha1(text.encode("ascii")).digest()
disc_id = base64.b64encode(digest).decode().replace("+", ".").replace("/", "_").replace("=", "-")
toc = " ".join(str(v) for v in [first, last, leadout] + [o for _, o, _ in tracks])
print(disc_id, toc)
