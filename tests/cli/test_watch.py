"""End-to-end tests of quelbex-batch --watch: scans written into watched folders while a watch runs,
in pieces, copied, moved, renamed, rewritten, in new folders, by the thousand, across a restart,
and the watch's end by a signal or by the loss of its folder; each case with the system's events
and with --poll 1.

The waits here only catch a hang: each test waits for what it expects to see, however long that
takes, up to a generous limit. Run by CTest as test_batch.py is (QUELBEX_BATCH, QUELBEX,
QUELBEX_EMULATOR; QUELBEX_NO_INOTIFY for the fall-back to polling)."""

import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, NATIVE_POSIX, QUELBEX  # noqa: E402
from test_batch import BATCH, ENVIRONMENT, BatchTest, scan_of, slashes, summary  # noqa: E402

HANG = 90  # seconds: past any wait that a working watch makes here
INCOMPLETE = "incomplete so far; converted when complete"  # a scan still being written
# The local time that starts each line of a watch on standard error: 2027-01-02T23:10:05+01:00.
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d ")


class Watch:
    """A quelbex-batch --watch running in the test's folder, its records and lines gathered as
    they come."""

    def __init__(self, test, *args, env=None, console=False):
        self.test = test
        # Under Wine a program whose input is a terminal has a console, and an interruption of
        # Wine reaches it as Ctrl-C.
        self.terminal = pty.openpty() if console else None
        self.child = subprocess.Popen(EMULATOR + [BATCH, "--watch", "--json", *args],
                                      cwd=test.dir,
                                      stdin=self.terminal[1] if console else subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=env or ENVIRONMENT)
        if console:
            os.close(self.terminal[1])
        self.out, self.err, self.unstamped, self.stamps = [], [], [], []
        # JSON escapes its backslashes: each record's path is converted once it is read.
        self.readers = [threading.Thread(target=self._gather, args=(stream, into, convert),
                                         daemon=True)
                        for stream, into, convert in ((self.child.stdout, self.out, str),
                                                      (self.child.stderr, self.err, self._line))]
        for reader in self.readers:
            reader.start()

    def _line(self, line):
        """A line of standard error without its time, which every one carries."""
        stamp = STAMP.match(line)
        if stamp:
            self.stamps.append(stamp.group(0))
        else:
            self.unstamped.append(line)
            return slashes(line)
        return slashes(line[stamp.end():])

    @staticmethod
    def _gather(stream, into, convert):
        for line in stream:
            into.append(convert(line.decode("utf-8", "replace").rstrip("\r\n")))

    def records(self, scan=None, status=None):
        found = []
        for line in list(self.out):
            record = json.loads(line)
            if "summary" in record:
                continue
            record["scan"] = slashes(record["scan"])
            if (scan is None or record["scan"] == scan) and (status is None
                                                             or record["status"] == status):
                found.append(record)
        return found

    def wait_for(self, what, ready):
        deadline = time.monotonic() + HANG
        while not ready():
            if self.child.poll() is not None:
                time.sleep(0.2)  # the last lines
                if ready():
                    return
                self.test.fail("the watch ended (%s) before %s\n%s" % (
                    self.child.returncode, what, "\n".join(self.err)))
            if time.monotonic() > deadline:
                self.child.kill()
                self.test.fail("no %s after %d s\n%s" % (what, HANG, "\n".join(self.err)))
            time.sleep(0.02)

    def wait_converted(self, scan, times=1):
        self.wait_for("conversion of %s" % scan,
                      lambda: len(self.records(scan, "converted")) >= times)

    def end(self, signum=signal.SIGTERM):
        """Stops the watch with |signum| (none: waits for it to end by itself); returns its
        status, with every line read."""
        if signum is not None:
            self.child.send_signal(signum)
        try:
            status = self.child.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            self.child.kill()
            raise
        for reader in self.readers:
            reader.join(timeout=HANG)
        if self.terminal:
            os.close(self.terminal[0])
        self.test.assertEqual(self.unstamped, [], "lines without the time")
        return status

    def summary(self):
        return [json.loads(line) for line in self.out if '"summary"' in line][-1]["summary"]


class WatchTest(BatchTest):
    prefix = "quelbex-watch-"
    MODE = []  # the events of the system; --poll 1 in the classes made below

    def setUp(self):
        super().setUp()
        if not NATIVE_POSIX:
            self.skipTest("signals end a watch here; under Wine see WindowsEvents")
        os.makedirs(self.path("in"))

    def start(self, *args, ready="in/ready.spm", env=None):
        """Starts a watch of |args| (with --settle 1 unless they say otherwise) and waits until
        it is under way: a scan of long ago converted by its first pass, after its watches were
        set up."""
        self.put(ready, scan_of(ready, 2, 2))
        past = time.time() - 1000
        os.utime(self.path(ready), (past, past))
        # A second of rest, where the case is not about the settle time: the cases end sooner.
        watch = Watch(self, *self.MODE, "--settle", "1", *args, env=env)
        watch.wait_converted(ready)
        return watch

    def write_in_pieces(self, name, data, pauses):
        """Writes |data| to |name| in len(pauses) + 1 pieces, each written and flushed, with the
        pauses between them."""
        cuts = [len(data) * i // (len(pauses) + 1) for i in range(len(pauses) + 2)]
        with open(self.path(name), "wb") as f:
            for i, pause in enumerate(pauses + [0]):
                f.write(data[cuts[i]:cuts[i + 1]])
                f.flush()
                time.sleep(pause)

    def assert_image(self, scan, data):
        self.assertEqual(self.get(scan[:-4] + ".img"), reference.convert(data), scan)


class Settle(WatchTest):
    def test_pieces_written_within_the_settle_time_give_one_image_of_the_whole(self):
        watch = self.start("--settle", "2", "in")  # the default
        scan = scan_of("pieces", 60, 70)
        self.write_in_pieces("in/p.spm", scan, [0.75] * 4)  # five pieces over three seconds
        watch.wait_converted("in/p.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual(len(watch.records("in/p.spm")), 1, watch.records("in/p.spm"))
        self.assert_image("in/p.spm", scan)
        self.assertEqual(watch.err[-1], summary(2))

    def test_no_settle_time_takes_a_scan_at_its_writers_close_and_not_before(self):
        if self.MODE:
            self.skipTest("a rescan sees no close: with --poll, 0 takes a scan as soon as seen")
        watch = self.start("--settle", "0", "in")
        scan = scan_of("closed", 60, 70)
        with open(self.path("in/c.spm"), "wb") as f:
            for i in range(4):
                f.write(scan[i * len(scan) // 4:(i + 1) * len(scan) // 4])
                f.flush()
                time.sleep(0.3)  # far past a settle time of 0, but the writer is not done
        watch.wait_converted("in/c.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual([r["status"] for r in watch.records("in/c.spm")], ["converted"])
        self.assert_image("in/c.spm", scan)

    def test_a_pause_past_the_settle_time_gives_one_incomplete_so_far_then_the_image(self):
        watch = self.start("--settle", "1", "in")
        scan = scan_of("pause", 60, 70)
        with open(self.path("in/p.spm"), "wb") as f:
            f.write(scan[:len(scan) // 2])
            f.flush()
            watch.wait_for("the scan found short", lambda: watch.records("in/p.spm", "failed"))
            # Events without a new version (opened for writing and closed, its times set
            # again) take the scan again, but say nothing new.
            for _ in range(3):
                open(self.path("in/p.spm"), "ab").close()
                stat = os.stat(self.path("in/p.spm"))
                os.utime(self.path("in/p.spm"), ns=(stat.st_atime_ns, stat.st_mtime_ns))
                time.sleep(0.5)
            time.sleep(1.5)
            f.write(scan[len(scan) // 2:])
        watch.wait_converted("in/p.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual([r["status"] for r in watch.records("in/p.spm")], ["failed", "converted"])
        lines = [line for line in watch.err if line.startswith("quelbex-batch: in/p.spm: ")]
        self.assertEqual(len(lines), 2, watch.err)  # incomplete so far, and the conversion's line
        self.assertEqual(lines[0], "quelbex-batch: in/p.spm: " + INCOMPLETE)
        self.assert_image("in/p.spm", scan)
        self.assertEqual(watch.err[-1], summary(2))
        self.assertEqual(watch.summary(), {
            "scans": 2, "converted": 2, "upToDate": 0, "failed": 0, "interrupted": True,
            "outcomes": {"converted": 2, "up to date": 0, "failed": 0, "interrupted": 0,
                         "not started": 0},
            "outsideRange": 0, "flat": 0})


class Arrivals(WatchTest):
    def test_each_way_in_gives_one_conversion(self):
        os.makedirs(self.path("elsewhere"))
        watch = self.start("in")
        scans = {}

        def copied(name, data):
            self.put("elsewhere/" + name, data)
            shutil.copyfile(self.path("elsewhere/" + name), self.path("in/" + name))

        def copied_with_times(name, data):
            self.put("elsewhere/" + name, data)
            subprocess.run(["cp", "-p", self.path("elsewhere/" + name), self.path("in/" + name)],
                           check=True)

        def moved(name, data):
            self.put("elsewhere/" + name, data)
            os.rename(self.path("elsewhere/" + name), self.path("in/" + name))

        def renamed(name, data):
            self.put("in/" + name[:-4] + ".tmp", data)
            os.rename(self.path("in/" + name[:-4] + ".tmp"), self.path("in/" + name))

        def linked(name, data):
            self.put("elsewhere/" + name, data)
            os.symlink(self.path("elsewhere/" + name), self.path("in/" + name))

        for way in (copied, copied_with_times, moved, renamed, linked):
            name = way.__name__ + ".spm"
            scans[name] = scan_of(name, 40, 50)
            way(name, scans[name])
        os.mkfifo(self.path("in/fifo.spm"))  # never opened: a reader would wait for a writer
        for name in scans:
            watch.wait_converted("in/" + name)
        watch.wait_for("the FIFO's line", lambda: any("fifo.spm" in line for line in watch.err))
        time.sleep(1.5)  # past the settle time: nothing more may come
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for name, data in scans.items():
            self.assertEqual(len(watch.records("in/" + name)), 1, name)
            self.assert_image("in/" + name, data)
        self.assertEqual([line for line in watch.err if "fifo" in line],
                         ["quelbex-batch: in/fifo.spm: not a regular file; skipped"])
        self.assertFalse(os.path.exists(self.path("in/renamed.tmp.img")))
        self.assertEqual(watch.err[-1], summary(len(scans) + 1))

    def test_with_no_settle_time_a_scan_that_arrives_whole_is_taken_at_once(self):
        # No writer's close comes of a name moved or linked in: each is whole as it appears.
        os.makedirs(self.path("elsewhere"))
        watch = self.start("--settle", "0", "in")
        scans = {}

        def moved(name):
            os.rename(self.path("elsewhere/" + name), self.path("in/" + name))

        def hard_linked(name):
            os.link(self.path("elsewhere/" + name), self.path("in/" + name))

        def copied_as_a_link(name):
            subprocess.run(["cp", "-l", self.path("elsewhere/" + name), self.path("in/" + name)],
                           check=True)

        def symlinked(name):
            os.symlink(self.path("elsewhere/" + name), self.path("in/" + name))

        for way in (moved, hard_linked, copied_as_a_link, symlinked):
            name = way.__name__ + ".spm"
            scans[name] = self.put("elsewhere/" + name, scan_of(name, 40, 50))
            way(name)
        for name in scans:
            watch.wait_converted("in/" + name)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for name, data in scans.items():
            self.assertEqual(len(watch.records("in/" + name)), 1, name)
            self.assert_image("in/" + name, data)

    def test_a_scan_rewritten_after_its_image_is_converted_again(self):
        watch = self.start("in")
        first = self.put("in/r.spm", scan_of("first", 30, 30))
        watch.wait_converted("in/r.spm")
        self.assert_image("in/r.spm", first)
        second = self.put("in/r.spm", scan_of("second", 20, 40))
        watch.wait_converted("in/r.spm", 2)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assert_image("in/r.spm", second)
        self.assertEqual(len(watch.records("in/r.spm")), 2)
        self.assertEqual(len(watch.records("in/ready.spm")), 1)
        self.assertEqual(watch.err[-1], summary(2))


class Folders(WatchTest):
    def test_a_new_folder_and_the_scans_written_into_it_at_once(self):
        os.makedirs(self.path("elsewhere/moved/deep"))
        watch = self.start("-r", "-o", "out", "in")
        scans = {"in/new/a.spm": scan_of(1), "in/new/deeper/b.spm": scan_of(2),
                 "in/moved/c.spm": scan_of(3), "in/moved/deep/d.spm": scan_of(4)}
        for name in ("in/moved/c.spm", "in/moved/deep/d.spm"):
            self.put(name.replace("in/", "elsewhere/"), scans[name])
        os.makedirs(self.path("in/new/deeper"))
        self.put("in/new/a.spm", scans["in/new/a.spm"])
        self.put("in/new/deeper/b.spm", scans["in/new/deeper/b.spm"])
        os.rename(self.path("elsewhere/moved"), self.path("in/moved"))  # with its scans in it
        for name in scans:
            watch.wait_converted(name)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for name, data in scans.items():
            self.assertEqual(len(watch.records(name)), 1, name)
            self.assertEqual(self.get("out/" + name[3:-4] + ".img"), reference.convert(data))
        self.assertEqual(watch.err[-1], summary(len(scans) + 1))

    def test_without_r_a_scan_in_a_folder_below_is_left_alone(self):
        os.makedirs(self.path("in/sub"))
        watch = self.start("in")
        self.put("in/sub/below.spm", scan_of("below"))
        # Its events, had it any, come before those of the scan written after it.
        self.put("in/after.spm", scan_of("after"))
        watch.wait_converted("in/after.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual(watch.records("in/sub/below.spm"), [])
        self.assertFalse(os.path.exists(self.path("in/sub/below.img")))
        self.assertEqual(watch.err[-1], summary(2))

    def test_a_folder_removed_leaves_the_folders_whose_names_begin_with_its_own(self):
        os.makedirs(self.path("in/sub"))
        os.makedirs(self.path("in/sub2"))
        watch = self.start("-r", "in")
        shutil.rmtree(self.path("in/sub"))
        # Converted once the removal has been taken: the events of one folder come in order.
        self.put("in/after.spm", scan_of("after"))
        watch.wait_converted("in/after.spm")
        scan = self.put("in/sub2/x.spm", scan_of("sub2"))
        watch.wait_converted("in/sub2/x.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assert_image("in/sub2/x.spm", scan)

    def test_a_folder_below_another_one_watched_gives_what_the_batch_gives(self):
        os.makedirs(self.path("in/sub"))
        before = self.put("in/sub/p.spm", scan_of("before"))
        past = time.time() - 1000
        os.utime(self.path("in/sub/p.spm"), (past, past))
        watch = self.start("-r", "-o", "out", "in", "in/sub")
        scan = self.put("in/sub/s0.spm", scan_of("overlap"))
        watch.wait_for("both images of in/sub/s0.spm",
                       lambda: len(watch.records("in/sub/s0.spm", "converted")) >= 2)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for image, data in (("out/p.img", before), ("out/sub/p.img", before),
                            ("out/s0.img", scan), ("out/sub/s0.img", scan)):
            self.assertEqual(self.get(image), reference.convert(data), image)
        self.assertEqual(sorted(r["image"] for r in watch.records("in/sub/s0.spm")),
                         [os.path.join("out", "s0.img"), os.path.join("out", "sub", "s0.img")])
        self.assertEqual(watch.err[-1], summary(5))

    def test_a_folder_watched_below_another_one_moved_is_still_watched_there(self):
        os.makedirs(self.path("in/sub"))
        watch = self.start("-r", "in", "in/sub")
        os.rename(self.path("in/sub"), self.path("in/moved"))
        watch.wait_for("the line", lambda: any("in/sub: the watched folder is gone" in line
                                               for line in watch.err))
        scan = self.put("in/moved/z.spm", scan_of("moved"))
        watch.wait_converted("in/moved/z.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assert_image("in/moved/z.spm", scan)

    def test_a_link_that_comes_to_name_another_folder_is_a_folder_gone(self):
        os.makedirs(self.path("a"))
        os.makedirs(self.path("b"))
        os.symlink("a", self.path("top"))
        watch = self.start("top", ready="top/ready.spm")
        # What ln -sfn b top does: the link replaced at once.
        os.symlink("b", self.path("top.new"))
        os.rename(self.path("top.new"), self.path("top"))
        self.put("b/x.spm", scan_of("not watched"))
        self.put("a/x.spm", scan_of("watched, but no longer named"))
        status = watch.end(None)
        self.assertEqual(status, 1, watch.err)
        self.assertEqual(watch.err[-2:], [
            "quelbex-batch: top: the watched folder is gone (removed, moved or unmounted)",
            summary(1)])
        self.assertEqual(watch.records("top/x.spm"), [])
        self.assertFalse(os.path.exists(self.path("b/x.img")))
        self.assertFalse(os.path.exists(self.path("a/x.img")))

    def test_an_unmounted_folder_ends_the_watch_with_status_1(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "quelbex-test",
                                  self.path("in")], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("can't mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        try:
            watch = self.start("in")
            subprocess.run(["umount", "-l", self.path("in")], check=True)
            status = watch.end(None)
        finally:
            subprocess.run(["umount", "-l", self.path("in")], capture_output=True)
        self.assertEqual(status, 1, watch.err)
        self.assertEqual(watch.err[-2:], [
            "quelbex-batch: in: the watched folder is gone (removed, moved or unmounted)",
            summary(1)])

    def test_a_link_to_a_folder_is_not_followed_even_in_a_loop(self):
        os.makedirs(self.path("in/sub"))
        os.symlink("..", self.path("in/sub/loop"))  # in/sub/loop/sub/loop/... is in
        watch = self.start("-r", "in")
        scan = self.put("in/sub/x.spm", scan_of("looped"))
        watch.wait_converted("in/sub/x.spm")
        time.sleep(1.5)  # past the settle time: nothing more may come
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual(watch.err[-1], summary(2))  # ready.spm and x.spm, each by one name
        self.assertFalse([line for line in watch.err if "can't watch" in line], watch.err)
        self.assert_image("in/sub/x.spm", scan)

    def test_a_scan_whose_image_another_scan_made_is_refused(self):
        os.makedirs(self.path("in2"))
        watch = self.start("-o", "out", "in", "in2")
        first = self.put("in/x.spm", scan_of("first"))
        watch.wait_converted("in/x.spm")
        self.put("in2/x.spm", scan_of("second"))
        watch.wait_for("the refusal", lambda: watch.records("in2/x.spm", "failed"))
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertIn("quelbex-batch: in2/x.spm: its image out/x.img is also the image of "
                      "in/x.spm", watch.err)
        self.assertEqual(self.get("out/x.img"), reference.convert(first))
        self.assertEqual(watch.err[-2:], ["quelbex-batch: failed: in2/x.spm", summary(2, 0, 1)])

    def test_the_watched_folder_removed_ends_the_watch_with_status_1(self):
        os.makedirs(self.path("other"))
        watch = self.start("in", "other", "./other", "other/")  # one folder by three names
        shutil.rmtree(self.path("other"))
        watch.wait_for("the line", lambda: any("other: the watched folder is gone" in line
                                               for line in watch.err))
        self.put("in/after.spm", scan_of(5))  # the other folder is still watched
        watch.wait_converted("in/after.spm")
        shutil.rmtree(self.path("in"))
        status = watch.end(None)
        self.assertEqual(status, 1, watch.err)
        self.assertEqual(watch.err[-2:], [
            "quelbex-batch: in: the watched folder is gone (removed, moved or unmounted)",
            summary(2)])
        self.assertEqual(watch.summary()["interrupted"], False)


class Retry(WatchTest):
    def read_only(self, folder):
        """Makes |folder| refuse new files until the cleanup or writable(): as root a read-only
        bind mount (permission bits stop no root), otherwise its permissions."""
        path = self.path(folder)
        if os.geteuid() != 0:
            os.chmod(path, 0o555)
            self.addCleanup(os.chmod, path, 0o755)
            return
        for command in (["mount", "--bind", path, path],
                        ["mount", "-o", "remount,bind,ro", path]):
            done = subprocess.run(command, capture_output=True)
            if done.returncode != 0:
                subprocess.run(["umount", path], capture_output=True)
                self.skipTest("can't make a read-only bind mount here: %s" %
                              done.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", path], capture_output=True)

    def writable(self, folder):
        path = self.path(folder)
        if os.geteuid() != 0:
            os.chmod(path, 0o755)
        else:
            subprocess.run(["umount", path], check=True)

    def test_a_scan_whose_image_could_not_be_written_is_tried_again_unchanged(self):
        os.makedirs(self.path("out"))
        os.makedirs(self.path("in/sub"))
        watch = self.start("-r", "-o", "out", "in")
        self.read_only("out")
        # The image can't be made; the folder of the other's image can't be made.
        scans = {"in/x.spm": "out/x.img", "in/sub/y.spm": "out/sub/y.img"}
        data = {scan: self.put(scan, scan_of(scan)) for scan in scans}
        for scan in scans:
            watch.wait_for("the failure of " + scan, lambda: watch.records(scan, "failed"))
        self.writable("out")
        for scan in scans:
            watch.wait_converted(scan)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for scan, image in scans.items():
            self.assertEqual(self.get(image), reference.convert(data[scan]), scan)
            statuses = [r["status"] for r in watch.records(scan)]
            self.assertEqual(statuses[-1], "converted", statuses)
            self.assertEqual(set(statuses[:-1]), {"failed"}, statuses)
        self.assertEqual(watch.err[-1], summary(3))

    @unittest.skipUnless(os.environ.get("QUELBEX_FAILING_FLUSH_SHIM"), "needs the failing disk")
    def test_an_image_that_the_disk_failed_to_keep_is_tried_again_unchanged(self):
        env = dict(ENVIRONMENT, LD_PRELOAD=os.environ["QUELBEX_FAILING_FLUSH_SHIM"],
                   QUELBEX_FAILING_FLUSH="f.img",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        watch = self.start("in", env=env)
        self.put("in/f.spm", scan_of("failing"))
        watch.wait_for("a second try", lambda: len(watch.records("in/f.spm", "failed")) >= 2)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertIn("quelbex-batch: in/f.spm: can't flush the image file: Input/output error; "
                      "the incomplete image was removed", watch.err)


class Many(WatchTest):
    COUNT = 1000

    def test_a_thousand_scans_dropped_at_once_are_each_converted_once(self):
        watch = self.start("in")
        scans = {}
        for i in range(self.COUNT):
            name = "in/m%04d.spm" % i
            scans[name] = self.put(name, scan_of(i, 2, 3))
        watch.wait_for("%d conversions" % self.COUNT,
                       lambda: len(watch.records(status="converted")) > self.COUNT)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        converted = [r["scan"] for r in watch.records(status="converted")]
        self.assertEqual(sorted(converted), sorted(list(scans) + ["in/ready.spm"]))
        for name, data in scans.items():
            self.assert_image(name, data)
        self.assertEqual(watch.err[-1], summary(self.COUNT + 1))


class Restart(WatchTest):
    def test_what_came_while_no_watch_ran_is_converted_at_start_and_nothing_twice(self):
        watch = self.start("in")
        kept = {n: self.put(n, scan_of(n)) for n in ("in/k1.spm", "in/k2.spm")}
        for name in kept:
            watch.wait_converted(name)
        self.assertEqual(watch.end(), 130)
        times = {n: os.stat(self.path(n[:-4] + ".img")).st_mtime_ns for n in kept}
        # While no watch runs: a new scan, one rewritten, one whose image was removed.
        new = {"in/n.spm": self.put("in/n.spm", scan_of("new")),
               "in/k1.spm": self.put("in/k1.spm", scan_of("rewritten")),
               "in/ready.spm": self.get("in/ready.spm")}
        os.remove(self.path("in/ready.img"))
        watch = Watch(self, *self.MODE, "--settle", "1", "in")
        for name in new:
            watch.wait_converted(name)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for name, data in new.items():
            self.assertEqual(len(watch.records(name)), 1, name)
            self.assert_image(name, data)
        self.assertEqual([r["status"] for r in watch.records("in/k2.spm")], ["up to date"])
        self.assertEqual(os.stat(self.path("in/k2.img")).st_mtime_ns, times["in/k2.spm"])
        self.assertEqual(watch.err[-1], summary(3, 1))

    def test_a_scan_still_being_written_at_the_start_is_left_to_settle(self):
        scan = scan_of("at the start", 60, 70)
        writer = threading.Thread(target=self.write_in_pieces,
                                  args=("in/w.spm", scan, [0.5] * 3))
        writer.start()
        try:
            watch = self.start("--settle", "2", "in")  # its first pass meets it half written
        finally:
            writer.join()
        watch.wait_converted("in/w.spm")
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        self.assertEqual([r["status"] for r in watch.records("in/w.spm")], ["converted"])
        self.assert_image("in/w.spm", scan)


class Interrupt(WatchTest):
    def test_an_interruption_during_conversions_leaves_no_partial_image(self):
        dim = 1536
        header = reference.scan_bytes(dim1=dim, dim2=dim, raw=[])
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum):
                shutil.rmtree(self.path("in"))
                os.makedirs(self.path("in"))
                watch = self.start("-j", "1", "--settle", "0.2", "in")
                for i in range(12):
                    self.put("in/s%02d.spm" % i, header + os.urandom(2 * dim * dim))
                watch.wait_converted("in/s00.spm")
                status = watch.end(signum)
                self.assertEqual(status, 130, watch.err)
                self.assertIn("interrupted;", " ".join(watch.err))
                complete = 0
                for i in range(12):
                    name = "in/s%02d" % i
                    if not os.path.exists(self.path(name + ".img")):
                        continue
                    done = subprocess.run([QUELBEX, name + ".spm", "q.img"], cwd=self.dir,
                                          capture_output=True)
                    self.assertEqual(done.returncode, 0)
                    self.assertEqual(self.get(name + ".img"), self.get("q.img"), name)
                    complete += 1
                self.assertEqual(watch.summary()["converted"], complete + 1)
                self.assertEqual(watch.summary()["interrupted"], True)


# The same cases with --poll 1: the path of the network shares.
class SettlePoll(Settle):
    MODE = ["--poll", "1"]


class ArrivalsPoll(Arrivals):
    MODE = ["--poll", "1"]


class FoldersPoll(Folders):
    MODE = ["--poll", "1"]


class RetryPoll(Retry):
    MODE = ["--poll", "1"]


class ManyPoll(Many):
    MODE = ["--poll", "1"]


class RestartPoll(Restart):
    MODE = ["--poll", "1"]


class InterruptPoll(Interrupt):
    MODE = ["--poll", "1"]


@unittest.skipUnless(NATIVE_POSIX, "inotify is Linux's")
class Overflow(WatchTest):
    def test_events_lost_in_a_full_queue_are_found_by_a_rescan(self):
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            limit = int(f.read())
        if limit > 200000:
            self.skipTest("the queue holds %d events: too many to fill here" % limit)
        watch = self.start("in")
        watch.child.send_signal(signal.SIGSTOP)
        try:
            # Events that differ from the one before are queued each: past the queue's end.
            with open(self.path("in/a.txt"), "wb") as a, open(self.path("in/b.txt"), "wb") as b:
                for _ in range(limit // 2 + 100):
                    for f in (a, b):
                        f.write(b"x")
                        f.flush()
            scans = {"in/late%d.spm" % i: self.put("in/late%d.spm" % i, scan_of(i))
                     for i in range(3)}
        finally:
            watch.child.send_signal(signal.SIGCONT)
        for name in scans:
            watch.wait_converted(name)
        status = watch.end()
        self.assertEqual(status, 130, watch.err)
        for name, data in scans.items():
            self.assertEqual(len(watch.records(name)), 1)
            self.assert_image(name, data)
        self.assertEqual(len(watch.records("in/ready.spm")), 1)


@unittest.skipUnless(NATIVE_POSIX and os.environ.get("QUELBEX_NO_INOTIFY"),
                     "needs the stand-in for a system without inotify watches")
class FallBack(WatchTest):
    def test_no_events_to_be_had_falls_back_to_polling_and_says_so_once(self):
        for failing in ("watch", "init"):
            with self.subTest(failing=failing):
                shutil.rmtree(self.path("in"))
                os.makedirs(self.path("in/sub"))
                env = dict(ENVIRONMENT, LD_PRELOAD=os.environ["QUELBEX_NO_INOTIFY"],
                           QUELBEX_INOTIFY_FAILS=failing,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                           ":verify_asan_link_order=0")
                watch = self.start("-r", "in", env=env)
                scan = self.put("in/sub/a.spm", scan_of(1))
                watch.wait_converted("in/sub/a.spm")
                self.assertEqual(watch.end(), 130)
                said = [line for line in watch.err if "can't watch" in line]
                self.assertEqual(len(said), 1, watch.err)
                self.assertRegex(said[0], r"^quelbex-batch: in: can't watch for changes: .*limit "
                                          r"of inotify .*; looking every 5 seconds instead$")
                self.assert_image("in/sub/a.spm", scan)


@unittest.skipUnless(EMULATOR and os.name == "posix", "needs a Windows build under Wine")
class WindowsEvents(BatchTest):
    """The Windows backend under Wine, as far as Wine tells of changes: ReadDirectoryChangesW over
    a tree (written, copied in, moved in, in a new folder, rewritten), and Ctrl-C on the console
    ending the watch. Wine does not complete the request of a folder that is removed, so the
    removal's line is shown with --poll alone here."""

    def start(self, *args):
        os.makedirs(self.path("in/sub"), exist_ok=True)
        self.put("in/ready.spm", scan_of("ready"))
        past = time.time() - 1000
        os.utime(self.path("in/ready.spm"), (past, past))
        watch = Watch(self, "-r", "--settle", "1", *args, "in", console=True)
        watch.wait_converted("in/ready.spm")
        return watch

    def put_scans(self):
        os.makedirs(self.path("elsewhere"), exist_ok=True)
        scans = {"in/a.spm": self.put("in/a.spm", scan_of(1)),
                 "in/sub/b.spm": self.put("in/sub/b.spm", scan_of(2)),
                 "in/c.spm": self.put("elsewhere/c.spm", scan_of(3))}
        os.rename(self.path("elsewhere/c.spm"), self.path("in/c.spm"))
        os.makedirs(self.path("in/new"))
        scans["in/new/d.spm"] = self.put("in/new/d.spm", scan_of(4))
        return scans

    def test_scans_come_in_by_the_events_and_ctrl_c_ends_the_watch(self):
        watch = self.start()
        scans = self.put_scans()
        for name in scans:
            watch.wait_converted(name)
        scans["in/a.spm"] = self.put("in/a.spm", scan_of(5))
        watch.wait_converted("in/a.spm", 2)
        status = watch.end(signal.SIGINT)
        self.assertEqual(status, 130, watch.err)
        self.assertEqual(watch.err[-1], summary(5), watch.err)
        for name, data in scans.items():
            self.assertEqual(len(watch.records(name)), 2 if name == "in/a.spm" else 1, name)
            self.assertEqual(self.get(name[:-4] + ".img"), reference.convert(data), name)
        self.assertEqual(len(watch.records("in/ready.spm")), 1)

    def test_with_no_settle_time_every_change_counts_as_the_last(self):
        # Windows tells of no writer's close: with --settle 0 each change may take the scan.
        watch = self.start("--settle", "0")
        scan = self.put("in/z.spm", scan_of("zero"))
        watch.wait_converted("in/z.spm")
        self.assertEqual(watch.end(signal.SIGINT), 130, watch.err)
        self.assertEqual(self.get("in/z.img"), reference.convert(scan))

    def test_with_poll_the_folder_removed_ends_the_watch(self):
        watch = self.start("--poll", "1")
        scans = self.put_scans()
        for name in scans:
            watch.wait_converted(name)
        shutil.rmtree(self.path("in"))
        status = watch.end(None)
        self.assertEqual(status, 1, watch.err)
        self.assertEqual(watch.err[-2:], [
            "quelbex-batch: in: the watched folder is gone (removed, moved or unmounted)",
            summary(5)])


class Log(WatchTest):
    """What a watch says on standard error, as a service's log: a start line, then each line with
    its time (checked for every line by Watch.end), a scan still being written said quietly."""

    def test_the_start_line_counts_the_folders_and_the_scans_up_to_date(self):
        os.makedirs(self.path("other"))
        watch = self.start("in", "other")
        start = "quelbex-batch: watching 2 folders, 0 scans up to date; stop with Ctrl-C or SIGTERM"
        watch.wait_for("the start line", lambda: start in watch.err)
        self.assertEqual(watch.end(), 130, watch.err)
        watch = Watch(self, *self.MODE, "in")
        start = "quelbex-batch: watching 1 folder, 1 scan up to date; stop with Ctrl-C or SIGTERM"
        watch.wait_for("the start line", lambda: start in watch.err)
        self.assertEqual(watch.end(), 130, watch.err)
        self.assertEqual([watch.err[0], watch.err[-1]], [start, summary(up_to_date=1)])

    def test_a_scan_still_short_when_the_watch_ends_is_counted_incomplete(self):
        watch = self.start("in")
        scan = scan_of("short", 60, 70)
        self.put("in/s.spm", scan[:len(scan) // 2])
        line = "quelbex-batch: in/s.spm: " + INCOMPLETE
        watch.wait_for("the line of the scan being written", lambda: line in watch.err)
        self.assertEqual(watch.end(), 130, watch.err)
        self.assertEqual([x for x in watch.err if "in/s.spm" in x], [line])
        self.assertEqual(watch.err[-1],
                         "quelbex-batch: 2 scans: 1 converted, 0 up to date, 0 failed, "
                         "1 incomplete")

    def test_the_time_carries_the_offset_of_the_zone(self):
        if os.name != "posix" or EMULATOR:
            self.skipTest("a POSIX TZ")
        watch = Watch(self, *self.MODE, "in", env=dict(ENVIRONMENT, TZ="QBX-1:30"))
        watch.wait_for("a line", lambda: watch.err)
        watch.end()
        self.assertEqual(watch.stamps[0][-7:], "+01:30 ")


class LogPoll(Log):
    MODE = ["--poll", "1"]


if __name__ == "__main__":
    harness.main()
