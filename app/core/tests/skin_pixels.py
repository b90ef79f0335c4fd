"""Reads a skin's pictures and its skin.ini with the standard library alone, for the test scripts
that compose what a skinned window must show without the window's own code."""
import re
import struct


def pixels(path):
    """An uncompressed 24- or 32-bit BMP as (width, height, rows): rows from the top, each a list of
    (r, g, b) from the left."""
    data = open(path, 'rb').read()
    if data[:2] != b'BM':
        raise SystemExit('not a BMP')
    offset, = struct.unpack_from('<I', data, 10)
    header, width, height, planes, bits, compression = struct.unpack_from('<IiiHHI', data, 14)
    if bits not in (24, 32) or compression not in (0, 3):
        raise SystemExit('unsupported BMP: %d bits, compression %d' % (bits, compression))
    stride = (width * bits // 8 + 3) & ~3
    rows = []
    for r in range(abs(height)):
        y = abs(height) - 1 - r if height > 0 else r  # bottom-up unless the height is negative
        start = offset + y * stride
        rows.append([tuple(reversed(data[start + x * bits // 8: start + x * bits // 8 + 3]))
                     for x in range(width)])
    return width, abs(height), rows


def ini(path):
    """A CP949 skin.ini as {(section, key): value}; RECT(...) and POINT(...) values become tuples of
    ints, every other value stays text."""
    values, section = {}, None
    for line in open(path, encoding='cp949'):
        line = line.strip()
        if line.startswith('['):
            section = line[1:-1]
        elif '=' in line and section:
            k, v = (s.strip() for s in line.split('=', 1))
            m = re.match(r'(?:RECT|POINT)\(([-\d,]+)\)', v)
            values[(section, k)] = tuple(int(n) for n in m.group(1).split(',')) if m else v
    return values
