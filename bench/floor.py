#!/usr/bin/env python3
"""quelbex-batch against the floor of its job and against xargs of quelbex, in paired rounds, on
each file system that this machine can make (as root) and on the folder given:

  floor:   the images' own bytes made durable the cheapest way: one cp of them all into an empty
           folder (--reflink=never: XFS and btrfs would otherwise share the blocks and write
           none), then one sync -f of that file system;
  copies:  the same bytes copied and flushed file by file, as many at once as xargs runs
           (xargs -0 -n2 -P"$(nproc)" of dd conv=fsync): the job without the conversion;
  xargs:   xargs -0 -n2 -P"$(nproc)" quelbex over the same scans and image paths;
  batch:   quelbex-batch -q (its default -j) over the folder, and, with --before, an older build
           of it, so that a change is measured in the same run.

at three sizes: 1,000 scans of 256 x 256, 100 of 1024 x 1024 and 20 of 4096 x 4096. Every run
creates its files; the scans are in the page cache for all alike; the order of the runs is
reversed every other round. Prints medians, scans per second and the ratios, one table per file
system, with the kernel and the cores (run it under taskset to pin it).

The file systems (--fs, comma-separated; all by default as root, "dir" alone otherwise):
  dir            the folder of --dir (a temporary folder of $TMPDIR without it)
  ext4           mkfs.ext4's defaults, with its journal  } each on a loop device over a file of
  ext4-nojournal mkfs.ext4 -O ^has_journal               } --image-dir (this machine's disk, not
  xfs            mkfs.xfs's defaults (xfsprogs)          } a tmpfs), --image-gib large, made,
  btrfs          mkfs.btrfs's defaults (btrfs-progs)     } mounted and removed by this script
  tmpfs          a tmpfs of --image-gib

With --fsync-batch (build-bench/bench/fsync_batch), each file system also gets that program's
count and time of the flushes of 256 new files of 256 x 256 images, by threads and by io_uring
(bench/fsync_batch.cpp), where the device's own flushes are counted (a loop device's).

Every mount, loop device and image file made is removed on every exit, a signal's included.

  bench/floor.py [--quelbex build/quelbex] [--batch build/batch/quelbex-batch]
                 [--before OLD-quelbex-batch] [--runs 5] [--dir DIR] [--fs LIST]
                 [--sizes 256,1024,4096] [--image-dir /var/tmp] [--image-gib 6]
                 [--fsync-batch build-bench/bench/fsync_batch]"""

import argparse
import contextlib
import datetime
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import clear, wall, write_scans  # noqa: E402

SIZES = {256: 1000, 1024: 100, 4096: 20}
MAKE = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "ext4-nojournal": ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelbex", default="build/quelbex")
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--before", default=None, help="an older quelbex-batch to compare with")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None, help="folder for the files of \"dir\"")
    parser.add_argument("--fs", default=None, help="file systems, comma-separated")
    parser.add_argument("--sizes", default="256,1024,4096")
    parser.add_argument("--image-dir", default="/var/tmp", help="where the loop images lie")
    parser.add_argument("--image-gib", type=int, default=6)
    parser.add_argument("--fsync-batch", default=None, help="bench/fsync_batch.cpp, built")
    args = parser.parse_args()
    programs = {"quelbex": os.path.abspath(args.quelbex),
                "batch": os.path.abspath(args.batch)}
    if args.before:
        programs["before"] = os.path.abspath(args.before)
    default = "dir,ext4,ext4-nojournal,xfs,btrfs,tmpfs" if os.geteuid() == 0 else "dir"
    systems = (args.fs or default).split(",")
    sizes = [(SIZES[int(d)], int(d)) for d in args.sizes.split(",")]
    cores = sorted(os.sched_getaffinity(0))
    print("%s, Linux %s, cores %s (%d of %d); %d paired rounds, medians" % (
        datetime.date.today(), os.uname().release, ",".join(map(str, cores)), len(cores),
        os.cpu_count(), args.runs))
    # A signal ends the run as an exception does, so that every mount is undone.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit("stopped by a signal"))
    for system in systems:
        with contextlib.ExitStack() as undo:
            top = mounted(system, args, undo)
            if top is None:
                continue
            print("\n%s (%s):" % (system, describe(top)))
            if args.fsync_batch:
                flushes(os.path.abspath(args.fsync_batch), top, args.runs)
            bench_in(top, sizes, programs, args.runs)


def mounted(system, args, undo):
    """An empty folder on |system|, all that was made for it undone by |undo|; None where this
    machine can't make it."""
    if system == "dir":
        top = tempfile.mkdtemp(prefix="quelbex-floor-bench-", dir=args.dir)
        undo.callback(shutil.rmtree, top, ignore_errors=True)
        return top
    if system not in MAKE and system != "tmpfs":
        sys.exit("unknown file system: %s" % system)
    if system != "tmpfs" and shutil.which(MAKE[system][0]) is None:
        print("\n%s: skipped, %s is not installed" % (system, MAKE[system][0]))
        return None
    point = tempfile.mkdtemp(prefix="quelbex-floor-%s-" % system)
    undo.callback(os.rmdir, point)
    if system == "tmpfs":
        run(["mount", "-t", "tmpfs", "-o", "size=%dG" % args.image_gib, "tmpfs", point])
    else:
        image = tempfile.NamedTemporaryFile(prefix="quelbex-floor-%s-" % system, suffix=".img",
                                            dir=args.image_dir, delete=False)
        undo.callback(os.remove, image.name)
        image.truncate(args.image_gib << 30)
        image.close()
        device = run(["losetup", "--find", "--show", image.name]).strip()
        undo.callback(run, ["losetup", "-d", device])
        run([*MAKE[system], device])
        run(["mount", device, point])
    undo.callback(run, ["umount", point])
    return point


def describe(folder):
    source = run(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T", folder]).split()
    return " ".join(source)


def flushes(program, top, runs):
    folder = os.path.join(top, "flushes")
    os.makedirs(folder)
    device = os.path.basename(run(["findmnt", "-n", "-o", "SOURCE", "-T", top]).strip())
    stat = "/sys/block/%s/stat" % device
    extra = [stat] if os.path.exists(stat) else []
    print(run([program, folder, "256", "131332", str(runs), *extra]), end="")
    shutil.rmtree(folder)


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def bench_in(top, sizes, programs, runs):
    for count, dim in sizes:
        folder = os.path.join(top, "s%d" % dim)
        write_scans(folder, count, dim)
        scans = sorted(glob.glob(os.path.join(folder, "*.spm")))
        pairs = b"".join(s.encode() + b"\0" + s[:-4].encode() + b".img\0" for s in scans)
        # The bytes that the floor makes durable: the images themselves, made once.
        subprocess.run([programs["batch"], "-q", folder], check=True, stderr=subprocess.DEVNULL)
        images = os.path.join(top, "images%d" % dim)
        os.makedirs(images)
        for path in glob.glob(os.path.join(folder, "*.img")):
            shutil.move(path, images)
        copy = os.path.join(top, "copy%d" % dim)
        floor_cmd = 'rm -rf "%s" && cp -r --reflink=never "%s" "%s" && sync -f "%s"' % (
            copy, images, copy, copy)
        copies = os.path.join(top, "copies%d" % dim)
        os.makedirs(copies)
        copy_pairs = b"".join(
            os.path.join(images, name).encode() + b"\0" +
            os.path.join(copies, name).encode() + b"\0"
            for name in sorted(os.listdir(images)))
        batches = [name for name in ("batch", "before") if name in programs]
        times = {name: [] for name in ["floor", "copies", "xargs", *batches]}
        for round in range(runs):
            # Each run starts on the write-back that the one before left: the order is
            # reversed every other round, so that none always follows the same one.
            names = list(times) if round % 2 == 0 else list(reversed(times))
            for name in names:
                clear(folder, "*.img")
                clear(copies, "*")
                if name == "floor":
                    times[name].append(wall(floor_cmd, shell=True))
                elif name == "copies":
                    times[name].append(wall_of_xargs(COPY, copy_pairs))
                elif name == "xargs":
                    times[name].append(wall_of_xargs([programs["quelbex"]], pairs))
                else:
                    times[name].append(wall([programs[name], "-q", folder]))
        median = {name: statistics.median(t) for name, t in times.items()}
        print("  %d scans of %d x %d:" % (count, dim, dim))
        for name in times:
            line = "    %-7s %7.3f s  %7.0f scans/s" % (name, median[name], count / median[name])
            if name != "floor":
                line += "  %.2f of the floor" % (median[name] / median["floor"])
            if name in batches:
                line += ", %.2f of xargs" % (median[name] / median["xargs"])
                line += ", %.2f of the copies" % (median[name] / median["copies"])
            if name == "batch" and "before" in median:
                line += ", %.2f of before" % (median["batch"] / median["before"])
            print(line)
        for path in (folder, images, copy, copies):
            shutil.rmtree(path, ignore_errors=True)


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
