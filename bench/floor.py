#!/usr/bin/env python3
"""quelbex-batch against the floor of its job and against xargs of quelbex, in paired rounds:

  floor:   the images' own bytes made durable the cheapest way: one cp of them all into an empty
           folder, then one sync -f of that file system;
  copies:  the same bytes copied and flushed file by file, as many at once as xargs runs
           (xargs -0 -n2 -P"$(nproc)" of dd conv=fsync): the job without the conversion, which
           beats one cp where the disk is faster with several files in flight;
  xargs:   xargs -0 -n2 -P"$(nproc)" quelbex over the same scans and image paths;
  batch:   quelbex-batch -q (its default -j) over the folder, and, with --before, an older build
           of it, so that a change is measured in the same run.

at three sizes: 1,000 scans of 256 x 256, 100 of 1024 x 1024 and 20 of 4096 x 4096. Every run
creates its files; the scans are in the page cache for all alike; the order of the runs is
reversed every other round. Prints medians, scans per second and the ratios. Run it under
taskset -c 0,1 to see a machine of two cores.

  bench/floor.py [--quelbex build/quelbex] [--batch build/batch/quelbex-batch]
                 [--before OLD-quelbex-batch] [--runs 5] [--dir DIR]"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import clear, wall, write_scans  # noqa: E402

SIZES = ((1000, 256), (100, 1024), (20, 4096))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--before", default=None, help="an older quelbex-batch to compare with")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None, help="folder for the files (default: temporary)")
    args = parser.parse_args()
    quelbex = os.path.abspath(args.quelbex)
    batches = {"batch": os.path.abspath(args.batch)}
    if args.before:
        batches["before"] = os.path.abspath(args.before)
    top = args.dir or tempfile.mkdtemp(prefix="quelbex-floor-bench-")
    cores = len(os.sched_getaffinity(0))
    print("cores: %d of %d; %d paired rounds, medians" % (cores, os.cpu_count(), args.runs))
    try:
        for count, dim in SIZES:
            folder = os.path.join(top, "s%d" % dim)
            write_scans(folder, count, dim)
            scans = sorted(glob.glob(os.path.join(folder, "*.spm")))
            pairs = b"".join(s.encode() + b"\0" + s[:-4].encode() + b".img\0" for s in scans)
            # The bytes that the floor makes durable: the images themselves, made once.
            subprocess.run([batches["batch"], "-q", folder], check=True)
            images = os.path.join(top, "images%d" % dim)
            shutil.rmtree(images, ignore_errors=True)
            os.makedirs(images)
            for path in glob.glob(os.path.join(folder, "*.img")):
                shutil.move(path, images)
            copy = os.path.join(top, "copy%d" % dim)
            floor_cmd = 'rm -rf "%s" && cp -r "%s" "%s" && sync -f "%s"' % (
                copy, images, copy, copy)
            copies = os.path.join(top, "copies%d" % dim)
            os.makedirs(copies, exist_ok=True)
            copy_pairs = b"".join(
                os.path.join(images, name).encode() + b"\0" +
                os.path.join(copies, name).encode() + b"\0"
                for name in sorted(os.listdir(images)))
            runs = {name: [] for name in ["floor", "copies", "xargs", *batches]}
            for round in range(args.runs):
                # Each run starts on the write-back that the one before left: the order is
                # reversed every other round, so that none always follows the same one.
                names = list(runs) if round % 2 == 0 else list(reversed(runs))
                for name in names:
                    clear(folder, "*.img")
                    clear(copies, "*")
                    if name == "floor":
                        runs[name].append(wall(floor_cmd, shell=True))
                    elif name == "copies":
                        runs[name].append(wall_of_xargs(COPY, copy_pairs))
                    elif name == "xargs":
                        runs[name].append(wall_of_xargs([quelbex], pairs))
                    else:
                        runs[name].append(wall([batches[name], "-q", folder]))
            clear(folder, "*.img")
            median = {name: statistics.median(times) for name, times in runs.items()}
            print("%d scans of %d x %d:" % (count, dim, dim))
            for name in runs:
                line = "  %-7s %7.3f s  %7.0f scans/s" % (name, median[name],
                                                          count / median[name])
                if name != "floor":
                    line += "  %.2f of the floor" % (median[name] / median["floor"])
                if name == "batch":
                    line += ", %.2f of xargs" % (median["batch"] / median["xargs"])
                    line += ", %.2f of the copies" % (median["batch"] / median["copies"])
                    if "before" in median:
                        line += ", %.2f of before" % (median["batch"] / median["before"])
                print(line)
            shutil.rmtree(copy, ignore_errors=True)
            shutil.rmtree(copies, ignore_errors=True)
    finally:
        if not args.dir:
            shutil.rmtree(top, ignore_errors=True)


# One durable copy: dd if=$1 of=$2.
COPY = ["sh", "-c", 'exec dd if="$1" of="$2" bs=8M conv=fsync status=none', "sh"]


def wall_of_xargs(command, pairs):
    start = time.perf_counter()
    done = subprocess.run(["xargs", "-0", "-n2", "-P%d" % len(os.sched_getaffinity(0)), *command],
                          input=pairs, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("xargs failed:\n%s" % done.stderr.decode())
    return seconds


if __name__ == "__main__":
    main()
