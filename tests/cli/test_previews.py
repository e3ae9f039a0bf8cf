"""End-to-end tests of quelbex-batch's PNGs and page as files of the batch: a PNG path that is
another file of the batch refuses its scan before anything is written, and the page replaces the
old one whole or not at all.

Run by CTest as test_batch.py is."""

import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import NATIVE_POSIX  # noqa: E402
from test_batch import BATCH, BatchTest, scan_of  # noqa: E402


class PreviewLinks(BatchTest):
    """in/a.png made a link to b's image or PNG: a's PNG would be written over it."""

    def contents(self):
        return {name: self.get(name) for name in self.files("in")}

    def check(self, link, target, refused):
        for args in ([], ["--update"], ["--verify"]):
            for jobs in ("1", "8"):
                with self.subTest(link=link.__name__, target=target, args=args, jobs=jobs):
                    for name in self.files("in"):
                        if not name.endswith(".spm"):
                            os.remove(self.path(name))
                    status, _, err = self.run_batch("-q", "--preview", "in")
                    self.assertEqual(status, 0, err)
                    os.remove(self.path("in/a.png"))
                    link(target if link is os.symlink else self.path("in/" + target),
                         self.path("in/a.png"))
                    before = self.contents()
                    status, out, err = self.run_batch("-q", "--preview", "-j", jobs, *args, "in")
                    self.assertEqual(status, 1, err)
                    said = (out if args == ["--verify"] else err).splitlines()
                    for scan, why in refused:
                        line = (("in/%s: refused: %s" if args == ["--verify"] else
                                 "quelbex-batch: in/%s: %s") % (scan, why))
                        self.assertIn(line, said)
                    # Nothing is written over anything: every file holds what it held.
                    self.assertEqual(self.contents(), before)
                    self.assertEqual(self.get("in/b.img"), reference.convert(self.scans["b"]))

    def setUp(self):
        super().setUp()
        self.scans = {n: self.put("in/%s.spm" % n, scan_of(n, 6, 5)) for n in "ab"}

    def test_a_hard_link_to_another_image_refuses_its_scan(self):
        self.check(os.link, "b.img", [("a.spm", "its preview in/a.png is the image in/b.img")])

    @unittest.skipUnless(NATIVE_POSIX, "symbolic links are made here with POSIX calls")
    def test_a_symbolic_link_to_another_image_refuses_its_scan(self):
        self.check(os.symlink, "b.img", [("a.spm", "its preview in/a.png is the image in/b.img")])

    def test_a_hard_link_to_its_own_image_refuses_its_scan(self):
        self.check(os.link, "a.img", [("a.spm", "its preview in/a.png is the image in/a.img")])

    def test_a_hard_link_to_another_png_refuses_both_scans(self):
        self.check(os.link, "b.png",
                   [("a.spm", "its preview in/a.png is also the preview of in/b.spm"),
                    ("b.spm", "its preview in/b.png is also the preview of in/a.spm")])

    def test_a_report_over_a_png_is_refused(self):
        status, _, err = self.run_batch("-q", "--preview", "in")
        self.assertEqual(status, 0, err)
        os.link(self.path("in/b.png"), self.path("page.html"))
        before = self.contents()
        status, out, err = self.run_batch("-q", "--preview", "--report", "page.html", "in")
        self.assertEqual((status, out, err.splitlines()[0]),
                         (2, "", "quelbex-batch: page.html: the report would be written over the "
                                 "preview in/b.png"))
        self.assertEqual(self.contents(), before)


class PageWrite(BatchTest):
    """The page goes to a temporary file beside it, flushed, then renamed over the old one."""

    def test_a_page_that_cannot_take_its_place_leaves_no_file_beside_it(self):
        self.put("a.spm", scan_of(1, 5, 5))
        os.mkdir(self.path("page.html"))
        status, _, err = self.run_batch("-q", "--report", "page.html", "a.spm")
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith("quelbex-batch: page.html: can't create file: "), err)
        self.assertEqual(self.files(), {"a.spm", "a.img"})
        self.assertEqual(os.listdir(self.path("page.html")), [])

    @unittest.skipUnless(NATIVE_POSIX, "the file-size limit is set here with POSIX calls")
    def test_a_page_that_cannot_be_written_leaves_the_old_one_whole(self):
        self.put("a.spm", scan_of(1, 5, 5))
        old = self.put("page.html", b"<!DOCTYPE html>\n<p>the old page</p>\n")
        os.chmod(self.path("page.html"), 0o640)
        # A file-size limit above the image and below the page: a disk that fills while the page is
        # written.
        status, _, err = self.run_limited(2000, "-q", "--report", "page.html", "a.spm")
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("quelbex-batch: page.html: can't write the page: "),
                        err)
        self.assertTrue(lines[0].endswith("; the old page is left as it was"), err)
        self.assertNotIn("image", lines[0])
        self.assertEqual(self.get("page.html"), old)
        self.assertEqual(self.files(), {"a.spm", "a.img", "page.html"})
        # Without the limit the new page takes its place, with the old page's permissions.
        status, _, err = self.run_batch("-q", "--report", "page.html", "a.spm")
        self.assertEqual(status, 0, err)
        self.assertTrue(self.get("page.html").startswith(b"<!DOCTYPE html>\n<html"))
        self.assertEqual(os.stat(self.path("page.html")).st_mode & 0o777, 0o640)
        self.assertEqual(self.files(), {"a.spm", "a.img", "page.html"})
        # A symbolic link stays one: the page it leads to is replaced.
        os.rename(self.path("page.html"), self.path("real.html"))
        os.symlink("real.html", self.path("page.html"))
        self.put("real.html", old)
        status, _, err = self.run_batch("-q", "--report", "page.html", "a.spm")
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.islink(self.path("page.html")))
        self.assertTrue(self.get("real.html").startswith(b"<!DOCTYPE html>\n<html"))

    def run_limited(self, limit, *args):
        """Runs quelbex-batch with |args| under a file-size limit of |limit| bytes."""
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        done = subprocess.run([BATCH, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, preexec_fn=limited)
        return done.returncode, done.stdout.decode(), done.stderr.decode()


# The first and third arguments of a call, where a breakpoint at the start of a C library function
# stops.
ARGUMENTS = {"x86_64": ("$rdi", "$rdx"), "aarch64": ("$x0", "$x2")}.get(platform.machine())


@unittest.skipUnless(NATIVE_POSIX and shutil.which("gdb") and ARGUMENTS,
                     "needs gdb on POSIX, on x86-64 or ARM64")
# ThreadSanitizer holds a signal back until its own safe point, and gdb then loses the process at
# its exit now and then ("Couldn't get registers"): the signals' tests run in the other builds.
@unittest.skipIf("TSAN_OPTIONS" in os.environ, "a ThreadSanitizer build under gdb")
class InterruptedPage(BatchTest):
    """SIGTERM while the page is written, quelbex-batch stopped under gdb at a system call (at the
    start of its wrapper in the C library): the path holds the old page or the new one, whole."""

    OLD = b"<!DOCTYPE html>\n<p>the old page</p>\n"

    def run_under_gdb(self, stop, commands):
        """Runs quelbex-batch on a.spm with its page at page.html under gdb and, once the gdb
        command |stop| stopped it, the gdb |commands|; returns its status and everything said."""
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        script = []
        for command in ["handle SIGINT SIGTERM SIGHUP nostop noprint pass",
                        "set breakpoint pending on", stop, "run", *commands]:
            script += ["-ex", command]
        done = subprocess.run(["gdb", "-q", "-batch", "-nx", *script, "--args", BATCH, "-q",
                               "--report", "page.html", "a.spm"], cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        output = done.stdout + done.stderr
        self.assertRegex(output, r"hit Breakpoint 1(\.\d+)?, ")
        if "exited normally" in output:
            return 0, output
        found = re.search(r"exited with code (\d+)", output)
        self.assertTrue(found, output)
        return int(found.group(1), 8), output

    def test_a_signal_while_the_page_is_written(self):
        first, third = ARGUMENTS
        cases = [
            # At the write of the page's bytes, the only write that large: it ends, and the new
            # page, complete, takes the old one's place.
            ("break -qualified pwrite64 if %s > 3000" % third, [], None),
            # Just after the new file is created: its write is refused, and the file removed.
            # (".p": no other name that it opens starts so; a string would be made in the run.)
            ("break -qualified open64 if ((char *)%s)[0] == '.' && ((char *)%s)[1] == 'p'"
             % (first, first),
             ["finish"], "quelbex-batch: page.html: interrupted; the old page is left as it was"),
        ]
        for stop, then, line in cases:
            with self.subTest(stop=stop):
                self.put("a.spm", scan_of(1, 5, 5))
                self.put("page.html", self.OLD)
                status, output = self.run_under_gdb(stop, then + ["delete", "signal SIGTERM"])
                self.assertEqual(status, 130, output)
                page = self.get("page.html")
                if line:
                    self.assertIn(line + "\n", output)
                    self.assertEqual(page, self.OLD)
                else:
                    self.assertTrue(page.startswith(b"<!DOCTYPE html>\n<html"), page[:40])
                    self.assertTrue(page.endswith(b"</html>\n"), page[-40:])
                self.assertEqual(self.files(), {"a.spm", "a.img", "page.html"})


if __name__ == "__main__":
    harness.main()
