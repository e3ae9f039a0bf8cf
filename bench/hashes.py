#!/usr/bin/env python3
"""The cost of the hashes of the records: quelbex-batch with --json (which takes the SHA-256 of
every scan and image as their bytes pass) against the same batch without it, for 20 scans of
4096 x 4096 and 1,000 of 256 x 256, on the disk (a folder under --disk) and on a tmpfs (under
--tmpfs), at the default -j; medians of runs made in turn, each starting with no images. Beside
them, the floor of the hashes alone: sha256sum over the same scans and images, in as many
processes as the cores this script may use (xargs -P).

  taskset -c 0-1 bench/hashes.py [--batch build/batch/quelbex-batch] [--runs 5]
      [--disk /var/tmp] [--tmpfs /dev/shm]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import clear, write_scans  # noqa: E402


def wall(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (command, done.stderr.decode()))
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--disk", default="/var/tmp")
    parser.add_argument("--tmpfs", default="/dev/shm")
    args = parser.parse_args()
    batch = os.path.abspath(args.batch)
    print("cores: %d of %d, %s" % (len(os.sched_getaffinity(0)), os.cpu_count(),
                                   os.uname().release))
    for place, parent in (("disk", args.disk), ("tmpfs", args.tmpfs)):
        top = tempfile.mkdtemp(prefix="quelbex-hash-bench-", dir=parent)
        try:
            for count, dim in ((20, 4096), (1000, 256)):
                folder = os.path.join(top, "%dx%d" % (count, dim))
                write_scans(folder, count, dim)
                runs = {"plain": [], "json": []}
                for _ in range(args.runs):
                    for name, extra in (("plain", []), ("json", ["--json"])):
                        clear(folder, "*.img")
                        runs[name].append(wall([batch, "-q", *extra, folder]))
                plain, hashed = (statistics.median(runs[n]) for n in ("plain", "json"))
                cores = len(os.sched_getaffinity(0))
                files = "cd '%s' && ls | xargs -P %d -n %d sha256sum" % (
                    folder, cores, max(1, 2 * count // cores))
                floor = statistics.median(wall(["sh", "-c", files]) for _ in range(args.runs))
                print("%-5s %4d x %4d²: without %.3f s, with --json %.3f s: %+.1f %%; "
                      "sha256sum alone %.3f s (runs: %s / %s)" % (
                          place, count, dim, plain, hashed, 100 * (hashed / plain - 1), floor,
                          " ".join("%.3f" % s for s in runs["plain"]),
                          " ".join("%.3f" % s for s in runs["json"])))
                shutil.rmtree(folder)
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
