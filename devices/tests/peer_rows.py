#!/usr/bin/python3
"""Prints chosen columns of a player's database set, read by the device database's independent
reader (devicedb/tests/peer/playerdb.py), one line per record:

  peer_rows.py FOLDER NAME N C TAG...   ->  "header USED DELETED"
                                            "NUMBER DELETED VALUE<TAB>VALUE..." per record
Exit 1 when the set cannot be read, 2 when an index file is stale."""
import os
import sys

sys.path.insert(0, os.path.join(os.environ["TALMO_SOURCE_DIR"], "devicedb", "tests", "peer"))
import playerdb  # noqa: E402


def main(argv):
    folder, name, n, c = argv[1], argv[2], int(argv[3]), int(argv[4])
    tags = argv[5:]
    try:
        fs = playerdb.FileSet(folder, name, n, c)
    except Exception as e:  # a damaged set is an answer, not a crash
        print("error %s" % e)
        return 1
    print("header %d %d" % (fs.used, fs.deleted_count))
    index = {col.tag: k for k, col in enumerate(fs.columns)}
    for rec in fs.records:
        vals = []
        for t in tags:
            v = rec.values[index[t]] if t in index else ""
            vals.append("" if v is None else str(v))
        print("%d %d %s" % (rec.number, rec.deleted, "\t".join(vals)))
    return 2 if fs.index_problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
