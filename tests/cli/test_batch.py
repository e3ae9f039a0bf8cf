"""End-to-end tests of quelbex-batch: exit status, standard output and error, and the images it
writes, against the independent model of the conversion (reference.py) and against quelbex itself.

Run by CTest with QUELBEX_BATCH and QUELBEX set to the binaries and, for a cross build,
QUELBEX_EMULATOR to the command that runs them (its words joined by "|"). Exits 77 when every
case it ran was skipped, so that CTest reports the group as skipped."""

import errno
import hashlib
import html
import json
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import png  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, NATIVE_POSIX, QUELBEX  # noqa: E402

BATCH = os.environ.get("QUELBEX_BATCH", "quelbex-batch")
VERSION_BYTES = struct.pack("<I", 0x40466666)
# Wine takes the command line in the Unix locale's encoding: a UTF-8 one, so that names in any
# script reach the programs.
ENVIRONMENT = dict(os.environ, LC_ALL="C.UTF-8")
# What --shard auto reads: a test that sets some clears the others, which a suite run inside an
# array job would have.
ARRAY_TASK_VARIABLES = {
    "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
    "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP", "PBS_ARRAY_INDEX", "PBS_ARRAYID",
    "SGE_TASK_ID", "SGE_TASK_FIRST", "SGE_TASK_LAST", "SGE_TASK_STEPSIZE", "LSB_JOBINDEX",
    "LSB_JOBINDEX_END", "LSB_JOBINDEX_STEP", "JOB_COMPLETION_INDEX", "AWS_BATCH_JOB_ARRAY_INDEX",
    "AWS_BATCH_JOB_ARRAY_SIZE"}


def summary(converted=0, up_to_date=0, failed=0, interrupted=0, not_started=0, outside=0,
            flat=0):
    """The last line of a batch; the counts after "failed", and those of the converted, are said
    only where they are not 0."""
    total = converted + up_to_date + failed + interrupted + not_started
    counts = ["%d converted" % converted]
    if outside:
        counts.append("%d of them with samples outside the range" % outside)
    if flat:
        counts.append("%d of them flat" % flat)
    counts += ["%d up to date" % up_to_date, "%d failed" % failed]
    if interrupted:
        counts.append("%d interrupted" % interrupted)
    if not_started:
        counts.append("%d not started" % not_started)
    noun = "scan" if total == 1 else "scans"
    return "quelbex-batch: %d %s: %s" % (total, noun, ", ".join(counts))


def batch_warning(name, scan):
    """What the batch says of the converted |scan| |name| that quelbex would warn of: the same."""
    return reference.warning(name, scan).replace("quelbex: ", "quelbex-batch: ", 1)


def slashes(text):
    """Paths as a Windows build shows them, with the separators of the test."""
    return text.replace("\\", "/") if EMULATOR else text


def scan_of(seed, dim1=None, dim2=None):
    """A scan whose samples lie within -2047 to 2048, whose image shows them as they are: the
    tests of samples that wrap make their own."""
    rng = random.Random(seed)
    dim1 = dim1 or rng.randint(1, 30)
    dim2 = dim2 or rng.randint(1, 30)
    base = rng.randrange(-2047, 2049 - 4000)
    return reference.scan_bytes(dim1=dim1, dim2=dim2, step1=rng.uniform(-5, 5),
                                step2=rng.uniform(0, 1), value_step=rng.uniform(0, 0.1),
                                raw=[base + rng.randrange(4000) for _ in range(dim1 * dim2)])


class BatchTest(harness.FolderTest):
    prefix = "quelbex-batch-"

    def put(self, name, data):
        self.write(name, data)
        return data

    def files(self, top=""):
        """Every file below |top|, as paths relative to the test's folder."""
        found = set()
        for folder, _, names in os.walk(self.path(top)):
            for name in names:
                found.add(os.path.relpath(os.path.join(folder, name), self.dir).replace("\\", "/"))
        return found

    def run_batch(self, *args, stdin=None, env=None):
        """Runs quelbex-batch in the test's folder, with the variables of an array task |env| in
        place of any that the test runs under; returns (status, stdout, stderr)."""
        environment = dict(ENVIRONMENT, **(env or {}))
        if env is not None:
            for name in ARRAY_TASK_VARIABLES - set(env):
                environment.pop(name, None)
        status, out, err = self.run_program(BATCH, *args, stdin=stdin, timeout=120,
                                            env=environment)
        if "--json" not in args:  # JSON escapes its backslashes: the test converts each path
            out = slashes(out)
        return status, out, slashes(err)

    def quelbex_reason(self, scan):
        """What quelbex says of |scan| when it refuses it."""
        done = subprocess.run(EMULATOR + [QUELBEX, scan, "quelbex-probe.img"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        line = done.stderr.decode().replace("\r\n", "\n")
        prefix = "quelbex: %s: " % scan
        self.assertTrue(line.startswith(prefix), line)
        return line[len(prefix):].rstrip("\n")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Hashes(BatchTest):
    """The SHA-256 of each scan and image in the records, equal to sha256sum's of the files, and
    the scan's time as the file system keeps it."""

    def records(self, *args):
        # The hashes are taken for a manifest, and shown by the records beside it.
        status, out, err = self.run_batch("-q", "--json", "--manifest", "m.jsonl", *args)
        self.assertEqual(status, 0, err)
        return {slashes(r["scan"]): r for r in map(json.loads, out.splitlines()[:-1])}

    def assert_files(self, record, scan, image):
        self.assertEqual((record["scanSha256"], record["imageSha256"], record["imageBytes"]),
                         (sha256(self.get(scan)), sha256(self.get(image)),
                          len(self.get(image))), record)
        # The file's time to the nanosecond where the file system keeps it so (Windows: 100 ns).
        stamp = record["scanModified"]
        self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
        nanoseconds = os.stat(self.path(scan)).st_mtime_ns
        if EMULATOR:
            nanoseconds -= nanoseconds % 100  # Windows keeps file times in units of 100 ns
        seconds = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(nanoseconds // 10**9))
        self.assertEqual(stamp, "%s.%09dZ" % (seconds, nanoseconds % 10**9))

    def test_every_task_hashes_the_whole_files(self):
        # Bytes after the raster are the scan's too; an image longer than its scan gives is hashed
        # whole by the verification that finds it so.
        self.put("in/tail.spm", scan_of("tail", 5, 7) + b"after the raster")
        self.put("in/kept.spm", scan_of("kept", 3, 3))
        self.put("in/long.spm", scan_of("long", 4, 4))
        self.assertEqual(self.run_batch("-q", "in/kept.spm", "in/long.spm")[0], 0)
        converted = self.records("--update", "in")
        self.assertEqual({s: r["status"] for s, r in converted.items()},
                         {"in/tail.spm": "converted", "in/kept.spm": "up to date",
                          "in/long.spm": "up to date"})
        for scan, record in converted.items():
            with self.subTest(scan):
                self.assert_files(record, scan, scan[:-4] + ".img")
        with open(self.path("in/long.img"), "ab") as image:
            image.write(b"more")
        status, out, _ = self.run_batch("-q", "--json", "--verify", "--manifest", "m.jsonl", "in")
        self.assertEqual(status, 1)
        verified = {slashes(r["scan"]): r for r in map(json.loads, out.splitlines()[:-1])}
        self.assertEqual(verified["in/long.spm"]["status"], "differs")
        for scan, record in verified.items():
            with self.subTest("--verify " + scan):
                self.assert_files(record, scan, scan[:-4] + ".img")
        # Without a manifest, nothing is hashed (the scan's time costs nothing, and may be said).
        for task in (["--verify"], ["--check"], []):
            status, out, _ = self.run_batch("-q", "--json", *(task or ["--update"]), "in")
            self.assertEqual(status, 1 if task == ["--verify"] else 0)
            for record in map(json.loads, out.splitlines()[:-1]):
                self.assertFalse({"scanSha256", "imageBytes", "imageSha256"}
                                 & set(record), (task, record))

    def test_the_page_names_its_run_and_each_files_hash(self):
        self.put("in/a.spm", scan_of("a", 4, 4))
        self.put("in/b.spm", scan_of("b", 5, 3))
        before = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 1))
        status, _, err = self.run_batch("-q", "--report", "page.html", "--manifest", "m.jsonl",
                                        "in")
        self.assertEqual(status, 0, err)
        after = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 1))
        page = self.get("page.html").decode()
        started = re.search(r'id="made">Run started (\S+) by quelbex-batch ', page).group(1)
        self.assertTrue(before <= started <= after, (before, started, after))
        for name in ("a", "b"):
            card = re.search(r'<article [^>]*data-name="in[/\\]%s\.spm".*?</article>' % name,
                             page).group(0)
            for kind, suffix in (("scan", ".spm"), ("image", ".img")):
                digest = sha256(self.get("in/" + name + suffix))
                self.assertIn('<dt>%s SHA-256</dt><dd><code title="%s">%s</code></dd>'
                              % (kind, digest, digest[:12]), card)

    def test_a_stream_is_read_to_its_end_for_its_hash(self):
        if not NATIVE_POSIX:
            self.skipTest("FIFOs are made here with POSIX calls")
        scan = scan_of("fifo", 6, 6) + b"x" * 100000
        os.mkfifo(self.path("f.spm"))
        writer = threading.Thread(target=lambda: self.put("f.spm", scan))
        writer.start()
        try:
            record = self.records("-o", "out", "f.spm")["f.spm"]
        finally:
            writer.join()
        self.assertEqual((record["scanSha256"], record["bytes"]), (sha256(scan), len(scan)))
        self.assertNotIn("scanModified", record)
        self.assertEqual(record["imageSha256"], sha256(self.get("out/f.img")))


class Usage(BatchTest):
    def test_usage_errors_exit_2_and_touch_nothing(self):
        self.put("a.spm", reference.scan_bytes())
        cases = [
            ([], "no scan or folder named"),
            (["-q"], "no scan or folder named"),
            (["--frobnicate", "a.spm"], "unknown option '--frobnicate'"),
            (["-j", "0", "a.spm"], "--jobs takes a whole number from 1 to 1024, not '0'"),
            (["--shard", "3/2", "a.spm"],
             "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '3/2'"),
            (["--files-from", "no-such-list"], "no-such-list: can't read the list: "),
            (["-0", "a.spm"], "-0 is for the names of --files-from, and no --files-from is given"),
            (["--verify", "--update", "a.spm"], "--verify can't be given with --update"),
            (["--verify", "--check", "a.spm"], "--verify can't be given with --check"),
            (["--preview", "--check", "a.spm"],
             "--preview writes files, and --check writes nothing"),
            (["--preview-size", "64", "a.spm"], "--preview-size is for the PNGs of --preview"),
            (["--preview", "--preview-size=-1", "a.spm"],
             "--preview-size takes a whole number from 0 to 32767, not '-1'"),
            (["--report", "a.spm", "a.spm"], "a.spm: the report would be written over the scan "
                                             "a.spm"),
            (["--report", "out", "-o", "out", "a.spm"],
             "out: the report would be written over the folder of the image "
             + os.path.join("out", "a.img")),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                status, out, err = self.run_batch(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("quelbex-batch: " + error), err)
                self.assertEqual(self.files(), {"a.spm"})

    def test_help_and_version(self):
        status, out, err = self.run_batch("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: quelbex-batch [options] SCAN|FOLDER...\n"), out)
        for option in ("--output", "--recursive", "--jobs", "--files-from", "-0", "--shard",
                       "--update", "--check", "--verify", "--preview", "--preview-size",
                       "--report", "--json", "--quiet"):
            self.assertIn(option, out)
        status, out, err = self.run_batch("--version")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^quelbex-batch \d+\.\d+\.\d+\n$")


class Naming(BatchTest):
    LAYOUT = ["in/a.spm", "in/B.SPM", "in/c.Spm", "in/notes.txt", "in/sub/d.spm",
              "in/sub/deep/e.spm"]

    def test_images_beside_the_scans_or_under_the_output_folder(self):
        cases = [
            (["in"], {"in/a.img": "in/a.spm", "in/B.img": "in/B.SPM", "in/c.img": "in/c.Spm"}),
            (["-r", "in"], {"in/a.img": "in/a.spm", "in/B.img": "in/B.SPM",
                            "in/c.img": "in/c.Spm", "in/sub/d.img": "in/sub/d.spm",
                            "in/sub/deep/e.img": "in/sub/deep/e.spm"}),
            (["-o", "out", "in"], {"out/a.img": "in/a.spm", "out/B.img": "in/B.SPM",
                                   "out/c.img": "in/c.Spm"}),
            (["-r", "-o", "out/new", "in/sub"], {"out/new/d.img": "in/sub/d.spm",
                                                 "out/new/deep/e.img": "in/sub/deep/e.spm"}),
            (["--recursive", "--output=out", "in"],
             {"out/a.img": "in/a.spm", "out/B.img": "in/B.SPM", "out/c.img": "in/c.Spm",
              "out/sub/d.img": "in/sub/d.spm", "out/sub/deep/e.img": "in/sub/deep/e.spm"}),
            # Named, a file is a scan whatever its name.
            (["in/notes.txt", "in/sub/d.spm"], {"in/notes.txt.img": "in/notes.txt",
                                                "in/sub/d.img": "in/sub/d.spm"}),
            (["-o", "out", "in/notes.txt", "in/sub/deep/e.spm"],
             {"out/notes.txt.img": "in/notes.txt", "out/e.img": "in/sub/deep/e.spm"}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                scans = {name: self.put(name, scan_of(name)) for name in self.LAYOUT}
                status, out, err = self.run_batch("-q", *args)
                self.assertEqual((status, out, err), (0, "", summary(len(expected)) + "\n"))
                self.assertEqual(self.files(), set(scans) | set(expected))
                for image, scan in expected.items():
                    self.assertEqual(self.get(image), reference.convert(scans[scan]), image)

    def test_scans_that_would_write_one_image_are_refused_before_any_conversion(self):
        scans = {name: self.put(name, scan_of(name)) for name in
                 ["one/x.spm", "two/x.SPM", "one/y.spm", "x", "x.img"]}
        status, out, err = self.run_batch("-q", "-j", "1", "-o", "out", "one", "two")
        lines = err.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(lines[:2], [
            "quelbex-batch: one/x.spm: its image out/x.img is also the image of two/x.SPM",
            "quelbex-batch: two/x.SPM: its image out/x.img is also the image of one/x.spm"])
        self.assertEqual(lines[-1], summary(1, 0, 2))
        self.assertEqual(self.files("out"), {"out/y.img"})
        self.assertEqual(self.get("out/y.img"), reference.convert(scans["one/y.spm"]))

        # The image of "x" is the scan "x.img" of the same batch, whose image is x.img.img.
        status, out, err = self.run_batch("-q", "x", "x.img")
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines()[0],
                         "quelbex-batch: x: its image x.img is the scan x.img")
        self.assertEqual(self.get("x.img"), scans["x.img"])
        self.assertEqual(self.get("x.img.img"), reference.convert(scans["x.img"]))

    def test_one_scan_named_twice_is_converted_once(self):
        scan = self.put("in/a.spm", scan_of(1))
        status, out, err = self.run_batch("-q", "in", "in/a.spm", "./in/../in/a.spm")
        self.assertEqual((status, err), (0, summary(1) + "\n"))
        self.assertEqual(self.get("in/a.img"), reference.convert(scan))


class Lists(BatchTest):
    def test_files_from_a_list_or_standard_input(self):
        names = ["a.spm", "with space.spm", "sub/b.spm", "plain"]
        if NATIVE_POSIX:
            names.append("new\nline.spm")  # only a NUL-separated list can name it
        scans = {name: self.put(name, scan_of(name)) for name in names}
        by_line = "\n".join(n for n in names if "\n" not in n).encode()
        self.put("list.txt", by_line.replace(b"\n", b"\r\n") + b"\r\n\n")
        self.put("list0", b"\0".join(n.encode() for n in names))
        cases = [
            (["--files-from", "list.txt"], None, [n for n in names if "\n" not in n]),
            (["--files-from", "-"], by_line, [n for n in names if "\n" not in n]),
            (["-0", "--files-from", "list0"], None, names),
            (["--files-from=-", "-0"], b"\0".join(n.encode() for n in names) + b"\0", names),
        ]
        for args, stdin, converted in cases:
            with self.subTest(args=args):
                for name in names:
                    if os.path.exists(self.path(reference_image(name))):
                        os.remove(self.path(reference_image(name)))
                status, out, err = self.run_batch("-q", *args, stdin=stdin)
                self.assertEqual((status, out, err), (0, "", summary(len(converted)) + "\n"))
                for name in converted:
                    self.assertEqual(self.get(reference_image(name)),
                                     reference.convert(scans[name]), name)

    def test_shards_cover_the_sorted_list_exactly_once(self):
        names = ["in/s%02d.spm" % i for i in range(7)]
        for name in names:
            self.put(name, scan_of(name, 2, 2))
        for n in (1, 2, 3, 7, 9):
            with self.subTest(shards=n):
                taken = []
                for k in range(1, n + 1):
                    out = "out-%d-%d" % (n, k)
                    status, _, err = self.run_batch("-q", "--shard", "%d/%d" % (k, n), "-o", out,
                                                    "in")
                    self.assertEqual(status, 0, err)
                    mine = sorted(f for f in self.files(out))
                    # The K-th scan of the sorted list and every N-th after it.
                    self.assertEqual(mine, ["%s/s%02d.img" % (out, i) for i in range(k - 1, 7, n)])
                    self.assertEqual(err, summary(len(mine)) + "\n")
                    taken += [f.split("/")[-1] for f in mine]
                self.assertEqual(sorted(taken), ["s%02d.img" % i for i in range(7)])

    def test_shard_auto_takes_the_array_task_from_the_environment(self):
        for i in range(7):
            self.put("in/s%02d.spm" % i, scan_of(i, 2, 2))
        sge = {"SGE_TASK_ID": "3", "SGE_TASK_FIRST": "1", "SGE_TASK_LAST": "5",
               "SGE_TASK_STEPSIZE": "2"}
        cases = [
            # (variables, --shard, the scans converted, the first summary line)
            (sge, "auto", [1, 4], "quelbex-batch: shard 2/3 from SGE_TASK_ID\n"),
            ({"JOB_COMPLETION_INDEX": "0"}, "auto/3", [0, 3, 6],
             "quelbex-batch: shard 1/3 from JOB_COMPLETION_INDEX\n"),
            # Given by hand, a shard is neither read from the environment nor named.
            (sge, "3/3", [2, 5], ""),
        ]
        for variables, shard, taken, first_line in cases:
            with self.subTest(variables=variables, shard=shard):
                out = "out-" + shard.replace("/", "-")
                status, _, err = self.run_batch("-q", "--shard", shard, "-o", out, "in",
                                                env=variables)
                self.assertEqual((status, err), (0, first_line + summary(len(taken)) + "\n"))
                self.assertEqual(self.files(out), {"%s/s%02d.img" % (out, i) for i in taken})
        status, out, err = self.run_batch("--shard", "auto", "in",
                                          env={"SGE_TASK_ID": "undefined"})
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err.splitlines()[0],
                         "quelbex-batch: --shard auto: no array task in the environment: none of "
                         "SLURM_ARRAY_TASK_ID, PBS_ARRAY_INDEX, PBS_ARRAYID, SGE_TASK_ID, "
                         "LSB_JOBINDEX, JOB_COMPLETION_INDEX, AWS_BATCH_JOB_ARRAY_INDEX holds an "
                         "index; SGE_TASK_ID is 'undefined', as in a job that is no array")
        self.assertFalse(any(name.endswith(".img") for name in self.files("in")))


class Links(BatchTest):
    """Files known by identity: hard and symbolic links, and one scan reached by several names."""

    def setUp(self):
        super().setUp()
        if not NATIVE_POSIX:
            self.skipTest("links are made here with POSIX calls")

    def test_an_image_path_that_is_a_scan_of_the_batch_refuses_that_scan(self):
        scans = {n: self.put("in/%s.spm" % n, scan_of(n)) for n in ("a", "z")}
        os.link(self.path("in/z.spm"), self.path("in/a.img"))
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                status, _, err = self.run_batch("-q", "-j", jobs, "in")
                self.assertEqual(status, 1)
                self.assertEqual(err.splitlines(), [
                    "quelbex-batch: in/a.spm: its image in/a.img is the scan in/z.spm",
                    "quelbex-batch: failed: in/a.spm", summary(1, 0, 1)])
                self.assertEqual(self.get("in/z.spm"), scans["z"])
                self.assertEqual(self.get("in/z.img"), reference.convert(scans["z"]))

    def test_two_image_paths_that_are_one_file_refuse_both_scans(self):
        self.put("a.spm", scan_of(1))
        self.put("b.spm", scan_of(2))
        old = self.put("a.img", b"older image")
        os.link(self.path("a.img"), self.path("b.img"))
        for shard in ([], ["--shard", "1/2"], ["--shard", "2/2"]):
            with self.subTest(shard=shard):
                status, _, err = self.run_batch("-q", "-j", "1", *shard, "a.spm", "b.spm")
                self.assertEqual(status, 1)
                lines = err.splitlines()
                expected = {"quelbex-batch: a.spm: its image a.img is also the image of b.spm",
                            "quelbex-batch: b.spm: its image b.img is also the image of a.spm"}
                self.assertTrue(set(lines) & expected, err)
                self.assertTrue(set(lines) - {summary(0, 0, 1), summary(0, 0, 2)} -
                                {"quelbex-batch: failed: a.spm", "quelbex-batch: failed: b.spm"}
                                <= expected, err)
                self.assertEqual(self.get("a.img"), old)

    def test_one_scan_by_several_names_makes_each_of_its_images_once(self):
        scan = self.put("in/z.spm", scan_of(3))
        other = self.put("in/sub/y.spm", scan_of(4))
        os.symlink("z.spm", self.path("in/0.spm"))
        os.link(self.path("in/z.spm"), self.path("in/h.spm"))
        expected = {"in/0.img": scan, "in/h.img": scan, "in/z.img": scan,
                    "in/sub/y.img": other}
        orders = [["-r", "in", "in/sub", "./in/z.spm"], ["./in/z.spm", "in/sub", "-r", "in"]]
        for jobs in ("1", "2", "8"):
            for args in orders:
                with self.subTest(jobs=jobs, args=args):
                    for image in expected:
                        if os.path.exists(self.path(image)):
                            os.remove(self.path(image))
                    status, _, err = self.run_batch("-q", "-j", jobs, *args)
                    # ./in/z.spm leads to the image ./in/z.img, which is in/z.img: one job.
                    self.assertEqual((status, err), (0, summary(4) + "\n"))
                    for image, source in expected.items():
                        self.assertEqual(self.get(image), reference.convert(source), image)


class Walk(BatchTest):
    """What a folder gives: regular files only, and the rest of the tree past a folder that can't
    be read."""

    def test_a_fifo_in_a_folder_is_skipped_with_a_line(self):
        if not NATIVE_POSIX:
            self.skipTest("FIFOs are made here with POSIX calls")
        scan = self.put("in/a.spm", scan_of(1))
        os.mkfifo(self.path("in/b.spm"))
        status, _, err = self.run_batch("-q", "in")
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), [
            "quelbex-batch: in/b.spm: not a regular file; skipped", summary(1)])
        self.assertEqual(self.get("in/a.img"), reference.convert(scan))
        self.assertFalse(os.path.exists(self.path("in/b.img")))

    def test_an_unreadable_folder_is_reported_and_the_rest_converted(self):
        if not NATIVE_POSIX or not hasattr(os, "geteuid"):
            self.skipTest("folder permissions are POSIX here")
        names = ["in/%s/s%d.spm" % (folder, i) for folder in ("a", "b", "c") for i in range(3)]
        scans = {n: self.put(n, scan_of(n, 2, 2)) for n in names + ["in/locked/x.spm"]}
        as_user = None
        if os.geteuid() == 0:
            # Root reads any folder: the batch runs as an unprivileged user, who owns the tree.
            try:
                import pwd
                nobody = pwd.getpwnam("nobody")
            except (ImportError, KeyError):
                self.skipTest("no unprivileged user to run as")
            os.chmod(self.dir, 0o755)
            for folder, dirs, files in os.walk(self.dir):
                for name in dirs + files:
                    os.chown(os.path.join(folder, name), nobody.pw_uid, nobody.pw_gid)

            def as_user():
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
        os.chmod(self.path("in/locked"), 0)
        try:
            done = subprocess.run(EMULATOR + [BATCH, "-q", "-r", "in"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                  preexec_fn=as_user)
        finally:
            os.chmod(self.path("in/locked"), 0o755)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 1, err)
        self.assertEqual(err.splitlines(), [
            "quelbex-batch: in/locked: can't read the folder: Permission denied", summary(9)])
        for name in names:
            self.assertEqual(self.get(reference_image(name)), reference.convert(scans[name]))

    def test_control_characters_of_a_name_are_quoted_on_the_terminal_and_exact_in_json(self):
        if not NATIVE_POSIX:
            self.skipTest("such names can't be made on Windows")
        self.put("in/a\033[2Jb.spm", b"short")
        status, out, err = self.run_batch("--json", "in")
        self.assertEqual(status, 1)
        lines = err.splitlines()
        self.assertTrue(lines[0].startswith("quelbex-batch: $'in/a\\033[2Jb.spm': "), err)
        self.assertNotIn("\033", err)
        self.assertEqual(lines[1], "quelbex-batch: failed: $'in/a\\033[2Jb.spm'")
        record = json.loads(out.splitlines()[0])
        self.assertEqual(record["scan"], "in/a\033[2Jb.spm")


def reference_image(name):
    return name[:-4] + ".img" if name.lower().endswith(".spm") else name + ".img"


class Update(BatchTest):
    def test_only_what_is_out_of_date_is_converted(self):
        scans = {n: self.put("in/%s.spm" % n, scan_of(n)) for n in
                 ("kept", "touched", "invalid", "missing")}
        status, _, err = self.run_batch("-q", "in")
        self.assertEqual((status, err), (0, summary(4) + "\n"))
        # Times a second apart at least: MinGW's C library tells them to the second only.
        past = time.time() - 1000
        for name in scans:
            os.utime(self.path("in/%s.spm" % name), (past, past))
            os.utime(self.path("in/%s.img" % name), (past + 10, past + 10))
        # A scan changed after its conversion; an image left invalid by an interrupted overwrite
        # (its version zeroed, newer than its scan); an image that is gone.
        scans["touched"] = self.put("in/touched.spm", scan_of("other"))
        os.utime(self.path("in/touched.spm"), (past + 20, past + 20))
        invalid = bytearray(self.get("in/invalid.img"))
        invalid[:4] = bytes(4)
        self.put("in/invalid.img", bytes(invalid))
        os.remove(self.path("in/missing.img"))
        kept_before = os.stat(self.path("in/kept.img")).st_mtime_ns

        status, _, err = self.run_batch("-q", "--update", "in")
        self.assertEqual((status, err), (0, summary(3, 1) + "\n"))
        self.assertEqual(os.stat(self.path("in/kept.img")).st_mtime_ns, kept_before)
        for name, scan in scans.items():
            self.assertEqual(self.get("in/%s.img" % name), reference.convert(scan), name)
        status, _, err = self.run_batch("-q", "--update", "in")
        self.assertEqual((status, err), (0, summary(0, 4) + "\n"))

    def test_an_image_carries_the_time_its_scan_had_when_it_was_read(self):
        self.put("a.spm", scan_of(1))
        past = time.time() - 1000
        os.utime(self.path("a.spm"), (past, past))
        status, _, err = self.run_batch("-q", "a.spm")
        self.assertEqual((status, err), (0, summary(1) + "\n"))
        scan_time = os.stat(self.path("a.spm")).st_mtime_ns
        unit = 100 if EMULATOR else 1  # Windows keeps file times in units of 100 ns
        self.assertEqual(os.stat(self.path("a.img")).st_mtime_ns // unit, scan_time // unit)
        # Equal times: up to date.
        status, _, err = self.run_batch("-q", "--update", "a.spm")
        self.assertEqual((status, err), (0, summary(0, 1) + "\n"))
        # The scan written again after its image was made, within the same second, is newer.
        scan = self.put("a.spm", scan_of(2))
        os.utime(self.path("a.spm"), ns=(scan_time + 1000, scan_time + 1000))
        status, _, err = self.run_batch("-q", "--update", "a.spm")
        self.assertEqual((status, err), (0, summary(1) + "\n"))
        self.assertEqual(self.get("a.img"), reference.convert(scan))


class Check(BatchTest):
    def expected_line(self, name, scan):
        img = reference.convert(scan)
        dim1, dim2 = struct.unpack_from("<hxxh", scan, 2)
        shifted = [(s + 2047) & 0xFFFF
                   for s in struct.unpack_from("<%dH" % (dim1 * dim2), scan, 512)]
        e1, e2, ve = struct.unpack_from("<iii", img, 10)
        top = struct.unpack_from("<i", img, 30)[0]
        return ("%s: %d x %d, the header promises %d bytes, the file has %d; shifted samples %d "
                "to %d; extent1 %d, extent2 %d, valueExtent %d, valueTop %d"
                % (name, dim1, dim2, 512 + 2 * dim1 * dim2, len(scan), min(shifted),
                   max(shifted), e1, e2, ve, top))

    def test_check_tells_what_each_scan_would_give_and_writes_nothing(self):
        scans = {"in/a.spm": self.put("in/a.spm", scan_of(1)),
                 "in/b.spm": self.put("in/b.spm", scan_of(2) + b"tail"),
                 "in/c.spm": self.put("in/c.spm", reference.scan_bytes(dim1=-2, dim2=-3,
                                                                       raw=[5, 900, -40, 2000, 0,
                                                                            3]))}
        self.put("in/short.spm", reference.scan_bytes(dim1=3, dim2=4)[:-6])
        before = {f: os.stat(self.path(f)).st_mtime_ns for f in self.files()}
        status, out, err = self.run_batch("-q", "-j", "1", "--check", "-o", "out", "in")
        self.assertEqual(status, 1)
        expected = [self.expected_line(name, scan) for name, scan in sorted(scans.items())]
        expected.insert(3, "in/short.spm: would be refused: "
                        + self.quelbex_reason("in/short.spm"))
        self.assertEqual(out.splitlines(), expected)
        self.assertEqual(err, "quelbex-batch: would be refused: in/short.spm\n"
                              "quelbex-batch: 4 scans: 3 would convert, 1 would be refused\n")
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual({f: os.stat(self.path(f)).st_mtime_ns for f in self.files()}, before)

        os.remove(self.path("in/short.spm"))
        status, out, err = self.run_batch("-q", "--check", "in")
        self.assertEqual((status, err), (0, "quelbex-batch: 3 scans: 3 would convert, "
                                            "0 would be refused\n"))


class Mixed(BatchTest):
    def test_refused_truncated_and_unreadable_scans_among_good_ones(self):
        good = {"in/g%d.spm" % i: self.put("in/g%d.spm" % i, scan_of(i)) for i in range(5)}
        self.put("in/empty.spm", b"")
        self.put("in/no-samples.spm", reference.scan_bytes(dim1=0, dim2=5))
        self.put("in/truncated.spm", reference.scan_bytes(dim1=30, dim2=30)[:-100])
        self.put("in/g3.img", b"an older image")  # replaced
        self.put("in/truncated.img", b"an older image")  # left alone: the scan is refused
        bad = ["in/empty.spm", "in/no-samples.spm", "in/truncated.spm", "in/missing.spm"]
        args = ["in", "in/missing.spm"]
        if NATIVE_POSIX:
            os.symlink("nowhere", self.path("in/dangling.spm"))
            bad.append("in/dangling.spm")
            if os.geteuid() != 0:  # root reads whatever the mode
                self.put("in/unreadable.spm", scan_of(9))
                os.chmod(self.path("in/unreadable.spm"), 0)
                bad.append("in/unreadable.spm")
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                status, out, err = self.run_batch("-q", "-j", jobs, *args)
                self.assertEqual((status, out), (1, ""))
                lines = err.splitlines()
                failures = ["quelbex-batch: %s: %s" % (b, self.quelbex_reason(b)) for b in bad]
                self.assertEqual(sorted(lines[:len(bad)]), sorted(failures))
                self.assertEqual(sorted(lines[len(bad):-1]),
                                 sorted("quelbex-batch: failed: " + b for b in bad))
                self.assertEqual(lines[-1], summary(len(good), 0, len(bad)))
                for name, scan in good.items():
                    self.assertEqual(self.get(reference_image(name)), reference.convert(scan))
                self.assertEqual(self.get("in/truncated.img"), b"an older image")
                for name in bad[:2] + bad[3:]:
                    self.assertFalse(os.path.exists(self.path(reference_image(name))), name)

    def test_a_standard_stream_that_is_a_scan_is_never_written(self):
        if EMULATOR:
            # Wine hands a console program a redirected file as a pipe, with no file index.
            self.skipTest("Wine tells no identity of a redirected standard stream")
        scan = self.put("in/a.spm", scan_of(1))
        other = self.put("in/b.spm", scan_of(2))
        for stream in ("stdout", "stderr"):
            with self.subTest(stream=stream):
                fd = os.open(self.path("in/a.spm"), os.O_WRONLY | os.O_APPEND)
                try:
                    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
                    streams[stream] = fd
                    done = subprocess.run(EMULATOR + [BATCH, "--json", "in"], cwd=self.dir,
                                          stdin=subprocess.DEVNULL, timeout=60, **streams)
                finally:
                    os.close(fd)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(self.get("in/a.spm"), scan)
                self.assertFalse(os.path.exists(self.path("in/a.img")))
                self.assertEqual(self.get("in/b.img"), reference.convert(other))
                os.remove(self.path("in/b.img"))
                said = (done.stderr if stream == "stdout" else done.stdout).decode()
                self.assertIn("standard %s is the scan file" % (
                    "output" if stream == "stdout" else "error"), said)

    def test_more_than_twenty_failures_are_counted(self):
        for i in range(23):
            self.put("in/bad%02d.spm" % i, b"short")
        status, _, err = self.run_batch("-q", "-j", "3", "in")
        lines = err.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(lines[-2:], ["quelbex-batch: and 3 more", summary(0, 0, 23)])
        self.assertEqual(len([line for line in lines
                              if line.startswith("quelbex-batch: failed: ")]), 20)

    @unittest.skipUnless(NATIVE_POSIX, "FIFOs are a POSIX test")
    def test_an_image_fifo_gets_the_image_and_the_batch_ends(self):
        # Once the image was written into the FIFO, the batch looked at it as at a file, and
        # waited there for a writer that never came.
        scan = self.put("a.spm", scan_of(7))
        os.mkfifo(self.path("a.img"))
        got = []
        reader = threading.Thread(target=lambda: got.append(self.get("a.img")), daemon=True)
        reader.start()
        status, out, err = self.run_batch("-q", "a.spm")
        reader.join(timeout=60)
        self.assertEqual((status, out, err), (0, "", summary(1) + "\n"))
        self.assertEqual(got, [reference.convert(scan)])


class SameImages(BatchTest):
    def test_images_are_those_of_quelbex_for_every_number_of_jobs(self):
        rng = random.Random(7)
        names = []
        for i in range(24):
            name = "in/s%02d.spm" % i
            self.put(name, scan_of(i, rng.choice([1, 2, 17, 64]), rng.choice([1, 3, 40, 128])))
            names.append(name)
        self.put("in/big.spm", scan_of(99, 700, 900))  # several pieces
        names.append("in/big.spm")
        # A scan of one sample is flat: its image is all zeros, as the batch warns.
        warnings = sorted(filter(None, (batch_warning(n, self.get(n)) for n in names)))
        for jobs in ("1", "4"):
            status, _, err = self.run_batch("-q", "-j", jobs, "-o", "j" + jobs, "in")
            lines = err.splitlines(keepends=True)
            self.assertEqual((status, sorted(lines[:-1]), lines[-1]),
                             (0, warnings, summary(len(names), flat=len(warnings)) + "\n"))
        for name in names:
            image = os.path.basename(reference_image(name))
            done = subprocess.run(EMULATOR + [QUELBEX, name, "q-" + image], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            single = self.get("q-" + image)
            self.assertEqual(self.get("j1/" + image), single, name)
            self.assertEqual(self.get("j4/" + image), single, name)


@unittest.skipUnless(NATIVE_POSIX, "a pseudo-terminal is a POSIX test")
class Progress(BatchTest):
    def run_on_terminal(self, *args):
        """Runs quelbex-batch with standard error on a pseudo-terminal; returns (status, what the
        terminal showed)."""
        controller, terminal = pty.openpty()
        child = subprocess.Popen([BATCH, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = b""
        try:
            while True:
                ready, _, _ = select.select([controller], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # the terminal's other end closed
                    break
                if not chunk:
                    break
                shown += chunk
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
            os.close(controller)
        return child.returncode, shown.decode().replace("\r\n", "\n")

    def test_progress_line_only_on_a_terminal(self):
        for i in range(3):
            self.put("in/s%d.spm" % i, scan_of(i))
        status, shown = self.run_on_terminal("in")
        self.assertEqual(status, 0)
        # Redrawn in place, on one line, and cleared before the summary.
        self.assertIn("\r0/3 ", shown)
        self.assertRegex(shown, r"\r0/3 +\d+% [\d.]+/[\d.]+ KiB [\d.]+ \S+/s \S+ left")
        self.assertTrue(shown.endswith("\r" + summary(3) + "\n"), shown)
        self.assertNotIn("\n", shown[:-len(summary(3)) - 1])

        status, shown = self.run_on_terminal("-q", "in")
        self.assertEqual((status, shown), (0, summary(3) + "\n"))
        status, _, err = self.run_batch("in")  # a pipe
        self.assertEqual((status, err), (0, summary(3) + "\n"))


class Json(BatchTest):
    def test_json_lines_for_every_scan_and_the_summary(self):
        good = self.put("in/good.spm", scan_of(3, 4, 5))
        self.put("in/short.spm", b"short")
        self.put("in/kept.spm", scan_of(4, 2, 2))
        self.assertEqual(self.run_batch("-q", "in/kept.spm")[0], 0)
        status, out, err = self.run_batch("-q", "--json", "--update", "-o", "in",
                                          "--manifest", "m.jsonl", "in")
        self.assertEqual(status, 1)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(records[-1], {"summary": {
            "scans": 3, "converted": 1, "upToDate": 1, "failed": 1, "interrupted": False,
            "outcomes": {"converted": 1, "up to date": 1, "failed": 1, "interrupted": 0,
                         "not started": 0},
            "outsideRange": 0, "flat": 0}})
        by_scan = {slashes(r["scan"]): r for r in records[:-1]}
        self.assertEqual(set(by_scan), {"in/good.spm", "in/short.spm", "in/kept.spm"})
        hashed = {"scanModified", "scanSha256", "imageBytes", "imageSha256"}
        # A conversion's record carries its figures too.
        figures = {"minimum", "maximum", "extent1", "extent2", "valueExtent", "valueTop"}
        for r in by_scan.values():
            # A failure's record carries its code too; a success the files' hashes.
            self.assertEqual(set(r) - {"code"} - figures,
                             {"scan", "image", "status", "reason", "dimensions", "bytes",
                              "milliseconds"} | (hashed if r["status"] != "failed" else set()))
            self.assertTrue(figures <= set(r) or r["status"] != "converted", r)
            self.assertEqual("code" in r, r["status"] == "failed")
            self.assertGreaterEqual(r["milliseconds"], 0)
        self.assertEqual({k: by_scan["in/good.spm"][k] for k in
                          ("image", "status", "reason", "dimensions", "bytes")},
                         {"image": by_scan["in/good.spm"]["image"], "status": "converted",
                          "reason": None, "dimensions": [4, 5], "bytes": len(good)})
        self.assertEqual(slashes(by_scan["in/good.spm"]["image"]), "in/good.img")
        self.assertEqual((by_scan["in/kept.spm"]["status"], by_scan["in/kept.spm"]["dimensions"]),
                         ("up to date", [2, 2]))
        short = by_scan["in/short.spm"]
        self.assertEqual((short["status"], short["reason"], short["dimensions"]),
                         ("failed", self.quelbex_reason("in/short.spm"), None))
        self.assertEqual(self.get("in/good.img"), reference.convert(good))

        status, out, _ = self.run_batch("-q", "--json", "--check", "in/good.spm")
        record, last = [json.loads(line) for line in out.splitlines()]
        img = reference.convert(good)
        self.assertEqual(status, 0)
        self.assertEqual((record["status"], record["promisedBytes"], record["fileBytes"],
                          record["extent1"], record["extent2"], record["valueExtent"],
                          record["valueTop"]),
                         ("would convert", len(good), len(good),
                          *struct.unpack_from("<iii", img, 10),
                          struct.unpack_from("<i", img, 30)[0]))
        self.assertEqual(last, {"summary": {
            "scans": 1, "wouldConvert": 1, "wouldBeRefused": 0, "interrupted": False,
            "outcomes": {"would convert": 1, "would be refused": 0, "interrupted": 0,
                         "not started": 0},
            "outsideRange": 0, "flat": 0}})


class Interrupt(BatchTest):
    """SIGINT, SIGTERM and SIGHUP (under Wine, SIGINT as the console's Ctrl-C) end a batch wherever
    its threads wait: what runs ends as interrupted, nothing more starts, the summary is printed
    and the status is 130."""

    COUNT = 40
    # Natively a stopped batch ends at once; Wine takes its time to end a process.
    ENDS_WITHIN = 30 if EMULATOR else 5

    def skip_unless_deliverable(self, signum):
        if EMULATOR and signum != signal.SIGINT:
            self.skipTest("Wine turns only SIGINT into a console event")

    def test_interrupted_batch_leaves_no_partial_image(self):
        dim = 1536
        header = reference.scan_bytes(dim1=dim, dim2=dim, raw=[])
        old = reference.convert(reference.scan_bytes(dim1=2, dim2=2))
        for i in range(self.COUNT):
            self.put("in/s%02d.spm" % i, header + random.Random(i).randbytes(2 * dim * dim))
            if i % 2:
                self.put("in/s%02d.img" % i, old)  # an older image of another scan
        expected = {}
        for i in range(3):  # what quelbex writes for a few of them
            done = subprocess.run(EMULATOR + [QUELBEX, "in/s%02d.spm" % i, "q.img"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, capture_output=True)
            self.assertEqual(done.returncode, 0)
            expected[i] = self.get("q.img")
        os.remove(self.path("q.img"))

        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum):
                self.skip_unless_deliverable(signum)
                for i in range(self.COUNT):
                    if os.path.exists(self.path("in/s%02d.img" % i)) and not i % 2:
                        os.remove(self.path("in/s%02d.img" % i))
                    elif i % 2:
                        self.put("in/s%02d.img" % i, old)
                child = subprocess.Popen(EMULATOR + [BATCH, "-q", "-j", "2", "in"], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                # Once the first image is complete the batch is well under way.
                deadline = time.monotonic() + 60
                while (time.monotonic() < deadline and child.poll() is None
                       and not os.path.exists(self.path("in/s00.img"))):
                    time.sleep(0.002)
                time.sleep(0.02)
                child.send_signal(signum)
                out, err = child.communicate(timeout=60)
                err = err.decode().replace("\r\n", "\n")
                self.assertEqual((child.returncode, out), (130, b""), err)
                lines = err.splitlines()
                converted = int(lines[-1].split(": ")[2].split(" converted")[0])
                self.assertLess(converted, self.COUNT)
                self.assertRegex(err, r"quelbex-batch: interrupted; \d+ scans not started\n")
                # Those cut short are interrupted, not failed; the random samples wrap.
                self.assertRegex(lines[-1], r"^quelbex-batch: \d+ scans: \d+ converted(, \d+ of "
                                            r"them with samples outside the range)?, 0 up to "
                                            r"date, 0 failed(, \d+ interrupted)?"
                                            r"(, \d+ not started)?$")
                # Those never started are counted too, and every scan is counted once.
                not_started = int(re.search(r"interrupted; (\d+) scans? not started", err)[1])
                self.assertEqual(", %d not started" % not_started in lines[-1], not_started > 0)
                self.assertTrue(lines[-1].startswith("quelbex-batch: %d scans: " % self.COUNT))
                complete = []
                for i in range(self.COUNT):
                    name = "in/s%02d.img" % i
                    if not os.path.exists(self.path(name)):
                        continue
                    image = self.get(name)
                    if image == old:
                        continue  # not started
                    if image[:4] != VERSION_BYTES:
                        self.assertTrue(i % 2, "a new image was left behind: " + name)
                        continue  # an older image, plainly invalid now
                    self.assertEqual(len(image), 260 + 2 * dim * dim, name)
                    if i in expected:
                        self.assertEqual(image, expected[i], name)
                    complete.append(name)
                self.assertEqual(len(complete), converted, "complete: %s\n%s" % (complete, err))

    def test_a_signal_ends_a_batch_whose_threads_wait_on_streams(self):
        scan = reference.scan_bytes(dim1=1000, dim2=1000, raw=[i % 4000 for i in range(10 ** 6)])
        half = len(scan) // 2  # a 2 MB scan: far more than a pipe holds
        for name in ("a.spm", "c.spm", "e.spm"):
            self.put(name, scan)
        for name in ("b.spm", "c.img", "d.spm", "e.img", "f.spm"):
            os.mkfifo(self.path(name))
        self.put("list", b"b.spm\n")

        def writer(name, data, then_trickle=False):
            """Opens the FIFO |name| (when the batch does), writes |data| and holds it open; or
            trickles the rest of the scan after it, as a slow device would, for half a minute."""
            def feed(ready, done, sent_all):
                # A look at the FIFO that opens and closes it (Wine's, when the batch asks what
                # the file is) leaves this writer a broken pipe: it opens it again.
                while True:
                    fifo = open(self.path(name), "wb", buffering=0)
                    try:
                        fifo.write(data)
                        break
                    except BrokenPipeError:
                        try:
                            fifo.close()
                        except BrokenPipeError:
                            pass
                with fifo:
                    rest = scan[len(data):] if then_trickle else b""
                    if not rest:
                        ready.set()
                    for at in range(0, len(rest), 1024):
                        if done.wait(0.015):
                            return
                        fifo.write(rest[at:at + 1024])
                        # Past what a pipe holds (64 KiB) with nobody reading: the batch reads.
                        if at == 16 * 1024:
                            ready.set()
                    if rest:
                        sent_all.set()
                    done.wait(60)
            return feed

        def reader(name):
            """Opens the FIFO |name| (when the batch does), reads a little and then nothing."""
            def feed(ready, done, _):
                with open(self.path(name), "rb", buffering=0) as fifo:
                    fifo.read(1000)
                    ready.set()
                    done.wait(60)
            return feed

        cannot_cancel = "Wine can't cancel a read or write that waits in the Unix system"
        # (what the batch is given, what feeds its FIFO, what it says of the scan, why Wine can't)
        cases = [
            ("a FIFO scan that nobody writes", ["b.spm"], None, "b.spm: interrupted",
             "Wine opens a FIFO without waiting for its writer"),
            ("a FIFO scan named in a list", ["--files-from", "list"], None, "b.spm: interrupted",
             "Wine opens a FIFO without waiting for its writer"),
            ("a FIFO image that nobody reads", ["c.spm"], None, "c.spm: interrupted",
             cannot_cancel),
            ("a list on standard input that stays open", ["--files-from", "-"], None, None,
             cannot_cancel),
            ("a FIFO scan whose writer stops halfway", ["-j", "1", "d.spm"],
             writer("d.spm", scan[:half]), "d.spm: interrupted", cannot_cancel),
            ("a FIFO image whose reader stops", ["e.spm"], reader("e.img"),
             "e.spm: interrupted; the image file is incomplete", cannot_cancel),
            ("a FIFO scan whose writer trickles", ["f.spm"],
             writer("f.spm", scan[:65536], then_trickle=True), "f.spm: interrupted", None),
        ]
        for what, args, feed, line, wine_cannot in cases:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(what, signal=signum.name):
                    self.skip_unless_deliverable(signum)
                    if EMULATOR and wine_cannot:
                        self.skipTest(wine_cannot)
                    sent_all = threading.Event()
                    fed = feed and (lambda ready, done, feed=feed: feed(ready, done, sent_all))
                    with harness.ChildOnAStream(
                            self, "the batch", EMULATOR + [BATCH, "-q", *args], fed, cwd=self.dir,
                            first_input=b"a.spm\n" if "-" in args else None,
                            wait=not EMULATOR and "trickles" not in what) as child:
                        child.process.send_signal(signum)
                        try:
                            child.process.wait(timeout=self.ENDS_WITHIN)
                        except subprocess.TimeoutExpired:
                            self.fail("the batch still runs %d s after %s"
                                      % (self.ENDS_WITHIN, signum.name))
                        # The read was cut short, not waited out.
                        self.assertFalse(sent_all.is_set(), "the whole scan came before the end")
                    out, err = child.out, slashes(child.err.decode().replace("\r\n", "\n"))
                    if line:
                        expected = ("quelbex-batch: %s\nquelbex-batch: interrupted; 0 scans not "
                                    "started\n%s\n" % (line, summary(interrupted=1)))
                    else:  # stopped while the list was read: nothing of it is taken
                        expected = ("quelbex-batch: interrupted; 0 scans not started\n%s\n"
                                    % summary())
                    self.assertEqual((child.process.returncode, out, err), (130, b"", expected))
                    # No image is left behind: the FIFOs at image paths are still FIFOs.
                    for name in os.listdir(self.dir):
                        if name.endswith(".img"):
                            self.assertTrue(stat.S_ISFIFO(os.stat(self.path(name)).st_mode), name)


class GroupCommit(BatchTest):
    """Images made durable in groups: a flush that fails strikes its own image alone, which is
    cleaned up as after any failure, and the rest of its group is converted."""

    @unittest.skipUnless(os.environ.get("QUELBEX_FAILING_FLUSH_SHIM"), "needs the failing disk")
    def test_a_failed_flush_fails_its_image_alone(self):
        scans = {"s%02d.spm" % i: self.put("s%02d.spm" % i, scan_of(i)) for i in range(40)}
        old = reference.convert(scan_of(99))
        env = dict(os.environ, LD_PRELOAD=os.environ["QUELBEX_FAILING_FLUSH_SHIM"],
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        # (the image that the disk fails to keep, whether an older image is there, what is left,
        # the flush's error: EROFS and EINVAL too, which only a device or a pipe may give for none)
        cases = [("s17.img", False, "the incomplete image was removed", errno.EIO),
                 ("s23.img", True, "the image file is incomplete", errno.EIO),
                 ("s05.img", False, "the incomplete image was removed", errno.EROFS),
                 ("s31.img", False, "the incomplete image was removed", errno.EINVAL)]
        for failing, existed, left, error in cases:
            with self.subTest(failing=failing, error=errno.errorcode[error]):
                for name in os.listdir(self.dir):
                    if name.endswith(".img"):
                        os.remove(self.path(name))
                if existed:
                    self.write(failing, old)
                env["QUELBEX_FAILING_FLUSH"] = failing
                env["QUELBEX_FAILING_FLUSH_ERRNO"] = str(error)
                done = subprocess.run([BATCH, "--json", "-j", "4", "."], cwd=self.dir, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 1, err)
                scan = "./" + failing[:-4] + ".spm"
                self.assertIn("quelbex-batch: %s: can't flush the image file: %s; %s\n"
                              % (scan, os.strerror(error), left), err)
                self.assertTrue(err.endswith(summary(39, 0, 1) + "\n"), err)
                records = [json.loads(line) for line in done.stdout.decode().splitlines()]
                failed = [r["scan"] for r in records if r.get("status") == "failed"]
                self.assertEqual(failed, [scan])
                for name, data in scans.items():
                    image = name[:-4] + ".img"
                    if image == failing:
                        if existed:
                            self.assertNotEqual(self.get(image)[:4], VERSION_BYTES)
                        else:
                            self.assertFalse(os.path.exists(self.path(image)))
                    else:
                        self.assertEqual(self.get(image), reference.convert(data), name)

    @unittest.skipUnless(os.environ.get("QUELBEX_FAILING_FLUSH_SHIM") and NATIVE_POSIX
                         and shutil.which("mkfs.ext4"), "needs the failing disk and mkfs.ext4")
    def test_a_file_system_found_read_only_after_its_flush_vouches_for_nothing(self):
        """ext4 remounts itself read-only after an error, and its syncfs then reports nothing: each
        image's own flush tells, and the one that the disk failed to keep fails alone."""
        disk = self.path("disk")
        self.ext4(self.path("disk.fs"), disk, journal=True)
        folder = os.path.join(disk, "in")
        os.mkdir(folder)
        if not self.vouches(folder):
            self.skipTest("this system's flush of an ext4 does not vouch for its files")
        for i in range(40):
            with open(os.path.join(folder, "s%02d.spm" % i), "wb") as f:
                f.write(scan_of(i))
        env = dict(os.environ, LD_PRELOAD=os.environ["QUELBEX_FAILING_FLUSH_SHIM"],
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
                   QUELBEX_FAILING_FLUSH="s17.img", QUELBEX_FAILING_FLUSH_READ_ONLY="1")
        done = subprocess.run([BATCH, "-j", "4", "in"], cwd=disk, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 1, err)
        self.assertIn("quelbex-batch: in/s17.spm: can't flush the image file: Input/output error; "
                      "the incomplete image was removed\n", err)
        self.assertTrue(err.endswith(summary(39, 0, 1) + "\n"), err)
        self.assertFalse(os.path.exists(os.path.join(folder, "s17.img")))

    def mount(self, *args):
        """Mounts as root (mount ARGS... POINT), unmounted at the test's end; skips elsewhere."""
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        if subprocess.run(["mount", *args], capture_output=True).returncode != 0:
            self.skipTest("this machine can't mount %s" % " ".join(args))
        self.mounted.append(args[-1])

    def unmount(self):
        subprocess.run(["umount", self.mounted.pop()], capture_output=True, check=True)

    def setUp(self):
        super().setUp()
        self.mounted = []

    def tearDown(self):
        while self.mounted:
            subprocess.run(["umount", "-l", self.mounted.pop()], capture_output=True)
        super().tearDown()

    def ext4(self, image, point, journal, backing_bytes=64 << 20):
        """An ext4 in the file |image|, with or without a journal, mounted at |point|."""
        with open(image, "wb") as f:
            f.truncate(backing_bytes)
        features = [] if journal else ["-O", "^has_journal"]
        if subprocess.run(["mkfs.ext4", "-q", "-F", *features, "-N", "256", "-E",
                           "lazy_itable_init=1,lazy_journal_init=1,nodiscard", image],
                          capture_output=True).returncode != 0:
            self.skipTest("mkfs.ext4 failed")
        os.makedirs(point, exist_ok=True)
        self.mount("-o", "loop,errors=continue", image, point)

    @staticmethod
    def vouches(folder):
        """Whether the batch flushes |folder|'s file system whole: ext4 with its journal, Linux
        5.17 or later."""
        if tuple(int(n) for n in re.findall(r"\d+", os.uname().release)[:2]) < (5, 17):
            return False
        kind = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", folder],
                              capture_output=True, text=True).stdout.strip()
        device = os.stat(folder).st_dev
        block = "/sys/dev/block/%d:%d" % (os.major(device), os.minor(device))
        if kind != "ext4" or not os.path.exists(block):
            return False
        task = "/sys/fs/ext4/%s/journal_task" % os.path.basename(os.readlink(block))
        with open(task) as f:
            return f.read().strip().isdigit()

    @unittest.skipUnless(NATIVE_POSIX and shutil.which("mkfs.ext4"), "needs mkfs.ext4 on Linux")
    def test_a_disk_that_fails_its_writes_fails_the_images_it_lost(self):
        """An ext4 whose disk fails writes that the file system took (a loop device over a file on a
        tmpfs too small for it): the errors come at the flushes, a group's flush of the whole file
        system among them, and each falls on an image that is then cleaned up. Every image
        counted converted is whole when the file system is mounted again. (Without a journal ext4
        itself may lose a file's inode or extents to a failed write of a block that it shares with
        another file, and tell only that other file: 1.1.0's batch lost an image so in 4 runs of
        15. Not a case for a test.)"""
        scans = {}
        for i in range(40):
            rng = random.Random(i)
            scans["s%02d" % i] = self.put("in/s%02d.spm" % i, reference.scan_bytes(
                dim1=256, dim2=256, raw=[rng.randrange(-32768, 32768) for _ in range(65536)]))
        backing = self.path("backing")
        disk = self.path("disk")
        os.mkdir(backing)
        # Room for a part of the images (5 MiB of them), beside a journal's own.
        self.mount("-t", "tmpfs", "-o", "size=3m", "tmpfs", backing)
        image = os.path.join(backing, "disk.img")
        self.ext4(image, disk, journal=True)
        done = subprocess.run([BATCH, "--json", "-q", "-o", os.path.join(disk, "out"),
                               "in"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 1, err)
        records = [json.loads(line) for line in done.stdout.decode().splitlines()]
        converted = [os.path.basename(r["scan"])[:-4] for r in records
                     if r.get("status") == "converted"]
        self.unmount()
        self.mount("-o", "loop,errors=continue", image, disk)
        for name in converted:
            with open(os.path.join(disk, "out", name + ".img"), "rb") as f:
                self.assertEqual(f.read(), reference.convert(scans[name]), name)
        self.unmount()
        self.unmount()

    @unittest.skipUnless(NATIVE_POSIX and shutil.which("strace") and shutil.which("findmnt"),
                         "needs strace and findmnt on Linux")
    def test_the_file_system_is_flushed_whole_only_where_it_vouches_for_it(self):
        """ext4 with its journal ends a flush of the whole file system with a commit of it and,
        since Linux 5.17, reports every error of it: there a group takes two of them instead of
        two flushes per image. Elsewhere each image keeps its own: this folder's file system if it
        is none of those, and as root a tmpfs and an ext4 without a journal."""
        folders = [("here", self.dir)]
        if os.geteuid() == 0:
            for where, journal in (("journal", True), ("no journal", False)):
                point = self.path(where.replace(" ", "-"))
                try:
                    self.ext4(point + ".fs", point, journal)
                except unittest.SkipTest:
                    continue
                folders.append((where, point))
            point = self.path("tmpfs")
            os.mkdir(point)
            try:
                self.mount("-t", "tmpfs", "-o", "size=16m", "tmpfs", point)
                folders.append(("tmpfs", point))
            except unittest.SkipTest:
                pass
            # An overlay's files tell the device of the ext4 beneath, whose errors its own
            # flush never hears of.
            if ("journal", self.path("journal")) in folders:
                parts = [self.path("journal/" + name) for name in ("lower", "upper", "work")]
                for part in parts:
                    os.mkdir(part)
                point = self.path("overlay")
                os.mkdir(point)
                try:
                    self.mount("-t", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                               % tuple(parts), "overlay", point)
                    folders.append(("overlay", point))
                except unittest.SkipTest:
                    pass
        for where, folder in folders:
            with self.subTest(where=where):
                scans = os.path.join(folder, "in")
                os.mkdir(scans)
                for i in range(40):
                    with open(os.path.join(scans, "s%02d.spm" % i), "wb") as f:
                        f.write(scan_of(i))
                trace = self.path("trace-" + where.replace(" ", "-"))
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                           + ":detect_leaks=0")
                subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=syncfs,fsync",
                                BATCH, "-q", "-j", "4", scans], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120, check=True, env=env)
                with open(trace) as f:
                    calls = re.findall(r"(syncfs|fsync)\(", f.read())
                for i in range(40):
                    self.assertEqual(self.get(os.path.join(scans, "s%02d.img" % i)),
                                     reference.convert(scan_of(i)))
                if self.vouches(scans):
                    # Groups form while the committer is busy: fewer flushes than images.
                    self.assertGreater(calls.count("syncfs"), 0, calls)
                    self.assertLess(calls.count("fsync"), 40, calls)
                else:
                    self.assertEqual(calls.count("syncfs"), 0, (where, calls))
                if where == "journal":
                    self.assertTrue(self.vouches(scans), "an ext4 with its journal")


@unittest.skipUnless(NATIVE_POSIX, "a process limit is a POSIX test")
class ThreadLimit(BatchTest):
    """A process limit that lets the batch start fewer threads than it asked for costs parallelism,
    never a scan."""

    def test_a_batch_goes_on_with_the_threads_it_could_start(self):
        if os.geteuid() != 0:
            self.skipTest("RLIMIT_NPROC counts every process of the user: the test runs the batch "
                          "as a user of its own, which needs root")
        os.chmod(self.dir, 0o777)  # for that user
        scans = {"s%d.spm" % i: self.put("s%d.spm" % i, scan_of(i)) for i in range(12)}
        # A user that runs nothing else, and another one for another run of this test.
        uid = 40000 + os.getpid() % 20000
        # LeakSanitizer looks for leaks at the end from a thread of its own, which the limit
        # forbids too; the last setting of an option wins.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        # (processes and threads allowed, the line that says so). The main thread is one of them,
        # and a runtime may keep one of its own (ThreadSanitizer does).
        cases = [
            (1, r"can't start a worker thread: Resource temporarily unavailable; went on in the "
                r"main thread alone"),
            (3, r"can't start more than ([12]) worker threads: Resource temporarily unavailable; "
                r"went on with \1"),
        ]
        for limit, line in cases:
            with self.subTest(limit=limit):
                for name in os.listdir(self.dir):
                    if name.endswith(".img"):
                        os.remove(self.path(name))

                def as_limited_user(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                    os.setgroups([])
                    os.setgid(uid)
                    os.setuid(uid)

                done = subprocess.run([BATCH, "-q", "-j", "8", *sorted(scans)], cwd=self.dir,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                      env=env, preexec_fn=as_limited_user)
                err = done.stderr.decode()
                self.assertEqual((done.returncode, done.stdout), (0, b""), err)
                self.assertRegex(err, r"\Aquelbex-batch: %s\n%s\n\Z" % (line, summary(12)))
                for name, scan in scans.items():
                    self.assertEqual(self.get(name[:-4] + ".img"), reference.convert(scan), name)


# Scans in folders named in several scripts, as the tests of quelbex.exe name their files
# (tests/package/unicode_names_test.py); their base names differ, so that -o can take them all.
SCRIPT_SCANS = ["in/走査/試料 1.spm", "in/Образцы/поверхность.SPM", "in/Ångström café/é.spm",
                "in/Å 試料 Ж/ascii.spm", "in/plain.spm"]
MISSING = "見つからない Ж é.spm"


class Names(BatchTest):
    def test_names_in_any_script_on_the_command_line_in_lists_and_under_the_output_folder(self):
        listed = SCRIPT_SCANS[:3]
        beside = lambda names: {reference_image(n): n for n in names}  # noqa: E731
        cases = [
            (["-r", "in"], None, beside(SCRIPT_SCANS)),
            (["-r", "-o", "Bilder_Ä/出力", "in"], None,
             {"Bilder_Ä/出力/" + reference_image(n)[3:]: n for n in SCRIPT_SCANS}),
            (SCRIPT_SCANS[:2], None, beside(SCRIPT_SCANS[:2])),
            (["--files-from", "Liste Ö.txt"], None, beside(listed)),
            (["-o", "Ausgabe Ж", "--files-from", "-"], "\n".join(listed).encode(),
             {"Ausgabe Ж/" + reference_image(n).split("/")[-1]: n for n in listed}),
        ]
        for args, stdin, expected in cases:
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                scans = {name: self.put(name, scan_of(name)) for name in SCRIPT_SCANS}
                self.put("Liste Ö.txt", "\r\n".join(listed).encode())
                status, out, err = self.run_batch("-q", *args, stdin=stdin)
                self.assertEqual((status, out, err), (0, "", summary(len(expected)) + "\n"))
                self.assertEqual(self.files(), set(scans) | {"Liste Ö.txt"} | set(expected))
                for image, scan in expected.items():
                    self.assertEqual(self.get(image), reference.convert(scans[scan]), image)

    def test_lines_records_and_updates_keep_the_names(self):
        name = "Å 試料/Ångström.spm"
        scan = self.put(name, scan_of(5, 3, 4))
        status, out, err = self.run_batch("-q", name, MISSING)
        lines = err.splitlines()
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(lines[0].startswith(
            "quelbex-batch: %s: can't open the scan file: " % MISSING), lines)
        self.assertEqual(lines[1:], ["quelbex-batch: failed: " + MISSING, summary(1, 0, 1)])
        self.assertEqual(self.get("Å 試料/Ångström.img"), reference.convert(scan))
        # In a pipe the bytes are UTF-8, with the line ends of the system.
        done = subprocess.run(EMULATOR + [BATCH, "-q", MISSING], cwd=self.dir, env=ENVIRONMENT,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertIn(("quelbex-batch: failed: %s" % MISSING).encode()
                      + (b"\r\n" if EMULATOR else b"\n"), done.stderr)

        # The size of the scan and the dimensions of its image, read by name; then its time.
        for args, status in ((["--json"], "converted"), (["--json", "--update"], "up to date")):
            with self.subTest(args=args):
                code, out, _ = self.run_batch("-q", *args, name)
                record = json.loads(out.splitlines()[0])
                self.assertEqual(code, 0)
                self.assertEqual({k: record[k] for k in ("scan", "image", "status", "dimensions")},
                                 {"scan": name, "image": "Å 試料/Ångström.img", "status": status,
                                  "dimensions": [3, 4]})
                if status == "converted":
                    self.assertEqual(record["bytes"], len(scan))
        code, out, _ = self.run_batch("-q", "--check", name)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(name + ": 3 x 4, "), out)


class LongPaths(BatchTest):
    def test_a_tree_deeper_than_260_characters_is_searched_to_its_end(self):
        # A scan every few folders, to well past 260 characters wherever the test's folder is.
        below = "in/"
        names = ["in/a.spm"]
        depth = 0
        while len(self.path(below)) < 420:
            depth += 1
            below += "folder %d with a name of forty characters/" % depth
            if depth % 3 == 0:
                names.append(below + "scan %d.spm" % depth)
        try:
            scans = {name: self.put(name, scan_of(name)) for name in names}
        except OSError as error:
            self.skipTest("this file system takes no paths this long: %s" % error)
        images = {}
        for args, expected in ((["-r", "in"], {reference_image(n): n for n in names}),
                               (["-r", "-o", "out", "in"],
                                {"out/" + reference_image(n)[3:]: n for n in names})):
            with self.subTest(args=args):
                status, out, err = self.run_batch("-q", *args)
                self.assertEqual((status, out, err), (0, "", summary(len(names)) + "\n"))
                images.update(expected)
                self.assertEqual(self.files(), set(scans) | set(images))
                for image, scan in expected.items():
                    self.assertEqual(self.get(image), reference.convert(scans[scan]), image)
        status, _, err = self.run_batch("-q", "--update", "-r", "in")
        self.assertEqual((status, err), (0, summary(0, len(names)) + "\n"))

    def test_a_folder_too_deep_for_the_system_is_reported(self):
        # Folders of 200 characters to a depth of 5000, past what a path may hold on Linux (4096)
        # and so in Wine; made one below the other, as no path can name the deepest.
        scans = {"in/a.spm": self.put("in/a.spm", scan_of(1))}
        part = "d" * 200
        below = "in"
        folder = os.open(self.path("in"), os.O_RDONLY)
        try:
            for depth in range(1, 26):
                os.mkdir(part, dir_fd=folder)
                inner = os.open(part, os.O_RDONLY, dir_fd=folder)
                os.close(folder)
                folder = inner
                below += "/" + part
                if depth in (4, 8, 12, 16, 24):
                    scans["%s/s%d.spm" % (below, depth)] = data = scan_of(depth)
                    with open(os.open("s%d.spm" % depth, os.O_WRONLY | os.O_CREAT, 0o644,
                                      dir_fd=folder), "wb") as f:
                        f.write(data)
        finally:
            os.close(folder)
        status, out, err = self.run_batch("-q", "-r", "in")
        # A wineserver that this run started says on the same stream that it has no Windows error
        # for the system's.
        lines = [line for line in err.splitlines() if not line.startswith("wineserver: ")]
        self.assertEqual((status, out), (1, ""))
        unread = re.match(r"quelbex-batch: (in(/d{200})+): can't read the folder: ", lines[0])
        self.assertTrue(unread, lines[0][:300])
        # Somewhere past 16 folders (3200 characters) and above the deepest scan.
        self.assertTrue(17 * 201 <= len(unread.group(1)) - 2 <= 24 * 201, len(unread.group(1)))
        self.assertEqual(lines[1:], [summary(5)])
        for name, data in scans.items():
            if not name.startswith(unread.group(1) + "/"):
                self.assertEqual(self.get(reference_image(name)), reference.convert(data))

    @unittest.skipIf(os.name == "posix" and os.geteuid() == 0, "root reads whatever the mode")
    def test_a_folder_that_cannot_be_read_is_reported_and_the_rest_converted(self):
        scans = {name: self.put(name, scan_of(name)) for name in
                 ("in/a.spm", "in/locked/b.spm", "in/z/c.spm")}
        os.chmod(self.path("in/locked"), 0)
        try:
            status, out, err = self.run_batch("-q", "-r", "in")
        finally:
            os.chmod(self.path("in/locked"), 0o755)
        lines = err.splitlines()
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(lines[0].startswith("quelbex-batch: in/locked: can't read the folder: "),
                        lines)
        self.assertEqual(lines[1:], [summary(2)])
        for name in ("in/a.spm", "in/z/c.spm"):
            self.assertEqual(self.get(reference_image(name)), reference.convert(scans[name]))


@unittest.skipUnless(EMULATOR and os.name == "posix", "needs a Windows build under Wine")
class WindowsConsole(BatchTest):
    """Both programs' lines on a console: under Wine, a program on a pseudo-terminal has one, with
    code page 437. A name shows as it is there only when its line goes in UTF-16."""

    def on_console(self, program, *args):
        """Runs |program| with every standard stream on a terminal; returns its status and what the
        terminal showed."""
        controller, terminal = pty.openpty()
        child = subprocess.Popen(EMULATOR + [program, *args], cwd=self.dir, stdin=terminal,
                                 stdout=terminal, stderr=terminal, env=ENVIRONMENT)
        os.close(terminal)
        return child, controller

    def shown(self, child, controller):
        out = b""
        try:
            while select.select([controller], [], [], 120)[0]:
                chunk = os.read(controller, 4096)
                if not chunk:
                    break
                out += chunk
        except OSError:  # the terminal's other end closed
            pass
        os.close(controller)
        child.wait(timeout=60)
        # Wine's console draws each character with escape sequences; a space is a cursor move.
        text = re.sub(rb"\x1b\[K\x1b\[1C", b" ", out)
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", text).replace(b"\r", b"")
        return child.returncode, text.decode("utf-8", "replace")

    def test_names_show_as_they_are(self):
        name = "Ångström 試料.spm"
        self.put(name, scan_of(1, 2, 3))
        cases = [
            (QUELBEX, [MISSING, "x.img"], 1, "quelbex: %s: can't open the scan file: " % MISSING),
            (BATCH, ["-q", MISSING], 1, "quelbex-batch: %s: can't open the scan file: " % MISSING),
            (BATCH, ["-q", "--check", name], 0, "\n%s: 2 x 3, " % name),  # standard output
        ]
        for program, args, status, line in cases:
            with self.subTest(args=args):
                code, text = self.shown(*self.on_console(program, *args))
                self.assertEqual(code, status, text)
                self.assertIn(line, "\n" + text)

    def test_an_interruption_names_the_image_as_it_is(self):
        self.put("a.spm", reference.scan_bytes(dim1=1000, dim2=1000, raw=[1] * 1000000))
        os.mkfifo(self.path("画像"))
        writing = threading.Event()
        ended = threading.Event()

        def read_slowly():
            with open(self.path("画像"), "rb") as image:
                image.read(1000)
                writing.set()  # the writer waits at the full pipe until the process ends
                ended.wait(120)
                image.read()

        reader = threading.Thread(target=read_slowly)
        reader.start()
        child, controller = self.on_console(QUELBEX, "a.spm", "画像")
        try:
            self.assertTrue(writing.wait(120))
            child.send_signal(signal.SIGINT)
            code, text = self.shown(child, controller)
        finally:
            ended.set()
            reader.join(timeout=60)
        self.assertEqual(code, 0xC000013A & 0xFF, text)
        self.assertIn("quelbex: 画像: interrupted; the image file is incomplete\n", text)


def stretched(image):
    """The rows and columns of an image file and its samples, from its header."""
    dim1, dim2 = struct.unpack_from("<hh", image, 6)
    return abs(dim1), abs(dim2), struct.unpack_from("<%dH" % (abs(dim1 * dim2)), image, 260)


def expected_preview(image, limit):
    """The pixels that the PNG of |image| must decode to: each pixel the mean of the samples that
    fall in it (sample x in pixel x * width // columns, likewise for rows), 0-4095 onto 0-255,
    rounded half up."""
    rows, columns, samples = stretched(image)
    longest = max(rows, columns)
    width, height = columns, rows
    if limit and longest > limit:
        shorter = lambda side: max(1, (2 * side * limit + longest) // (2 * longest))  # noqa: E731
        width, height = (shorter(columns), limit) if rows >= columns else (limit, shorter(rows))
    sums = [[0] * width for _ in range(height)]
    counts = [[0] * width for _ in range(height)]
    for r in range(rows):
        for c in range(columns):
            sums[r * height // rows][c * width // columns] += samples[r * columns + c]
            counts[r * height // rows][c * width // columns] += 1
    return width, height, [bytes((2 * 255 * s + 4095 * n) // (2 * 4095 * n)
                                 for s, n in zip(sums[y], counts[y])) for y in range(height)]


class Verify(BatchTest):
    def archive(self):
        """Right images beside their scans, then one of each fault."""
        scans = {n: self.put("in/%s.spm" % n, scan_of(n, 12, 9)) for n in
                 ("right", "sample", "field", "tail", "zeroed", "missing")}
        self.put("in/short.spm", b"short")
        for name, scan in scans.items():
            self.put("in/%s.img" % name, reference.convert(scan))
        image = bytearray(self.get("in/sample.img"))
        struct.pack_into("<H", image, 260 + 2 * (4 * 9 + 2), image[260 + 2 * (4 * 9 + 2)] ^ 1)
        self.put("in/sample.img", bytes(image))
        image = bytearray(self.get("in/field.img"))
        top = struct.unpack_from("<i", image, 30)[0]
        struct.pack_into("<i", image, 30, top - 1)
        self.put("in/field.img", bytes(image))
        self.put("in/tail.img", self.get("in/tail.img") + b"stale bytes")
        self.put("in/zeroed.img", bytes(260) + self.get("in/zeroed.img")[260:])
        os.remove(self.path("in/missing.img"))
        return top

    def test_each_fault_of_an_archive_is_named_and_nothing_is_written(self):
        top = self.archive()
        before = {f: (os.stat(self.path(f)).st_mtime_ns, self.get(f)) for f in self.files()}
        status, out, err = self.run_batch("-q", "--verify", "in")
        self.assertEqual(status, 1, err)
        self.assertEqual(sorted(out.splitlines()), sorted([
            "in/right.spm: matches",
            "in/sample.spm: differs: 1 sample differs, at row 5, column 3",
            "in/field.spm: differs: valueTop %d, expected %d" % (top - 1, top),
            "in/tail.spm: longer than its image by 11 bytes",
            "in/zeroed.spm: incomplete",
            "in/missing.spm: missing",
            "in/short.spm: refused: " + self.quelbex_reason("in/short.spm")]))
        self.assertEqual(err.splitlines()[-1],
                         "quelbex-batch: 7 scans: 1 match, 4 differ, 1 missing, 1 refused")
        self.assertEqual({f: (os.stat(self.path(f)).st_mtime_ns, self.get(f))
                          for f in self.files()}, before)

        status, out, err = self.run_batch("-q", "--verify", "--json", "in/right.spm",
                                          "in/tail.spm")
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(status, 1)
        self.assertEqual(sorted((r["status"], r["reason"]) for r in records[:-1]),
                         [("differs", "longer than its image by 11 bytes"), ("matches", None)])
        self.assertEqual(records[-1], {"summary": {
            "scans": 2, "matches": 1, "differ": 1, "missing": 0, "refused": 0,
            "interrupted": False,
            "outcomes": {"matches": 1, "differs": 1, "missing": 0, "refused": 0,
                         "interrupted": 0, "not started": 0}}})
        status, out, err = self.run_batch("-q", "--verify", "in/right.spm")
        self.assertEqual((status, out), (0, "in/right.spm: matches\n"))

    def test_samples_header_and_length_are_told_together_and_counted(self):
        scan = self.put("a.spm", scan_of(3, 40, 7))
        image = bytearray(reference.convert(scan))
        for index in (17 * 7 + 2, 20 * 7, 38 * 7 + 6):  # three samples, the first at row 18
            image[260 + 2 * index + 1] ^= 0x80
        struct.pack_into("<h", image, 38, 21)  # param
        cases = [
            (bytes(image[:-6]), "differs: param 21, expected 20; 3 samples differ, the first at "
                                "row 18, column 3; shorter than its image by 6 bytes"),
            (reference.convert(scan)[:100], "shorter than its image by %d bytes" % (
                260 + 2 * 280 - 100)),
            (b"", "incomplete"),
            (reference.convert(scan)[:2], "incomplete"),
        ]
        for data, said in cases:
            with self.subTest(said=said):
                self.put("a.img", data)
                status, out, _ = self.run_batch("-q", "--verify", "a.spm")
                self.assertEqual((status, out), (1, "a.spm: " + said + "\n"))

    def test_the_images_of_the_output_folder_and_a_shard(self):
        scans = {n: self.put("in/%s.spm" % n, scan_of(n)) for n in ("a", "b", "c")}
        status, _, err = self.run_batch("-q", "-o", "out", "in")
        self.assertEqual(status, 0, err)
        os.remove(self.path("out/b.img"))
        status, out, _ = self.run_batch("-q", "--verify", "-o", "out", "in")
        self.assertEqual(sorted(out.splitlines()), ["in/a.spm: matches", "in/b.spm: missing",
                                                    "in/c.spm: matches"])
        status, out, _ = self.run_batch("-q", "--verify", "-o", "out", "--shard", "2/2", "in")
        self.assertEqual((status, out), (1, "in/b.spm: missing\n"))
        self.assertFalse(os.path.exists(self.path("in/a.img")))
        self.assertEqual(self.get("out/a.img"), reference.convert(scans["a"]))

    @unittest.skipUnless(NATIVE_POSIX, "links and FIFOs are made here with POSIX calls")
    def test_links_fifos_and_folders_at_the_image_path(self):
        scans = {n: self.put("%s.spm" % n, scan_of(n, 5, 5)) for n in ("l", "f", "d", "x")}
        self.put("real.img", reference.convert(scans["l"]))
        os.symlink("real.img", self.path("l.img"))
        os.mkfifo(self.path("f.img"))
        os.mkdir(self.path("d.img"))
        os.symlink("nowhere", self.path("x.img"))
        status, out, _ = self.run_batch("-q", "--verify", "l.spm", "f.spm", "d.spm", "x.spm")
        lines = sorted(out.splitlines())
        self.assertEqual(status, 1)
        self.assertEqual(lines[1:], ["f.spm: refused: the image is not a regular file",
                                     "l.spm: matches", "x.spm: missing"])
        self.assertTrue(lines[0].startswith("d.spm: refused: "), lines[0])
        self.assertTrue(os.path.islink(self.path("l.img")))


class Preview(BatchTest):
    def assert_preview(self, image_name, preview_name, limit):
        width, height, channels, rows = png.decode(self.get(preview_name))
        expected = expected_preview(self.get(image_name), limit)
        self.assertEqual((width, height, channels), expected[:2] + (1,), preview_name)
        self.assertEqual(rows, expected[2], preview_name)

    def test_pngs_decode_to_the_expected_pixels(self):
        shapes = {"square": (40, 40), "odd": (37, 23), "row": (1, 50), "column": (29, 1),
                  "negative": (-6, -9), "one": (1, 1)}
        scans = {n: self.put("in/%s.spm" % n, reference.scan_bytes(
            dim1=d1, dim2=d2, raw=[random.Random(n).randrange(-3000, 3000)
                                   for _ in range(d1 * d2)])) for n, (d1, d2) in shapes.items()}
        scans["flat"] = self.put("in/flat.spm", reference.scan_bytes(dim1=4, dim2=6, raw=[9] * 24))
        # The samples beyond -2047 to 2048 wrap, and a flat scan's image is all zeros: each is
        # warned of as quelbex warns.
        warnings = sorted(filter(None, (batch_warning("in/%s.spm" % n, scan)
                                        for n, scan in scans.items())))
        flat = sum("every sample is" in w for w in warnings)
        last = summary(len(scans), outside=len(warnings) - flat, flat=flat) + "\n"
        for limit in (0, 512, 10, 7, 1):
            with self.subTest(limit=limit):
                size = [] if limit == 512 else ["--preview-size", str(limit)]
                status, _, err = self.run_batch("-q", "--preview", *size, "-o", "out", "in")
                lines = slashes(err).splitlines(keepends=True)
                self.assertEqual((status, sorted(lines[:-1]), lines[-1]), (0, warnings, last))
                for name, scan in scans.items():
                    self.assertEqual(self.get("out/%s.img" % name), reference.convert(scan))
                    self.assert_preview("out/%s.img" % name, "out/%s.png" % name, limit)

    def test_update_and_verify_make_only_a_missing_or_older_preview_of_a_right_image(self):
        scans = {n: self.put("%s.spm" % n, scan_of(n, 30, 20)) for n in
                 ("kept", "gone", "older", "broken", "wrong")}
        status, _, err = self.run_batch("-q", "--preview", *[n + ".spm" for n in scans])
        self.assertEqual(status, 0, err)
        os.remove(self.path("gone.png"))
        image_time = os.stat(self.path("older.img")).st_mtime_ns
        os.utime(self.path("older.png"), ns=(image_time - 10**9, image_time - 10**9))
        self.put("broken.png", bytes(8) + self.get("broken.png")[8:])  # an interrupted write
        kept = os.stat(self.path("kept.png")).st_mtime_ns
        wrong = bytearray(self.get("wrong.img"))
        wrong[400] ^= 1
        self.put("wrong.img", bytes(wrong))
        os.utime(self.path("wrong.img"), ns=(image_time, image_time))
        os.remove(self.path("wrong.png"))

        for args in (["--verify"], ["--update"]):
            with self.subTest(args=args):
                for name in ("gone", "older", "broken"):
                    if args == ["--update"]:
                        os.remove(self.path(name + ".png"))
                status, out, err = self.run_batch("-q", "--preview", *args,
                                                  *[n + ".spm" for n in scans])
                self.assertEqual(status, 1 if args == ["--verify"] else 0, err)
                for name in ("kept", "gone", "older", "broken"):
                    self.assert_preview(name + ".img", name + ".png", 512)
                    self.assertEqual(os.stat(self.path(name + ".png")).st_mtime_ns // 100,
                                     os.stat(self.path(name + ".img")).st_mtime_ns // 100, name)
                self.assertEqual(os.stat(self.path("kept.png")).st_mtime_ns, kept)
                # The image that differs gets no preview from --verify; --update takes it as it is.
                self.assertEqual(os.path.exists(self.path("wrong.png")), args == ["--update"])

    def test_a_preview_that_cannot_be_written_fails_its_scan(self):
        scan = self.put("a.spm", scan_of(1))
        os.mkdir(self.path("a.png"))
        status, _, err = self.run_batch("-q", "--preview", "a.spm")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("quelbex-batch: a.spm: preview a.png: can't create file: "),
                        err)
        self.assertEqual(self.get("a.img"), reference.convert(scan))
        # A page that can't be written is said, and makes the status 1.
        os.mkdir(self.path("page.html"))
        status, _, err = self.run_batch("-q", "--report", "page.html", "a.spm")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("quelbex-batch: page.html: can't create file: "), err)

    @unittest.skipUnless(NATIVE_POSIX, "FIFOs are made here with POSIX calls")
    def test_a_fifo_at_a_preview_or_report_path_is_never_opened(self):
        self.put("a.spm", scan_of(1))
        os.mkfifo(self.path("a.png"))
        os.mkfifo(self.path("page.html"))
        status, _, err = self.run_batch("-q", "--preview", "a.spm")
        self.assertEqual((status, err.splitlines()[0]),
                         (1, "quelbex-batch: a.spm: its preview a.png is not a regular file"))
        status, _, err = self.run_batch("-q", "--report", "page.html", "a.spm")
        self.assertEqual((status, err.splitlines()[0]),
                         (2, "quelbex-batch: page.html: the report would be written over a file "
                             "that is not a regular one"))


@unittest.skipUnless(os.name == "posix", "Chromium is run here as Debian ships it")
class Report(BatchTest):
    FRAME = (0x3F, 0x5F, 0x8F)  # the colour of a thumbnail's frame, and of nothing else

    def chromium(self, page, *args):
        """Runs Debian's headless Chromium on |page| with a profile of its own, no network."""
        browser = shutil.which("chromium")
        if not browser:
            self.skipTest("chromium is not installed (tools/check.sh installs it)")
        profile = tempfile.mkdtemp(dir=self.dir)
        command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--user-data-dir=" + profile,
                   "--force-device-scale-factor=1", *args, "file://" + self.path(page)]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        done = subprocess.run(command, cwd=self.dir, capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr[-500:])
        return done.stdout.decode("utf-8")

    def frames(self, shot):
        """The boxes inside each thumbnail frame of the screenshot, as lists of pixels."""
        width, height, channels, rows = png.decode(shot)
        frame = set()
        for y, row in enumerate(rows):
            for x in range(width):
                if tuple(row[x * channels:x * channels + 3]) == self.FRAME:
                    frame.add((x, y))
        boxes = []
        while frame:
            todo = [frame.pop()]
            xs, ys = [], []
            while todo:
                x, y = todo.pop()
                xs.append(x)
                ys.append(y)
                for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if n in frame:
                        frame.remove(n)
                        todo.append(n)
            if len(xs) < 4 * 128:
                continue  # not a frame
            inside = [rows[y][x * channels:x * channels + 3]
                      for y in range(min(ys) + 4, max(ys) - 3)
                      for x in range(min(xs) + 4, max(xs) - 3)]
            boxes.append(inside)
        return boxes

    def test_a_page_of_a_dozen_scans_renders_every_entry_and_its_thumbnail(self):
        # Unescaped, the name would open a script that swallows the rest of the page.
        names = ["in/s%02d.spm" % i for i in range(9)] + ['in/<script>alert("x") &amp;.spm']
        if not NATIVE_POSIX:
            names[-1] = "in/&amp; Tom's.spm"  # Windows names have no < or >
        for name in names:
            self.put(name, scan_of(name, 24, 32))
        self.put("in/short.spm", b"short")
        self.put("in/empty.spm", b"")
        status, _, err = self.run_batch("-q", "in")
        self.assertEqual(status, 1, err)
        image = bytearray(self.get("in/s03.img"))
        image[1000] ^= 0xFF
        self.put("in/s03.img", bytes(image))

        cases = [
            (["--verify"], "12 scans: 9 match, 1 differ, 0 missing, 2 refused", 10),
            ([], "12 scans: 10 converted, 0 up to date, 2 failed", 10),
            (["--update"], "12 scans: 0 converted, 10 up to date, 2 failed", 10),  # read back
            (["--check"], "12 scans: 10 would convert, 2 would be refused", 0),
        ]
        for args, said, thumbnails in cases:
            with self.subTest(args=args):
                status, _, err = self.run_batch("-q", *args, "--report", "page.html", "in")
                self.assertEqual(status, 1)
                self.assertEqual(err.splitlines()[-1], "quelbex-batch: " + said)
                page = self.get("page.html").decode()
                self.assertNotIn("http", page.replace("http-equiv", ""))
                self.assertFalse(">PNG</a>" in page, "a PNG linked without --preview")
                # The page as written holds every entry (it reads without its script), and as
                # Chromium renders it, with the script's controls shown.
                dom = self.chromium("page.html", "--dump-dom")
                for text in (page, dom):
                    shown = [slashes(html.unescape(n))
                             for n in re.findall(r'<h3 class="name">(.*?)</h3>', text)]
                    self.assertEqual(sorted(shown), sorted(n for n in names + [
                        "in/short.spm", "in/empty.spm"]))
                    self.assertTrue('<p class="summary" id="summary">%s</p>' % said in text, said)
                    self.assertEqual(text.count("<script"), 1)  # the page's own
                    self.assertEqual(text.count('<img '), thumbnails)
                self.assertIn('id="controls" hidden', page)
                self.assertIn('<p class="controls" id="controls">', dom)
                self.chromium("page.html", "--window-size=1100,2600",
                              "--screenshot=" + self.path("shot.png"))
                boxes = self.frames(self.get("shot.png"))
                self.assertEqual(len(boxes), thumbnails)
                for inside in boxes:
                    self.assertGreater(len(set(inside)), 1, "a thumbnail is drawn uniform")

    def bars_are_light(self, inside):
        """Whether the strip beside the picture of a thumbnail that is not square (the 8 columns
        at its left, or the 8 rows at its top) is drawn light: a pattern, never black, which is
        data."""
        def light(pixels):
            return all(min(p) >= 200 for p in pixels)
        side = int(len(inside) ** 0.5)
        left = [inside[y * side + x] for y in range(side) for x in range(8)]
        top = [inside[y * side + x] for y in range(8) for x in range(side)]
        return light(left) or light(top)

    def test_a_page_says_its_origin_links_each_image_and_marks_what_it_hides(self):
        in_range = [(i * 37) % 4095 - 2047 for i in range(24 * 32)]
        wraps = list(in_range)
        wraps[5] = wraps[70] = 3000
        scans = {"in/plain.spm": in_range, "in/wraps.spm": wraps,
                 "in/flat.spm": [7] * (24 * 32), "in/a b&c.spm": in_range}
        for name, raw in scans.items():
            self.put(name, reference.scan_bytes(dim1=24, dim2=32, raw=raw))
        self.put("in/short.spm", b"short")
        os.mkdir(self.path("out"))
        # Converted, then up to date: each PNG is linked, made now or found.
        for update in ([], ["--update"]):
            status, _, err = self.run_batch("-q", *update, "--preview", "--report",
                                            "out/page.html", "--json", "in")
            self.assertEqual(status, 1, err)
        page = self.get("out/page.html").decode()
        self.assertIn('data-status="up to date"', page)
        dom = self.chromium("out/page.html", "--dump-dom")
        for text in (page, dom):
            self.assertRegex(text, r'<p class="made" id="made">Run started \d{4}-\d\d-\d\dT\d\d:'
                                   r'\d\d:\d\dZ by quelbex-batch \d+\.\d+\.\d+</p>')
            command = re.search(r'<p class="command" id="command">Command: <code>(.*?)</code>',
                                text).group(1)
            self.assertTrue(html.unescape(command).endswith(
                " -q --update --preview --report out/page.html --json in"), command)
            # Each link leads from the page's folder to the file itself.
            links = re.findall(r'<a href="([^"]*)">', text)
            self.assertEqual(len(links), 8)
            for link in links:
                self.assertTrue(os.path.isfile(os.path.join(
                    self.path("out"), urllib.parse.unquote(html.unescape(link)))), link)
            self.assertIn('href="../in/a%20b%26c.img"', text)
            self.assertIn('href="../in/a%20b%26c.png"', text)
            self.assertNotIn("in/short.img\"", text)
            failures = re.search(r'<section id="failures">(.*?)</section>', text, re.S).group(1)
            self.assertIn("<h2>Not right (1)</h2>", failures)  # not read again: up to date
        # Marked where the scans were read.
        status, _, err = self.run_batch("-q", "--verify", "--report", "out/page.html", "in")
        page = self.get("out/page.html").decode()
        for text in (page, self.chromium("out/page.html", "--dump-dom")):
            failures = re.search(r'<section id="failures">(.*?)</section>', text, re.S).group(1)
            self.assertIn("<h2>Not right (3)</h2>", failures)
            for mark in ("2 samples outside -2047 to 2048", "flat: the image is all zeros"):
                self.assertIn('<span class="mark">%s</span>' % mark, failures)
                self.assertIn('<p class="mark">%s</p>' % mark, text)
            self.assertEqual(len(re.findall(r'class="scan marked"', text)), 2)
        self.chromium("out/page.html", "--window-size=1100,1400",
                      "--screenshot=" + self.path("shot.png"))
        boxes = self.frames(self.get("shot.png"))
        self.assertEqual(len(boxes), 4)
        for inside in boxes:
            self.assertTrue(self.bars_are_light(inside), "a thumbnail sits on black")


class SameLines(BatchTest):
    """The records on standard output and the lists of the summary come in the order of the
    sorted list whatever the workers' number and however they end; the failures said as they
    happen are the live log."""

    def summary_lists(self, err):
        """The lines of the summary: those after the last live line of a failure."""
        lines = err.splitlines()
        live = [i for i, line in enumerate(lines)
                if line.startswith("quelbex-batch: in/")]
        return lines[max(live) + 1:] if live else lines

    def test_every_number_of_workers_prints_the_same_lines(self):
        # A large scan first ends after the small ones behind it; refusals between them.
        self.put("in/a00.spm", scan_of("big", 1500, 1500))
        for i in range(1, 24):
            name = "in/a%02d.spm" % i
            self.put(name, b"short" if i % 5 == 2 else scan_of(name, 20 + i, 30))
        status, _, err = self.run_batch("-q", "in")
        self.assertEqual(status, 1, err)
        image = bytearray(self.get("in/a03.img"))
        image[600] ^= 0xFF
        self.put("in/a03.img", bytes(image))
        os.remove(self.path("in/a08.img"))
        cases = [["--check"], ["--verify"], ["--json", "-o", "out"],
                 ["--json", "--check"], ["--json", "--verify"]]
        for args in cases:
            with self.subTest(args=args):
                seen = set()
                for jobs in ("1", "3", "16", "1", "3", "16"):
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    status, out, err = self.run_batch("-q", "-j", jobs, *args,
                                                      "--report", "page.html", "in")
                    self.assertEqual(status, 1, err)
                    out = re.sub(r'"milliseconds":[0-9.e+-]+', '"milliseconds":0', out)
                    # The page's time and command differ from run to run.
                    page = re.sub(r'\n<p class="(made|command)" id="\1">.*', "",
                                  self.get("page.html").decode())
                    seen.add((out, tuple(self.summary_lists(err)), page))
                self.assertEqual(len(seen), 1, "%d different outputs" % len(seen))
                out, lists, _ = seen.pop()
                self.assertEqual(len(out.splitlines()), 24 + ("--json" in args))
                self.assertGreater(len(lists), 1)


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def manual_table(after):
    """The rows of the first table of quelbex-batch(1) after the line |after|: lists of cells
    (text blocks as one line each), the heading row left out, troff's escapes undone."""
    with open(os.path.join(SOURCE, "docs", "quelbex-batch.1"), encoding="utf-8") as page:
        lines = page.read().split("\n")
    start = lines.index(".TS", lines.index(after))
    body = lines[lines.index(".TE", start) - 1:start:-1][::-1]
    format_end = next(i for i, line in enumerate(body) if line.endswith("."))
    text = "\n".join(body[format_end + 1:])
    text = re.sub(r"T\{\n(.*?)\nT\}", lambda m: m.group(1).replace("\n", " "), text, flags=re.S)
    text = text.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    return [line.split(";") for line in text.split("\n")[1:]]


class HiddenSamples(BatchTest):
    """Samples that the shift wraps, and flat scans: warned of in each of the batch's forms, and
    refused by --strict before the image is opened."""

    def wide(self):
        raw = list(range(-6000, 6286))
        return self.put("in/wide.spm", reference.scan_bytes(dim1=2, dim2=6143, raw=raw))

    def test_samples_outside_the_range_are_warned_of_on_the_console_in_json_and_the_summary(self):
        wide = self.wide()
        good = self.put("in/good.spm", scan_of("good", 4, 5))
        outside = sum(not -2047 <= s <= 2048 for s in range(-6000, 6286))
        warning = batch_warning("in/wide.spm", wide)
        self.assertIn(" %d samples lie outside -2047 to 2048 and wrap; " % outside, warning)
        status, out, err = self.run_batch("-q", "--json", "-j", "1", "in")
        self.assertEqual(status, 0, err)
        self.assertEqual(slashes(err), warning + summary(2, outside=1) + "\n")
        records = [json.loads(line) for line in out.splitlines()]
        by_scan = {slashes(r["scan"]): r for r in records[:-1]}
        self.assertEqual(
            {k: by_scan["in/wide.spm"][k] for k in ("status", "outsideRange", "flat", "warnings")},
            {"status": "converted", "outsideRange": outside, "flat": False,
             "warnings": [warning.split(": ", 2)[2].rstrip("\n")]})
        self.assertNotIn("warnings", by_scan["in/good.spm"])
        self.assertEqual((records[-1]["summary"]["outsideRange"],
                          records[-1]["summary"]["flat"]), (1, 0))
        self.assertEqual(self.get("in/wide.img"), reference.convert(wide))
        self.assertEqual(self.get("in/good.img"), reference.convert(good))

        status, out, _ = self.run_batch("--check", "in/wide.spm")
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("; %d samples outside -2047 to 2048\n" % outside), out)

    def test_a_flat_scan_is_warned_of(self):
        flat = self.put("in/flat.spm", reference.scan_bytes(dim1=4, dim2=6, raw=[9] * 24))
        status, out, err = self.run_batch("-q", "--json", "in")
        self.assertEqual(status, 0, err)
        self.assertEqual(slashes(err), "quelbex-batch: in/flat.spm: every sample is 9; the image "
                                       "is all zeros\n" + summary(1, flat=1) + "\n")
        record = json.loads(out.splitlines()[0])
        self.assertEqual((record["flat"], record["warnings"]),
                         (True, ["every sample is 9; the image is all zeros"]))
        self.assertEqual(self.get("in/flat.img"), reference.convert(flat))

    def test_strict_refuses_them_before_the_image_is_opened(self):
        self.wide()
        self.put("in/flat.spm", reference.scan_bytes(dim1=4, dim2=6, raw=[9] * 24))
        good = self.put("in/good.spm", scan_of("good", 4, 5))
        older = self.put("in/wide.img", b"an older image, left untouched")
        os.utime(self.path("in/wide.img"), ns=(10 ** 18, 10 ** 18))
        outside = sum(not -2047 <= s <= 2048 for s in range(-6000, 6286))
        status, out, err = self.run_batch("-q", "--strict", "--json", "-j", "1", "in")
        self.assertEqual(status, 1, err)
        reasons = {
            "in/flat.spm": "every sample is 9; the image would be all zeros",
            "in/wide.spm": "%d samples lie outside -2047 to 2048 and would wrap in the image"
                           % outside}
        self.assertEqual(slashes(err).splitlines(), [
            "quelbex-batch: in/flat.spm: " + reasons["in/flat.spm"],
            "quelbex-batch: in/wide.spm: " + reasons["in/wide.spm"],
            "quelbex-batch: failed: in/flat.spm", "quelbex-batch: failed: in/wide.spm",
            summary(1, failed=2)])
        records = {slashes(r["scan"]): r for r in map(json.loads, out.splitlines()[:-1])}
        self.assertEqual({s: (r["status"], r["reason"], r.get("code")) for s, r in records.items()},
                         {"in/flat.spm": ("failed", reasons["in/flat.spm"], "flat"),
                          "in/wide.spm": ("failed", reasons["in/wide.spm"], "outside-range"),
                          "in/good.spm": ("converted", None, None)})
        self.assertEqual((self.get("in/wide.img"), os.stat(self.path("in/wide.img")).st_mtime_ns),
                         (older, 10 ** 18))
        self.assertFalse(os.path.exists(self.path("in/flat.img")))
        self.assertEqual(self.get("in/good.img"), reference.convert(good))

        status, out, _ = self.run_batch("--strict", "--check", "in/wide.spm")
        self.assertEqual((status, out), (1, "in/wide.spm: would be refused: %s\n"
                                         % reasons["in/wide.spm"]))


class Vocabulary(BatchTest):
    """One name for each outcome and each kind of failure, the manual's tables and the program's
    alike."""

    def test_each_failure_code_of_the_program_is_in_the_manual(self):
        with open(os.path.join(SOURCE, "common", "failure.h"), encoding="utf-8") as header:
            program = re.findall(r'\{FailureCode::k\w+, "([a-z-]+)"\}', header.read())
        self.assertGreater(len(program), 10)
        manual = [row[0] for row in manual_table('.SH "FAILURE CODES"')]
        self.assertEqual(sorted(manual), sorted(program))

    def test_each_outcome_is_one_row_of_the_manual(self):
        table = manual_table(".SH OUTCOMES")
        self.put("in/good.spm", scan_of("good", 4, 5))
        self.put("in/kept.spm", scan_of("kept", 2, 2))
        self.put("in/short.spm", b"short")
        self.put("in/set-aside.spm", b"bad")
        self.assertEqual(self.run_batch("-q", "in/kept.spm")[0], 0)
        runs = {"batch": ["--update"], "--check": ["--check"], "--verify": ["--verify"],
                "--repair": ["--verify", "--repair"]}
        runs = {task: args + ["--exclude", "set-aside.spm"] for task, args in runs.items()}
        # A repair's outcomes are its own and some of the others'; its failed count is said only
        # where it is not 0.
        borrowed = {"--repair": {"matches", "failed", "refused"}}
        for task, args in runs.items():
            with self.subTest(task):
                _, out, err = self.run_batch("-q", "--json", *args, "in")
                *records, last = map(json.loads, out.splitlines())
                tasks = {task, "all"} | ({"--update"} if task == "batch" else set())
                rows = [(status, said) for status, said, of, _ in table
                        if of in tasks or status in borrowed.get(task, ())]
                # The JSON summary counts each outcome by its status; "not started" has none.
                self.assertEqual(set(last["summary"]["outcomes"]),
                                 {status if status != "-" else said for status, said in rows})
                self.assertLessEqual({r["status"] for r in records}, {s for s, _ in rows})
                # The summary line's words are those of the table, in its order.
                said = re.findall(r"\d+ ([a-z ]+?)(?=,|$)", err.splitlines()[-1].split(": ", 2)[2])
                quiet = {"-", "interrupted"} | ({"failed"} if task == "--repair" else set())
                self.assertEqual(said, [w for s, w in rows if s not in quiet])

    def test_each_record_member_is_in_the_manual_and_each_failure_has_its_code(self):
        members = [row[0] for row in manual_table('.SH "JSON RECORDS"')]
        self.put("a.spm", scan_of("a", 3, 3))
        self.put("short.spm", scan_of("short", 8, 8)[:600])
        self.put("tiny.spm", b"tiny")
        self.put("none.spm", reference.scan_bytes(dim1=0, dim2=5, raw=[]))
        self.put("x", scan_of("x", 2, 2))
        self.put("x.img", scan_of("x.img", 2, 2))  # a scan, and the image of x
        status, out, _ = self.run_batch("-q", "--json", "a.spm", "short.spm", "tiny.spm",
                                        "none.spm", "gone.spm", "x", "x.img")
        self.assertEqual(status, 1)
        *records, _ = map(json.loads, out.splitlines())
        for record in records:
            self.assertEqual([m for m in members if m in record], list(record), record)
        codes = {slashes(r["scan"]): r.get("code") for r in records}
        self.assertEqual(codes, {"a.spm": None, "short.spm": "short-scan", "tiny.spm": "not-a-scan",
                                 "none.spm": "header-refused", "gone.spm": "not-found",
                                 "x": "collision", "x.img": None})
        sizes = {slashes(r["scan"]): r["bytes"] for r in records}
        self.assertEqual(sizes, {"a.spm": 530, "short.spm": 600, "tiny.spm": 4,
                                 "none.spm": 512, "gone.spm": None, "x": 520, "x.img": 520})
        # An image up to date, which nothing reads, still has its scan's size in its record.
        status, out, _ = self.run_batch("-q", "--json", "--update", "a.spm")
        self.assertEqual((status, json.loads(out.splitlines()[0])["bytes"]), (0, 530))


class Relative(BatchTest):
    """-R keeps each scan's path as given or listed under -o, from a /./ in it where there is one;
    without -R, a list of a tree with repeated names collides under -o."""

    def setUp(self):
        super().setUp()
        self.scans = {name: self.put(name, scan_of(name, 3, 2))
                      for name in ("scans/a/scan.spm", "scans/b/scan.spm", "scans/Probe B/x.spm")}
        with open(self.path("list"), "w", encoding="utf-8") as listed:
            listed.write("scans/a/scan.spm\nscans/b/scan.spm\nscans/./Probe B/x.spm\n")

    def images(self):
        return {name for name in self.files("images")}

    def test_a_list_of_repeated_names_keeps_its_tree(self):
        status, _, err = self.run_batch("-q", "--files-from", "list", "-o", "flat")
        self.assertEqual(status, 1)
        self.assertIn("is also the image of", err)
        status, _, err = self.run_batch("-q", "-R", "--files-from", "list", "-o", "images")
        self.assertEqual((status, err.splitlines()[-1]), (0, summary(converted=3)), err)
        self.assertEqual(self.images(), {"images/scans/a/scan.img", "images/scans/b/scan.img",
                                         "images/Probe B/x.img"})
        with open(self.path("images/scans/b/scan.img"), "rb") as image:
            self.assertEqual(image.read(), reference.convert(self.scans["scans/b/scan.spm"]))

    def test_a_folder_keeps_its_own_path_and_nothing_climbs_out(self):
        status, _, err = self.run_batch("-q", "-rR", "scans/./a", "-o", "images")
        self.assertEqual((status, self.images()), (0, {"images/a/scan.img"}), err)
        status, _, err = self.run_batch("-q", "-R", "-o", "images/in", "../scans/a/scan.spm")
        self.assertEqual(status, 1)
        self.assertIn("its path would leave the output folder (-R); skipped", err)
        self.assertEqual(self.images(), {"images/a/scan.img"})


class NothingFound(BatchTest):
    """A folder given without -r whose scans are all below it is named, and a batch that finds no
    scan says so; nothing failed, so the status is 0."""

    def test_a_missing_r_is_named_and_no_scan_found_said(self):
        for name in ("scans/a/x.spm", "scans/b/y.spm", "scans/c/z.spm", "scans/notes.txt"):
            self.put(name, scan_of(name, 2, 2))
        os.makedirs(self.path("empty/only"))
        cases = [
            (["scans"], ["quelbex-batch: scans: 3 sub-folders not searched; -r searches them",
                         "quelbex-batch: 0 scans: no scan found"]),
            (["empty"], ["quelbex-batch: empty: 1 sub-folder not searched; -r searches them",
                         "quelbex-batch: 0 scans: no scan found"]),
            (["--check", "empty/only"], ["quelbex-batch: 0 scans: no scan found"]),
            (["-r", "empty"], ["quelbex-batch: 0 scans: no scan found"]),
            (["-r", "scans"], [summary(converted=3)]),
        ]
        for args, lines in cases:
            with self.subTest(args):
                status, out, err = self.run_batch("-q", *args)
                self.assertEqual((status, out, err.splitlines()), (0, "", lines))


class Exclude(BatchTest):
    """--exclude and --exclude-from set known-bad scans aside: neither converted nor failed, and
    counted."""

    def test_excluded_scans_are_counted_and_fail_nothing(self):
        self.put("scans/a/good.spm", scan_of("good", 2, 2))
        self.put("scans/a/bad.spm", b"bad")
        self.put("scans/old/x.spm", b"bad")
        self.put("scans/old/y.spm", b"bad")
        self.put("scans/b/bad.spm", b"bad")
        self.put("patterns", b"old/*\0bad.spm\0")
        line = summary(converted=1)[:-len(", 0 failed")] + ", 0 failed, 4 excluded"
        for args in (["--exclude", "old/*", "--exclude=bad.spm"],
                     ["--exclude-from", "patterns", "-0"]):
            with self.subTest(args):
                status, out, err = self.run_batch("-q", "-r", *args, "scans")
                self.assertEqual((status, out, err), (0, "", line + "\n"))
                self.assertEqual(self.files("scans"), {
                    "scans/a/good.spm", "scans/a/good.img", "scans/a/bad.spm", "scans/old/x.spm",
                    "scans/old/y.spm", "scans/b/bad.spm"})
                os.remove(self.path("scans/a/good.img"))
        # All set aside: nothing was found wanting, and "no scan found" would not be true.
        status, out, err = self.run_batch("-q", "--json", "--exclude", "bad.spm",
                                          "scans/a/bad.spm")
        *records, last = map(json.loads, out.splitlines())
        self.assertEqual((status, err), (0, "quelbex-batch: 0 scans: 0 converted, 0 up to date, "
                                            "0 failed, 1 excluded\n"))
        self.assertEqual([(r["scan"], r["status"]) for r in records],
                         [("scans/a/bad.spm", "excluded")])
        self.assertEqual(last["summary"]["outcomes"]["excluded"], 1)


class Repair(BatchTest):
    """--verify --repair: each image that does not match is converted again, the others left."""

    archive = Verify.archive
    assert_preview = Preview.assert_preview

    def test_each_fault_is_repaired_and_the_right_images_are_left(self):
        self.archive()
        self.put("in/kept.spm", scan_of("kept", 12, 9))
        self.put("in/kept.img", reference.convert(self.get("in/kept.spm")))
        kept = {f: (os.stat(self.path(f)).st_mtime_ns, self.get(f))
                for f in ("in/right.img", "in/kept.img", "in/short.spm")}
        status, out, err = self.run_batch("-q", "--verify", "--repair", "in")
        self.assertEqual(status, 1, err)
        self.assertEqual(sorted(out.splitlines()), sorted(
            ["in/right.spm: matches", "in/kept.spm: matches"] +
            ["in/%s.spm: repaired" % n for n in ("sample", "field", "tail", "zeroed", "missing")] +
            ["in/short.spm: refused: " + self.quelbex_reason("in/short.spm")]))
        self.assertEqual(err.splitlines()[-1],
                         "quelbex-batch: 8 scans: 2 match, 5 repaired, 1 refused")
        for name in ("sample", "field", "tail", "zeroed", "missing"):
            self.assertEqual(self.get("in/%s.img" % name),
                             reference.convert(self.get("in/%s.spm" % name)), name)
        self.assertEqual({f: (os.stat(self.path(f)).st_mtime_ns, self.get(f)) for f in kept},
                         kept)
        self.assertFalse(os.path.exists(self.path("in/short.img")))
        os.remove(self.path("in/short.spm"))
        status, out, err = self.run_batch("-q", "--verify", "in")
        self.assertEqual((status, err.splitlines()[-1]),
                         (0, "quelbex-batch: 7 scans: 7 match, 0 differ, 0 missing, 0 refused"))

    def test_shorter_images_and_the_records_of_json(self):
        scan = self.put("a.spm", scan_of(3, 40, 7))
        self.put("b.spm", scan_of(4, 6, 7))
        self.put("b.img", reference.convert(self.get("b.spm")))
        cases = [(reference.convert(scan)[:100], "shorter than its image by %d bytes" % (
                     260 + 2 * 280 - 100)),
                 (reference.convert(scan)[:-6], "shorter than its image by 6 bytes"),
                 (b"", "incomplete")]
        for data, said in cases:
            with self.subTest(said=said):
                self.put("a.img", data)
                status, out, err = self.run_batch("-q", "--verify", "--repair", "--json",
                                                  "a.spm", "b.spm")
                *records, last = map(json.loads, out.splitlines())
                self.assertEqual(status, 0, err)
                self.assertEqual([(r["scan"], r["status"], r["reason"]) for r in records],
                                 [("a.spm", "repaired", said), ("b.spm", "matches", None)])
                self.assertEqual(last, {"summary": {
                    "scans": 2, "matches": 1, "repaired": 1, "failed": 0, "refused": 0,
                    "interrupted": False,
                    "outcomes": {"matches": 1, "repaired": 1, "failed": 0, "refused": 0,
                                 "interrupted": 0, "not started": 0}}})
                self.assertEqual(self.get("a.img"), reference.convert(scan))

    def test_the_images_of_the_output_folder_are_those_compared(self):
        scans = {n: self.put("in/sub/%s.spm" % n, scan_of(n, 5, 6)) for n in ("a", "b")}
        status, _, err = self.run_batch("-q", "-r", "-o", "out", "in")
        self.assertEqual(status, 0, err)
        shutil.rmtree(self.path("out/sub"))
        status, out, err = self.run_batch("-q", "-r", "--verify", "--repair", "--json", "-o",
                                          "out", "in")
        self.assertEqual(status, 0, err)
        # The scans as listed, with Windows' separators among them there.
        compared = {r["scan"].replace("\\", "/"): r["image"].replace("\\", "/")
                    for r in map(json.loads, out.splitlines()[:-1])}
        for name, scan in scans.items():
            self.assertEqual(self.get(compared["in/sub/%s.spm" % name]), reference.convert(scan))
        self.assertEqual(self.files("out"), {"out/sub/a.img", "out/sub/b.img"})
        self.assertFalse(os.path.exists(self.path("in/sub/a.img")))

    def test_a_repaired_image_gets_its_preview(self):
        scan = self.put("a.spm", scan_of(5, 30, 20))
        self.put("b.spm", scan_of(6, 20, 30))
        self.assertEqual(self.run_batch("-q", "--preview", "b.spm")[0], 0)
        self.put("a.img", reference.convert(scan)[:-2])
        # A PNG newer than the wrong image, but not its own: the repair makes it again.
        self.put("a.png", self.get("b.png"))
        later = os.stat(self.path("a.img")).st_mtime_ns + 10**9
        os.utime(self.path("a.png"), ns=(later, later))
        status, out, err = self.run_batch("-q", "--verify", "--repair", "--preview", "a.spm")
        self.assertEqual((status, out), (0, "a.spm: repaired\n"), err)
        self.assertEqual(self.get("a.img"), reference.convert(scan))
        self.assert_preview("a.img", "a.png", 256)

    @unittest.skipUnless(NATIVE_POSIX, "the link is made here with a POSIX call")
    def test_a_repair_that_fails_is_failed(self):
        self.put("a.spm", scan_of(6, 5, 5))
        os.symlink("nowhere", self.path("out"))  # no image below it, and no folder to make
        status, out, err = self.run_batch("-q", "--verify", "--repair", "-o", "out", "a.spm")
        self.assertEqual((status, out), (1, "a.spm: failed: can't create the folder out: "
                                            + os.strerror(errno.EEXIST) + "\n"))
        self.assertEqual(err.splitlines()[-1],
                         "quelbex-batch: 1 scan: 0 match, 0 repaired, 1 failed, 0 refused")

    def test_the_page_of_a_repair(self):
        self.put("a.spm", scan_of(8, 5, 5))
        self.put("a.img", b"wrong")
        status, _, err = self.run_batch("-q", "--verify", "--repair", "--report", "r.html",
                                        "a.spm")
        self.assertEqual(status, 0, err)
        page = self.get("r.html").decode()
        self.assertIn("<h1>quelbex-batch repair</h1>", page)
        self.assertIn('<a href="a.img">', page)
        self.assertIn('<p class="status good">repaired</p>', page)

    def test_repair_is_for_verify(self):
        self.put("a.spm", scan_of(7, 5, 5))
        status, _, err = self.run_batch("--repair", "a.spm")
        self.assertEqual(status, 2)
        self.assertIn("--repair is for the images of --verify, and no --verify is given", err)


class Verbose(BatchTest):
    """-v: a line on standard error for each scan as it ends, on a pipe as on a terminal."""

    run_on_terminal = Progress.run_on_terminal
    TIME = r" in \d+ ms$"

    def test_one_line_for_each_scan_on_a_pipe(self):
        self.put("in/a.spm", scan_of(1))
        self.put("in/short.spm", scan_of(2)[:600])
        self.put("in/kept.spm", scan_of(3))
        self.assertEqual(self.run_batch("-q", "in/kept.spm")[0], 0)
        status, _, err = self.run_batch("-v", "--update", "in")
        self.assertEqual(status, 1)
        lines = err.splitlines()
        said = {
            "in/a.spm": r"^quelbex-batch: in/a\.spm: converted to in/a\.img" + self.TIME,
            "in/short.spm": r"^quelbex-batch: in/short\.spm: failed \(in/short\.img\)" + self.TIME,
            "in/kept.spm": r"^quelbex-batch: in/kept\.spm: up to date \(in/kept\.img\)" + self.TIME,
        }
        for scan, pattern in said.items():
            mine = [line for line in lines if re.match(pattern, line)]
            self.assertEqual(len(mine), 1, (scan, lines))
        # The failure keeps its own line, the summary its own.
        self.assertIn("quelbex-batch: in/short.spm: " + self.quelbex_reason("in/short.spm"), lines)
        self.assertEqual(lines[-1], summary(1, 1, 1))
        self.assertEqual(len(lines), 3 + 1 + 2, lines)  # the failed: line before the summary
        status, _, err = self.run_batch("in/a.spm")  # without -v, nothing of it
        self.assertEqual((status, err), (0, summary(1) + "\n"))

    @unittest.skipUnless(NATIVE_POSIX, "a pseudo-terminal is a POSIX test")
    def test_on_a_terminal_each_line_clears_the_progress_line_first(self):
        for i in range(3):
            self.put("in/s%d.spm" % i, scan_of(i))
        status, shown = self.run_on_terminal("-v", "in")
        self.assertEqual(status, 0)
        lines = shown.split("\n")[:-1]  # a line's \r are the progress line's
        self.assertEqual(lines[-1].split("\r")[-1], summary(3))
        conversions = lines[:-1]
        self.assertEqual(len(conversions), 3, lines)
        for line in conversions:
            # Whatever the progress line drew is cleared before the line begins.
            self.assertRegex(line.split("\r")[-1],
                             r"^quelbex-batch: in/s\d\.spm: converted to in/s\d\.img" + self.TIME)
            parts = line.split("\r")
            if len(parts) > 1:
                self.assertEqual((parts[0], parts[-2].strip()), ("", ""), line)


if __name__ == "__main__":
    harness.main()
