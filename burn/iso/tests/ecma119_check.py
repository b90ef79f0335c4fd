#!/usr/bin/python3
"""Independent ECMA-119 (ISO 9660) and Joliet structure checker.

Written from ECMA-119 (volume descriptors 8.4/8.5, directory records 9.1, ordering of directory
records 9.3, path tables 9.4 and 6.9.1, identifiers 7.5/7.6) and the Joliet specification. It
judges what generic readers let pass: the order of path-table and directory records, duplicate
identifiers, L and M tables that disagree, extents outside the volume.

usage: ecma119_check.py IMAGE [--start S] [--quiet]
Exit status 0 and "OK ..." when the session at sector S is sound, 1 with one line per fault.
"""
import struct
import sys

SECTOR = 2048


class Fault(Exception):
    pass


class Checker:
    def __init__(self, data, start):
        self.data = data
        self.start = start
        self.faults = []
        self.sectors = len(data) // SECTOR

    def fault(self, text):
        self.faults.append(text)

    def sector(self, n, count=1):
        if n + count > self.sectors or n < 0:
            raise Fault("sector %d (+%d) lies past the end of the image (%d sectors)" % (n, count, self.sectors))
        return self.data[n * SECTOR:(n + count) * SECTOR]

    # ---- both-byte-order fields (7.2.3, 7.3.3)
    def both32(self, b, off, what):
        le = struct.unpack_from("<I", b, off)[0]
        be = struct.unpack_from(">I", b, off + 4)[0]
        if le != be:
            self.fault("%s: both-byte-order value disagrees (%d / %d)" % (what, le, be))
        return le

    def both16(self, b, off, what):
        le = struct.unpack_from("<H", b, off)[0]
        be = struct.unpack_from(">H", b, off + 2)[0]
        if le != be:
            self.fault("%s: both-byte-order value disagrees (%d / %d)" % (what, le, be))
        return le

    # ---- volume descriptor set (8)
    def descriptors(self):
        pvd = None
        joliet = None
        n = self.start + 16
        terminated = False
        while n < self.sectors and n < self.start + 16 + 64:
            b = self.sector(n)
            vtype, ident, version = b[0], b[1:6], b[6]
            if ident != b"CD001":
                self.fault("sector %d: standard identifier is %r, not CD001" % (n, ident))
                break
            if version != 1:
                self.fault("sector %d: descriptor version %d" % (n, version))
            if vtype == 255:
                terminated = True
                break
            if vtype == 1 and pvd is None:
                pvd = (n, b)
            elif vtype == 2 and b[88:91] in (b"%/@", b"%/C", b"%/E"):
                joliet = (n, b)
            n += 1
        if not terminated:
            self.fault("no volume descriptor set terminator")
        if pvd is None:
            raise Fault("no primary volume descriptor at sector %d" % (self.start + 16))
        return pvd, joliet

    def check_descriptor(self, n, b, what):
        vss = self.both32(b, 80, what + " volume space size")
        if self.both16(b, 120, what + " volume set size") != 1:
            self.fault(what + ": volume set size is not 1")
        if self.both16(b, 124, what + " volume sequence number") != 1:
            self.fault(what + ": volume sequence number is not 1")
        if self.both16(b, 128, what + " logical block size") != SECTOR:
            self.fault(what + ": logical block size is not 2048")
        if b[881] != 1:
            self.fault(what + ": file structure version is not 1")
        if self.start + vss > self.sectors:
            self.fault("%s: volume space ends at sector %d, the image has %d" % (what, self.start + vss, self.sectors))
        return vss

    # ---- identifiers
    @staticmethod
    def split_iso(ident, is_dir):
        """Name, extension and version of an ISO 9660 file identifier (7.5), or the directory
        identifier (7.6)."""
        if is_dir:
            return ident, b"", 0
        name_ext, _, version = ident.partition(b";")
        name, _, ext = name_ext.partition(b".")
        try:
            v = int(version or b"0")
        except ValueError:
            v = -1
        return name, ext, v

    @staticmethod
    def pad_compare(a, b, pad):
        n = max(len(a), len(b))
        a = a + pad * ((n - len(a)) // len(pad))
        b = b + pad * ((n - len(b)) // len(pad))
        return (a > b) - (a < b)

    def iso_key_compare(self, a, adir, b, bdir):
        """ECMA-119 9.3: file name, then extension, each padded with SPACE, then the version
        number in descending order. A directory identifier is a name without extension."""
        na, ea, va = self.split_iso(a, adir)
        nb, eb, vb = self.split_iso(b, bdir)
        c = self.pad_compare(na, nb, b" ")
        if c:
            return c
        c = self.pad_compare(ea, eb, b" ")
        if c:
            return c
        return (vb > va) - (vb < va)

    @staticmethod
    def split_joliet(ident):
        units = ident.decode("utf-16-be", errors="surrogatepass")
        name_ext, semi, version = units.partition(";")
        dot = name_ext.rfind(".")
        if dot < 0:
            name, ext = name_ext, ""
        else:
            name, ext = name_ext[:dot], name_ext[dot + 1:]
        try:
            v = int(version or "0")
        except ValueError:
            v = -1
        return name.encode("utf-16-be", "surrogatepass"), ext.encode("utf-16-be", "surrogatepass"), v

    def joliet_key_compare(self, a, adir, b, bdir):
        """The same order over UCS-2 units: name, extension, each padded with U+0020, version
        descending; a directory identifier is a name without extension."""
        na, ea, va = (a, b"", 0) if adir else self.split_joliet(a)
        nb, eb, vb = (b, b"", 0) if bdir else self.split_joliet(b)
        c = self.pad_compare(na, nb, b"\x00 ")
        if c:
            return c
        c = self.pad_compare(ea, eb, b"\x00 ")
        if c:
            return c
        return (vb > va) - (vb < va)

    def check_iso_identifier(self, ident, is_dir, where):
        d = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_~")
        if is_dir:
            if len(ident) > 31:
                self.fault("%s: directory identifier longer than 31 characters" % where)
            if any(c not in d for c in ident):
                self.fault("%s: directory identifier %r holds a character outside the d-characters" % (where, ident))
            return
        if ident.count(b";") != 1:
            self.fault("%s: file identifier %r has no version number" % (where, ident))
        name_ext, _, version = ident.partition(b";")
        if not version.isdigit() or not (1 <= int(version) <= 32767):
            self.fault("%s: file identifier %r has a bad version" % (where, ident))
        # ECMA-119 7.5.1 writes SEPARATOR 1 even without an extension; readers take an
        # identifier without it, so only a second separator is a fault here.
        if name_ext.count(b".") > 1:
            self.fault("%s: file identifier %r has more than one separator '.'" % (where, ident))
        name, _, ext = name_ext.partition(b".")
        if not name and not ext:
            self.fault("%s: file identifier %r has neither name nor extension" % (where, ident))
        if len(name) + len(ext) > 30:
            self.fault("%s: file identifier %r longer than 30 characters" % (where, ident))
        if any(c not in d for c in name + ext):
            self.fault("%s: file identifier %r holds a character outside the d-characters" % (where, ident))

    def check_joliet_identifier(self, ident, is_dir, where):
        if len(ident) % 2:
            self.fault("%s: Joliet identifier of odd length" % where)
            return
        units = [struct.unpack_from(">H", ident, i)[0] for i in range(0, len(ident), 2)]
        body = units
        if not is_dir and len(units) >= 2 and units[-2:] == [0x3B, 0x31]:
            body = units[:-2]
        if len(body) > 64:
            self.fault("%s: Joliet identifier longer than 64 units" % where)
        if not body:
            self.fault("%s: empty Joliet identifier" % where)
        for u in body:
            if u < 0x20 or u in (0x2A, 0x2F, 0x3A, 0x3B, 0x3F, 0x5C):
                self.fault("%s: Joliet identifier holds the forbidden unit %04X" % (where, u))
                break

    # ---- path tables (9.4)
    def path_table(self, loc, size, big, what):
        raw = self.sector(loc, (size + SECTOR - 1) // SECTOR)[:size]
        recs = []
        off = 0
        fmt32, fmt16 = (">I", ">H") if big else ("<I", "<H")
        while off < size:
            ln = raw[off]
            if ln == 0:
                self.fault("%s: zero identifier length at offset %d" % (what, off))
                break
            if off + 8 + ln > size:
                self.fault("%s: record at offset %d runs past the table size" % (what, off))
                break
            extent = struct.unpack_from(fmt32, raw, off + 2)[0]
            parent = struct.unpack_from(fmt16, raw, off + 6)[0]
            ident = bytes(raw[off + 8:off + 8 + ln])
            recs.append((ident, extent, parent))
            off += 8 + ln + (ln % 2)
        if off != size:
            self.fault("%s: records end at %d, the table size is %d" % (what, off, size))
        return recs

    def check_tree(self, vd_sector, b, joliet, vss):
        what = "Joliet" if joliet else "ISO 9660"
        limit = self.start + vss
        pt_size = self.both32(b, 132, what + " path table size")
        l_loc = struct.unpack_from("<I", b, 140)[0]
        m_loc = struct.unpack_from(">I", b, 148)[0]
        try:
            ltab = self.path_table(l_loc, pt_size, False, what + " L table")
            mtab = self.path_table(m_loc, pt_size, True, what + " M table")
        except Fault as e:
            self.fault("%s path table: %s" % (what, e))
            return None
        if ltab != mtab:
            self.fault("%s: L and M path tables disagree" % what)
        if not ltab or ltab[0][0] != b"\x00" or ltab[0][2] != 1:
            self.fault("%s: the first path-table record is not the root" % what)
            return None

        # Path-table order: level, parent number, identifier padded with spaces.
        levels = [0] * (len(ltab) + 1)
        levels[1] = 1
        for i, (ident, extent, parent) in enumerate(ltab[1:], start=2):
            if not (1 <= parent < i):
                self.fault("%s: path-table record %d names parent %d" % (what, i, parent))
                return None
            levels[i] = levels[parent] + 1
        pad = b"\x00 " if joliet else b" "
        for i in range(2, len(ltab)):
            a, b2 = ltab[i - 1], ltab[i]
            ka = (levels[i], a[2])
            kb = (levels[i + 1], b2[2])
            if ka > kb or (ka == kb and self.pad_compare(a[0], b2[0], pad) >= 0):
                self.fault("%s: path-table records %d and %d out of order (%r, %r)" % (what, i, i + 1, a[0], b2[0]))

        # Walk the hierarchy from the root record of the descriptor.
        root = b[156:190]
        if root[0] != 34 or root[32] != 1 or root[33] != 0:
            self.fault("%s: the descriptor's root record is malformed" % what)
        root_extent = self.both32(root, 2, what + " root extent")
        root_size = self.both32(root, 10, what + " root size")
        if root_extent != ltab[0][1]:
            self.fault("%s: the path table's root extent %d differs from the descriptor's %d" % (what, ltab[0][1], root_extent))

        dirs = []  # (number, extent, size, parent number, identifier)
        files = []
        seen = set()
        queue = [(1, root_extent, root_size, 1, b"\x00", root_extent, "/")]
        # Breadth-first by level, children by record order: this is the order ECMA-119 gives
        # the path table when both are sorted, so the numbers can be compared record by record.
        number = 0
        while queue:
            level_next = []
            for (num, extent, size, parent_num, ident, parent_extent, path) in queue:
                number += 1
                dirs.append((number, extent, size, parent_num, ident, path))
                if extent in seen:
                    self.fault("%s: directory extent %d is used twice (%s)" % (what, extent, path))
                    continue
                seen.add(extent)
                children = self.read_dir(extent, size, parent_extent, joliet, path, limit)
                for (cident, cextent, csize, cflags) in children:
                    cpath = path + self.show(cident, joliet) + ("/" if cflags & 2 else "")
                    if cflags & 2:
                        level_next.append((None, cextent, csize, number, cident, extent, cpath))
                    else:
                        files.append((cpath, cextent, csize))
            queue = level_next

        if len(dirs) != len(ltab):
            self.fault("%s: %d directories in the hierarchy, %d path-table records" % (what, len(dirs), len(ltab)))
        else:
            for (num, extent, size, parent, ident, path), (pident, pextent, pparent) in zip(dirs, ltab):
                if num == 1:
                    continue
                if (ident, extent, parent) != (pident, pextent, pparent):
                    self.fault("%s: path-table record %d (%r at %d, parent %d) differs from the directory %s (%r at %d, parent %d)"
                               % (what, num, pident, pextent, pparent, path, ident, extent, parent))
        return dirs, files

    @staticmethod
    def show(ident, joliet):
        if joliet:
            s = ident.decode("utf-16-be", errors="replace")
            return s[:-2] if s.endswith(";1") else s
        return ident.decode("latin-1")

    def read_dir(self, extent, size, parent_extent, joliet, path, limit):
        what = ("Joliet " if joliet else "ISO ") + path
        if size == 0 or size % SECTOR:
            self.fault("%s: directory size %d is not a positive multiple of 2048" % (what, size))
        nsect = (size + SECTOR - 1) // SECTOR
        if extent < self.start or extent + nsect > limit:
            self.fault("%s: directory extent %d..%d lies outside the session %d..%d" % (what, extent, extent + nsect, self.start, limit))
            return []
        try:
            raw = self.sector(extent, nsect)
        except Fault as e:
            self.fault("%s: %s" % (what, e))
            return []
        records = []
        for s in range(nsect):
            off = 0
            while off < SECTOR:
                pos = s * SECTOR + off
                ln = raw[pos]
                if ln == 0:
                    if any(raw[pos:(s + 1) * SECTOR]):
                        self.fault("%s: bytes after the last record of sector %d are not zero" % (what, s))
                    break
                if ln < 34 or off + ln > SECTOR:
                    self.fault("%s: record at %d+%d has length %d or crosses the sector end" % (what, s, off, ln))
                    break
                lfi = raw[pos + 32]
                if 33 + lfi > ln:
                    self.fault("%s: identifier at %d+%d runs past its record" % (what, s, off))
                    break
                rec = raw[pos:pos + ln]
                records.append(rec)
                off += ln
        if len(records) < 2:
            self.fault("%s: fewer than two records" % what)
            return []
        dot, dotdot = records[0], records[1]
        if dot[32] != 1 or dot[33] != 0 or not dot[25] & 2:
            self.fault("%s: the first record is not '.'" % what)
        if dotdot[32] != 1 or dotdot[33] != 1 or not dotdot[25] & 2:
            self.fault("%s: the second record is not '..'" % what)
        if self.both32(dot, 2, what + " '.'") != extent or self.both32(dot, 10, what + " '.' size") != size:
            self.fault("%s: '.' does not describe the directory itself" % what)
        if self.both32(dotdot, 2, what + " '..'") != parent_extent:
            self.fault("%s: '..' does not point at the parent" % what)

        children = []
        prev = None
        idents = set()
        for rec in records[2:]:
            lfi = rec[32]
            ident = bytes(rec[33:33 + lfi])
            flags = rec[25]
            is_dir = bool(flags & 2)
            where = "%s%s" % (what, self.show(ident, joliet))
            if self.both16(rec, 28, where + " volume sequence number") != 1:
                self.fault("%s: volume sequence number is not 1" % where)
            cext = self.both32(rec, 2, where + " extent")
            csize = self.both32(rec, 10, where + " size")
            if joliet:
                self.check_joliet_identifier(ident, is_dir, where)
            else:
                self.check_iso_identifier(ident, is_dir, where)
            # Unique: as recorded, and (Joliet) also as a reader shows it, without the version.
            key = self.show(ident, joliet) if joliet else ident
            if key in idents:
                self.fault("%s: identifier %r appears twice in the directory" % (what, ident))
            idents.add(key)
            if prev is not None:
                cmp = (self.joliet_key_compare if joliet else self.iso_key_compare)(prev[0], prev[1], ident, is_dir)
                if cmp > 0:
                    self.fault("%s: records %r and %r out of order" % (what, prev[0], ident))
            prev = (ident, is_dir)
            nsect_c = (csize + SECTOR - 1) // SECTOR
            if csize and cext + nsect_c > limit:
                self.fault("%s: extent %d..%d ends past the volume (%d)" % (where, cext, cext + nsect_c, limit))
            if csize and cext + nsect_c > self.sectors:
                self.fault("%s: extent ends past the image" % where)
            if flags & 0x80:
                self.fault("%s: multi-extent records are not expected" % where)
            children.append((ident, cext, csize, flags))
        return children

    def run(self):
        (pn, pvd), joliet = self.descriptors()
        vss = self.check_descriptor(pn, pvd, "primary descriptor")
        trees = {}
        r = self.check_tree(pn, pvd, False, vss)
        if r:
            trees["iso"] = r
        if joliet:
            jn, jb = joliet
            jvss = self.check_descriptor(jn, jb, "Joliet descriptor")
            if jvss != vss:
                self.fault("the Joliet descriptor's volume space size %d differs from %d" % (jvss, vss))
            r = self.check_tree(jn, jb, True, vss)
            if r:
                trees["joliet"] = r
        if "iso" in trees and "joliet" in trees:
            a = sorted((e, s) for (_, e, s) in trees["iso"][1])
            b = sorted((e, s) for (_, e, s) in trees["joliet"][1])
            if a != b:
                self.fault("the two trees do not describe the same file extents")
        return trees


def main(argv):
    start = 0
    quiet = False
    args = []
    i = 1
    while i < len(argv):
        if argv[i] == "--start":
            start = int(argv[i + 1])
            i += 2
            continue
        if argv[i] == "--quiet":
            quiet = True
        else:
            args.append(argv[i])
        i += 1
    if len(args) != 1:
        print(__doc__)
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    c = Checker(data, start)
    try:
        trees = c.run()
    except Fault as e:
        print("FAULT: %s" % e)
        return 1
    for text in c.faults:
        print("FAULT: %s" % text)
    if c.faults:
        return 1
    if not quiet:
        parts = ["%s: %d directories, %d files" % (k, len(v[0]), len(v[1])) for k, v in sorted(trees.items())]
        print("OK " + "; ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
