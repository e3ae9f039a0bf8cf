#!/usr/bin/env python3
"""What a watch costs (Linux):

  latency: scans of 1024 x 1024 written one by one into a watched folder (each opened, written
           and closed in one go, a new one every --every seconds); for each, the time from its
           writer's close to the watch's record of its image, which comes once the image is
           complete and flushed; against the settle time plus the conversion's own time (the
           record's milliseconds), with --settle 2 (the default) and with --settle 0;
  idle:    the CPU time of a watch over --seconds of an idle tree of 1,000 folders (one scan in
           each, converted before the clock starts), with the system's events and with --poll 10
           (and so the cost of each rescan of that tree).

CPU time is read from the scheduler's account of each thread (/proc/PID/task/*/schedstat), in
nanoseconds.

  bench/watch.py [--batch build/batch/quelbex-batch] [--scans 100] [--seconds 60]"""

import argparse
import glob
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time


# Each sample's high byte cut to its 3 low bits: random samples within 0-2047, which do not wrap.
# A warning for each of 1,000 scans would fill the pipe of the watch's standard error, which is
# read only after a failure, and stop the watch.
IN_RANGE = bytes(b & 7 for b in range(256))


def scan_bytes(dim):
    header = bytearray(512)
    struct.pack_into("<hxxhfff", header, 2, dim, dim, 0.01, 0.01, 0.001)
    samples = bytearray(os.urandom(2 * dim * dim))
    samples[1::2] = samples[1::2].translate(IN_RANGE)
    return bytes(header) + bytes(samples)


class Watch:
    def __init__(self, batch, *args):
        self.child = subprocess.Popen([batch, "--watch", "--json", "-q", *args],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self.records = {}  # scan -> (time the record came, record)
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.child.stdout:
            now = time.perf_counter()
            record = json.loads(line)
            if "scan" in record:
                with self.lock:
                    self.records[record["scan"]] = (now, record)
                    self.lock.notify_all()

    def wait_for(self, scan, timeout=120):
        with self.lock:
            if not self.lock.wait_for(lambda: scan in self.records, timeout):
                sys.exit("no record of %s: %s" % (scan, self.child.stderr.read1().decode()))
            return self.records[scan]

    def cpu_ns(self):
        total = 0
        for stat in glob.glob("/proc/%d/task/*/schedstat" % self.child.pid):
            try:
                with open(stat) as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total

    def stop(self):
        self.child.terminate()
        self.child.wait(timeout=60)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def latency(batch, top, scans, every, settle):
    folder = os.path.join(top, "latency-%s" % settle)
    os.makedirs(folder)
    data = [scan_bytes(1024) for _ in range(4)]
    watch = Watch(batch, "--settle", str(settle), folder)
    time.sleep(0.5)  # its watch set up
    closes = {}
    over = []
    for i in range(scans):
        name = os.path.join(folder, "s%03d.spm" % i)
        with open(name, "wb") as f:
            f.write(data[i % 4])
        closes[name] = time.perf_counter()
        if every > 0:
            time.sleep(every)
        else:
            watch.wait_for(name)
    for name, closed in closes.items():
        came, record = watch.wait_for(name)
        over.append(came - closed - settle - record["milliseconds"] / 1000)
    conversions = [watch.records[n][1]["milliseconds"] for n in closes]
    watch.stop()
    total = [o + settle + c / 1000 for o, c in zip(over, conversions)]
    print("  --settle %-3s %d scans: close to image %.3f s median, %.3f s 95th percentile;"
          % (settle, scans, statistics.median(total), percentile(total, 95)))
    print("               conversion %.1f ms median; beyond settle + conversion: %.1f ms median,"
          " %.1f ms 95th percentile (goal: within 100)"
          % (statistics.median(conversions), 1000 * statistics.median(over),
             1000 * percentile(over, 95)))


def idle(batch, top, seconds, mode):
    tree = os.path.join(top, "tree")
    if not os.path.isdir(tree):
        scan = scan_bytes(16)
        for i in range(1000):
            folder = os.path.join(tree, "d%02d" % (i // 100), "f%03d" % i)
            os.makedirs(folder)
            with open(os.path.join(folder, "s.spm"), "wb") as f:
                f.write(scan)
        past = time.time() - 1000
        for path in glob.glob(os.path.join(tree, "*", "*", "s.spm")):
            os.utime(path, (past, past))
    watch = Watch(batch, "-r", *mode, tree)
    for i in range(1000):
        watch.wait_for(os.path.join(tree, "d%02d" % (i // 100), "f%03d" % i, "s.spm"))
    time.sleep(1)
    before = watch.cpu_ns()
    time.sleep(seconds)
    spent = watch.cpu_ns() - before
    watch.stop()
    return spent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", default="build/batch/quelbex-batch")
    parser.add_argument("--scans", type=int, default=100)
    parser.add_argument("--every", type=float, default=0.5,
                        help="seconds between two scans (0: each after the last one's image)")
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    batch = os.path.abspath(args.batch)
    top = tempfile.mkdtemp(prefix="quelbex-watch-bench-")
    try:
        print("latency, scans of 1024 x 1024 written every %.2f s:" % args.every)
        for settle in (2, 0):
            latency(batch, top, args.scans, args.every, settle)
        print("idle, a tree of 1,000 folders, %.0f s:" % args.seconds)
        events = idle(batch, top, args.seconds, [])
        print("  events (inotify)  %8.3f ms of CPU (goal: under 10)" % (events / 1e6))
        polled = idle(batch, top, args.seconds, ["--poll", "10"])
        rescans = int(args.seconds // 10)
        print("  --poll 10         %8.3f ms of CPU, %d rescans: %.3f ms each"
              % (polled / 1e6, rescans, polled / 1e6 / max(rescans, 1)))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
