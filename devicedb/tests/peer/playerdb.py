#!/usr/bin/python3
"""An independent reader and writer of the player's database file set.

Written from the description of the file layout only, so that it can judge the engine: it
parses sets the engine wrote and writes sets the engine must open.

Command line:
  playerdb.py dump  FOLDER NAME N C     print a canonical text form of the set (see dump())
  playerdb.py check FOLDER NAME N C     exit 0 when the set is sound, 1 when it cannot be opened,
                                        2 when only an index file is stale or out of order
  playerdb.py check-raw FOLDER NAME N C  the same, read as a reader that checks neither the data
                                        size nor the deleted count would (a commit's own window)
  playerdb.py write DESCRIPTION.json    write a set from a description (see write_set())
  playerdb.py selftest                  check the fixed figures of the format
"""

import json
import os
import struct
import sys

# ---------------------------------------------------------------------------------------------
# Fixed parts of the format

TYPE_CODES = {"C": 1, "N": 2, "D": 3, "B": 4, "U": -1}
CODE_LETTERS = {v: k for k, v in TYPE_CODES.items()}

_TAGS_0_91 = (
    "AENC APIC ASPI COMM COMR ENCR EQU2 EQUA ETCO GEOB GRID IPLS LINK MCDI MLLT OWNE PRIV PCNT "
    "POPM POSS RBUF RVA2 RVAD RVRB SEEK SIGN SYLT SYTC TALB TBPM TCOM TCON TCOP TDAT TDEN TDLY "
    "TDOR TDRC TDRL TDTG TENC TEXT TFLT TIME TIPL TIT1 TIT2 TIT3 TKEY TLAN TLEN TMCL TMED TMOO "
    "TOAL TOFN TOLY TOPE TORY TOWN TPE1 TPE2 TPE3 TPE4 TPOS TPRO TPUB TRCK TRDA TRSN TRSO TSIZ "
    "TSOA TSOP TSOT TSRC TSSE TSST TYER TXXX UFID USER USLT WCOM WCOP WOAF WOAR WOAS WORS WPAY "
    "WPUB WXXX").split()
_TAGS_97_139 = (
    "XSRC IWID MAKE MODL DATT EXPT SHUT APRV MAPR BRIT EXPB SUBD METM LITS FLSH FOCL PIXX PIXY "
    "DIGZ TNSZ GETN BIPS COMS COLS ORII SAMP PLNC COSP COLP XRES YRES RESU THPT SMSZ COID PRID "
    "COTI PAID PUDT SHTI NARR CHPR NMCH").split()
_TYPE_N = set(
    "TRCK TSIZ TSOA TSOP TSOT TYER XSRC IWID TNSZ SMSZ COID @DU1 @DU3 @DU4 @DU5 @DU6 DBTIMESTAMP "
    "@DEV BITRATE SAMPLERATE TOTALTIME FILESIZE FRMT SMARTTAG".split())
_TYPE_U = {"@DU7", "@DU8", "@DU9"}


def _build_tag_table():
    """id -> (tag, letter). The five ids 92..96 have an empty tag and type N."""
    table = {}
    assert len(_TAGS_0_91) == 92 and len(_TAGS_97_139) == 43
    for i, t in enumerate(_TAGS_0_91):
        table[i] = t
    for i in range(92, 97):
        table[i] = ""
    for i, t in enumerate(_TAGS_97_139):
        table[97 + i] = t
    for i in range(9):
        table[0xE000 + i] = "@DU%d" % (i + 1)
    for i, t in enumerate("DBTIMESTAMP @DEV FPTH FNAM VARIOUSARTISTS BITRATE SAMPLERATE TOTALTIME "
                          "CONTENTTYPE FILESIZE FRMT SMARTTAG".split()):
        table[0xF000 + i] = t
    table[0xFFFF] = "ENDMARKER"
    out = {}
    for tid, tag in table.items():
        if tag == "" or tag in _TYPE_N:
            letter = "N"
        elif tag in _TYPE_U:
            letter = "U"
        else:
            letter = "C"
        out[tid] = (tag, letter)
    return out


TAGS = _build_tag_table()
TAG_IDS = {tag: tid for tid, (tag, _) in TAGS.items() if tag}


def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc_table()


def device_crc32(data):
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ b) & 0xFF]
    return crc


def to_units(text):
    raw = text.encode("utf-16-le", "surrogatepass")
    return list(struct.unpack("<%dH" % (len(raw) // 2), raw))


def from_units(units):
    return struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "surrogatepass")


def lower_ascii_units(units):
    return [u + 32 if 0x41 <= u <= 0x5A else u for u in units]


def upper_ascii_units(units):
    return [u - 32 if 0x61 <= u <= 0x7A else u for u in units]


def text_key(units, case_sensitive):
    if not case_sensitive:
        units = lower_ascii_units(units)
    return device_crc32(struct.pack("<%dH" % len(units), *units))


def header_size(n, c):
    return ((n + 274) * c + 2 * n + 1046) * 2


def byte_width(letter, width):
    return 2 * width if letter == "C" else width


def header_file_name(name):
    return name if "." in name else name + ".hdr"


def base_name(name):
    return name[:name.rfind(".")] if "." in name else name


def leaf(path):
    return path[path.rfind("\\") + 1:]


class FormatError(Exception):
    """The set cannot be opened."""


class IndexProblem(Exception):
    """An index file is missing, stale or out of order (the set itself is sound)."""


def _i32(buf, off):
    return struct.unpack_from("<i", buf, off)[0]


def _read_path(buf, off):
    units = struct.unpack_from("<256H", buf, off)
    end = units.index(0) if 0 in units else 256
    return from_units(list(units[:end]))


def _path_field(text):
    units = to_units(text)[:256]
    units += [0] * (256 - len(units))
    return struct.pack("<256H", *units)


# ---------------------------------------------------------------------------------------------
# Reading

class Column:
    def __init__(self, tag_id, type_code, width, param1, param2, indexed, case_sensitive,
                 index_path):
        self.tag_id = tag_id
        self.type_code = type_code
        self.width = width
        self.param1 = param1
        self.param2 = param2
        self.indexed = indexed
        self.case_sensitive = case_sensitive
        self.index_path = index_path

    @property
    def tag(self):
        return TAGS[self.tag_id][0]

    @property
    def letter(self):
        return CODE_LETTERS[self.type_code]

    @property
    def byte_width(self):
        return byte_width(self.letter, self.width)


class Record:
    def __init__(self, number, deleted, crc, values, raw_lengths):
        self.number = number
        self.deleted = deleted
        self.crc = crc
        self.values = values          # list: str for text columns, int otherwise
        self.raw_lengths = raw_lengths


class FileSet:
    """A file set read from disk and checked against every rule of the layout."""

    def __init__(self, folder, name, n, c, lenient=False):
        """`lenient` reads a set whose data file holds more than dataSize (the records up to it)
        or whose deletedRecordCount differs from the marks, as a reader that checks neither would,
        so that its index files can still be judged against the data."""
        self.folder = folder
        self.name = name
        self.n = n
        self.c = c
        self.lenient = lenient
        self.index_problems = []
        self._read_header()
        self._read_data()
        self._read_indexes()

    def _read_header(self):
        n, c = self.n, self.c
        path = os.path.join(self.folder, header_file_name(self.name))
        try:
            with open(path, "rb") as f:
                buf = f.read()
        except OSError as e:
            raise FormatError("header unreadable: %s" % e)
        if len(buf) != header_size(n, c):
            raise FormatError("header is %d bytes, expected %d" % (len(buf), header_size(n, c)))
        self.reserved0 = _i32(buf, 0)
        self.reserved4 = _i32(buf, 4)
        self.data_path = _read_path(buf, 8)
        self.reserved520 = _i32(buf, 520)
        self.header_path = _read_path(buf, 524)
        self.record_length = _i32(buf, 1036)
        self.used = _i32(buf, 1040)
        self.deleted_count = _i32(buf, 1044)
        self.column_count = _i32(buf, 1048)
        if not 0 <= self.column_count <= c:
            raise FormatError("columnCount %d outside 0..%d" % (self.column_count, c))
        if not 0 <= self.used <= n:
            raise FormatError("usedRecordCount %d outside 0..%d" % (self.used, n))
        if not 0 <= self.deleted_count <= self.used:
            raise FormatError("deletedRecordCount %d outside 0..%d" % (self.deleted_count,
                                                                      self.used))
        self.columns = []
        for k in range(c):
            off = 1052 + 544 * k
            fields = struct.unpack_from("<8i", buf, off)
            rec = buf[off:off + 544]
            if k >= self.column_count:
                if any(rec):
                    raise FormatError("unused column record %d is not zero" % k)
                continue
            tag_id, code, width, p1, p2, indexed, cs, res = fields
            if tag_id not in TAGS or not TAGS[tag_id][0]:
                raise FormatError("column %d has unknown tag id %d" % (k, tag_id))
            if code not in CODE_LETTERS:
                raise FormatError("column %d has unknown type code %d" % (k, code))
            if indexed not in (0, 1) or cs not in (0, 1):
                raise FormatError("column %d flags %d/%d" % (k, indexed, cs))
            if width < 0:
                raise FormatError("column %d width %d" % (k, width))
            col = Column(tag_id, code, width, p1, p2, indexed == 1, cs == 1,
                         _read_path(buf, off + 32))
            if not col.indexed and any(buf[off + 32:off + 544]):
                raise FormatError("column %d is not indexed but has an index path" % k)
            if col.indexed and not col.index_path:
                raise FormatError("column %d is indexed without an index path" % k)
            self.columns.append(col)
        reserved = 1052 + 544 * c
        if any(buf[reserved:reserved + 1032]):
            raise FormatError("reserved block after the column records is not zero")
        expected_length = 8 + sum(col.byte_width for col in self.columns)
        if self.column_count and self.record_length != expected_length:
            raise FormatError("recordLength %d, expected %d" % (self.record_length,
                                                                expected_length))
        if not self.column_count and self.record_length not in (0, 8):
            raise FormatError("recordLength %d without columns" % self.record_length)
        off = 2084 + 544 * c
        self.column_offsets = list(struct.unpack_from("<%di" % c, buf, off))
        pos = 8
        for k in range(c):
            want = pos if k < self.column_count else 0
            if self.column_offsets[k] != want:
                raise FormatError("columnOffsets[%d] is %d, expected %d" %
                                  (k, self.column_offsets[k], want))
            if k < self.column_count:
                pos += self.columns[k].byte_width
        self.data_size = _i32(buf, 2084 + 548 * c)
        off = 2088 + 548 * c
        self.value_offsets = struct.unpack_from("<%dH" % (n * c), buf, off)
        off += 2 * n * c
        self.record_starts = struct.unpack_from("<%di" % (n + 1), buf, off)
        if self.record_starts[0] != 0:
            raise FormatError("recordStarts[0] is %d" % self.record_starts[0])
        for r in range(self.used):
            if self.record_starts[r + 1] < self.record_starts[r] + 8:
                raise FormatError("record %d is shorter than its two leading words" % r)
        data_size = 0 if self.data_size == -1 else self.data_size
        if self.record_starts[self.used] != data_size:
            raise FormatError("recordStarts[%d] is %d but dataSize is %d" %
                              (self.used, self.record_starts[self.used], data_size))
        self.data_size_effective = data_size

    def _read_data(self):
        path = os.path.join(self.folder, leaf(self.data_path))
        if not leaf(self.data_path):
            raise FormatError("dataPath has no file name")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise FormatError("data file unreadable: %s" % e)
        if self.lenient and len(data) > self.data_size_effective:
            data = data[:self.data_size_effective]
        if len(data) != self.data_size_effective:
            raise FormatError("data file is %d bytes, dataSize is %d" %
                              (len(data), self.data_size_effective))
        self.records = []
        c = self.c
        deleted = 0
        for r in range(self.used):
            start, end = self.record_starts[r], self.record_starts[r + 1]
            length = end - start
            if length >= 65536:
                raise FormatError("record %d is %d bytes" % (r, length))
            if self.column_count and length > self.record_length:
                raise FormatError("record %d is %d bytes, more than recordLength %d" %
                                  (r, length, self.record_length))
            rec = data[start:end]
            flag = _i32(rec, 0)
            if flag not in (0, 1):
                raise FormatError("record %d DELETED word is %d" % (r, flag))
            deleted += flag
            crc = _i32(rec, 4)
            offs = [self.value_offsets[r * c + k] for k in range(self.column_count)]
            values, lengths = [], []
            for k, col in enumerate(self.columns):
                begin = offs[k]
                stop = offs[k + 1] if k + 1 < len(offs) else length
                if k == 0 and begin != 8:
                    raise FormatError("record %d first value at %d" % (r, begin))
                if not begin <= stop <= length:
                    raise FormatError("record %d value %d offsets %d..%d of %d" %
                                      (r, k, begin, stop, length))
                raw = rec[begin:stop]
                lengths.append(len(raw))
                if col.letter == "C":
                    if len(raw) % 2 or len(raw) < 2:
                        raise FormatError("record %d text value %d has %d bytes" %
                                          (r, k, len(raw)))
                    units = list(struct.unpack("<%dH" % (len(raw) // 2), raw))
                    if len(raw) == 4 and units == [0, 0]:
                        text_units = []      # never assigned
                    else:
                        if units[-1] != 0 or 0 in units[:-1]:
                            raise FormatError("record %d text value %d is not one terminated "
                                              "text" % (r, k))
                        text_units = units[:-1]
                        if len(text_units) > max(col.width - 1, 0):
                            raise FormatError("record %d text value %d longer than its width" %
                                              (r, k))
                    values.append(from_units(text_units))
                else:
                    if len(raw) != 4:
                        raise FormatError("record %d value %d has %d bytes" % (r, k, len(raw)))
                    values.append(_i32(raw, 0))
            if not self.columns and length != 8:
                raise FormatError("record %d has %d bytes and no columns" % (r, length))
            self.records.append(Record(r, flag == 1, crc, values, lengths))
        if deleted != self.deleted_count and not self.lenient:
            raise FormatError("deletedRecordCount %d but %d records are marked" %
                              (self.deleted_count, deleted))

    def expected_index(self, k):
        col = self.columns[k]
        entries = []
        for rec in self.records:
            v = rec.values[k]
            if col.letter == "C":
                units = to_units(v)
                key = text_key(units, col.case_sensitive)
                cmp = units[:256] if col.case_sensitive else upper_ascii_units(units[:256])
                order = (1 if not units else 0, cmp, rec.number)
            else:
                key = v & 0xFFFFFFFF
                order = (0, v, rec.number)
            entries.append((order, (1 if rec.deleted else 0, rec.number, key)))
        entries.sort(key=lambda e: e[0])
        return [e[1] for e in entries]

    def created_index_path(self, col):
        """The index path a column is created with: the data file's folder, the base name, "_",
        the tag and ".idx"."""
        folder = self.data_path[:self.data_path.rfind("\\") + 1]
        return folder + base_name(self.name) + "_" + col.tag + ".idx"

    def _read_indexes(self):
        self.indexes = {}
        for k, col in enumerate(self.columns):
            if not col.indexed:
                continue
            created = self.created_index_path(col)
            if col.index_path != created:
                self.index_problems.append("%s: indexPath is %s, expected %s" %
                                           (col.tag, col.index_path, created))
            path = os.path.join(self.folder, leaf(col.index_path))
            try:
                with open(path, "rb") as f:
                    raw = f.read()
            except OSError:
                self.index_problems.append("%s: index file missing" % col.tag)
                continue
            if len(raw) != 12 * self.used:
                self.index_problems.append("%s: index file is %d bytes, expected %d" %
                                           (col.tag, len(raw), 12 * self.used))
                continue
            entries = [struct.unpack_from("<iiI", raw, 12 * i) for i in range(self.used)]
            self.indexes[k] = entries
            if entries != self.expected_index(k):
                self.index_problems.append("%s: index entries differ from the data" % col.tag)


# ---------------------------------------------------------------------------------------------
# Canonical text form

def _q(text):
    return json.dumps(text, ensure_ascii=True)


def dump(fs):
    out = []
    out.append("header used=%d deleted=%d columns=%d recordLength=%d dataSize=%d" %
               (fs.used, fs.deleted_count, fs.column_count, fs.record_length, fs.data_size))
    out.append("dataPath %s" % _q(fs.data_path))
    out.append("headerPath %s" % _q(fs.header_path))
    for k, col in enumerate(fs.columns):
        out.append("column %d %s id=%d type=%s width=%d param1=%d param2=%d indexed=%d "
                   "case=%d offset=%d indexPath=%s" %
                   (k, col.tag, col.tag_id, col.letter, col.width, col.param1, col.param2,
                    col.indexed, col.case_sensitive, fs.column_offsets[k], _q(col.index_path)))
    for rec in fs.records:
        vals = []
        for col, v in zip(fs.columns, rec.values):
            vals.append("%s=%s" % (col.tag, _q(v) if col.letter == "C" else str(v)))
        out.append("record %d deleted=%d crc=%d start=%d %s" %
                   (rec.number, rec.deleted, rec.crc, fs.record_starts[rec.number],
                    " ".join(vals)))
    for k, entries in sorted(fs.indexes.items()):
        out.append("index %s %s" % (fs.columns[k].tag,
                                    " ".join("%d:%d:%08x" % e for e in entries)))
    for p in fs.index_problems:
        out.append("problem %s" % p)
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------
# Writing

def write_set(desc):
    """Write a file set from a description:

    {"folder": PC-side folder, "name": "DB", "deviceFolder": "System\\DB", "N": 100, "C": 5,
     "columns": [{"tag": "TIT2", "type": "C", "width": 64, "indexed": true,
                  "caseSensitive": false, "param1": 0, "param2": 0}, ...],
     "records": [{"deleted": false, "crc": 0, "values": {"TIT2": "abc", "TRCK": 3}}, ...],
     "writeIndexes": true}

    A text column without a value in a record is written as never assigned (4 zero bytes)."""
    n, c = desc["N"], desc["C"]
    folder = desc["folder"]
    name = desc["name"]
    dev = desc.get("deviceFolder", "")
    if dev and not dev.endswith("\\"):
        dev += "\\"
    base = base_name(name)
    columns = desc.get("columns", [])
    records = desc.get("records", [])
    if len(columns) > c or len(records) > n:
        raise ValueError("more columns or records than the capacity")
    cols = []
    for spec in columns:
        tag = spec["tag"]
        tid = TAG_IDS[tag]
        letter = spec.get("type", TAGS[tid][1])
        if letter == "U" and TAGS[tid][1] != "U":
            raise ValueError("U is only for U tags")
        cols.append(Column(tid, TYPE_CODES[letter], spec["width"], spec.get("param1", 0),
                           spec.get("param2", 0), bool(spec.get("indexed", False)),
                           bool(spec.get("caseSensitive", False)),
                           dev + base + "_" + tag + ".idx" if spec.get("indexed") else ""))
    data = bytearray()
    starts = [0]
    value_offsets = [0] * (n * c)
    parsed = []
    for r, rec in enumerate(records):
        body = bytearray(struct.pack("<ii", 1 if rec.get("deleted") else 0, rec.get("crc", 0)))
        vals = rec.get("values", {})
        values = []
        for k, col in enumerate(cols):
            value_offsets[r * c + k] = len(body)
            v = vals.get(col.tag)
            if col.letter == "C":
                if v is None:
                    body += b"\0\0\0\0"
                    values.append("")
                else:
                    units = to_units(v)
                    if len(units) > col.width - 1:
                        raise ValueError("text longer than its column")
                    body += struct.pack("<%dH" % (len(units) + 1), *(units + [0]))
                    values.append(v)
            else:
                v = int(v or 0)
                body += struct.pack("<i", v)
                values.append(v)
        data += body
        starts.append(len(data))
        parsed.append(Record(r, bool(rec.get("deleted")), rec.get("crc", 0), values, []))
    starts += [0] * (n + 1 - len(starts))

    hdr = bytearray(header_size(n, c))
    hdr[8:520] = _path_field(dev + base + ".dat")
    hdr[524:1036] = _path_field(dev + header_file_name(name))
    record_length = 8 + sum(col.byte_width for col in cols) if cols else 0
    struct.pack_into("<iiii", hdr, 1036, record_length, len(records),
                     sum(1 for rec in records if rec.get("deleted")), len(cols))
    pos = 8
    for k, col in enumerate(cols):
        off = 1052 + 544 * k
        struct.pack_into("<8i", hdr, off, col.tag_id, col.type_code, col.width, col.param1,
                         col.param2, int(col.indexed), int(col.case_sensitive), 0)
        if col.indexed:
            hdr[off + 32:off + 544] = _path_field(col.index_path)
        struct.pack_into("<i", hdr, 2084 + 544 * c + 4 * k, pos)
        pos += col.byte_width
    struct.pack_into("<i", hdr, 2084 + 548 * c, len(data))
    off = 2088 + 548 * c
    struct.pack_into("<%dH" % (n * c), hdr, off, *value_offsets)
    struct.pack_into("<%di" % (n + 1), hdr, off + 2 * n * c, *starts)

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, header_file_name(name)), "wb") as f:
        f.write(hdr)
    with open(os.path.join(folder, base + ".dat"), "wb") as f:
        f.write(data)
    if desc.get("writeIndexes", True):
        fake = FileSet.__new__(FileSet)
        fake.columns, fake.records = cols, parsed
        for k, col in enumerate(cols):
            if not col.indexed:
                continue
            entries = fake.expected_index(k)
            with open(os.path.join(folder, leaf(col.index_path)), "wb") as f:
                f.write(b"".join(struct.pack("<iiI", *e) for e in entries))


# ---------------------------------------------------------------------------------------------

def selftest():
    assert header_size(0, 1) == 2640
    assert header_size(5000, 20) == 233052
    assert header_size(7, 3) == 2092 + 548 * 3 + 2 * 7 * 3 + 4 * 7
    assert device_crc32("abc".encode("utf-16-le")) == 0x1C57DB13
    assert text_key(to_units("ABC"), False) == 0x1C57DB13
    assert text_key(to_units("ABC"), True) != 0x1C57DB13
    assert len(TAGS) == 162 and len(TAG_IDS) == 157
    assert TAG_IDS["TRCK"] == 67 and TAGS[67][1] == "N"
    assert TAG_IDS["TIT2"] == 46 and TAG_IDS["XSRC"] == 97 and TAG_IDS["NMCH"] == 139
    assert TAG_IDS["FNAM"] == 0xF003 and TAGS[0xE006] == ("@DU7", "U")
    assert header_file_name("DB") == "DB.hdr" and header_file_name("DB.hdr") == "DB.hdr"
    assert base_name("DB.hdr") == "DB"
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 3 and argv[1] == "write":
        with open(argv[2], encoding="utf-8") as f:
            write_set(json.load(f))
        return 0
    if len(argv) == 6 and argv[1] in ("dump", "check", "check-raw"):
        folder, name, n, c = argv[2], argv[3], int(argv[4]), int(argv[5])
        try:
            fs = FileSet(folder, name, n, c, lenient=argv[1] == "check-raw")
        except FormatError as e:
            sys.stdout.write("error %s\n" % e)
            return 1
        except (struct.error, UnicodeDecodeError, IndexError) as e:
            sys.stdout.write("error damaged set: %s\n" % e)
            return 1
        if argv[1] == "dump":
            sys.stdout.write(dump(fs))
        else:
            for p in fs.index_problems:
                sys.stdout.write("problem %s\n" % p)
        return 2 if fs.index_problems else 0
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
