#!/usr/bin/python3
"""Writes seed inputs for fuzz_devicedb_fileset: sound file sets made by the peer writer, packed
as the target reads them (N, C, header, data). Usage: make_corpus.py OUTPUT_FOLDER"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer"))
import playerdb  # noqa: E402

SETS = [
    (4, 2, [{"tag": "FNAM", "type": "C", "width": 16, "indexed": True},
            {"tag": "TRCK", "type": "N", "width": 4, "indexed": True}],
     [{"values": {"FNAM": "a.mp3", "TRCK": 1}}, {"deleted": True, "values": {"FNAM": "A.MP3"}},
      {"values": {"TRCK": -5}}]),
    (8, 4, [{"tag": "FPTH", "type": "C", "width": 32},
            {"tag": "FNAM", "type": "C", "width": 32, "indexed": True},
            {"tag": "TIT2", "type": "C", "width": 8, "indexed": True, "caseSensitive": True},
            {"tag": "@DU7", "type": "B", "width": 4}],
     [{"values": {"FPTH": "Music\\", "FNAM": "a.mp3", "TIT2": "abc", "@DU7": 3}},
      {"values": {"FPTH": "M\\", "FNAM": "b.mp3", "TIT2": ""}}]),
    (2, 1, [{"tag": "TYER", "type": "N", "width": 4}], []),
    (0, 0, [], []),
]


def main(out):
    os.makedirs(out, exist_ok=True)
    for i, (n, c, columns, records) in enumerate(SETS):
        with tempfile.TemporaryDirectory() as folder:
            playerdb.write_set({"folder": folder, "name": "DB", "deviceFolder": "db", "N": n,
                                "C": c, "columns": columns, "records": records})
            with open(os.path.join(folder, "DB.hdr"), "rb") as f:
                header = f.read()
            with open(os.path.join(folder, "DB.dat"), "rb") as f:
                data = f.read()
        with open(os.path.join(out, "seed%d" % i), "wb") as f:
            f.write(bytes([n, c]) + header + data)


if __name__ == "__main__":
    main(sys.argv[1])
