#!/usr/bin/env python3
"""Writes a player firmware image for the tests, independently of the code under test.

make_firmware.py OUT [--version TEXT] [--offset N] [--size N] [--no-magic] [--no-header-version]
                     [--end N] [--flip N]
The checked area runs from offset 32 to the end offset held at offset 20 (the whole file unless
--end says otherwise); its CRC-32 (initial value 0, no final inversion) is held at offset 12.
--flip N changes byte N after the CRC was written.
"""
import argparse
import binascii
import struct

p = argparse.ArgumentParser()
p.add_argument("out")
p.add_argument("--version", default="V1.00.00")
p.add_argument("--offset", type=int, default=40)
p.add_argument("--size", type=int, default=4096)
p.add_argument("--no-magic", action="store_true")
p.add_argument("--no-header-version", action="store_true")
p.add_argument("--end", type=int)
p.add_argument("--flip", type=int)
a = p.parse_args()

pattern = bytes((i * 37 + 11) & 0xFF for i in range(256))  # repeats every 256 bytes
data = bytearray((pattern * (a.size // 256 + 1))[:a.size])
data[0:4] = b"XXXX" if a.no_magic else b"QSOS"
data[4:8] = struct.pack("<I", 0x00010201 if a.no_header_version else 0x00010200)
end = a.size if a.end is None else a.end
data[20:24] = struct.pack("<I", end)
version = a.version.encode("cp1252")[:12]
data[a.offset:a.offset + 12] = version + b"\0" * (12 - len(version))
crc = binascii.crc32(bytes(data[32:end]), 0xFFFFFFFF) ^ 0xFFFFFFFF
data[12:16] = struct.pack("<I", crc)
if a.flip is not None:
    data[a.flip] ^= 0xFF
with open(a.out, "wb") as f:
    f.write(data)
print("%#x" % crc)
