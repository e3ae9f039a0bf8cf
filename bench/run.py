#!/usr/bin/env python3
"""The conversion against the floor of the job, a durable copy of the same bytes:

  dd if=SCAN of=OUT bs=8M conv=fsync

For each raster size it writes a scan of random samples, runs copy and conversion in turn (pairs),
and prints the medians of wall and cpu (user + system) time, the conversion's instructions per
sample in user space (valgrind's callgrind, a count that noise does not move) and its peak resident
memory against the raster.

  bench/run.py [--quelbex build/quelbex] [--pairs 7] [--sizes 1024,4096,8192] [--dir DIR]"""

import argparse
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def write_scan(path, side):
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, side, side, 0.01, 0.01, 0.001)
    rng = random.Random(side)
    with open(path, "wb") as f:
        f.write(header)
        row = 2 * side
        for _ in range(side):
            f.write(rng.randbytes(row))


def timed(command):
    """Runs |command|; returns (wall seconds, cpu seconds, peak resident KiB)."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def instructions(quelbex, scan, out):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           quelbex, scan, out], capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", done.stderr)
    return int(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--sizes", default="1024,4096,8192")
    parser.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    args = parser.parse_args()
    quelbex = os.path.abspath(args.quelbex)

    folder = args.dir or tempfile.mkdtemp(prefix="quelbex-bench-")
    print("%-6s %9s %9s %6s %9s %9s %6s %8s %10s %10s" % (
        "raster", "copy wall", "conv wall", "ratio", "copy cpu", "conv cpu", "ratio",
        "instr/s", "peak MiB", "raster MiB"))
    for side in [int(s) for s in args.sizes.split(",")]:
        scan = os.path.join(folder, "bench-%d.spm" % side)
        out = os.path.join(folder, "bench-%d.img" % side)
        write_scan(scan, side)
        copy, conv, peaks = [], [], []
        for _ in range(args.pairs):
            for runs, command in ((copy, ["dd", "if=" + scan, "of=" + out, "bs=8M", "conv=fsync"]),
                                  (conv, [quelbex, scan, out])):
                if os.path.exists(out):
                    os.remove(out)
                runs.append(timed(command))
            peaks.append(conv[-1][2])
        count = instructions(quelbex, scan, out) if side <= 4096 else None
        wall = [statistics.median(r[0] for r in runs) for runs in (copy, conv)]
        cpu = [statistics.median(r[1] for r in runs) for runs in (copy, conv)]
        raster_mib = 2 * side * side / 2**20
        print("%-6s %8.3fs %8.3fs %6.2f %8.3fs %8.3fs %6.2f %8s %10.1f %10.1f" % (
            "%d²" % side, wall[0], wall[1], wall[1] / wall[0], cpu[0], cpu[1],
            cpu[1] / cpu[0] if cpu[0] else float("inf"),
            "%.2f" % (count / side**2) if count else "-", max(peaks) / 1024, raster_mib))
        for path in (scan, out):
            if os.path.exists(path):
                os.remove(path)
    if not args.dir:
        os.rmdir(folder)


if __name__ == "__main__":
    main()
