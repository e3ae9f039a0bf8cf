#!/usr/bin/env python3
"""quelbex-batch against what a user would do without it, as medians of runs made in turn:

  many small scans: 1,000 scans of 256 x 256, converted by a shell loop of quelbex
                    (for f in DIR/*.spm; do quelbex "$f" "${f%.spm}.img"; done),
                    by quelbex-batch -j 1 and by quelbex-batch -j 4;
  a folder of large scans: 20 scans of 4096 x 4096, converted by quelbex-batch (-j as its
                    default would be for the cores this script may use: run it under
                    taskset -c 0,1 to see a machine of two cores)
                    against a durable copy of the same bytes, file by file
                    (dd if=SCAN of=COPY bs=8M conv=fsync).

Every run starts with no images, so that each one creates its files, and the scans are in the
page cache for all of them alike. Prints wall times, the ratios asked of the batch, and its peak
resident memory (GNU time).

  bench/batch.py [--quelbex build/quelbex] [--batch build/batch/quelbex-batch] [--runs 3]"""

import argparse
import glob
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def write_scans(folder, count, dim):
    os.makedirs(folder, exist_ok=True)
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, dim, dim, 0.01, 0.01, 0.001)
    rng = random.Random(dim)
    raster = rng.randbytes(2 * dim * dim)
    for i in range(count):
        # Different samples in each scan, without paying for a new random raster each time.
        with open(os.path.join(folder, "s%04d.spm" % i), "wb") as f:
            f.write(header)
            f.write(raster[i % 4096:] + raster[:i % 4096])


def clear(folder, pattern):
    for path in glob.glob(os.path.join(folder, pattern)):
        os.remove(path)
    subprocess.run(["sync"], check=True)


def wall(command, shell=False):
    start = time.perf_counter()
    done = subprocess.run(command, shell=shell, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (command, done.stderr.decode()))
    return seconds


def peak_mib(command):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True,
                          text=True)
    return int(done.stderr.strip().splitlines()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default=None, help="folder for the files (default: temporary)")
    args = parser.parse_args()
    quelbex = os.path.abspath(args.quelbex)
    batch = os.path.abspath(args.batch)
    top = args.dir or tempfile.mkdtemp(prefix="quelbex-batch-bench-")
    small = os.path.join(top, "small")
    large = os.path.join(top, "large")
    try:
        write_scans(small, 1000, 256)
        write_scans(large, 20, 4096)

        loop = 'for f in "%s"/*.spm; do "%s" "$f" "${f%%.spm}.img" || exit 1; done' % (
            small, quelbex)
        runs = {"loop": [], "j1": [], "j4": []}
        for _ in range(args.runs):
            for name, command, shell in (("loop", loop, True),
                                         ("j1", [batch, "-q", "-j", "1", small], False),
                                         ("j4", [batch, "-q", "-j", "4", small], False)):
                clear(small, "*.img")
                runs[name].append(wall(command, shell))
        loop_s, j1_s, j4_s = (statistics.median(runs[n]) for n in ("loop", "j1", "j4"))
        clear(small, "*.img")
        small_peak = peak_mib([batch, "-q", "-j", "4", small])

        cores = len(os.sched_getaffinity(0))
        jobs = str(min(cores, 8))
        copy_runs, batch_runs = [], []
        scans = sorted(glob.glob(os.path.join(large, "*.spm")))
        copy = " && ".join("dd if=%s of=%s.copy bs=8M conv=fsync status=none" % (s, s)
                           for s in scans)
        for _ in range(args.runs):
            clear(large, "*.copy")
            copy_runs.append(wall(copy, shell=True))
            clear(large, "*.img")
            batch_runs.append(wall([batch, "-q", "-j", jobs, large]))
        copy_s, large_s = statistics.median(copy_runs), statistics.median(batch_runs)
        clear(large, "*.img")
        large_peak = peak_mib([batch, "-q", "-j", jobs, large])
        large_bytes = sum(os.path.getsize(s) for s in scans)

        print("cores: %d of %d; -j %s for the large scans" % (cores, os.cpu_count(), jobs))
        print("1,000 scans of 256 x 256 (%d runs, medians):" % args.runs)
        print("  shell loop of quelbex  %7.3f s" % loop_s)
        print("  quelbex-batch -j 1     %7.3f s  %.2f of the loop (goal: at most 1)"
              % (j1_s, j1_s / loop_s))
        print("  quelbex-batch -j 4     %7.3f s  %.2f of the loop (goal: at most 0.4)"
              % (j4_s, j4_s / loop_s))
        print("  peak memory, -j 4      %7.1f MiB" % small_peak)
        print("20 scans of 4096 x 4096 (%.0f MiB):" % (large_bytes / 2**20))
        print("  durable copy (dd conv=fsync, file by file)  %7.3f s  %6.0f MiB/s"
              % (copy_s, large_bytes / 2**20 / copy_s))
        print("  quelbex-batch -j %-2s                         %7.3f s  %6.0f MiB/s  %.2f of the "
              "copy's speed (goal: at least 0.9)"
              % (jobs, large_s, large_bytes / 2**20 / large_s, copy_s / large_s))
        print("  peak memory                                 %7.1f MiB (rasters 32 MiB each)"
              % large_peak)
    finally:
        if not args.dir:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
