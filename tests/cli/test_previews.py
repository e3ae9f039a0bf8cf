"""End-to-end tests of quelbex-batch's PNGs and page as files of the batch: a PNG path that is
another file of the batch refuses its scan before anything is written.

Run by CTest as test_batch.py is."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import NATIVE_POSIX  # noqa: E402
from test_batch import BatchTest, scan_of  # noqa: E402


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


if __name__ == "__main__":
    harness.main()
