#!/usr/bin/env python3
"""The Python module against the program: quelbex.convert and quelbex.convert_array beside a run
of build/quelbex on the same scan and beside the arithmetic written in numpy, read_scan (a view
of the raster, no copy) beside numpy.fromfile, and 4 conversions on 4 threads beside one.
Medians of repeated runs, in milliseconds.

  PYTHONPATH=build/python/package bench/python_module.py [--quelbex build/quelbex] [--dim 2048]
      [--runs 15]"""

import argparse
import concurrent.futures
import os
import statistics
import struct
import subprocess
import tempfile
import time

import numpy as np

import quelbex


def median_ms(call, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)


def numpy_convert(samples):
    """The format's arithmetic in numpy: the shift modulo 2^16, the factor in double, one product
    per sample truncated toward zero (docs/formats.md)."""
    shifted = (samples.astype(np.int32) + 2047) & 0xFFFF
    low, high = int(shifted.min()), int(shifted.max())
    if high == low:
        return np.zeros(samples.shape, np.uint16), low, high
    factor = 4095.0 / (high - low)
    return np.trunc((shifted - low) * factor).astype(np.uint16), low, high


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--dim", type=int, default=2048)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    samples = rng.integers(-2047, 2049, size=(args.dim, args.dim),
                           dtype=np.int16)
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, args.dim, args.dim, 0.01, 0.01,
                     0.001)
    with tempfile.TemporaryDirectory() as folder:
        scan = os.path.join(folder, "a.spm")
        image = os.path.join(folder, "a.img")
        with open(scan, "wb") as f:
            f.write(bytes(header) + samples.tobytes())
        figures = {
            "quelbex (program)": lambda: subprocess.run(
                [args.quelbex, scan, image], check=True,
                stdout=subprocess.DEVNULL),
            "quelbex.convert": lambda: quelbex.convert(scan, image),
            "quelbex.convert_array": lambda: quelbex.convert_array(
                samples, (0.01, 0.01, 0.001)),
            "quelbex.read_scan": lambda: quelbex.read_scan(scan),
            "numpy.fromfile": lambda: np.fromfile(scan, "<i2", offset=512),
            "numpy arithmetic": lambda: numpy_convert(samples),
        }
        for name, call in figures.items():
            print(f"{name:24} {median_ms(call, args.runs):9.2f} ms")
        ours, _ = quelbex.convert_array(samples, (0.01, 0.01, 0.001))
        assert np.array_equal(ours, numpy_convert(samples)[0])
        # The GIL is let go while a conversion runs: 4 threads at once against one.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            def four():
                list(pool.map(lambda _: quelbex.convert_array(samples, (0.01, 0.01, 0.001)),
                              range(4)))
            one = median_ms(lambda: quelbex.convert_array(samples, (0.01, 0.01, 0.001)), args.runs)
            together = median_ms(four, args.runs)
        print(f"{'4 on 4 threads':24} {together:9.2f} ms: {4 * one / together:.2f} times one")


if __name__ == "__main__":
    main()
