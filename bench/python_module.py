#!/usr/bin/env python3
"""The Python module against the program: quelbex.convert and quelbex.convert_array beside a run
of build/quelbex on the same scan and beside the arithmetic written in numpy, read_scan (a view
of the raster, no copy) beside numpy.fromfile, and 4 conversions on 4 threads beside one.
Medians of repeated runs, in milliseconds; each against its peer in turn. The plain passes over the
same bytes (a read, a copy into fresh memory) on 4 threads against one show the memory's ceiling.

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


def medians_ms(calls, runs):
    """The median of each call's runs, the calls taken in turn run after run (in the reverse
    order every other run), so that the load of other work on the machine, and what one leaves
    to the next, falls on each alike."""
    times = {name: [] for name in calls}
    for run in range(runs):
        for name, call in list(calls.items())[::1 if run % 2 == 0 else -1]:
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: 1000 * statistics.median(t) for name, t in times.items()}


def on_threads(pool, call):
    """|call| on each of the pool's threads at once."""
    return lambda: list(pool.map(lambda _: call(), range(pool._max_workers)))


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
        steps = (0.01, 0.01, 0.001)
        figures = medians_ms({
            "quelbex (program)": lambda: subprocess.run(
                [args.quelbex, scan, image], check=True,
                stdout=subprocess.DEVNULL),
            "quelbex.convert": lambda: quelbex.convert(scan, image),
        }, args.runs)
        # Each against its peer, in turn.
        figures.update(medians_ms({
            "quelbex.convert_array": lambda: quelbex.convert_array(samples, steps),
            "numpy arithmetic": lambda: numpy_convert(samples),
        }, args.runs))
        figures.update(medians_ms({
            "quelbex.read_scan": lambda: quelbex.read_scan(scan),
            "numpy.fromfile": lambda: np.fromfile(scan, "<i2", offset=512),
        }, args.runs))
        for name, ms in figures.items():
            print(f"{name:24} {ms:9.2f} ms")
        ours, _ = quelbex.convert_array(samples, steps)
        assert np.array_equal(ours, numpy_convert(samples)[0])
        # The GIL is let go while a conversion runs: 4 threads at once against one. The ceiling
        # of the memory: the same bytes' plain passes (a read, a copy into fresh memory), which
        # numpy makes without the GIL, on 4 threads against one.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            def convert():
                quelbex.convert_array(samples, steps)

            def copy():
                samples.max()
                samples.copy()
            t = medians_ms({"convert": convert, "4 converts": on_threads(pool, convert),
                            "copy": copy, "4 copies": on_threads(pool, copy)}, args.runs)
        for what, one, four in (("convert_array", "convert", "4 converts"),
                                ("read and copy", "copy", "4 copies")):
            print(f"{'4 ' + what + ' on 4 threads':32} {t[four]:9.2f} ms: "
                  f"{4 * t[one] / t[four]:.2f} times one ({t[one]:.2f} ms)")


if __name__ == "__main__":
    main()
