"""End-to-end tests of quelbex and quelbex-batch under a real memory limit: a control group of the
test's own, made below the one the test runs in and limited to 768 MiB (swap included), with each
program started in it. Without the limit in view a batch ran every raster at once and the kernel
killed it, and quelbex died touching a raster that could never fit, both without a word.

Making the group needs root and a memory controller (cgroup v2's memory.max or v1's
memory.limit_in_bytes); elsewhere the tests are skipped, saying why. The group is removed on every
way out of a test, its processes moved out first. The scans are sparse files: a header, then a
raster of zeros that takes no room on the disk.

Run by CTest with QUELBEX and QUELBEX_BATCH set to the binaries (and QUELBEX_EMULATOR for a cross
build, whose programs read a job object's limit instead: skipped there)."""

import contextlib
import errno
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, QUELBEX  # noqa: E402

BATCH = os.environ.get("QUELBEX_BATCH", "quelbex-batch")
MiB = 1 << 20
LIMIT = 768 * MiB
OPENED = "Open spm file -OK !\n"
VERSION_BYTES = struct.pack("<I", 0x40466666)


def read_text(path):
    with open(path) as f:
        return f.read()


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def unescape(field):
    """A path of mountinfo, which writes a space, a tab, a newline and a backslash as \\ooo."""
    return re.sub(r"\\([0-7]{3})", lambda octal: chr(int(octal.group(1), 8)), field)


def mounts():
    """(root, mount point, type, super options) of each mount of this process."""
    found = []
    for line in read_text("/proc/self/mountinfo").splitlines():
        fields = line.split()
        dash = fields.index("-", 6)
        found.append((unescape(fields[3]), unescape(fields[4]), fields[dash + 1],
                      fields[dash + 3].split(",")))
    return found


def own_group(v2):
    """The path of this process's group in the v2 hierarchy, or in v1's memory hierarchy."""
    for line in read_text("/proc/self/cgroup").splitlines():
        number, controllers, path = line.split(":", 2)
        if (v2 and number == "0" and controllers == "") or (
                not v2 and "memory" in controllers.split(",")):
            return path
    return None


def parent_folder(v2):
    """The folder of this process's own group (v2, or v1's memory hierarchy), and a reason where
    there is none."""
    path = own_group(v2)
    if path is None:
        return None, "this process is in no %s group" % ("cgroup2" if v2 else "memory")
    for root, point, kind, options in mounts():
        if kind != ("cgroup2" if v2 else "cgroup") or (not v2 and "memory" not in options):
            continue
        if root != "/" and not (path + "/").startswith(root.rstrip("/") + "/"):
            continue
        folder = os.path.join(point, path[len(root.rstrip("/")):].lstrip("/")).rstrip("/")
        if os.path.isdir(folder):
            return folder, None
    return None, "no %s mount here shows the group of this process" % (
        "cgroup2" if v2 else "cgroup v1 memory")


def limits_above(folder, v2):
    """The smallest limit set on |folder| and the groups above it, or None."""
    name = "memory.max" if v2 else "memory.limit_in_bytes"
    smallest = None
    while True:
        try:
            text = read_text(os.path.join(folder, name)).strip()
            if text != "max" and int(text) < 1 << 62:  # v1's "no limit" is near 2^63
                smallest = int(text) if smallest is None else min(smallest, int(text))
        except (OSError, ValueError):
            pass
        up = os.path.dirname(folder)
        if up == folder or not os.path.exists(os.path.join(up, "cgroup.procs")):
            return smallest
        folder = up


class MemoryGroup:
    """A group of the memory controller limited to |limit| bytes, memory and swap, below the group
    that this process is in."""

    def __init__(self, limit):
        self.folder = None
        self.enabled_in_parent = None
        reasons = []
        for v2 in (True, False):
            reason = self._make(v2, limit)
            if reason is None:
                return
            reasons.append(reason)
        raise unittest.SkipTest("; ".join(reasons))

    def _make(self, v2, limit):
        parent, reason = parent_folder(v2)
        if reason:
            return reason
        kind = "cgroup2" if v2 else "cgroup v1"
        above = limits_above(parent, v2)
        if above is not None and above < limit:
            return "the %s group of this test is limited to %d bytes already" % (kind, above)
        if v2:
            if "memory" not in read_text(os.path.join(parent, "cgroup.controllers")).split():
                return "cgroup2 has no memory controller here"
            control = os.path.join(parent, "cgroup.subtree_control")
            if "memory" not in read_text(control).split():
                try:
                    write_text(control, "+memory")
                except OSError as e:  # EBUSY: the parent holds processes itself
                    return "can't give the groups below %s the memory controller: %s" % (
                        parent, e.strerror)
                self.enabled_in_parent = control
        # A group left by a run that was killed outright goes first, where it is empty.
        for name in os.listdir(parent):
            if name.startswith("quelbex-test-") and not os.path.exists("/proc/" + name[13:]):
                with contextlib.suppress(OSError):
                    os.rmdir(os.path.join(parent, name))
        folder = os.path.join(parent, "quelbex-test-%d" % os.getpid())
        try:
            os.mkdir(folder)
        except OSError as e:
            self._undo_parent()
            return "can't make a %s group in %s: %s" % (kind, parent, e.strerror)
        self.folder, self.parent, self.v2 = folder, parent, v2
        try:
            if v2:
                write_text(os.path.join(folder, "memory.max"), str(limit))
                if os.path.exists(os.path.join(folder, "memory.swap.max")):
                    write_text(os.path.join(folder, "memory.swap.max"), "0")
            else:
                # The limit of memory and swap together may not be below the memory's own.
                write_text(os.path.join(folder, "memory.limit_in_bytes"), str(limit))
                if os.path.exists(os.path.join(folder, "memory.memsw.limit_in_bytes")):
                    write_text(os.path.join(folder, "memory.memsw.limit_in_bytes"), str(limit))
        except OSError:
            self.remove()
            raise
        return None

    def enter(self):
        """Moves the calling process into the group: for a child, between its fork and exec."""
        write_text(os.path.join(self.folder, "cgroup.procs"), str(os.getpid()))

    def peak(self):
        """The most memory that the group has held, where the system keeps it."""
        for name in ("memory.peak", "memory.max_usage_in_bytes"):
            with contextlib.suppress(OSError, ValueError):
                return int(read_text(os.path.join(self.folder, name)))
        return None

    def remove(self):
        if self.folder is None:
            return
        # A group can only go once it is empty: whatever is left goes back up, then it is removed,
        # once a process that was killed has left it.
        for attempt in range(100):
            with contextlib.suppress(OSError):
                for pid in read_text(os.path.join(self.folder, "cgroup.procs")).split():
                    with contextlib.suppress(OSError):
                        write_text(os.path.join(self.parent, "cgroup.procs"), pid)
            try:
                os.rmdir(self.folder)
                break
            except FileNotFoundError:
                break
            except OSError as e:
                if e.errno != errno.EBUSY or attempt == 99:
                    raise
                time.sleep(0.05)
        self.folder = None
        self._undo_parent()

    def _undo_parent(self):
        if self.enabled_in_parent:
            with contextlib.suppress(OSError):
                write_text(self.enabled_in_parent, "-memory")
            self.enabled_in_parent = None


@contextlib.contextmanager
def memory_group(limit):
    group = MemoryGroup(limit)
    try:
        yield group
    finally:
        group.remove()


def on_tmpfs(path):
    """Whether |path| is on a file system in memory, whose files the group's limit would count."""
    path = os.path.realpath(path)
    best, kind = "", None
    for _, point, fstype, _ in mounts():
        if (path + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(best):
            best, kind = point, fstype
    return kind in ("tmpfs", "ramfs")


@unittest.skipUnless(os.name == "posix" and sys.platform.startswith("linux") and not EMULATOR,
                     "control groups are Linux's; the Windows build reads a job object's limit")
class MemoryLimit(harness.FolderTest):
    prefix = "quelbex-memory-"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("making a control group needs root")
        super().setUp()
        if on_tmpfs(self.dir):
            self.skipTest("the test folder is on tmpfs, whose files the memory limit counts")
        free = os.statvfs(self.dir)
        if free.f_bavail * free.f_frsize < 2048 * MiB:
            self.skipTest("the images need 2 GiB of free disk")
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        if physical <= 2 * LIMIT:
            self.skipTest("the machine's memory is no more than twice the limit")

    def sparse_scan(self, name, dim1, dim2, raw):
        """A scan of dim1 x dim2 samples that begins with |raw|; the rest is a hole of zeros."""
        data = bytearray(reference.scan_bytes(dim1=1, dim2=len(raw), raw=raw))
        struct.pack_into("<h", data, 2, dim1)
        struct.pack_into("<h", data, 6, dim2)
        with open(self.path(name), "wb") as f:
            f.write(data)
            f.truncate(reference.HEADER + 2 * dim1 * dim2)

    def run_in(self, group, program, *args):
        """Runs |program| in the test's folder inside |group|; returns (status, stdout, stderr)."""
        done = subprocess.run([program, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=240, preexec_fn=group.enter)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def refusal(self, program, scan, raster):
        return ("%s: %s: can't allocate %d bytes for the samples: the memory limit of its control "
                "group is %d bytes\n" % (program, scan, raster, LIMIT))

    def test_four_rasters_of_256_mib_and_a_small_scan_all_convert_at_four_jobs(self):
        dim1, dim2 = 16384, 8192  # 2^27 samples
        heads = {"a%d.spm" % i: [100 * (i + 1), -50, 7, 0] for i in range(4)}
        for name, raw in heads.items():
            self.sparse_scan(name, dim1, dim2, raw)
        small = reference.scan_bytes(dim1=5, dim2=7)
        self.write("small.spm", small)
        with memory_group(LIMIT) as group:
            status, out, err = self.run_in(group, BATCH, "-j", "4", *heads, "small.spm")
            peak = group.peak()
        self.assertEqual((status, out, err),
                         (0, "", "quelbex-batch: 5 scans: 5 converted, 0 up to date, 0 failed\n"))
        if peak is not None:
            self.assertGreaterEqual(peak, 256 * MiB, "the rasters were not in the group")
        self.assertEqual(self.get("small.img"), reference.convert(small))
        for name, raw in heads.items():
            with self.subTest(scan=name):
                image = self.path(name[:-4] + ".img")
                self.assertEqual(os.path.getsize(image), reference.IMG_HEADER + 2 * dim1 * dim2)
                # The stretch over the whole raster is the stretch over its first samples and a
                # zero, the last of them, which is all that the rest holds.
                expected = reference.convert(reference.scan_bytes(dim1=1, dim2=len(raw), raw=raw))
                with open(image, "rb") as f:
                    header = f.read(reference.IMG_HEADER)
                    first = f.read(2 * len(raw))
                    f.seek(-4096, os.SEEK_END)
                    last = f.read()
                self.assertEqual(header[:4], VERSION_BYTES)
                self.assertEqual(struct.unpack_from("<hh", header, 6), (dim1, dim2))
                self.assertEqual(first, expected[reference.IMG_HEADER:])
                self.assertEqual(last, expected[-2:] * 2048)

    def test_a_batch_refuses_a_raster_of_1_gib_alone_and_converts_the_rest(self):
        self.sparse_scan("big.spm", 32767, 16384, [1, 2, 3])
        small = reference.scan_bytes(dim1=5, dim2=7)
        self.write("small.spm", small)
        with memory_group(LIMIT) as group:
            status, out, err = self.run_in(group, BATCH, "-j", "4", "big.spm", "small.spm")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, self.refusal("quelbex-batch", "big.spm", 2 * 32767 * 16384) +
                         "quelbex-batch: failed: big.spm\n"
                         "quelbex-batch: 2 scans: 1 converted, 0 up to date, 1 failed\n")
        self.assertEqual(self.get("small.img"), reference.convert(small))
        self.assertFalse(os.path.exists(self.path("big.img")))

    def test_a_preview_of_every_sample_counts_with_its_raster(self):
        """--preview-size 0 holds a pixel for every sample and its PNG beside the raster: a raster
        that fits the limit alone but not with them fails alone with the memory line, where the
        kernel killed the batch."""
        self.sparse_scan("big.spm", 32767, 9600, [1, 2, 3])  # 600 MiB, and 300 MiB of pixels
        small = reference.scan_bytes(dim1=5, dim2=7)
        self.write("small.spm", small)
        with memory_group(LIMIT) as group:
            status, out, err = self.run_in(group, BATCH, "-j", "4", "--preview",
                                           "--preview-size", "0", "big.spm", "small.spm")
        self.assertEqual((status, out), (1, ""), err)
        refused = re.fullmatch(
            r"quelbex-batch: big\.spm: can't allocate (\d+) bytes for the samples and the "
            r"preview: the memory limit of its control group is %d bytes\n"
            r"quelbex-batch: failed: big\.spm\n"
            r"quelbex-batch: 2 scans: 1 converted, 0 up to date, 1 failed\n" % LIMIT, err)
        self.assertTrue(refused, err)
        self.assertGreater(int(refused.group(1)), LIMIT)
        self.assertEqual(self.get("small.img"), reference.convert(small))
        self.assertTrue(os.path.exists(self.path("small.png")))
        for name in ("big.img", "big.png"):
            self.assertFalse(os.path.exists(self.path(name)), name)

    def test_quelbex_refuses_a_raster_of_1_gib(self):
        self.sparse_scan("big.spm", 32767, 16384, [1, 2, 3])
        with memory_group(LIMIT) as group:
            result = self.run_in(group, QUELBEX, "big.spm", "big.img")
        self.assertEqual(result, (1, OPENED, self.refusal("quelbex", "big.spm", 2 * 32767 * 16384)))
        self.assertFalse(os.path.exists(self.path("big.img")))


if __name__ == "__main__":
    # SIGTERM ends the run as Ctrl-C does, through the finally blocks that remove the group.
    def interrupt(number, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    harness.main()
