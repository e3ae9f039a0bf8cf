#!/usr/bin/env python3
"""The system calls that quelbex-batch makes per small new image, counted by strace -c -f.

Two batches, of N and of 2N scans of 256 x 256 with no images yet, are run under strace; the
calls per image are the difference of the two counts over N, so that what a run makes once (the
start of the process, the listing of the folder, the threads) drops out. Prints the calls per
image by name, most first, and their total. strace comes from Debian's archive through
tools/install-deps.sh where it is missing.

  bench/syscalls.py [--batch build/batch/quelbex-batch] [--scans 200] [--jobs 4]"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import write_scans  # noqa: E402


def counts(batch, folder, jobs, out):
    subprocess.run(["strace", "-c", "-f", "-o", out, batch, "-q", "-j", str(jobs), folder],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls = collections.Counter()
    with open(out) as f:
        for line in f:
            fields = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] += int(fields[3])
    return calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    subprocess.run(["bash", os.path.join(root, "tools", "install-deps.sh"), "strace"], check=True)
    batch = os.path.abspath(args.batch)
    top = tempfile.mkdtemp(prefix="quelbex-syscalls-")
    try:
        few, many = os.path.join(top, "few"), os.path.join(top, "many")
        write_scans(few, args.scans, 256)
        write_scans(many, 2 * args.scans, 256)
        out = os.path.join(top, "strace.txt")
        a = counts(batch, few, args.jobs, out)
        b = counts(batch, many, args.jobs, out)
        per = {name: (b[name] - a[name]) / args.scans for name in set(a) | set(b)}
        print("system calls per new 256 x 256 image, -j %d (%d and %d scans):"
              % (args.jobs, args.scans, 2 * args.scans))
        for name, calls in sorted(per.items(), key=lambda item: -item[1]):
            if abs(calls) >= 0.05:
                print("  %-18s %6.1f" % (name, calls))
        print("  %-18s %6.1f" % ("total", sum(per.values())))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
