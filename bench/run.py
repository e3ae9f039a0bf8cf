#!/usr/bin/env python3
"""The conversion against the floor of the job, a durable copy of the same bytes:

  dd if=SCAN of=OUT bs=8M conv=fsync

For each raster size it writes a scan of random samples, runs copy and conversion in turn (pairs),
and prints the medians of wall and cpu (user + system) time, the conversion's instructions per
sample in user space (valgrind's callgrind, a count that noise does not move) and its peak resident
memory against the raster.

With --against it also runs another quelbex (an older build, say) in turn with this one, and prints
the medians of both and their ratio: what a change costs a whole conversion.

With --largest it also converts the two largest rasters a header can describe, 32767 x 32767 and
-32768 x -32768 (2^31 bytes of samples), and checks each image with verify_image, a plain
sample-by-sample computation of the conversion.

  bench/run.py [--quelbex build/quelbex] [--pairs 7] [--sizes 1024,4096,8192] [--against OTHER]
               [--largest]"""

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


def write_scan(path, dim1, dim2=None):
    dim2 = dim1 if dim2 is None else dim2
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, dim1, dim2, 0.01, 0.01, 0.001)
    rng = random.Random(dim1)
    with open(path, "wb") as f:
        f.write(header)
        row = 2 * abs(dim2)
        for _ in range(abs(dim1)):
            f.write(rng.randbytes(row))


def timed(command):
    """Runs |command|; returns (wall seconds, cpu seconds)."""
    null = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                        (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status, usage = os.wait4(pid, 0)
    os.close(null)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(command):
    """Peak resident memory of |command|, by GNU time: a child of this script would start its life
    sharing the script's memory, and the kernel counts that too."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def instructions(quelbex, scan, out):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           quelbex, scan, out], capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", done.stderr)
    return int(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--sizes", default="1024,2048,4096,8192")
    parser.add_argument("--dir", default=None,
                        help="folder for the files (default: a temporary one)")
    parser.add_argument("--against", default=None, help="another quelbex to run in turn with it")
    parser.add_argument("--largest", action="store_true", help="also convert the largest rasters")
    parser.add_argument("--verify", default=None, help="verify_image (default: beside quelbex)")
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
        copy, conv, other, peaks = [], [], [], []
        commands = [(copy, ["dd", "if=" + scan, "of=" + out, "bs=8M", "conv=fsync"]),
                    (conv, [quelbex, scan, out])]
        if args.against:
            commands.append((other, [os.path.abspath(args.against), scan, out]))
        for _ in range(args.pairs):
            for runs, command in commands:
                if os.path.exists(out):
                    os.remove(out)
                runs.append(timed(command))
        peaks.append(peak_kib([quelbex, scan, out]))
        count = instructions(quelbex, scan, out) if side <= 4096 else None
        wall = [statistics.median(r[0] for r in runs) for runs in (copy, conv)]
        cpu = [statistics.median(r[1] for r in runs) for runs in (copy, conv)]
        raster_mib = 2 * side * side / 2**20
        print("%-6s %8.3fs %8.3fs %6.2f %8.3fs %8.3fs %6.2f %8s %10.1f %10.1f" % (
            "%d²" % side, wall[0], wall[1], wall[1] / wall[0], cpu[0], cpu[1],
            cpu[1] / cpu[0] if cpu[0] else float("inf"),
            "%.2f" % (count / side**2) if count else "-", max(peaks) / 1024, raster_mib))
        if args.against:
            theirs = [statistics.median(r[i] for r in other) for i in (0, 1)]
            count = instructions(os.path.abspath(args.against), scan, out) if side <= 4096 else None
            print("%-6s against %s: wall %.4fs, cpu %.4fs, instr/sample %s; this one's wall %.4fs "
                  "(%.3f of it), cpu %.4fs (%.3f of it)" % (
                      "", args.against, theirs[0], theirs[1],
                      "%.2f" % (count / side**2) if count else "-", wall[1], wall[1] / theirs[0],
                      cpu[1], cpu[1] / theirs[1] if theirs[1] else float("inf")))
        for path in (scan, out):
            if os.path.exists(path):
                os.remove(path)
    if args.largest:
        verify = args.verify or os.path.join(os.path.dirname(quelbex), "bench", "verify_image")
        print("\n%-14s %9s %9s %10s  %s" % ("raster", "wall", "peak MiB", "raster MiB", "check"))
        for dim1, dim2 in ((32767, 32767), (-32768, -32768)):
            scan = os.path.join(folder, "largest.spm")
            out = os.path.join(folder, "largest.img")
            write_scan(scan, dim1, dim2)
            wall, _ = timed([quelbex, scan, out])
            peak = peak_kib([quelbex, scan, out])
            check = subprocess.run([verify, scan, out], capture_output=True, text=True)
            print("%-14s %8.2fs %9.1f %10.1f  %s" % ("%d x %d" % (dim1, dim2), wall, peak / 1024,
                                                     2 * dim1 * dim2 / 2**20, check.stdout.strip()))
            for path in (scan, out):
                os.remove(path)
            if check.returncode != 0:
                sys.exit(1)
    if not args.dir:
        os.rmdir(folder)


if __name__ == "__main__":
    main()
