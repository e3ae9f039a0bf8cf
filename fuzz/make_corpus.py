#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_convert into fuzz/corpus: small scans at the edges of the format."""

import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "cli"))
import reference  # noqa: E402

SEEDS = {
    "small": reference.scan_bytes(dim1=3, dim2=4),
    "one-sample": reference.scan_bytes(dim1=1, dim2=1, raw=[2048]),
    "ends-of-range": reference.scan_bytes(dim1=2, dim2=2, raw=[-2047, 2048, 0, 1]),
    "raw-minus-2048": reference.scan_bytes(dim1=2, dim2=3, raw=[-2048, -2047, 2048, 5, 6, 7]),
    "flat": reference.scan_bytes(dim1=3, dim2=3, raw=[9] * 9),
    "difference-19": reference.scan_bytes(dim1=4, dim2=5, raw=[100 - 2047 + i for i in range(20)]),
    "negative-dims": reference.scan_bytes(dim1=-2, dim2=-3, raw=[5, 900, -40, 2000, 0, 3]),
    "odd-steps": reference.scan_bytes(step1=math.nan, step2=math.inf, value_step=-3.4e38),
    "trailing-bytes": reference.scan_bytes(dim1=2, dim2=2) + b"tail",
    "short-header": bytes(100),
    "short-raster": reference.scan_bytes(dim1=3, dim2=4)[:-3],
    "zero-dim": reference.scan_bytes(dim1=0, dim2=7),
    "opposite-signs": reference.scan_bytes(dim1=3, dim2=-4, raw=[1] * 12),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
