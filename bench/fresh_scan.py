#!/usr/bin/env python3
"""What the wait for a freshly written scan costs: quelbex on a scan written just before the run
(its times not yet older than the tick of the clock that stamps file times, so quelbex waits for
that clock to pass them) against the same scan written long ago. Medians of paired runs, each into
a new image.

  bench/fresh_scan.py [--quelbex build/quelbex] [--pairs 51] [--dim 256]"""

import argparse
import os
import statistics
import struct
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--pairs", type=int, default=51)
    parser.add_argument("--dim", type=int, default=256)
    args = parser.parse_args()
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, args.dim, args.dim, 0.01, 0.01, 0.001)
    scan = bytes(header) + os.urandom(2 * args.dim * args.dim)
    with tempfile.TemporaryDirectory() as folder:
        old = os.path.join(folder, "old.spm")
        fresh = os.path.join(folder, "fresh.spm")
        with open(old, "wb") as f:
            f.write(scan)
        time.sleep(0.2)
        times = {"written long ago": [], "written just before": []}
        for i in range(args.pairs):
            with open(fresh, "wb") as f:
                f.write(scan)
            for name, path in (("written just before", fresh), ("written long ago", old)):
                image = os.path.join(folder, "%s-%d.img" % (name[:4], i))
                start = time.perf_counter()
                subprocess.run([args.quelbex, path, image], check=True, stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)
                os.remove(image)
    print("quelbex on a %d x %d scan, medians of %d pairs:" % (args.dim, args.dim, args.pairs))
    for name, values in times.items():
        print("  %-22s %7.2f ms" % (name, 1000 * statistics.median(values)))
    print("  the wait                %7.2f ms" % (
        1000 * (statistics.median(times["written just before"]) -
                statistics.median(times["written long ago"]))))


if __name__ == "__main__":
    main()
