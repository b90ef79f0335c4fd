#!/usr/bin/python3
"""Archives for the ZIP tests, written and read with python's zipfile alone.

  zip_peer.py list ARCHIVE [ENCODING]   one line per entry: name bytes (hex), flag bits, method,
                                        compressed size, size, CRC-32, DOS date<<16|time,
                                        external attributes, creating system, decoded name
  zip_peer.py hostile ARCHIVE OUTSIDE   names that try to leave the destination, and good ones
  zip_peer.py oem ARCHIVE ENCODING NAME a stored entry whose name is NAME in ENCODING, no UTF-8 flag
  zip_peer.py plain ARCHIVE NAME=TEXT.. stored entries (a name ending in / is a folder)
  zip_peer.py crc ARCHIVE               two stored entries; the first one's data changed afterwards
  zip_peer.py lying ARCHIVE             the directory claims a compressed size past the file's end
  zip_peer.py overlap ARCHIVE           two directory entries pointing at the same data
  zip_peer.py many ARCHIVE COUNT        COUNT empty stored entries
  zip_peer.py attrs ARCHIVE             a read-only file, a hidden file, a dated file
  zip_peer.py bomb ARCHIVE SIZE         a skin.ini and a deflated main.bmp of SIZE zero bytes
  zip_peer.py liar ARCHIVE DECLARED SIZE  as bomb, but both headers of main.bmp declare DECLARED
                                        bytes (and their CRC-32) while its data inflates to SIZE
"""
import struct
import sys
import zipfile


def dos_time(info):
    y, mo, d, h, mi, s = info.date_time
    return ((y - 1980) << 25 | mo << 21 | d << 16) | (h << 11 | mi << 5 | s // 2)


def cmd_list(path, encoding=None):
    kwargs = {"metadata_encoding": encoding} if encoding else {}
    with zipfile.ZipFile(path, **kwargs) as z:
        for i in z.infolist():
            raw = i.orig_filename.encode("utf-8" if i.flag_bits & 0x800 else (encoding or "cp437"))
            print("\t".join(str(v) for v in (
                raw.hex(), i.flag_bits, i.compress_type, i.compress_size, i.file_size,
                i.CRC, dos_time(i), i.external_attr, i.create_system, i.filename)))


def stored(name, data=b"", attr=None):
    info = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 10, 30, 42))
    info.compress_type = zipfile.ZIP_STORED
    if attr is not None:
        info.external_attr = attr
    return info, data


def write(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for info, data in entries:
            z.writestr(info, data)


def cmd_hostile(path, outside):
    link = zipfile.ZipInfo("link", date_time=(2020, 1, 1, 0, 0, 0))
    link.create_system = 3
    link.external_attr = (0o120777 << 16)
    write(path, [
        stored("good.txt", b"good"),
        stored("../evil", b"evil"),
        stored("..\\evil", b"evil"),
        stored("a/../../evil", b"evil"),
        stored("images/..\\..\\evil", b"evil"),
        stored("/abs", b"abs"),
        stored("C:\\abs2", b"abs2"),
        (link, outside.encode()),
        stored("link/evil", b"evil"),
        stored("pre/evil", b"evil"),
        stored("images/ok.bmp", b"BM-ok"),
    ])


def cmd_oem(path, encoding, name):
    # zipfile writes every non-ASCII name as flagged UTF-8: store a placeholder of the same
    # length and put the code page's bytes in its place.
    raw = name.encode(encoding)
    placeholder = b"#" * len(raw)
    info, data = stored(placeholder.decode(), b"oem")
    info.create_system = 0
    write(path, [(info, data)])
    blob = open(path, "rb").read()
    assert blob.count(placeholder) == 2
    open(path, "wb").write(blob.replace(placeholder, raw))


def cmd_plain(path, *pairs):
    entries = []
    for pair in pairs:
        name, _, text = pair.partition("=")
        entries.append(stored(name, text.encode()))
    write(path, entries)


def cmd_crc(path):
    write(path, [stored("bad.bmp", b"0123456789" * 10), stored("fine.bmp", b"fine")])
    data = bytearray(open(path, "rb").read())
    start = data.index(b"0123456789")
    data[start] ^= 0xFF
    open(path, "wb").write(data)


def central_offset(data):
    end = data.rindex(b"PK\x05\x06")
    return struct.unpack_from("<I", data, end + 16)[0]


def cmd_lying(path):
    write(path, [stored("a.bmp", b"a" * 50)])
    data = bytearray(open(path, "rb").read())
    cd = central_offset(data)
    struct.pack_into("<I", data, cd + 20, 10_000_000)  # compressed size
    open(path, "wb").write(data)


def cmd_overlap(path):
    write(path, [stored("a.bmp", b"a" * 50), stored("b.bmp", b"b" * 50)])
    data = bytearray(open(path, "rb").read())
    cd = central_offset(data)
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, cd + 28)
    second = cd + 46 + name_len + extra_len + comment_len
    first_offset = struct.unpack_from("<I", data, cd + 42)[0]
    struct.pack_into("<I", data, second + 42, first_offset)
    # Keep the second header coherent with the first entry's local header.
    data[second + 46:second + 46 + 5] = b"a.bmp"
    struct.pack_into("<I", data, second + 16, zipfile.crc32(b"a" * 50))
    open(path, "wb").write(data)


def cmd_many(path, count):
    with zipfile.ZipFile(path, "w") as z:
        for i in range(int(count)):
            z.writestr(zipfile.ZipInfo("e%06d" % i), b"")


def cmd_attrs(path):
    ro = zipfile.ZipInfo("ro.txt", date_time=(2019, 12, 31, 23, 59, 58))
    ro.create_system = 0
    ro.external_attr = 0x01
    hidden = zipfile.ZipInfo("hidden.txt", date_time=(2019, 12, 31, 23, 59, 58))
    hidden.create_system = 0
    hidden.external_attr = 0x02
    write(path, [(ro, b"ro"), (hidden, b"hidden")])


def cmd_bomb(path, size):
    size = int(size)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("skin.ini", "[MAIN]\nname=Bomb\n")
        info = zipfile.ZipInfo("main.bmp", date_time=(2020, 5, 17, 10, 30, 42))
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w", force_zip64=size >= 1 << 31) as f:
            chunk = bytes(1 << 20)
            left = size
            while left:
                f.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))


def cmd_liar(path, declared, size):
    declared = int(declared)
    cmd_bomb(path, size)
    data = bytearray(open(path, "rb").read())
    crc = zipfile.crc32(bytes(declared))
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("main.bmp")
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    struct.pack_into("<I", data, local + 14, crc)
    struct.pack_into("<I", data, local + 22, declared)
    cd = central_offset(data)
    while data[cd + 46:cd + 46 + 8] != b"main.bmp":
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, cd + 28)
        cd += 46 + name_len + extra_len + comment_len
    struct.pack_into("<I", data, cd + 16, crc)
    struct.pack_into("<I", data, cd + 24, declared)
    open(path, "wb").write(data)


if __name__ == "__main__":
    globals()["cmd_" + sys.argv[1]](*sys.argv[2:])
