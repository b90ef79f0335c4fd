#!/usr/bin/python3
"""Checks of the peer itself: fixed figures, a round trip, and damage it must notice."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import playerdb  # noqa: E402


def description(folder):
    return {"folder": folder, "name": "DB", "deviceFolder": "System\\DB", "N": 10, "C": 4,
            "columns": [{"tag": "TIT2", "type": "C", "width": 32, "indexed": True},
                        {"tag": "TRCK", "type": "N", "width": 4, "indexed": True},
                        {"tag": "FNAM", "type": "C", "width": 16, "indexed": True,
                         "caseSensitive": True}],
            "records": [{"values": {"TIT2": "abc", "TRCK": 3, "FNAM": "a.mp3"}},
                        {"deleted": True, "values": {"TIT2": "ABD", "TRCK": -1}},
                        {"values": {"TIT2": "", "TRCK": 2, "FNAM": "B.mp3"}},
                        {"values": {"TIT2": "Abc", "TRCK": 3, "FNAM": "A.mp3"}}]}


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        playerdb.write_set(description(self.folder))

    def tearDown(self):
        self.tmp.cleanup()

    def open(self):
        return playerdb.FileSet(self.folder, "DB", 10, 4)

    def test_fixed_figures(self):
        self.assertEqual(playerdb.selftest(), 0)

    def test_round_trip(self):
        fs = self.open()
        self.assertEqual(fs.index_problems, [])
        self.assertEqual([r.values for r in fs.records],
                         [["abc", 3, "a.mp3"], ["ABD", -1, ""], ["", 2, "B.mp3"],
                          ["Abc", 3, "A.mp3"]])
        self.assertEqual(fs.deleted_count, 1)
        self.assertEqual(fs.record_length, 8 + 64 + 4 + 32)
        # Not case-sensitive: abc and Abc tie and stay in record order, ABD after, empty last.
        self.assertEqual([e[1] for e in fs.indexes[0]], [0, 3, 1, 2])
        self.assertEqual(fs.indexes[0][0][2], 0x1C57DB13)
        self.assertEqual(fs.indexes[0][2][0], 1)
        # Case-sensitive: "A.mp3" < "B.mp3" < "a.mp3", empty last.
        self.assertEqual([e[1] for e in fs.indexes[2]], [3, 2, 0, 1])
        self.assertEqual([e[1] for e in fs.indexes[1]], [1, 2, 0, 3])

    def test_damage_is_noticed(self):
        data = os.path.join(self.folder, "DB.dat")
        with open(data, "ab") as f:
            f.write(b"\0")
        with self.assertRaises(playerdb.FormatError):
            self.open()

    def test_wrong_capacity_is_noticed(self):
        with self.assertRaises(playerdb.FormatError):
            playerdb.FileSet(self.folder, "DB", 11, 4)

    def test_bad_value_offset_is_noticed(self):
        hdr = os.path.join(self.folder, "DB.hdr")
        with open(hdr, "r+b") as f:
            f.seek(2088 + 548 * 4 + 2)           # record 0, value 1
            f.write(struct.pack("<H", 60000))
        with self.assertRaises(playerdb.FormatError):
            self.open()

    def test_stale_index_is_a_problem_not_an_error(self):
        with open(os.path.join(self.folder, "DB_TRCK.idx"), "ab") as f:
            f.write(b"\0" * 12)
        fs = self.open()
        self.assertEqual(len(fs.index_problems), 1)

    def test_an_index_under_another_name_is_a_problem(self):
        """The header and the file agree, but not on the name the set was created with."""
        hdr = os.path.join(self.folder, "DB.hdr")
        with open(hdr, "r+b") as f:
            buf = bytearray(f.read())
            off = 1052 + 544 * 1 + 32  # column 1, TRCK
            self.assertEqual(playerdb._read_path(buf, off), "System\\DB\\DB_TRCK.idx")
            buf[off:off + 512] = playerdb._path_field("System\\DB\\DB-TRCK.idx")
            f.seek(0)
            f.write(buf)
        os.rename(os.path.join(self.folder, "DB_TRCK.idx"),
                  os.path.join(self.folder, "DB-TRCK.idx"))
        fs = self.open()
        self.assertEqual(fs.index_problems,
                         ["TRCK: indexPath is System\\DB\\DB-TRCK.idx, "
                          "expected System\\DB\\DB_TRCK.idx"])


if __name__ == "__main__":
    unittest.main()
