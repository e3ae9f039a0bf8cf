"""End-to-end tests of the quelbex binary: exit status, standard output and error, and the bytes
of the image file, against an independent model of the conversion (reference.py).

Run by CTest with QUELBEX set to the binary and, for a cross build, QUELBEX_EMULATOR to the
command that runs it (its words joined by "|")."""

import math
import os
import platform
import pty
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, NATIVE_POSIX, QUELBEX  # noqa: E402
USAGE = "Usage: quelbex.exe <filename.spm> <filename.img>\n"
OPENED = "Open spm file -OK !\n"


class CliTest(harness.FolderTest):
    prefix = "quelbex-cli-"

    def put(self, name, data):
        self.write(name, data)
        return name

    def run_quelbex(self, *args, stdin=None):
        """Runs quelbex in the test's folder; returns (status, stdout, stderr)."""
        return self.run_program(QUELBEX, *args, stdin=stdin)

    def full_device(self):
        """A device of the test's own that is always full, as /dev/full is: a node made in the
        test's folder where the test runs as root, a symbolic link to /dev/full elsewhere. The
        machine's own node is never handed to quelbex, which could remove or create it."""
        path = self.path("full")
        if not NATIVE_POSIX:
            self.skipTest("a full device is a POSIX test")
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        except (PermissionError, AttributeError):
            if not os.path.exists("/dev/full"):
                self.skipTest("no full device here")
            os.symlink("/dev/full", path)
        return path

    def assert_converted(self, scan_name, img_name, scan):
        status, out, err = self.run_quelbex(scan_name, img_name)
        self.assertEqual((status, out, err), (0, OPENED, reference.warning(scan_name, scan)))
        self.assertEqual(self.get(img_name), reference.convert(scan))


class Usage(CliTest):
    def test_wrong_argument_count_prints_usage_and_opens_nothing(self):
        self.put("a.spm", reference.scan_bytes())
        for args in ([], ["a.spm"], ["a.spm", "b.img", "c.img"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_quelbex(*args), (255, USAGE, ""))
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.spm"])


class Conversion(CliTest):
    def test_small_raster_gives_the_exact_image(self):
        scan = reference.scan_bytes(dim1=3, dim2=4)
        self.put("a.spm", scan)
        self.assert_converted("a.spm", "a.img", scan)
        img = self.get("a.img")
        self.assertEqual(len(img), 284)
        self.assertEqual(struct.unpack_from("<hh", img, 6), (3, 4))
        self.assertEqual(struct.unpack_from("<hhhh", img, 34), (1, 4, 20, 1))

    def test_matches_the_model_on_varied_scans(self):
        rng = random.Random(2026)
        odd_steps = [0.0, -0.0, 1e-45, -3.5, 25.97, 1e30, -1e30, math.inf, -math.inf, math.nan,
                     3.4e38, 1.5e9]
        cases = [
            dict(dim1=1, dim2=1, raw=[2048]),
            dict(dim1=2, dim2=2, raw=[-2047, 2048, 0, 1]),
            dict(dim1=2, dim2=3, raw=[-2048, -2047, 2048, 5, 6, 7]),  # -2048 becomes the maximum
            dict(dim1=4, dim2=5, raw=[100 - 2047 + (i % 20) for i in range(20)]),  # 4094
            dict(dim1=3, dim2=3, raw=[9] * 9),  # flat
            dict(dim1=-2, dim2=-3, raw=[5, 900, -40, 2000, 0, 3]),  # greatest is the first
            dict(dim1=-1, dim2=-7),
            dict(dim1=1, dim2=300, raw=[rng.randrange(-32768, 32768) for _ in range(300)]),
        ]
        for _ in range(30):
            dim1, dim2 = rng.randint(1, 40), rng.randint(1, 40)
            span = rng.choice([1, 19, 27, 4096, 65536])
            base = rng.randrange(-32768, 32768)
            cases.append(dict(dim1=dim1, dim2=dim2,
                              step1=rng.choice(odd_steps + [rng.uniform(-100, 100)]),
                              step2=rng.choice(odd_steps + [rng.uniform(-1, 1)]),
                              value_step=rng.choice(odd_steps + [rng.uniform(0, 0.1)]),
                              raw=[base + rng.randrange(span) for _ in range(dim1 * dim2)]))
        for i, case in enumerate(cases):
            with self.subTest(case=i, dims=(case["dim1"], case["dim2"])):
                scan = reference.scan_bytes(**case)
                self.put("s.spm", scan)
                self.assert_converted("s.spm", "s.img", scan)

    def test_ignores_bytes_outside_the_fields_and_after_the_raster(self):
        plain = reference.scan_bytes(dim1=5, dim2=7)
        noisy = reference.scan_bytes(dim1=5, dim2=7, filler=0xA5) + b"trailing bytes"
        self.put("plain.spm", plain)
        self.put("noisy", noisy)  # no extension: paths are used as they are
        self.assertEqual(self.run_quelbex("plain.spm", "plain.img")[0], 0)
        self.assertEqual(self.run_quelbex("noisy", "noisy-image")[0], 0)
        self.assertEqual(self.get("plain.img"), self.get("noisy-image"))

    def test_replaces_an_existing_image_and_cuts_it_to_length(self):
        scan = reference.scan_bytes(dim1=3, dim2=4)
        self.put("a.spm", scan)
        for old_size in (10000, 100):
            with self.subTest(old_size=old_size):
                self.put("a.img", bytes([0x5A]) * old_size)
                self.assert_converted("a.spm", "a.img", scan)


class OutsideTheRange(CliTest):
    """Samples that the format can't hold as they are, converted as ever: the image, the open line
    and status 0, then one line on standard error that says what the image does not show."""

    def test_a_warning_follows_the_image(self):
        wide = list(range(-6000, 6286))
        cases = [  # (name, dimensions, raw samples, the line after the image)
            ("wide", (2, 6143), wide, "8190 samples lie outside -2047 to 2048 and wrap; the "
                                      "image does not show them as they are"),
            ("one below", (2, 2), [-2048, -2047, 2048, 0],
             "1 sample lies outside -2047 to 2048 and wraps; the image does not show it as it is"),
            ("one above", (1, 3), [2049, 0, 7],
             "1 sample lies outside -2047 to 2048 and wraps; the image does not show it as it is"),
            ("the ends", (2, 2), [-2047, 2048, 0, 1], None),
            ("flat", (3, 3), [9] * 9, "every sample is 9; the image is all zeros"),
            ("flat outside", (2, 2), [-6000] * 4, "every sample is -6000; the image is all zeros"),
            ("flat at the bottom", (1, 2), [-32768] * 2,
             "every sample is -32768; the image is all zeros"),
            ("one sample", (1, 1), [2048], "every sample is 2048; the image is all zeros"),
            ("negative dimensions", (-2, -3), [5, 900, -40, 3000, 0, -2100],
             "2 samples lie outside -2047 to 2048 and wrap; the image does not show them as they "
             "are"),
        ]
        for name, (dim1, dim2), raw, line in cases:
            with self.subTest(name):
                scan = reference.scan_bytes(dim1=dim1, dim2=dim2, raw=raw)
                said = "quelbex: in.spm: %s\n" % line if line else ""
                self.assertEqual(reference.warning("in.spm", scan), said)
                self.put("in.spm", scan)
                self.assertEqual(self.run_quelbex("in.spm", "out.img"), (0, OPENED, said))
                self.assertEqual(self.get("out.img"), reference.convert(scan))

    def test_samples_outside_in_several_pieces_are_all_counted(self):
        # 2^20 samples a piece: outside samples in the first, the middle and the last.
        raw = [i % 4096 - 2047 for i in range(1100 * 1000)]
        for at in (0, 1, 1048575, 1048576, 1099999):
            raw[at] = -2048 - at % 3
        scan = reference.scan_bytes(dim1=1100, dim2=1000, raw=raw)
        self.put("big.spm", scan)
        self.assertEqual(self.run_quelbex("big.spm", "big.img"),
                         (0, OPENED, "quelbex: big.spm: 5 samples lie outside -2047 to 2048 and "
                                     "wrap; the image does not show them as they are\n"))
        self.assertEqual(self.get("big.img"), reference.convert(scan))

    def test_a_run_that_fails_gives_no_warning(self):
        self.put("a.spm", reference.scan_bytes(dim1=2, dim2=2, raw=[-6000, 0, 1, 2]))
        status, out, err = self.run_quelbex("a.spm", os.path.join("no-such-folder", "a.img"))
        self.assertEqual((status, out), (1, OPENED))
        self.assertNotIn("outside", err)
        self.put("flat.spm", reference.scan_bytes(dim1=2, dim2=2, raw=[7] * 4)[:-1])
        status, out, err = self.run_quelbex("flat.spm", "flat.img")
        self.assertEqual((status, out), (1, OPENED))
        self.assertNotIn("every sample", err)

    @unittest.skipUnless(NATIVE_POSIX, "standard streams are a POSIX test")
    def test_the_warning_never_lands_in_the_image(self):
        scan = reference.scan_bytes(dim1=2, dim2=3, raw=[-6000, 0, 1, 2, 3, 6000])
        self.put("a.spm", scan)
        said = ("quelbex: a.spm: 2 samples lie outside -2047 to 2048 and wrap; the image does not "
                "show them as they are\n").encode()
        # The image on standard output: the open line and the warning go to standard error.
        done = subprocess.run([QUELBEX, "a.spm", "/dev/stdout"], cwd=self.dir, timeout=60,
                              stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, reference.convert(scan), OPENED.encode() + said))
        # The image on standard error, as a path or as the file that standard error appends to:
        # the image is all that it gets.
        done = subprocess.run([QUELBEX, "a.spm", "/dev/stderr"], cwd=self.dir, timeout=60,
                              stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, OPENED.encode(), reference.convert(scan)))
        for flags in (os.O_WRONLY | os.O_APPEND | os.O_CREAT, os.O_WRONLY | os.O_CREAT):
            with self.subTest(flags=flags):
                fd = os.open(self.path("a.img"), flags)
                try:
                    done = subprocess.run([QUELBEX, "a.spm", "a.img"], cwd=self.dir, timeout=60,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=fd)
                finally:
                    os.close(fd)
                self.assertEqual((done.returncode, done.stdout), (0, OPENED.encode()))
                self.assertEqual(self.get("a.img"), reference.convert(scan))

    @unittest.skipUnless(NATIVE_POSIX, "a full device is a POSIX test")
    def test_a_run_that_fails_on_a_full_standard_output_gives_no_warning(self):
        self.put("a.spm", reference.scan_bytes(dim1=2, dim2=2, raw=[-6000, 0, 1, 2]))
        full = os.open(self.full_device(), os.O_WRONLY)
        try:
            done = subprocess.run([QUELBEX, "a.spm", "a.img"], cwd=self.dir, timeout=60,
                                  stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        finally:
            os.close(full)
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"quelbex: standard output: No space left on device\n"))


class Refusals(CliTest):
    """A scan that can't be converted: status 1, one line naming it, no image created or touched."""

    def test_refused_scans(self):
        short_raster = reference.scan_bytes(dim1=3, dim2=4)[:-6]
        cases = [
            # name, scan bytes (None: no such file), opened, what the line says
            ("missing", None, False, "can't open the scan file: "),
            ("empty", b"", True, "the file has 0 bytes, fewer than the 512 of a scan header"),
            ("short header", bytes(100), True,
             "the file has 100 bytes, fewer than the 512 of a scan header"),
            ("short raster", short_raster, True,
             "the header promises 536 bytes (3 x 4 samples), the file has 530"),
            ("zero rows", reference.scan_bytes(dim1=0, dim2=5), True,
             "the header's dimensions 0 x 5 describe no samples"),
            ("opposite signs", reference.scan_bytes(dim1=3, dim2=-4, raw=[1] * 12), True,
             "the header's dimensions 3 x -4 describe no samples"),
            ("huge promise", reference.scan_bytes(dim1=32767, dim2=32767, raw=[1] * 44), True,
             "the header promises 2147353090 bytes (32767 x 32767 samples), the file has 600"),
        ]
        for name, scan, opened, what in cases:
            with self.subTest(name):
                if os.path.exists(self.path("in.spm")):
                    os.remove(self.path("in.spm"))
                if scan is not None:
                    self.put("in.spm", scan)
                status, out, err = self.run_quelbex("in.spm", "new.img")
                self.assertEqual(status, 1)
                self.assertEqual(out, OPENED if opened else "")
                self.assertTrue(err.startswith("quelbex: in.spm: " + what), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertFalse(os.path.exists(self.path("new.img")))
                # An image that is already there is not touched either.
                self.put("old.img", b"old image")
                self.assertEqual(self.run_quelbex("in.spm", "old.img")[0], 1)
                self.assertEqual(self.get("old.img"), b"old image")

    def test_folder_as_scan(self):
        os.mkdir(self.path("folder.spm"))
        status, out, err = self.run_quelbex("folder.spm", "x.img")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("quelbex: folder.spm: can't open the scan file: "), err)
        self.assertFalse(os.path.exists(self.path("x.img")))


class ImageFailures(CliTest):
    """The image can't be created or written: the box, a line naming the image, status 1, and the
    scan file unchanged."""

    def assert_cannot_create(self, scan_name, img_name):
        scan = self.get(scan_name)
        status, out, err = self.run_quelbex(scan_name, img_name)
        self.assertEqual((status, out), (1, OPENED))
        self.assertIn("quelbex: %s: can't create file: " % img_name, err)
        if NATIVE_POSIX:
            self.assertIn("Error: Can't create file.\n", err)
        self.assertEqual(self.get(scan_name), scan)
        return err

    def test_missing_folder(self):
        self.put("a.spm", reference.scan_bytes())
        self.assert_cannot_create("a.spm", os.path.join("no-such-folder", "a.img"))
        self.assertFalse(os.path.exists(self.path("no-such-folder")))

    def test_folder_as_image(self):
        self.put("a.spm", reference.scan_bytes())
        os.mkdir(self.path("folder.img"))
        self.assert_cannot_create("a.spm", "folder.img")

    def test_same_path_twice_leaves_the_scan_unchanged(self):
        self.put("a.spm", reference.scan_bytes(dim1=8, dim2=8))
        self.assert_cannot_create("a.spm", "a.spm")

    @unittest.skipUnless(NATIVE_POSIX, "links are a POSIX test")
    def test_links_to_the_scan_are_the_same_file(self):
        self.put("a.spm", reference.scan_bytes(dim1=8, dim2=8))
        os.link(self.path("a.spm"), self.path("hard.img"))
        os.symlink("a.spm", self.path("soft.img"))
        err = self.assert_cannot_create("a.spm", "hard.img")
        self.assertIn("in use by another open handle", err)
        self.assert_cannot_create("a.spm", "soft.img")

    @unittest.skipUnless(NATIVE_POSIX, "a terminal is a POSIX test")
    def test_box_waits_for_enter_at_a_terminal(self):
        self.put("a.spm", reference.scan_bytes())
        controller, terminal = pty.openpty()
        child = subprocess.Popen([QUELBEX, "a.spm", "no-such-folder/a.img"], cwd=self.dir,
                                 stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(terminal)
        try:
            time.sleep(0.5)
            self.assertIsNone(child.poll(), "the box did not wait for its OK button")
            os.write(controller, b"\n")
            out, err = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
            os.close(controller)
        self.assertEqual((child.returncode, out.decode()), (1, OPENED))
        self.assertIn("Error: Can't create file.\n", err.decode())

    def test_full_device(self):
        full = self.full_device()
        scan = self.put("a.spm", reference.scan_bytes())
        status, out, err = self.run_quelbex(scan, "full")
        self.assertEqual((status, out), (1, OPENED))
        self.assertEqual(err, "quelbex: full: can't write the image file: No space left on "
                              "device; the image file is left as it was\n")
        self.assertEqual(self.get(scan), reference.scan_bytes())
        self.assertTrue(os.path.lexists(full), "the device was removed")


@unittest.skipUnless(NATIVE_POSIX, "pipes as paths are a POSIX test")
class Streams(CliTest):
    def test_scan_from_a_pipe(self):
        scan = reference.scan_bytes(dim1=20, dim2=30)
        status, out, err = self.run_quelbex("/dev/stdin", "p.img", stdin=scan)
        self.assertEqual((status, out, err), (0, OPENED, ""))
        self.assertEqual(self.get("p.img"), reference.convert(scan))

    def test_pipe_that_ends_early(self):
        for scan, what in ((bytes(300), "the file has 300 bytes, fewer than the 512 of a scan "
                                        "header\n"),
                           (reference.scan_bytes(dim1=20, dim2=30)[:1000],
                            "the header promises 1712 bytes (20 x 30 samples), the file has "
                            "1000\n")):
            with self.subTest(len(scan)):
                status, out, err = self.run_quelbex("/dev/stdin", "p.img", stdin=scan)
                self.assertEqual((status, out, err), (1, OPENED, "quelbex: /dev/stdin: " + what))
                self.assertFalse(os.path.exists(self.path("p.img")))


@unittest.skipUnless(NATIVE_POSIX, "FIFOs are a POSIX test")
class StreamInterruptions(CliTest):
    """A signal while quelbex waits on a FIFO, to open it or in a read or a write: quelbex ends by
    that signal at once, with its line, and leaves no image of its own behind."""

    def test_a_signal_while_quelbex_waits_on_a_fifo(self):
        scan = reference.scan_bytes(dim1=1000, dim2=1000)  # 2 MB: far more than a pipe holds
        self.put("a.spm", scan)
        for name in ("b.spm", "c.spm", "image"):
            os.mkfifo(self.path(name))

        def write_half(ready, done):
            with open(self.path("c.spm"), "wb", buffering=0) as fifo:
                fifo.write(scan[:len(scan) // 2])
                ready.set()
                done.wait(60)

        def read_a_little(ready, done):
            with open(self.path("image"), "rb", buffering=0) as fifo:
                fifo.read(1000)
                ready.set()
                done.wait(60)

        # (the arguments, what feeds the FIFO, what quelbex prints on each stream)
        cases = [
            (["b.spm", "a.img"], None, "", "quelbex: a.img: interrupted\n"),
            (["c.spm", "a.img"], write_half, OPENED, "quelbex: a.img: interrupted\n"),
            (["a.spm", "image"], None, OPENED, "quelbex: image: interrupted\n"),
            (["a.spm", "image"], read_a_little, OPENED,
             "quelbex: image: interrupted; the image file is incomplete\n"),
        ]
        for args, feed, out, err in cases:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(args=args, feed=feed and feed.__name__, signal=signum.name):
                    with harness.ChildOnAStream(self, "quelbex", [QUELBEX, *args], feed,
                                                cwd=self.dir) as child:
                        child.process.send_signal(signum)
                        child.process.wait(timeout=5)
                    self.assertEqual((child.process.returncode, child.out.decode(),
                                      child.err.decode()), (-signum, out, err))
                    self.assertFalse(os.path.exists(self.path("a.img")))
                    self.assertTrue(stat.S_ISFIFO(os.stat(self.path("image")).st_mode))


def find_program(name):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    return None


GDB = find_program("gdb") if NATIVE_POSIX else None
STRACE = find_program("strace") if NATIVE_POSIX else None
BOX_TOOLS = EMULATOR and find_program("Xvfb") and find_program("xdotool")


@unittest.skipUnless(BOX_TOOLS, "needs a Windows build under Wine, Xvfb and xdotool")
class WindowsErrorBox(CliTest):
    """The real message box, on a virtual display: it is there, captioned "Error", the run waits
    for it, and its OK button (Enter) ends the run."""

    def test_box_waits_for_its_ok_button(self):
        self.put("a.spm", reference.scan_bytes())
        ready, written = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(written), "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp"], pass_fds=[written],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(written)
        env = dict(os.environ, DISPLAY=":" + os.read(ready, 16).decode().strip(),
                   WINEPREFIX=self.path("prefix"), WINEDEBUG="-all")
        os.close(ready)
        child = None
        try:
            child = subprocess.Popen(EMULATOR + [QUELBEX, "a.spm", "no-such-folder/a.img"],
                                     cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            box = ""
            for attempt in range(2):
                for _ in range(240):  # a new Wine prefix takes a while
                    box = subprocess.run(["xdotool", "search", "--name", "^Error$"], env=env,
                                         capture_output=True, text=True).stdout.split()
                    if box or child.poll() is not None:
                        break
                    time.sleep(0.25)
                if box or child.poll() is None:
                    break
                out, err = child.communicate(timeout=30)
                # A Wine that failed while it set up its new prefix is tried once more; a quelbex
                # that ran and showed no box is a failure.
                if attempt == 1 or b"can't create file" in err:
                    self.fail("no window captioned Error; the run ended with %s: %r %r"
                              % (child.returncode, out, err))
                child = subprocess.Popen(EMULATOR + [QUELBEX, "a.spm", "no-such-folder/a.img"],
                                         cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertTrue(box, "no window captioned Error")
            time.sleep(1)
            self.assertIsNone(child.poll(), "the run did not wait for the box")
            for _ in range(40):
                subprocess.run(["xdotool", "key", "--window", box[0], "Return"], env=env,
                               capture_output=True)
                if child.poll() is not None:
                    break
                time.sleep(0.5)
            out, err = child.communicate(timeout=30)
            self.assertEqual((child.returncode, out.decode().replace("\r\n", "\n")), (1, OPENED))
            self.assertIn("quelbex: no-such-folder/a.img: can't create file: ", err.decode())
        finally:
            if child and child.poll() is None:
                child.kill()
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
            xvfb.kill()
            xvfb.wait()


# The first argument of a call, where a breakpoint at the start of a C library function stops.
FIRST_ARGUMENT = {"x86_64": "$rdi", "aarch64": "$x0"}.get(platform.machine())


def at_open(path):
    """The gdb command that stops at the C library's open of |path|, before the system call."""
    return 'break -qualified open64 if $_streq((char *)%s, "%s")' % (FIRST_ARGUMENT, path)


def at_call(function, nth=1):
    """The gdb commands that stop at the |nth| call from here on of the C library's wrapper of
    the system call |function|."""
    return ["break -qualified " + function] + (["ignore $bpnum %d" % (nth - 1)] if nth > 1 else [])


@unittest.skipUnless(GDB and FIRST_ARGUMENT, "needs gdb on POSIX, on x86-64 or ARM64")
class GdbTest(CliTest):
    """Faults that strike in the middle of a run, from another process or as a signal: quelbex is
    stopped under gdb at a system call (at the start of its wrapper in the C library, never at a
    function of quelbex's own), the fault is made from the shell or as a signal, and the run goes
    on."""

    def run_under_gdb(self, args, stop, commands):
        """Runs quelbex with |args| under gdb and, once the gdb commands |stop| (breakpoints)
        stopped it, the gdb |commands|; returns quelbex's status (minus the signal number where a
        signal ended it) and everything printed. Every breakpoint set must have been reached."""
        env = dict(os.environ)
        # LeakSanitizer can't run under ptrace; the last setting of an option wins.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        # The signals go to quelbex as they would without gdb; the breakpoints are in the C
        # library, which is loaded once the run starts.
        script = ["-ex", "handle SIGINT SIGTERM SIGHUP nostop noprint pass",
                  "-ex", "set breakpoint pending on"]
        for command in [*stop, "run", *commands]:
            script += ["-ex", command]
        done = subprocess.run([GDB, "-q", "-batch", "-nx", *script, "--args", QUELBEX, *args],
                              cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        output = done.stdout + done.stderr
        placed = set(re.findall(r"^Breakpoint (\d+) (?:at |\()", output, re.M))
        reached = set(re.findall(r"^Breakpoint (\d+)(?:\.\d+)?, ", output, re.M))
        self.assertTrue(placed and placed <= reached, output)
        if "exited normally" in output:
            return 0, output
        for line in output.splitlines():
            if "exited with code" in line:
                return int(line.rsplit(" ", 1)[1].rstrip("]"), 8), output
            if line.startswith("Program terminated with signal "):
                name = line.split()[4].rstrip(",")
                return -getattr(signal, name), output
        self.fail(output)

    def run_stopped(self, args, stop, shell):
        """Runs quelbex with |args| and, once |stop| stopped it, the shell command |shell|."""
        return self.run_under_gdb(args, stop, ["shell " + shell, "delete", "continue"])


class RealFaults(GdbTest):
    """Two runs that cross. (A scan that shrinks after its size was checked:
    tests/race_test.cpp.)"""

    def test_crossed_conversions_keep_both_scans(self):
        # a -> b is stopped, once holding only its scan a and once also holding its image b,
        # while b -> a runs from start to end.
        other = ("%s b.spm a.spm > p2.out 2> p2.err; echo $? > p2.status; cp b.spm b.after-p2"
                 % " ".join(EMULATOR + [QUELBEX]))
        # Stopped at the open of the image b, or at the first flush, of b's zeroed header.
        for stop, refused in (([at_open("b.spm")], "quelbex: a.spm: can't create file: "),
                              (at_call("fsync"), "quelbex: b.spm: can't open the scan file: ")):
            with self.subTest(stopped_at=stop[0]):
                a = self.put("a.spm", reference.scan_bytes(dim1=9, dim2=9))
                b = self.put("b.spm", reference.scan_bytes(dim1=5, dim2=7, filler=1))
                scan_a, scan_b = self.get(a), self.get(b)
                status, output = self.run_stopped([a, b], stop, other)
                self.assertEqual(status, 0, output)
                self.assertEqual(self.get("p2.status"), b"1\n")
                err = self.get("p2.err").decode()
                self.assertTrue(err.startswith(refused), err)
                self.assertIn("in use by another open handle", err)
                self.assertEqual(err.count("quelbex: "), 1, err)
                self.assertEqual(self.get("a.spm"), scan_a)
                if stop[0].startswith("break -qualified open64"):  # a -> b had not yet opened b
                    self.assertEqual(self.get("b.after-p2"), scan_b)
                # Then a -> b wrote its image over b.
                self.assertEqual(self.get("b.spm"), reference.convert(scan_a))


def image_state(data, new, old=None):
    """What an image path holds: "none", "invalid" (not an image), "new", "old", or "WRONG"."""
    if data is None:
        return "none"
    if len(data) < 4 or data[:4] != struct.pack("<I", 0x40466666):
        return "invalid"
    if data == new:
        return "new"
    if old is not None and data == old:
        return "old"
    return "WRONG"


@unittest.skipUnless(GDB, "needs gdb on POSIX")
class Interruptions(GdbTest):
    """SIGINT, SIGTERM and SIGHUP: a created image is removed, an older one left plainly invalid,
    one line says so, and the process ends by the same signal."""

    def setUp(self):
        super().setUp()
        # Two pieces, of samples that the format holds as they are.
        self.scan = reference.scan_bytes(dim1=1100, dim2=1000,
                                         raw=[i % 4096 - 2047 for i in range(1100 * 1000)])
        self.put("a.spm", self.scan)
        self.new = reference.convert(self.scan)
        self.old = reference.convert(reference.scan_bytes(dim1=5, dim2=5))

    def test_a_signal_while_the_samples_are_written(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for existing in (False, True):
                with self.subTest(signal=sig.name, existing=existing):
                    if os.path.exists(self.path("a.img")):
                        os.remove(self.path("a.img"))
                    if existing:
                        self.put("a.img", self.old)
                    # Stopped at the second write: the image is open, and half written.
                    status, output = self.run_under_gdb(
                        ["a.spm", "a.img"], at_call("pwrite64", 2),
                        ["delete", "signal " + sig.name])
                    self.assertEqual(status, -sig, output)
                    if existing:
                        self.assertIn("quelbex: a.img: interrupted; the image file is incomplete\n",
                                      output)
                        self.assertEqual(image_state(self.get("a.img"), self.new, self.old),
                                         "invalid")
                    else:
                        self.assertIn("quelbex: a.img: interrupted; the incomplete image was "
                                      "removed\n", output)
                        self.assertFalse(os.path.exists(self.path("a.img")))
                    self.assertEqual(self.get("a.spm"), self.scan)

    def test_the_line_of_a_signal_says_what_is_left_at_the_image_path(self):
        # At the image's close: after its last flush (of its header, or of a new one's folder),
        # where interruptions are held back while the handle leaves the table.
        closing = (at_call("fsync", 3), ["delete", *at_call("pthread_sigmask"), "continue"])
        cases = [  # (existing image, where the signal comes, the line's end, what is left)
            (True, (at_call("pwrite64"), []), "the image file is left as it was", "old"),
            (True, (at_call("pwrite64", 2), []), "the image file is incomplete", "invalid"),
            (True, closing, "the image was complete on the disk and is left in place", "new"),
            (False, closing, "the image was complete on the disk and is left in place", "new"),
        ]
        for existing, (stop, then), end, left in cases:
            with self.subTest(existing=existing, end=end):
                if os.path.exists(self.path("a.img")):
                    os.remove(self.path("a.img"))
                if existing:
                    self.put("a.img", self.old)
                status, output = self.run_under_gdb(["a.spm", "a.img"], stop,
                                                    then + ["delete", "signal SIGINT"])
                self.assertEqual(status, -signal.SIGINT, output)
                self.assertIn("quelbex: a.img: interrupted; %s\n" % end, output)
                self.assertEqual(output.count("interrupted"), 1, output)
                self.assertEqual(image_state(self.get("a.img"), self.new, self.old), left)

    def test_a_signal_before_the_image_is_opened(self):
        # At the read of the scan's samples, the second read of its descriptor.
        status, output = self.run_under_gdb(
            ["a.spm", "a.img"], [at_open("a.spm")],
            ["finish", "set $scan = $", "delete",
             "break -qualified read if %s == $scan" % FIRST_ARGUMENT, "ignore $bpnum 1",
             "continue", "delete", "signal SIGINT"])
        self.assertEqual(status, -signal.SIGINT)
        self.assertIn("quelbex: a.img: interrupted\n", output)
        self.assertFalse(os.path.exists(self.path("a.img")))

    def test_a_signal_that_the_caller_ignores_stays_ignored(self):
        # nohup: SIGHUP set to be ignored before quelbex starts, then sent again and again.
        child = subprocess.Popen(EMULATOR + [QUELBEX, "a.spm", "a.img"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        while child.poll() is None:
            child.send_signal(signal.SIGHUP)
            time.sleep(0.001)
        out, err = child.communicate(timeout=60)
        self.assertEqual((child.returncode, out.decode(), err), (0, OPENED, b""))
        self.assertEqual(self.get("a.img"), self.new)

    def test_a_second_signal_during_the_clean_up_gives_one_line_and_the_first_signal(self):
        # Stopped in the clean-up of a SIGINT, a SIGTERM arrives: it waits, and the process ends
        # by the SIGINT with the one line.
        # The clean-up's removal of the image, once the second write is under way.
        status, output = self.run_under_gdb(
            ["a.spm", "a.img"], at_call("pwrite64", 2),
            ["delete", "break -qualified unlink", "signal SIGINT",
             "call (int)kill((int)getpid(), 15)", "delete", "continue"])
        self.assertEqual(status, -signal.SIGINT, output)
        self.assertEqual(output.count("interrupted"), 1, output)
        self.assertIn("quelbex: a.img: interrupted; the incomplete image was removed\n", output)
        self.assertFalse(os.path.exists(self.path("a.img")))

    def test_signals_at_random_instants_of_a_large_conversion(self):
        scan = reference.scan_bytes(dim1=2048, dim2=2048, raw=[(i * 7919) % 4096 - 2047
                                                               for i in range(2048 * 2048)])
        self.put("big.spm", scan)
        new = reference.convert(scan)
        started = time.perf_counter()
        self.assertEqual(self.run_quelbex("big.spm", "big.img")[0], 0)
        whole = time.perf_counter() - started
        rng = random.Random(9)
        interrupted = 0
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            for existing in (False, True, False, True):
                if os.path.exists(self.path("big.img")):
                    os.remove(self.path("big.img"))
                if existing:
                    self.put("big.img", self.old)
                child = subprocess.Popen(EMULATOR + [QUELBEX, "big.spm", "big.img"], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                time.sleep(rng.uniform(0, whole))
                child.send_signal(sig)
                out, err = child.communicate(timeout=60)
                data = self.get("big.img") if os.path.exists(self.path("big.img")) else None
                state = image_state(data, new, self.old if existing else None)
                with self.subTest(signal=sig.name, existing=existing, state=state):
                    self.assertIn(child.returncode, (0, -sig))
                    self.assertNotEqual(state, "WRONG")
                    if existing:
                        self.assertNotEqual(state, "none", "an older image was removed")
                    if child.returncode == 0:
                        self.assertEqual(state, "new")
                    elif sig != signal.SIGKILL:
                        # A new image is removed, unless the signal came once it was complete; an
                        # older one is whole, plainly invalid, or replaced.
                        self.assertIn(state, ("old", "invalid", "new") if existing else
                                      ("none", "new"), err)
                        # Nothing is said only where the signal came before quelbex could start.
                        # An older image that nothing was written to yet is left as it was; an
                        # image complete on the disk stays.
                        self.assertTrue(err.decode().endswith(
                            ("interrupted\n", "; the incomplete image was removed\n",
                             "; the image file is incomplete\n")) or
                            (err.endswith(b"; the image file is left as it was\n") and
                             state == "old") or
                            (err.endswith(b"; the image was complete on the disk and is left in "
                                          b"place\n") and state == "new") or
                            (err == b"" and state in ("none", "old")), err)
                    interrupted += child.returncode < 0 and state != "new"
                self.assertEqual(self.get("big.spm"), scan)
        self.assertGreater(interrupted, 0, "no signal came while quelbex ran")


class Races(GdbTest):
    """Other programs at the same files: a file someone else holds or put at the path is never
    removed, and a scan that keeps changing is refused. (A scan that changes while it is read, and
    an image whose folder goes away: tests/race_test.cpp.)"""

    def test_a_run_that_loses_the_sharing_check_leaves_the_other_runs_file(self):
        self.put("a.spm", reference.scan_bytes())
        holder = os.environ["QUELBEX_HOLD_IMAGE"]
        # quelbex is stopped just after it created a.img, before its sharing check; another
        # writer then opens a.img, writes it and holds it as quelbex would. quelbex goes on, or
        # is interrupted right there.
        for then, status, line in (
                ("continue", 1, "quelbex: a.img: can't create file: the file is in use"),
                ("signal SIGINT", -signal.SIGINT, "quelbex: a.img: interrupted\n")):
            with self.subTest(then=then):
                if os.path.exists(self.path("a.img")):
                    os.remove(self.path("a.img"))
                got, output = self.run_under_gdb(
                    ["a.spm", "a.img"], [at_open("a.img")],
                    ["finish", "delete", "shell %s a.img theirs" % holder, then])
                self.assertEqual(got, status, output)
                self.assertIn(line, output)
                self.assertEqual(self.get("a.img"), b"theirs")

    def test_an_interruption_between_the_create_and_the_sharing_check_removes_the_file(self):
        self.put("a.spm", reference.scan_bytes())
        # Stopped just after the exclusive create of a.img, with interruptions held back until
        # its sharing is settled: the signal waits, then finds the file in the table.
        got, output = self.run_under_gdb(
            ["a.spm", "a.img"], [at_open("a.img")], ["finish", "delete", "signal SIGINT"])
        self.assertEqual(got, -signal.SIGINT, output)
        self.assertIn("quelbex: a.img: interrupted; the incomplete image was removed\n", output)
        self.assertFalse(os.path.exists(self.path("a.img")))

    def test_a_file_put_at_the_path_is_not_removed(self):
        self.put("a.spm", reference.scan_bytes(dim1=1100, dim2=1000))
        self.put("other", b"someone else's file")
        status, output = self.run_under_gdb(
            ["a.spm", "a.img"], at_call("pwrite64"),
            ["delete", "shell mv other a.img", "signal SIGTERM"])
        self.assertEqual(status, -signal.SIGTERM, output)
        self.assertEqual(self.get("a.img"), b"someone else's file")

    def test_a_scan_whose_times_keep_moving_is_refused_and_one_ahead_of_the_clock_waited_for(self):
        scan = reference.scan_bytes(dim1=20, dim2=30)
        self.put("in.spm", scan)
        # A writer that keeps giving the scan new times a little ahead of the clock.
        toucher = subprocess.Popen([sys.executable, "-c", (
            "import os, sys, time\n"
            "while True:\n"
            "    t = time.time_ns() + 50000000\n"
            "    os.utime(sys.argv[1], ns=(t, t))\n"
            "    time.sleep(0.002)\n"), self.path("in.spm")])
        try:
            while os.stat(self.path("in.spm")).st_mtime_ns < time.time_ns():
                time.sleep(0.01)
            status, out, err = self.run_quelbex("in.spm", "out.img")
        finally:
            toucher.kill()
            toucher.wait()
        self.assertEqual((status, err),
                         (1, "quelbex: in.spm: the scan file is still being written\n"))
        self.assertFalse(os.path.exists(self.path("out.img")))
        # Times a second ahead are waited for; an hour ahead (another machine's clock) can't be.
        for ahead in (1, 3600):
            with self.subTest(ahead=ahead):
                t = time.time_ns() + ahead * 1000000000
                os.utime(self.path("in.spm"), ns=(t, t))
                self.assert_converted("in.spm", "out.img", scan)


class CoarseClock(CliTest):
    """A scan rewritten while it is read, on a file system whose times move in coarse ticks: a
    rewrite in the same tick as the write before keeps the size and every time of the file."""

    WRITER = r"""
import os, random, sys, time
path, first, second = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
half = len(first) // 2
rng = random.Random(1)
with open(path, "r+b", buffering=0) as f:
    while True:
        for version in (first, second):
            # Half by half, in place: in between, the file holds neither version.
            f.seek(0); f.write(version[:half])
            f.seek(half); f.write(version[half:])
            time.sleep(rng.choice((0, 0, 0.0005, 0.002)))
"""

    def setUp(self):
        super().setUp()
        if not NATIVE_POSIX or os.geteuid() != 0:
            self.skipTest("mounting a ramfs needs root on Linux")
        self.mount = self.path("ramfs")
        os.mkdir(self.mount)
        if subprocess.run(["mount", "-t", "ramfs", "ramfs", self.mount],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine can't mount a ramfs")

    def tearDown(self):
        subprocess.run(["umount", "-l", self.mount], capture_output=True)
        super().tearDown()

    def test_a_scan_rewritten_in_the_same_tick_is_never_converted(self):
        first = reference.scan_bytes(dim1=128, dim2=128, raw=[i % 4000 for i in range(128 * 128)])
        second = reference.scan_bytes(dim1=128, dim2=128, raw=[(7 * i) % 4000 - 2000
                                                               for i in range(128 * 128)])
        self.put("first.spm", first)
        self.put("second.spm", second)
        scan = os.path.join(self.mount, "scan.spm")
        image = os.path.join(self.mount, "scan.img")
        with open(scan, "wb") as f:
            f.write(first)

        def real_time():
            # A write is stamped before its bytes are copied: a writer preempted in the middle of a
            # copy for longer than quelbex's read can't be seen by any time (a limit stated in the
            # manual). Real-time priority keeps a busy machine from preempting it so.
            try:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            except (AttributeError, OSError):
                pass
        writer = subprocess.Popen([sys.executable, "-c", self.WRITER, scan,
                                   self.path("first.spm"), self.path("second.spm")],
                                  preexec_fn=real_time)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        allowed = (reference.convert(first), reference.convert(second))
        outcomes = {}
        for _ in range(300):
            status, _, err = self.run_quelbex(scan, image)
            if status == 0:
                with open(image, "rb") as f:
                    self.assertTrue(f.read() in allowed, "an image of neither version")
            else:
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r": the scan file (changed while it was read|is still being "
                                      r"written)\n$")
            outcomes[status] = outcomes.get(status, 0) + 1
        if 1 not in outcomes:  # a machine too busy to let the writer run
            self.skipTest("the writer never ran while quelbex read: %r" % outcomes)


class TwoFileSystems(CliTest):
    """Files on two file systems whose inode numbers are the same: one file is known by its
    device and its inode together."""

    def setUp(self):
        super().setUp()
        if not NATIVE_POSIX or os.geteuid() != 0:
            self.skipTest("mounting two tmpfs needs root on Linux")
        self.mounts = []
        for name in ("one", "two"):
            path = self.path(name)
            os.mkdir(path)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", path],
                              capture_output=True).returncode != 0:
                self.tearDown()
                self.skipTest("this machine can't mount a tmpfs")
            self.mounts.append(path)

    def tearDown(self):
        for path in getattr(self, "mounts", []):
            subprocess.run(["umount", "-l", path], capture_output=True)
        self.mounts = []
        super().tearDown()

    def test_equal_inode_numbers_on_two_file_systems_are_two_files(self):
        scan = reference.scan_bytes(dim1=6, dim2=7)
        one, two = self.mounts
        # Fresh file systems number their first files alike.
        with open(os.path.join(one, "a.spm"), "wb") as f:
            f.write(scan)
        with open(os.path.join(two, "a.img"), "wb") as f:
            f.write(b"old")
        if os.stat(os.path.join(one, "a.spm")).st_ino != os.stat(os.path.join(two, "a.img")).st_ino:
            self.skipTest("the two file systems gave their files different inode numbers")
        status, out, err = self.run_quelbex("one/a.spm", "two/a.img")
        self.assertEqual((status, out, err), (0, OPENED, ""))
        self.assertEqual(self.get("two/a.img"), reference.convert(scan))


@unittest.skipUnless(EMULATOR and os.name == "posix", "needs a Windows build under Wine")
class WindowsInterruptions(CliTest):
    """Ctrl-C under Wine: Wine turns a SIGINT into the console's Ctrl-C event where the program has
    a terminal, so quelbex.exe runs on a pseudo-terminal here, held at a pipe that waits."""

    CONTROL_C_EXIT = 0xC000013A & 0xFF  # what the status of a Windows process leaves to a shell

    def run_interrupted(self, args, feed):
        """Runs quelbex.exe with |args| on a terminal, |feed| serving its pipe in a thread, and
        sends SIGINT once it waits; returns the status and what it wrote."""
        feeder = threading.Thread(target=feed)
        feeder.start()
        controller, terminal = pty.openpty()
        child = subprocess.Popen(EMULATOR + [QUELBEX, *args], cwd=self.dir, stdin=terminal,
                                 stdout=terminal, stderr=terminal)
        os.close(terminal)
        time.sleep(3)  # Wine's start, then the wait at the pipe
        child.send_signal(signal.SIGINT)
        out = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(controller)
        child.wait(timeout=60)
        feeder.join(timeout=60)
        # Wine's console draws each character with escape sequences; a space is a cursor move.
        text = re.sub(rb"\x1b\[K\x1b\[1C", b" ", out)
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", text).replace(b"\r", b"")
        return child.returncode, text.decode()

    def test_ctrl_c_while_the_scan_is_read(self):
        os.mkfifo(self.path("scan"))
        header = reference.scan_bytes(dim1=100, dim2=100)[:512]

        def feed():
            with open(self.path("scan"), "wb") as scan:
                scan.write(header)
                scan.flush()
                time.sleep(6)  # the rest never comes in time

        status, text = self.run_interrupted(["scan", "a.img"], feed)
        self.assertEqual(status, self.CONTROL_C_EXIT, text)
        self.assertIn("quelbex: a.img: interrupted\n", text)
        self.assertFalse(os.path.exists(self.path("a.img")))

    def test_ctrl_c_while_the_image_is_written(self):
        self.put("a.spm", reference.scan_bytes(dim1=1000, dim2=1000, raw=[1] * 1000000))
        os.mkfifo(self.path("image"))

        def feed():
            with open(self.path("image"), "rb") as image:
                image.read(1000)
                time.sleep(6)  # a reader that stalls: the writer waits at the full pipe
                image.read()

        status, text = self.run_interrupted(["a.spm", "image"], feed)
        self.assertEqual(status, self.CONTROL_C_EXIT, text)
        self.assertIn("quelbex: image: interrupted; the image file is incomplete\n", text)


@unittest.skipUnless(NATIVE_POSIX, "standard streams and limits are a POSIX test")
class Console(CliTest):
    """Standard streams that are closed, full or gone, an image that is a stream, and limits."""

    def setUp(self):
        super().setUp()
        self.scan = reference.scan_bytes(dim1=30, dim2=40)
        self.put("a.spm", self.scan)

    def spawn(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([QUELBEX, *args], cwd=self.dir, timeout=60, **kwargs)

    def test_a_standard_stream_that_is_the_scan_is_never_written(self):
        os.link(self.path("a.spm"), self.path("link.spm"))
        cases = [  # (stream, how it is opened, the file it names, what stays on standard error)
            ("stdout", os.O_WRONLY | os.O_APPEND, "a.spm",
             b"quelbex: a.spm: standard output is the scan file\n"),
            ("stdout", os.O_RDWR, "a.spm", b"quelbex: a.spm: standard output is the scan file\n"),
            ("stdout", os.O_WRONLY | os.O_APPEND, "link.spm",
             b"quelbex: a.spm: standard output is the scan file\n"),
            ("stderr", os.O_WRONLY | os.O_APPEND, "a.spm", None),
        ]
        for stream, flags, target, said in cases:
            with self.subTest(stream=stream, target=target, flags=flags):
                fd = os.open(self.path(target), flags)
                try:
                    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
                    streams[stream] = fd
                    done = self.spawn(["a.spm", "a.img"], **streams)
                finally:
                    os.close(fd)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(self.get("a.spm"), self.scan)
                self.assertFalse(os.path.exists(self.path("a.img")))
                if said is not None:
                    self.assertEqual((done.stdout, done.stderr), (None, said))
                else:
                    self.assertEqual(done.stdout, b"")  # not even the open line

    def test_a_reader_that_went_away_costs_nothing(self):
        reader, writer = os.pipe()
        os.close(reader)
        done = self.spawn(["a.spm", "a.img"], stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(self.get("a.img"), reference.convert(self.scan))

    def test_a_full_standard_output_is_reported(self):
        full = os.open(self.full_device(), os.O_WRONLY)
        try:
            done = self.spawn(["a.spm", "a.img"], stdout=full, stderr=subprocess.PIPE)
        finally:
            os.close(full)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"quelbex: standard output: No space left on device\n")
        self.assertEqual(self.get("a.img"), reference.convert(self.scan))

    def test_a_closed_standard_error_is_dev_null_while_quelbex_runs(self):
        # quelbex waits at a FIFO for the rest of its scan, with descriptor 2 closed at its start:
        # the descriptor is /dev/null then, so no file of the run can become it.
        os.mkfifo(self.path("slow.spm"))
        child = subprocess.Popen([QUELBEX, "slow.spm", "out.img"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 preexec_fn=lambda: os.close(2))
        with open(self.path("slow.spm"), "wb") as writer:
            writer.write(self.scan[:1000])
            writer.flush()
            self.assertEqual(child.stdout.readline(), OPENED.encode())
            self.assertEqual(os.readlink("/proc/%d/fd/2" % child.pid), "/dev/null")
            writer.write(self.scan[1000:])
        child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0)
        self.assertEqual(self.get("out.img"), reference.convert(self.scan))

    def test_closed_standard_streams(self):
        for closed in ((0, 1, 2), (1, 2), (1,)):
            with self.subTest(closed=closed):
                done = self.spawn(["a.spm", "a.img"], stdin=None, close_fds=True,
                                  preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(done.returncode, 0)
                self.assertEqual(self.get("a.img"), reference.convert(self.scan))
                self.assertEqual(self.get("a.spm"), self.scan)

    def test_image_to_a_pipe(self):
        for target in ("/dev/stdout", "fifo"):
            with self.subTest(target=target):
                if target == "fifo":
                    os.mkfifo(self.path("fifo"))
                    child = subprocess.Popen(["cat", "fifo"], cwd=self.dir, stdout=subprocess.PIPE)
                    done = self.spawn(["a.spm", "fifo"], capture_output=True)
                    image = child.communicate(timeout=60)[0]
                    self.assertEqual(done.stdout, OPENED.encode())
                else:
                    done = self.spawn(["a.spm", "/dev/stdout"], capture_output=True)
                    image = done.stdout
                    self.assertEqual(done.stderr, OPENED.encode())  # the line keeps out of it
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(image, reference.convert(self.scan))

    def test_a_file_size_limit_is_a_failed_write(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))  # noqa: E731
        done = self.spawn(["a.spm", "a.img"], capture_output=True, preexec_fn=limit)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"quelbex: a.img: can't write the image file: File too "
                                      b"large; the incomplete image was removed\n")
        self.assertFalse(os.path.exists(self.path("a.img")))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting needs root")
    def test_a_full_file_system(self):
        small = self.path("small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine lets no test mount a file system")
        try:
            big = reference.scan_bytes(dim1=1000, dim2=1000, raw=[1] * 1000000)
            self.put("big.spm", big)
            done = self.spawn(["big.spm", os.path.join(small, "big.img")], capture_output=True)
            self.assertEqual(done.returncode, 1)
            self.assertTrue(done.stderr.endswith(b"No space left on device; the incomplete image "
                                                 b"was removed\n"), done.stderr)
            self.assertEqual(os.listdir(small), [])
        finally:
            subprocess.run(["umount", small])

    @unittest.skipUnless(os.environ.get("QUELBEX_NO_OFD_LOCKS"), "needs the lock-less shim")
    def test_share_modes_hold_without_file_locks(self):
        os.link(self.path("a.spm"), self.path("hard.img"))
        env = dict(os.environ, LD_PRELOAD=os.environ["QUELBEX_NO_OFD_LOCKS"])
        for image in ("a.spm", "hard.img"):
            with self.subTest(image=image):
                done = subprocess.run([QUELBEX, "a.spm", image], cwd=self.dir, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"can't create file: the file is in use", done.stderr)
                self.assertEqual(self.get("a.spm"), self.scan)


@unittest.skipUnless(STRACE, "needs strace on POSIX")
class SystemCalls(CliTest):
    """What a conversion asks of the scan's and the image's descriptors: nothing that the open
    already told, and the share-mode marks with as few locks as they take (bench/syscalls.py
    counts every call of a batch)."""

    KINDS = {"fcntl": "lock", "fstat": "stat", "newfstatat": "stat", "statx": "stat",
             "lseek": "seek"}

    def test_the_scan_and_a_new_image_are_asked_only_what_is_needed(self):
        scan = reference.scan_bytes()
        self.assert_converted(self.put("a.spm", scan), "a.img", scan)
        # The first run waited for the clock to pass the new scan's times; the run counted doesn't.
        os.remove(self.path("a.img"))
        trace = self.path("trace")
        # LeakSanitizer can't run under a tracer, and the calls counted are the program's own.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        subprocess.run([STRACE, "-f", "-y", "-o", trace, "-e", "trace=" + ",".join(self.KINDS),
                        QUELBEX, "a.spm", "a.img"], cwd=self.dir, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, check=True, env=env)
        asked = {}
        with open(trace) as f:
            for line in f:
                call = re.match(r"(?:\d+ +)?(\w+)\(\d+<([^>]*)>", line)
                if call and call.group(1) in self.KINDS:
                    key = (os.path.basename(call.group(2)), self.KINDS[call.group(1)])
                    asked[key] = asked.get(key, 0) + 1
        expected = {
            ("a.spm", "stat"): 2,  # at the open, and after the read for the change check
            ("a.spm", "lock"): 3,  # its two marks, which are not side by side; one look for others'
            ("a.spm", "seek"): 0,  # the header is where the open left the file
            ("a.img", "stat"): 1,  # at the open
            ("a.img", "lock"): 1,  # one exclusive lock places its marks and tests for others'
            ("a.img", "seek"): 0,  # the samples and the header are each written at their place
        }
        self.assertEqual({key: asked.get(key, 0) for key in expected}, expected)


if __name__ == "__main__":
    harness.main()
