#!/usr/bin/env python3
"""What --verify and --preview cost, as medians of runs made in turn, over 20 scans of
4096 x 4096 (32 MiB each) and their images:

  verify:  quelbex-batch --verify against reading both files of each scan (cat SCAN IMAGE >
           /dev/null), one after the other (-j 1 against one cat of all 40 files) and at once
           (its default -j against xargs -P<cores> of cat, a cat for each core that this script
           may use); with the page cache warm (the files read just before) and cold (each file
           dropped from the cache with posix_fadvise(DONTNEED) after a sync);
  preview: quelbex-batch converting the 20 scans with and without --preview (the default PNG of
           512 x 512, and --preview-size 0 for all 4096 x 4096 samples), every run creating its
           images and PNGs, the scans in the cache.

  bench/verify_preview.py [--batch build/batch/quelbex-batch] [--runs 5] [--dir DIR]"""

import argparse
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
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, dim, dim, 0.01, 0.01, 0.001)
    raster = random.Random(dim).randbytes(2 * dim * dim)
    for i in range(count):
        with open(os.path.join(folder, "s%02d.spm" % i), "wb") as f:
            f.write(header)
            f.write(raster[i * 64:] + raster[:i * 64])


def drop_from_cache(paths):
    subprocess.run(["sync"], check=True)
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def timed(command, before):
    before()
    start = time.perf_counter()
    # --verify exits 0 here: every image matches.
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   shell=isinstance(command, str))
    return time.perf_counter() - start


def median(command, before, runs):
    return statistics.median(timed(command, before) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where to put the 1.3 GiB of files")
    args = parser.parse_args()
    batch = os.path.abspath(args.batch)
    cores = len(os.sched_getaffinity(0))
    jobs = min(64, 4 * cores)  # the default of -j
    work = tempfile.mkdtemp(prefix="quelbex-verify-bench-", dir=args.dir)
    try:
        folder = os.path.join(work, "in")
        os.mkdir(folder)
        write_scans(folder, 20, 4096)
        subprocess.run([batch, "-q", folder], check=True, stderr=subprocess.DEVNULL)
        names = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        scans = [n for n in names if n.endswith(".spm")]
        files = [x for s in scans for x in (s, s[:-4] + ".img")]
        total = sum(os.path.getsize(f) for f in files) / 2**20

        print("machine: %s, %d cores usable, default -j %d" % (
            os.uname().release, len(os.sched_getaffinity(0)), jobs))
        print("\n--verify over 20 scans of 4096 x 4096 and their images (%.0f MiB read)" % total)
        print("%-6s %-42s %9s %9s %7s" % ("cache", "run", "seconds", "MiB/s", "of cat"))
        for cache, before in (("warm", lambda: warm(files)),
                              ("cold", lambda: drop_from_cache(files))):
            rows = [
                ("cat, one after the other", ["cat", *files]),
                ("quelbex-batch --verify -j 1", [batch, "-q", "--verify", "-j", "1", folder]),
                ("cat, %d at once" % cores,
                 "printf '%%s\\n' %s | xargs -P %d -n 2 cat >/dev/null" % (
                     " ".join(files), cores)),
                ("quelbex-batch --verify (its -j, %d)" % jobs,
                 [batch, "-q", "--verify", folder]),
            ]
            base = None
            for i, (label, command) in enumerate(rows):
                seconds = median(command, before, args.runs)
                if i % 2 == 0:
                    base = seconds
                print("%-6s %-42s %9.3f %9.0f %7.2f" % (cache, label, seconds, total / seconds,
                                                        base / seconds))

        print("\nconversion of the same 20 scans, with and without --preview (scans in the cache)")
        print("%-46s %9s %9s" % ("run", "seconds", "of plain"))

        def fresh():
            for name in os.listdir(folder):
                if not name.endswith(".spm"):
                    os.remove(os.path.join(folder, name))
            subprocess.run(["sync"], check=True)
            warm(scans)

        for j in ("1", str(jobs)):
            plain = median([batch, "-q", "-j", j, folder], fresh, args.runs)
            print("%-46s %9.3f %9.2f" % ("quelbex-batch -j " + j, plain, 1.0))
            for extra in (["--preview"], ["--preview", "--preview-size", "0"]):
                seconds = median([batch, "-q", "-j", j, *extra, folder], fresh, args.runs)
                print("%-46s %9.3f %9.2f" % ("quelbex-batch -j %s %s" % (j, " ".join(extra)),
                                             seconds, seconds / plain))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
