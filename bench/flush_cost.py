#!/usr/bin/env python3
"""The cost of the crash-safe write order: the current quelbex against a build of 1.0.0, which
wrote the samples and then the header with one flush at the end. The current one zeroes and
flushes an older image's header first, flushes the samples before it writes the header, flushes
again, and flushes the folder of a new image. Both convert the same 8192 x 8192 scan in turn
(pairs, medians), once onto a new image and once over an existing one.

  bench/flush_cost.py --before OLD_QUELBEX --after build/quelbex [--side 8192] [--pairs 7]"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from run import timed, write_scan  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", default="build/quelbex")
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quelbex-flush-")
    scan = os.path.join(folder, "scan.spm")
    out = os.path.join(folder, "scan.img")
    old = os.path.join(folder, "old.img")
    write_scan(scan, args.side)
    timed([os.path.abspath(args.after), scan, old])  # an older image of the same size
    print("%-9s %10s %10s %7s" % ("image", "1.0.0 wall", "now wall", "ratio"))
    for mode in ("new", "existing"):
        walls = {"before": [], "after": []}
        for i in range(args.pairs):
            order = ("before", "after") if i % 2 == 0 else ("after", "before")
            for which in order:
                if os.path.exists(out):
                    os.remove(out)
                if mode == "existing":
                    shutil.copyfile(old, out)
                    os.sync()
                binary = os.path.abspath(getattr(args, which))
                walls[which].append(timed([binary, scan, out])[0])
        before = statistics.median(walls["before"])
        after = statistics.median(walls["after"])
        print("%-9s %9.3fs %9.3fs %7.3f" % (mode, before, after, after / before))
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
