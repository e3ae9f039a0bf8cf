#!/usr/bin/env python3
"""What --preview and --report cost a batch, as medians of interleaved rounds: each round runs the
plain batch, the batch with --preview and the batch with --preview --report in turn, every run
creating its images and PNGs (the scans in the cache), at the default -j.

  bench/preview_cost.py [--batch build/batch/quelbex-batch] [--runs 9] [--dir DIR]
                        [--sizes 20x4096,1000x256,100x1024] [--files-alone]

The scans hold random samples, as bench/verify_preview.py's do. The PNGs' bytes are summed once
per size, for the cost of the PNG settings in file size. --files-alone also times, in the same
rounds, the PNGs' files without the PNGs: as many files of the PNGs' mean size, created in the
same folder by as many threads as the batch has workers, each opened new, written (its body, then
its first eight bytes) and closed, never flushed: the least that the files cost, whatever their
pictures."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verify_preview import write_scans  # noqa: E402


def clear(folder):
    for name in os.listdir(folder):
        if not name.endswith(".spm"):
            os.remove(os.path.join(folder, name))
    subprocess.run(["sync"], check=True)


def timed(command, folder):
    clear(folder)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def write_files(folder, count, size):
    """Creates |count| files of |size| bytes in |folder| as the batch creates its PNGs."""
    body = os.urandom(max(size - 8, 0))
    workers = len(os.sched_getaffinity(0))

    def make(first):
        for i in range(first, count, workers):
            fd = os.open(os.path.join(folder, "f%05d.png" % i),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            try:
                os.pwrite(fd, body, 8)
                os.pwrite(fd, b"\x89PNG\r\n\x1a\n", 0)
            finally:
                os.close(fd)

    threads = [threading.Thread(target=make, args=(w,)) for w in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def timed_files(folder, count, size):
    clear(folder)
    start = time.perf_counter()
    write_files(folder, count, size)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--dir", default=None, help="where to put the scans and images")
    parser.add_argument("--sizes", default="20x4096,1000x256,100x1024")
    parser.add_argument("--files-alone", action="store_true",
                        help="also time the PNGs' files alone, written without the batch")
    args = parser.parse_args()
    batch = os.path.abspath(args.batch)
    print("machine: %s, %d cores usable, default -j" % (
        os.uname().release, len(os.sched_getaffinity(0))))
    print("%-12s %-22s %9s %9s %12s" % ("scans", "run", "seconds", "of plain", "PNG bytes"))
    for size in args.sizes.split(","):
        count, dim = (int(n) for n in size.split("x"))
        work = tempfile.mkdtemp(prefix="quelbex-preview-bench-", dir=args.dir)
        try:
            folder = os.path.join(work, "in")
            os.mkdir(folder)
            write_scans(folder, count, dim)
            report = os.path.join(work, "page.html")
            runs = {
                "plain": [batch, "-q", folder],
                "--preview": [batch, "-q", "--preview", folder],
                "--preview --report": [batch, "-q", "--preview", "--report", report, folder],
            }
            times = {label: [] for label in runs}
            timed(runs["--preview"], folder)
            pngs = sum(os.path.getsize(os.path.join(folder, n))
                       for n in os.listdir(folder) if n.endswith(".png"))
            files = []
            for _ in range(args.runs):
                for label, command in runs.items():
                    times[label].append(timed(command, folder))
                if args.files_alone:
                    files.append(timed_files(folder, count, pngs // count))
            plain = statistics.median(times["plain"])
            previewed = statistics.median(times["--preview"])
            for label, seconds in times.items():
                median = statistics.median(seconds)
                extra = " (%.3f of --preview)" % (median / previewed) if "report" in label else ""
                print("%-12s %-22s %9.3f %9.3f %12s%s" % (
                    "%d x %d²" % (count, dim), label, median, median / plain,
                    pngs if label == "--preview" else "", extra))
            if files:
                median = statistics.median(files)
                print("%-12s %-22s %9.3f %9s %12s (%.3f of plain added)" % (
                    "%d x %d²" % (count, dim), "PNG files alone", median, "",
                    "", median / plain))
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
