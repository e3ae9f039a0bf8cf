#!/usr/bin/env python3
"""The cost of quelbex-batch --manifest, and the speed of --verify --manifest, as medians of runs
made in turn:

  --manifest:          a batch with it against the same batch without it (-o out, the default
                       -j), for 20 scans of 4096 x 4096 and 1,000 of 256 x 256, each run starting
                       with no images; goal: at most 1.10;
  --verify --manifest: against sha256sum over the same files (the scans and their images) with
                       xargs -P of as many processes as the batch's -j, the files shared among
                       them; goal: at least 0.9 of its speed.

Once in a folder on this machine's disk (--disk, default: a temporary folder beside the build)
and once on a tmpfs (--tmpfs, default /dev/shm). The scans are in the page cache for every run
alike, as are the images for the audits. Run it under taskset to choose the cores: the batch's
-j is 4 per core it may use, at most 64.

  bench/manifest.py [--batch build/batch/quelbex-batch] [--runs 5] [--disk DIR] [--tmpfs DIR]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from batch import clear, write_scans  # noqa: E402


def wall(command, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (command, done.stderr.decode()))
    return seconds


def measure(batch, top, count, dim, runs, jobs):
    scans = os.path.join(top, "in")
    out = os.path.join(top, "out")
    manifest = os.path.join(top, "m.jsonl")
    write_scans(scans, count, dim)
    plain = [batch, "-q", "-o", out, scans]
    recorded = [batch, "-q", "-o", out, "--manifest", manifest, scans]
    times = {"plain": [], "manifest": []}
    for _ in range(runs):
        for name, command in (("plain", plain), ("manifest", recorded)):
            shutil.rmtree(out, ignore_errors=True)
            clear(top, "m.jsonl*")
            times[name].append(wall(command))
    # The archive that the audits read: the last batch's, with its manifest.
    files = sorted(os.path.join(scans, n) for n in os.listdir(scans))
    files += sorted(os.path.join(out, n) for n in os.listdir(out))
    per = -(-len(files) // jobs)
    listing = "\0".join(files).encode()
    audit = {"verify": [], "sha256sum": []}
    for _ in range(runs):
        audit["verify"].append(wall([batch, "-q", "--verify", "--manifest", manifest, "-o", out,
                                     scans]))
        audit["sha256sum"].append(wall(["xargs", "-0", "-P", str(jobs), "-n", str(per),
                                        "sha256sum"], input=listing))
    size = sum(os.path.getsize(f) for f in files)
    shutil.rmtree(scans)
    shutil.rmtree(out)
    clear(top, "m.jsonl*")
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: statistics.median(v) for k, v in audit.items()}, size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--disk", default=None)
    parser.add_argument("--tmpfs", default="/dev/shm")
    args = parser.parse_args()
    batch = os.path.abspath(args.batch)
    cores = len(os.sched_getaffinity(0))
    jobs = min(64, 4 * cores)
    places = [("disk", args.disk or os.path.dirname(batch)), ("tmpfs", args.tmpfs)]
    kernel = os.uname().release
    print("kernel %s; %d cores of %d (-j %d: the default)" % (kernel, cores, os.cpu_count(), jobs))
    for where, parent in places:
        kind = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", parent], capture_output=True,
                              text=True).stdout.split("\n")[0]
        top = tempfile.mkdtemp(prefix="quelbex-manifest-bench-", dir=parent)
        try:
            for count, dim in ((20, 4096), (1000, 256)):
                batches, audits, size = measure(batch, top, count, dim, args.runs, jobs)
                print("%s (%s), %d scans of %d x %d (%d runs, medians):"
                      % (where, kind, count, dim, dim, args.runs))
                print("  batch             %7.3f s" % batches["plain"])
                print("  with --manifest   %7.3f s  %.3f of it (goal: at most 1.10)"
                      % (batches["manifest"], batches["manifest"] / batches["plain"]))
                print("  sha256sum -P %-3d  %7.3f s  %6.0f MiB/s"
                      % (jobs, audits["sha256sum"], size / 2**20 / audits["sha256sum"]))
                print("  --verify --manifest %5.3f s  %6.0f MiB/s  %.2f of its speed "
                      "(goal: at least 0.9)"
                      % (audits["verify"], size / 2**20 / audits["verify"],
                         audits["sha256sum"] / audits["verify"]))
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
