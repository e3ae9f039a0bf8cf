"""An independent model of quelbex's conversion, written from the formats' definitions in plain
Python (whose floats are IEEE doubles), for differential tests of the real binary."""

import math
import struct

HEADER = 512
IMG_HEADER = 260
ONE_IN_4095 = struct.unpack("<d", struct.pack("<Q", 0x3F30010010010010))[0]


def truncate(x):
    if math.isnan(x) or not (-2**63 <= x < 2**63):
        return -2**63
    return int(x)


def low32(v):
    v &= 0xFFFFFFFF
    return v - 2**32 if v >= 2**31 else v


def extent(count, step):
    return low32(10 * (truncate(count * step) & 0xFFFFFFFF))


def scan_bytes(dim1=3, dim2=4, step1=0.5, step2=0.25, value_step=0.01, raw=None, filler=0):
    """A scan file: the header fields given (the other header bytes set to |filler|), then |raw|."""
    if raw is None:
        raw = [i - 6 for i in range(max(dim1 * dim2, 0))]
    header = bytearray([filler]) * HEADER
    struct.pack_into("<h", header, 2, dim1)
    struct.pack_into("<h", header, 6, dim2)
    struct.pack_into("<fff", header, 8, step1, step2, value_step)
    return bytes(header) + struct.pack("<%dH" % len(raw), *[r & 0xFFFF for r in raw])


def signed(sample):
    return sample - 65536 if sample >= 32768 else sample


def warning(name, scan):
    """What quelbex says on standard error once it has written the image of the accepted |scan|,
    named |name| on its command line: nothing where every sample lies within -2047 to 2048."""
    dim1, dim2 = struct.unpack_from("<hxxh", scan, 2)
    raw = [signed(s) for s in struct.unpack_from("<%dH" % (dim1 * dim2), scan, HEADER)]
    if min(raw) == max(raw):
        return "quelbex: %s: every sample is %d; the image is all zeros\n" % (name, raw[0])
    outside = sum(not -2047 <= s <= 2048 for s in raw)
    if outside == 0:
        return ""
    if outside == 1:
        return ("quelbex: %s: 1 sample lies outside -2047 to 2048 and wraps; the image does not "
                "show it as it is\n" % name)
    return ("quelbex: %s: %d samples lie outside -2047 to 2048 and wrap; the image does not show "
            "them as they are\n" % (name, outside))


def convert(scan):
    """The image file for the bytes of |scan|, or None where quelbex refuses the scan."""
    if len(scan) < HEADER:
        return None
    dim1, dim2 = struct.unpack_from("<hxxh", scan, 2)
    step1, step2, value_step = struct.unpack_from("<fff", scan, 8)
    n = dim1 * dim2
    if n <= 0 or len(scan) < HEADER + 2 * n:
        return None
    samples = [(s + 2047) & 0xFFFF for s in struct.unpack_from("<%dH" % n, scan, HEADER)]
    lo, hi = min(samples), max(samples)
    factor = 4095.0 / (hi - lo) if hi != lo else math.inf
    stretched = [truncate((v - lo) * factor) & 0xFFFF for v in samples]

    extent1 = extent(dim1 - 1, step1)
    extent2 = extent(dim2 - 1, step2)
    value_extent = extent(hi - lo + 1, value_step)
    greatest = max(stretched) if dim1 > 0 and dim2 > 0 else stretched[0]
    p = (greatest * value_extent) & 0xFFFFFFFF
    value_top = low32(truncate(p * ONE_IN_4095))

    header = bytearray(IMG_HEADER)
    struct.pack_into("<I", header, 0, 0x40466666)
    struct.pack_into("<hhh", header, 4, 256, dim1, dim2)
    struct.pack_into("<iiiiii", header, 10, extent1, extent2, value_extent, extent1, extent2,
                     value_top)
    struct.pack_into("<hhhh", header, 34, 1, 4, 20, 1)
    struct.pack_into("<hh", header, 52, 1, 32076)
    return bytes(header) + struct.pack("<%dH" % n, *stretched)
