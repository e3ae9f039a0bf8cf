"""quelbex-batch on a real Slurm cluster: one node brought up on this machine for the test, to
which the recipe of the docs (examples/slurm/convert.sbatch, as it is) is submitted as an array
job with --shard auto: over a list of 200 scans, cancelled while it runs and submitted again, and
under a memory limit smaller than one raster.

It needs root (the daemons and the jobs run as root) and Debian's munge, slurmctld and slurmd,
which tools/check.sh installs; elsewhere it is skipped, saying why (exit 77). Everything the
cluster has is in a temporary folder: the munge key and socket, slurm.conf and cgroup.conf, the
daemons' state, logs and spool. The daemons run in the foreground as children of the test, bound
to get SIGTERM if it dies, and are stopped at the end whatever happens, then the control groups
that slurmd made for its node (named after this run) are removed. Nothing of the system's
configuration is read or changed: SLURM_CONF names the generated file.

Memory is confined where Slurm's task/cgroup starts here (cgroup v1, as on these machines); where
it can't, the cluster runs with proctrack/linuxproc and the test of the limit is skipped, saying
why.

Run by CTest with QUELBEX_BATCH and QUELBEX set to the binaries."""

import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, QUELBEX  # noqa: E402
from slurm_cluster import (Cluster, ClusterError, Feeder, Job, cgroup_v1_memory,  # noqa: E402
                           remove_stale)

BATCH = os.environ.get("QUELBEX_BATCH", "quelbex-batch")
RECIPE = os.path.join(HERE, "..", "..", "examples", "slurm", "convert.sbatch")
VERSION_BYTES = struct.pack("<I", 0x40466666)
PROGRAMS = ["mungekey", "munged", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "scancel",
            "sinfo"]
TASKS = 4
MiB = 1 << 20


def scan_of(seed):
    """A scan whose samples lie within -2047 to 2048, which its image shows as they are."""
    rng = random.Random(seed)
    dim1, dim2 = rng.randint(1, 24), rng.randint(1, 24)
    base = rng.randrange(-2047, 2049 - 4000)
    return reference.scan_bytes(dim1=dim1, dim2=dim2, step1=rng.uniform(-5, 5),
                                step2=rng.uniform(0, 1), value_step=rng.uniform(0, 0.1),
                                raw=[base + rng.randrange(4000) for _ in range(dim1 * dim2)])


def image_of(name):
    """The image of the listed scan |name|: the recipe's -R keeps its path under images/."""
    return "images/" + name[:-4] + ".img"


def summary_counts(text):
    """(converted, up to date, failed) of the last summary line of a task's output."""
    found = re.findall(r"^quelbex-batch: \d+ scans?: (\d+) converted, (\d+) up to date, "
                       r"(\d+) failed(?:, \d+ interrupted)?(?:, \d+ not started)?$", text, re.M)
    assert found, text
    return tuple(map(int, found[-1]))


@unittest.skipUnless(sys.platform.startswith("linux") and not EMULATOR,
                     "a Slurm cluster of Debian's packages runs on Linux")
class Slurm(harness.FolderTest):
    prefix = "quelbex-cluster-job-"
    cluster = None
    skip_reason = None
    memory_reason = None

    @classmethod
    def setUpClass(cls):
        # A reason to skip is kept for each case to give (a skip here would count no case, and
        # CTest would see a pass).
        try:
            cls._prepare()
        except unittest.SkipTest as e:
            cls.skip_reason = str(e)

    @classmethod
    def _prepare(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the Slurm daemons and their jobs need root")
        missing = [p for p in PROGRAMS if shutil.which(p) is None]
        if missing:
            raise unittest.SkipTest("not installed: %s (Debian's munge, slurmctld and slurmd)"
                                    % " ".join(missing))
        remove_stale()
        # munged's socket is in the folder, and a socket's path holds at most 107 bytes.
        base = tempfile.gettempdir() if len(tempfile.gettempdir()) <= 48 else "/tmp"
        cls.top = tempfile.mkdtemp(prefix="quelbex-slurm-%d-" % os.getpid(), dir=base)
        try:
            cls._start()
        except BaseException:
            cls._clean_up()
            raise

    @classmethod
    def _start(cls):
        reasons = []
        for confine in (True, False):
            if confine and not cgroup_v1_memory():
                reasons.append("no cgroup v1 memory hierarchy at /sys/fs/cgroup/memory for "
                               "Slurm 22.05's cgroup/v1")
                continue
            folder = os.path.join(cls.top, "cgroup" if confine else "linuxproc")
            os.mkdir(folder)
            cluster = Cluster(folder, confine)
            try:
                cluster.start()
            except (ClusterError, subprocess.CalledProcessError) as e:
                cluster.stop()
                reasons.append("with%s task/cgroup: %s" % ("" if confine else "out", e))
                continue
            cls.cluster = cluster
            if not confine:
                cls.memory_reason = "Slurm can't confine memory here: " + reasons[0]
            return
        raise unittest.SkipTest("the Slurm daemons can't start here: " + "; ".join(reasons))

    @classmethod
    def _clean_up(cls):
        """Stops the cluster and removes its folder; again, it does nothing."""
        cluster, top = cls.cluster, getattr(cls, "top", None)
        cls.cluster = cls.top = None
        try:
            if cluster:
                cluster.stop()
        finally:
            if top:
                shutil.rmtree(top, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._clean_up()

    def setUp(self):
        if self.skip_reason:
            self.skipTest(self.skip_reason)
        super().setUp()
        self.feeders = []

    def tearDown(self):
        for feeder in self.feeders:
            feeder.quit.set()
            feeder.join(10)
        # A job of a failed test must not run on into the next, nor write into a folder removed.
        self.cluster.cancel_all()
        super().tearDown()

    def quelbex_image(self, data):
        """What quelbex writes for a scan of |data|."""
        self.write("reference.spm", data)
        status, _, err = self.run_program(QUELBEX, "reference.spm", "reference.img")
        self.assertEqual(status, 0, err)
        image = self.get("reference.img")
        os.remove(self.path("reference.img"))
        os.remove(self.path("reference.spm"))
        return image

    def submit(self, tasks, *options):
        """Submits the recipe over list.txt into images/ as an array of |tasks| tasks, the
        options of the command line over those of its #SBATCH lines."""
        os.makedirs(self.path("out"), exist_ok=True)
        env = dict(self.cluster.env,
                   PATH=os.path.dirname(os.path.abspath(BATCH)) + os.pathsep + os.environ["PATH"])
        done = subprocess.run(
            ["sbatch", "--parsable", "--array=0-%d" % (tasks - 1), "--chdir=" + self.dir,
             "--output=" + self.path("out/task-%a.out"), *options, RECIPE, "list.txt",
             "images"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return Job(self.cluster, done.stdout.strip().split(";")[0])

    def outputs(self, tasks):
        texts = []
        for index in range(tasks):
            with open(self.path("out/task-%d.out" % index), errors="replace") as f:
                texts.append(f.read())
        return texts

    def test_an_array_converts_a_list_of_200_scans_each_exactly_once(self):
        # 20 folders of the same 10 names: the recipe's -R keeps each at its place under images/.
        scans = {"scans/d%02d/s%03d.spm" % (i % 20, i // 20): scan_of(i) for i in range(200)}
        for name, data in scans.items():
            self.write(name, data)
        self.write("list.txt", "\n".join(sorted(scans, reverse=True)).encode() + b"\n")
        job = self.submit(TASKS, "--cpus-per-task=2", "--mem=256M")
        tasks = job.wait(TASKS)
        texts = self.outputs(TASKS)
        self.assertEqual(tasks, {i: ("COMPLETED", 0, 0) for i in range(TASKS)}, texts)
        for index, text in enumerate(texts):
            # --array=0-3: task 0 takes shard 1 of 4.
            self.assertEqual(text, "quelbex-batch: shard %d/%d from SLURM_ARRAY_TASK_ID\n"
                             "quelbex-batch: 50 scans: 50 converted, 0 up to date, 0 failed\n"
                             % (index + 1, TASKS))
        expected = {image_of(name): data for name, data in scans.items()}
        written = set()
        for folder, _, names in os.walk(self.path("images")):
            written |= {os.path.relpath(os.path.join(folder, n), self.dir) for n in names}
        self.assertEqual(sorted(written), sorted(expected))
        for image, data in expected.items():
            self.assertEqual(self.get(image), self.quelbex_image(data), image)

    def test_a_cancelled_array_leaves_no_partial_image_and_a_resubmission_completes_it(self):
        # Each task meets a scan that is a FIFO, which the test feeds slowly: the tasks are all
        # running, whatever the speed of the machine, when the array is cancelled. In the sorted
        # list it comes after five scans of its shard and before five others, which wait for it
        # (its size can't be told, so it runs alone).
        scans = {"scans/%s%02d.spm" % (side, i): scan_of(ord(side) * 100 + i)
                 for side in "az" for i in range(20)}
        for name, data in scans.items():
            self.write(name, data)
        rng = random.Random(7)
        slow = {}
        for index in range(TASKS):
            name = "scans/m-fifo-%d.spm" % index
            os.mkfifo(self.path(name))
            row = [rng.randrange(-2047, 2049) for _ in range(4096)]
            samples = struct.pack("<4096h", *row) * 2048  # 4096 x 2048 samples: 8 pieces of 2 MiB
            slow[name] = reference.scan_bytes(dim1=4096, dim2=2048, raw=[]) + samples
        self.write("list.txt", "\n".join(sorted([*scans, *slow])).encode() + b"\n")
        expected = {name: self.quelbex_image(data) for name, data in {**scans, **slow}.items()}

        def feed(pause):
            self.feeders = [Feeder(self.path(name), slow[name], pause) for name in sorted(slow)]
            for feeder in self.feeders:
                feeder.start()
            return self.feeders

        feeders = feed(1.0)
        job = self.submit(TASKS, "--cpus-per-task=2", "--mem=256M")
        for feeder in feeders:
            self.assertTrue(feeder.opened.wait(60), "no task opened " + feeder.path)
        self.cluster.run("scancel", job.id)
        tasks = job.wait(TASKS)
        texts = self.outputs(TASKS)
        self.assertTrue(all(f.written < len(f.data) for f in feeders), "a FIFO scan was complete")
        complete = {}
        for index, text in enumerate(texts):
            self.assertEqual(tasks[index][0], "CANCELLED", text)
            # The FIFO scan is interrupted, and whatever ran beside it; the rest of the shard
            # (11 scans) is converted or never started. The summary follows the interruption and
            # counts all 11.
            interrupted = re.findall(r"^quelbex-batch: (\S+): interrupted$", text, re.M)
            self.assertIn("scans/m-fifo-%d.spm" % index, interrupted, text)
            self.assertNotIn("quelbex-batch: failed: ", text)
            found = re.search(r"\nquelbex-batch: interrupted; (\d+) scans? not started\n"
                              r"quelbex-batch: shard %d/%d from SLURM_ARRAY_TASK_ID\n"
                              r"quelbex-batch: 11 scans: (\d+) converted, 0 up to date, 0 failed, "
                              r"(\d+) interrupted(?:, (\d+) not started)?\n$" % (index + 1, TASKS),
                              text)
            self.assertTrue(found, text)
            not_started, converted, cut = map(int, found.group(1, 2, 3))
            self.assertEqual(int(found.group(4) or 0), not_started, text)
            self.assertEqual((cut, converted + cut + not_started), (len(interrupted), 11), text)
        for name in expected:
            if not os.path.exists(self.path(image_of(name))):
                continue
            with open(self.path(image_of(name)), "rb") as f:
                image = f.read()
            if image[:4] != VERSION_BYTES:
                continue  # plainly invalid
            self.assertEqual(image, expected[name], name)
            self.assertNotIn(name, slow)
            complete[name] = os.stat(self.path(image_of(name)))
        converted = sum(summary_counts(text)[0] for text in texts)
        self.assertEqual(len(complete), converted)

        for feeder in feeders:
            feeder.join(30)
        feed(0)
        job = self.submit(TASKS, "--cpus-per-task=2", "--mem=256M")
        tasks = job.wait(TASKS)
        texts = self.outputs(TASKS)
        self.assertEqual(tasks, {i: ("COMPLETED", 0, 0) for i in range(TASKS)}, texts)
        # Nothing converted twice: what was complete is up to date, and left as it was.
        counts = [summary_counts(text) for text in texts]
        self.assertEqual(sum(c[0] for c in counts), len(expected) - len(complete), texts)
        self.assertEqual(sum(c[1] for c in counts), len(complete), texts)
        for name, data in expected.items():
            with open(self.path(image_of(name)), "rb") as f:
                self.assertEqual(f.read(), data, name)
            if name in complete:
                now = os.stat(self.path(image_of(name)))
                self.assertEqual((now.st_ino, now.st_mtime_ns),
                                 (complete[name].st_ino, complete[name].st_mtime_ns), name)

    def test_a_task_whose_memory_limit_is_below_a_raster_fails_that_scan_alone(self):
        if self.memory_reason:
            self.skipTest(self.memory_reason)
        # A raster of 128 MiB in a sparse file, beside small scans, in a task of 64 MiB.
        dim1, dim2 = 8192, 8192
        big = bytearray(reference.scan_bytes(dim1=1, dim2=3, raw=[1, 2, 3]))
        struct.pack_into("<h", big, 2, dim1)
        struct.pack_into("<h", big, 6, dim2)
        self.write("scans/big.spm", bytes(big))
        with open(self.path("scans/big.spm"), "r+b") as f:
            f.truncate(reference.HEADER + 2 * dim1 * dim2)
        small = {"scans/s%d.spm" % i: scan_of(2000 + i) for i in range(5)}
        for name, data in small.items():
            self.write(name, data)
        self.write("list.txt", "\n".join(["scans/big.spm", *small]).encode() + b"\n")
        job = self.submit(1, "--cpus-per-task=2", "--mem=64M")
        tasks = job.wait(1)
        text, = self.outputs(1)
        self.assertEqual(tasks, {0: ("FAILED", 1, 0)}, text)
        self.assertEqual(text,
                         "quelbex-batch: scans/big.spm: can't allocate %d bytes for the samples: "
                         "the memory limit of its control group is %d bytes\n"
                         "quelbex-batch: shard 1/1 from SLURM_ARRAY_TASK_ID\n"
                         "quelbex-batch: failed: scans/big.spm\n"
                         "quelbex-batch: 6 scans: 5 converted, 0 up to date, 1 failed\n"
                         % (2 * dim1 * dim2, 64 * MiB))
        self.assertFalse(os.path.exists(self.path(image_of("scans/big.spm"))))
        for name, data in small.items():
            self.assertEqual(self.get(image_of(name)), self.quelbex_image(data), name)


class Recipe(unittest.TestCase):
    def test_the_docs_quote_the_recipe_that_the_cluster_runs(self):
        with open(RECIPE) as f:
            recipe = f.read()
        with open(os.path.join(HERE, "..", "..", "docs", "cluster.md")) as f:
            docs = f.read()
        self.assertIn("```bash\n" + recipe + "```\n", docs)
        self.assertIn("\nexec quelbex-batch --shard auto ", recipe)


if __name__ == "__main__":
    # SIGTERM (CTest's time-out among others) ends the run through the clean-up, as Ctrl-C does.
    def interrupt(number, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    try:
        harness.main()
    finally:
        # An interruption skips tearDownClass: the cluster is stopped here then.
        Slurm._clean_up()
