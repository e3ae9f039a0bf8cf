#!/usr/bin/env python3
"""The Python module against the program: quelbex.convert and quelbex.convert_array beside a run
of build/quelbex on the same scan, and read_scan (a view of the raster, no copy) beside
numpy.fromfile. Medians of repeated runs, in milliseconds.

  PYTHONPATH=build/python/package bench/python_module.py [--quelbex build/quelbex] [--dim 2048]
      [--runs 15]"""

import argparse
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
        }
        for name, call in figures.items():
            print(f"{name:24} {median_ms(call, args.runs):9.2f} ms")


if __name__ == "__main__":
    main()
