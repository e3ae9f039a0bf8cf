"""End-to-end tests of quelbex-batch --manifest: a batch's manifest, held to its schema and checked
by sha256sum; a scan that rotted found by --verify --manifest and left by --repair; the paths that
a manifest may not be written over; a watch's manifest, appended to.

Run by CTest as test_batch.py is."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading

import jsonschema

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import reference  # noqa: E402
from harness import EMULATOR, NATIVE_POSIX  # noqa: E402
from test_batch import BATCH, BatchTest, scan_of, slashes, summary  # noqa: E402
from test_watch import Watch, WatchTest  # noqa: E402

SCHEMA = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "manifest.schema.json")
UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
FIGURES = ("minimum", "maximum", "extent1", "extent2", "valueExtent", "valueTop")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ManifestTest(BatchTest):
    def manifest(self, name="m.jsonl"):
        """The lines of the manifest |name|, each held to the schema: (headers, records)."""
        with open(SCHEMA) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        headers, records = [], []
        for line in self.get(name).decode().splitlines():
            record = json.loads(line)
            validator.validate(record)
            (headers if "run" in record else records).append(record)
        return headers, records

    def check_sums(self, name="m.jsonl.sha256"):
        """Whether sha256sum -c passes on |name|, run where the batch ran: its lines, or None under
        a cross build, whose paths sha256sum reads as Linux names."""
        if EMULATOR:
            return None
        done = subprocess.run(["sha256sum", "--strict", "-c", name], cwd=self.dir,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout.decode()

    def flip(self, name, at=600):
        """Flips one bit of the file |name|, keeping its size and time."""
        data = bytearray(self.get(name))
        data[at] ^= 0x10
        times = os.stat(self.path(name))
        self.put(name, bytes(data))
        os.utime(self.path(name), ns=(times.st_atime_ns, times.st_mtime_ns))


class Batch(ManifestTest):
    def test_a_batchs_manifest_holds_each_image_as_its_json_line_and_sha256sum_checks_it(self):
        # Among them scans whose images hide what they hold, with their warnings.
        scans = {"in/a.spm": self.put("in/a.spm", scan_of(1, 20, 30)),
                 "in/b.spm": self.put("in/b.spm", scan_of(2, 7, 9)),
                 "in/wraps.spm": self.put("in/wraps.spm", reference.scan_bytes(
                     dim1=2, dim2=6143, raw=list(range(-6000, 6286)))),
                 "in/flat.spm": self.put("in/flat.spm", reference.scan_bytes(
                     dim1=2, dim2=2, raw=[5, 5, 5, 5]))}
        self.put("in/short.spm", b"short")
        self.put("m.jsonl", b"an older manifest\n")
        status, out, err = self.run_batch("-q", "--json", "-o", "out", "--manifest", "m.jsonl",
                                          "in")
        self.assertEqual(status, 1, err)  # the short scan
        headers, records = self.manifest()
        self.assertEqual(len(headers), 1)
        run = headers[0]["run"]
        self.assertEqual(run["command"][1:], ["-q", "--json", "-o", "out", "--manifest",
                                              "m.jsonl", "in"])
        self.assertRegex(run["started"], UTC)
        self.assertTrue(run["version"] and run["host"])
        # One record for each image written, the same line as --json's.
        lines = self.get("m.jsonl").decode().splitlines()[1:]
        self.assertEqual(sorted(lines), sorted(line for line in out.splitlines()
                                               if '"status":"converted"' in line))
        by_scan = {slashes(r["scan"]): r for r in records}
        self.assertEqual(set(by_scan), set(scans))
        for name, data in scans.items():
            record = by_scan[name]
            image = self.get(slashes(record["image"]))
            self.assertEqual(image, reference.convert(data))
            self.assertEqual((record["bytes"], record["scanSha256"], record["imageBytes"],
                              record["imageSha256"]),
                             (len(data), sha256(data), len(image), sha256(image)))
            self.assertTrue(all(key in record for key in FIGURES))
        # The scans and the images, each once.
        checked = self.check_sums()
        images = ["out/" + os.path.basename(p)[:-4] + ".img" for p in scans]
        if checked is not None:
            self.assertEqual(sorted(checked.splitlines()),
                             sorted("%s: OK" % p for p in list(scans) + images))
        self.assertEqual((by_scan["in/flat.spm"]["flat"], len(by_scan["in/wraps.spm"]["warnings"])),
                         (True, 1))

        # Again with --update: every image up to date, recorded as such in a manifest anew.
        status, _, err = self.run_batch("-q", "--update", "-o", "out", "--manifest", "m.jsonl",
                                        "in/a.spm", "in/b.spm", "in/wraps.spm", "in/flat.spm")
        self.assertEqual(status, 0, err)
        headers, records = self.manifest()
        self.assertEqual((len(headers), [r["status"] for r in records]), (1, ["up to date"] * 4))
        self.check_sums()

    def test_a_stream_scan_is_recorded_without_its_time(self):
        # A FIFO has no time of its own to record; its line still holds to the schema.
        if not NATIVE_POSIX:
            self.skipTest("FIFOs are made here with POSIX calls")
        scan = scan_of("fifo", 6, 6)
        os.mkfifo(self.path("f.spm"))
        writer = threading.Thread(target=lambda: self.put("f.spm", scan))
        writer.start()
        try:
            status, _, err = self.run_batch("-q", "-o", "out", "--manifest", "m.jsonl", "f.spm")
        finally:
            writer.join()
        self.assertEqual(status, 0, err)
        _, records = self.manifest()
        self.assertEqual([(r["scanSha256"], "scanModified" in r) for r in records],
                         [(sha256(scan), False)])

    def test_a_full_disk_is_said_and_leaves_whole_lines(self):
        if not NATIVE_POSIX:
            self.skipTest("a tmpfs is a Linux disk")
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        os.mkdir(self.path("disk"))
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", self.path("disk")],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine can't mount a tmpfs")
        try:
            self.fill_the_disk()
        finally:
            subprocess.run(["umount", "-l", self.path("disk")], capture_output=True)

    def fill_the_disk(self):
        scans = {"in/s%02d.spm" % i: self.put("in/s%02d.spm" % i, scan_of(i, 4, 4))
                 for i in range(60)}
        status, _, err = self.run_batch("-q", "--manifest", "disk/m.jsonl", "in")
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"^quelbex-batch: disk/m\.jsonl(\.sha256)?: can't write: No space "
                              r"left on device\n%s\n$" % re.escape(summary(60)))
        # Whatever went in is whole and true.
        _, records = self.manifest("disk/m.jsonl")
        for record in records:
            self.assertEqual(record["scanSha256"], sha256(scans[record["scan"]]))
            self.assertEqual(record["imageSha256"], sha256(self.get(record["image"])))
        self.assertTrue(self.get("disk/m.jsonl.sha256").endswith(b"\n"))
        self.check_sums("disk/m.jsonl.sha256")

    def test_names_that_sha256sum_escapes(self):
        if not NATIVE_POSIX:
            self.skipTest("names with a newline or a backslash are POSIX names")
        for name in ("in/new\nline.spm", "in/back\\slash.spm", "in/carriage\rreturn.spm"):
            self.put(name, scan_of(name, 3, 4))
        status, _, err = self.run_batch("-q", "--manifest", "m.jsonl", "in")
        self.assertEqual(status, 0, err)
        self.assertEqual(len(self.manifest()[1]), 3)
        self.assertEqual(self.check_sums().count(": OK\n"), 6)

    def test_a_manifest_is_not_written_over_a_file_of_the_batch(self):
        self.put("in/a.spm", scan_of(1, 4, 4))
        self.put("in/b.spm", scan_of(2, 4, 4))
        self.put("in/x.sha256", scan_of(3, 4, 4))  # a scan, whatever its name
        self.assertEqual(self.run_batch("-q", "in/b.spm")[0], 0)
        over = "the manifest would be written over the "
        cases = [
            ("in/a.spm", [], "in/a.spm: " + over + "scan in/a.spm"),
            ("in/b.img", [], "in/b.img: " + over + "image in/b.img"),
            ("in/a.img", [], "in/a.img: " + over + "image in/a.img"),
            # Its checksum file beside it.
            ("in/x", ["in/x.sha256"], "in/x.sha256: " + over + "scan in/x.sha256"),
            ("r.html", ["--report", "r.html"], "r.html: " + over + "report r.html"),
            # The folder that -o makes for the images, and one below it.
            ("out", ["-o", "out"], "out: " + over + "folder of the image "
             + os.path.join("out", "a.img")),
            ("out", ["-o", "out/sub"], "out: " + over + "folder of the image "
             + os.path.join("out", "sub", "a.img")),
            ("m.jsonl", ["--check"],
             "--manifest records the images written, and --check writes nothing"),
        ]
        for manifest, extra, said in cases:
            with self.subTest(manifest=manifest, extra=extra):
                before = {name: self.get(name) for name in self.files()}
                status, out, err = self.run_batch("-q", "--manifest", manifest, *extra,
                                                  "in/a.spm", "in/b.spm")
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines()[0], "quelbex-batch: " + said)
                self.assertEqual({name: self.get(name) for name in self.files()}, before)

    def test_a_stop_before_the_manifest_is_opened_ends_as_an_interruption(self):
        # Stopped while the list is read: the manifest of the run before is left as it was.
        self.put("a.spm", scan_of(1, 4, 4))
        earlier = {name: self.put(name, b'{"run":{}}\n') for name in ("m.jsonl", "m.jsonl.sha256")}
        if EMULATOR:
            self.skipTest("Wine can't cancel a read that waits in the Unix system")
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                with harness.ChildOnAStream(
                        self, "the batch",
                        [BATCH, "-q", "--manifest", "m.jsonl", "--files-from", "-"], cwd=self.dir,
                        first_input=b"a.spm\n") as child:
                    child.process.send_signal(signum)
                    child.process.wait(timeout=30)
                self.assertEqual((child.process.returncode, child.err.decode()),
                                 (130, "quelbex-batch: interrupted; 0 scans not started\n%s\n"
                                  % summary()))
                self.assertEqual({name: self.get(name) for name in earlier}, earlier)


class Audit(ManifestTest):
    def convert(self, *extra):
        self.scans = {name: self.put(name, scan_of(name, 16, 16))
                      for name in ("in/a.spm", "in/b.spm", "in/c.spm")}
        status, _, err = self.run_batch("-q", "--manifest", "m.jsonl", *extra, "in")
        self.assertEqual(status, 0, err)
        _, records = self.manifest()
        return {slashes(r["scan"]): r for r in records}

    def test_a_bit_flipped_in_a_scan_is_found_and_left_by_repair(self):
        recorded = self.convert()
        self.assertEqual(self.run_batch("--verify", "--manifest", "m.jsonl", "in")[0], 0)
        self.flip("in/b.spm")
        now = sha256(self.get("in/b.spm"))
        image = self.get("in/b.img")
        # Without the manifest the image merely differs from the scan as it is now.
        status, out, _ = self.run_batch("--verify", "in")
        self.assertEqual(status, 1)
        self.assertRegex(out, r"(?m)^in/b.spm: differs: ")
        for args in (["--verify"], ["--verify", "--repair"]):
            with self.subTest(args=args):
                status, out, err = self.run_batch(*args, "--manifest", "m.jsonl", "in")
                self.assertEqual(status, 1, err)
                lines = out.splitlines()
                self.assertEqual(lines[0], "in/a.spm: matches")
                self.assertEqual(lines[2], "in/c.spm: matches")
                self.assertTrue(lines[1].startswith(
                    "in/b.spm: scan changed since its conversion: SHA-256 %s, now %s; its image "
                    "is the one its conversion wrote; against the image that the scan gives now, "
                    "it differs: " % (recorded["in/b.spm"]["scanSha256"], now)), lines[1])
                self.assertIn("does not match: in/b.spm", err)
                self.assertTrue(err.splitlines()[-1].endswith(", 1 changed"), err)
                # The image is the only copy of what the scan held: never converted again.
                self.assertEqual(self.get("in/b.img"), image)
        status, out, _ = self.run_batch("--json", "--verify", "--manifest", "m.jsonl", "in")
        summary = json.loads(out.splitlines()[-1])["summary"]
        self.assertEqual(summary["outcomes"]["scan changed since its conversion"], 1)
        statuses = [json.loads(line)["status"] for line in out.splitlines()[:-1]]
        self.assertEqual(statuses, ["matches", "scan changed since its conversion", "matches"])

    def test_a_scan_that_changed_so_that_it_is_refused_is_said_changed(self):
        recorded = self.convert()
        self.flip("in/b.spm", at=2)  # dim1: the header now describes no samples
        for args in (["--verify"], ["--verify", "--repair"]):
            with self.subTest(args=args):
                status, out, _ = self.run_batch(*args, "--manifest", "m.jsonl", "in")
                self.assertEqual(status, 1)
                self.assertEqual(out.splitlines()[1], (
                    "in/b.spm: scan changed since its conversion: SHA-256 %s, now %s; its image is "
                    "the one its conversion wrote; the scan as it is now is refused: the header's "
                    "dimensions 0 x 16 describe no samples") % (recorded["in/b.spm"]["scanSha256"],
                                                                sha256(self.get("in/b.spm"))))

    def test_an_image_that_matches_a_rotted_scan_is_not_right(self):
        recorded = self.convert()
        self.flip("in/c.spm")
        # The image made again from the rotted scan, as a careless repair would.
        subprocess.run(EMULATOR + [harness.QUELBEX, "in/c.spm", "in/c.img"], cwd=self.dir,
                       check=True, capture_output=True, timeout=60)
        self.assertEqual(self.run_batch("--verify", "in")[0], 0)
        status, out, _ = self.run_batch("--verify", "--manifest", "m.jsonl", "in")
        self.assertEqual(status, 1)
        line = out.splitlines()[2]
        self.assertIn("its image is not the one its conversion wrote (SHA-256 %s, now %s); it "
                      "matches the image that the scan gives now" % (
                          recorded["in/c.spm"]["imageSha256"], sha256(self.get("in/c.img"))),
                      line)

    def test_an_image_changed_under_an_intact_scan_is_repaired(self):
        self.convert()
        self.flip("in/a.img", at=300)
        status, out, _ = self.run_batch("--verify", "--repair", "--manifest", "m.jsonl", "in")
        self.assertEqual((status, out.splitlines()[0]), (0, "in/a.spm: repaired"))
        self.assertEqual(self.get("in/a.img"), reference.convert(self.scans["in/a.spm"]))
        self.check_sums()

    def test_a_manifest_that_cant_be_read(self):
        self.put("in/a.spm", scan_of(1, 4, 4))
        status, out, err = self.run_batch("--verify", "--manifest", "none.jsonl", "in")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("quelbex-batch: none.jsonl: can't open the manifest: "),
                        err)


class Completeness(ManifestTest):
    """An audit matches its scans with their records wherever it runs from, and says what it
    could not vouch for: a scan without a record, a recorded scan gone from the disk."""

    def absolute(self, name):
        """|name| in the test's folder as the program reads an absolute path."""
        path = self.path(name)
        return "Z:" + path.replace("/", "\\") if EMULATOR else path

    def audit(self, *args, cwd=""):
        done = subprocess.run(EMULATOR + [BATCH, "--verify", *args], cwd=self.path(cwd),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return (done.returncode, slashes(done.stdout.decode().replace("\r\n", "\n")),
                slashes(done.stderr.decode()))

    def test_records_are_found_whatever_the_paths_and_the_working_folder(self):
        for name in ("in/a.spm", "in/b.spm"):
            self.put(name, scan_of(name, 8, 8))
        self.put("elsewhere/.keep", b"")
        status, _, err = self.run_batch("-q", "-o", "out", "--manifest", "m.jsonl", "in")
        self.assertEqual(status, 0, err)
        headers, _ = self.manifest()
        if not EMULATOR:
            self.assertEqual(headers[0]["run"]["folder"], os.path.realpath(self.dir))
        self.flip("in/b.spm")
        cases = {"as written": ("", ["-o", "out", "--manifest", "m.jsonl", "in"]),
                 "absolute": ("", ["-o", self.absolute("out"), "--manifest", "m.jsonl",
                                   self.absolute("in")]),
                 "another folder": ("elsewhere", ["-o", "../out", "--manifest", "../m.jsonl",
                                                  "../in/"])}
        for case, (cwd, args) in cases.items():
            with self.subTest(case):
                status, out, err = self.audit(*args, cwd=cwd)
                self.assertEqual(status, 1, err)
                lines = out.splitlines()
                self.assertTrue(lines[0].endswith("a.spm: matches"), lines)
                self.assertIn("b.spm: scan changed since its conversion: ", lines[1])
                self.assertNotIn("no record", out + err)

    def test_scans_without_a_record_and_recorded_scans_gone_are_said(self):
        # raw.dat, named by itself, is no scan that a listing of its folder gives.
        for name in ("in/x/a.spm", "in/x/b.spm", "in/y/c.spm", "in/x/raw.dat"):
            self.put(name, scan_of(name, 8, 8))
        status, _, err = self.run_batch("-q", "-r", "--manifest", "m.jsonl", "in",
                                        "in/x/raw.dat")
        self.assertEqual(status, 0, err)
        self.put("in/x/new.spm", scan_of("new", 4, 4))
        self.assertEqual(self.run_batch("-q", "in/x/new.spm")[0], 0)
        image = self.get("in/x/b.img")
        os.remove(self.path("in/x/b.spm"))
        os.remove(self.path("in/y/c.spm"))
        gone = "scan missing since its conversion"
        # Each audit says only what falls under its own roots, -r or not.
        cases = [(["in/x"], 1, ["in/x/a.spm: matches",
                                "in/x/new.spm: matches; no record in the manifest",
                                "in/x/b.spm: " + gone]),
                 (["in/x/a.spm"], 0, ["in/x/a.spm: matches"]),
                 (["in/x/new.spm"], 1, ["in/x/new.spm: matches; no record in the manifest"]),
                 (["in"], 0, []),
                 (["-r", "in"], 1, ["in/x/a.spm: matches",
                                    "in/x/new.spm: matches; no record in the manifest",
                                    "in/x/b.spm: " + gone, "in/y/c.spm: " + gone]),
                 (["--repair", "in/x/b.spm"], 1, ["in/x/b.spm: " + gone])]
        for args, expected, said in cases:
            with self.subTest(args=args):
                status, out, err = self.run_batch("--verify", "--manifest", "m.jsonl", *args)
                self.assertEqual((status, out.splitlines()), (expected, said), err)
        self.assertEqual(self.get("in/x/b.img"), image)
        self.assertFalse(os.path.exists(self.path("in/x/b.spm")))
        # A manifest from before runs named their folder is matched by its paths as written.
        lines = [json.loads(line) for line in self.get("m.jsonl").decode().splitlines()]
        del lines[0]["run"]["folder"]
        self.put("old.jsonl", "".join(json.dumps(line) + "\n" for line in lines).encode())
        status, out, _ = self.run_batch("--verify", "--manifest", "old.jsonl", "in/x")
        self.assertEqual((status, out.splitlines()), (1, cases[0][2]))
        status, out, err = self.run_batch("--json", "--verify", "--manifest", "m.jsonl", "in/x")
        *records, last = map(json.loads, out.splitlines())
        self.assertEqual([(slashes(r["scan"]), r["status"], r.get("warnings")) for r in records],
                         [("in/x/a.spm", "matches", None),
                          ("in/x/new.spm", "matches", ["no record in the manifest"]),
                          ("in/x/b.spm", gone, None)])
        self.assertEqual(last["summary"]["outcomes"][gone], 1)
        self.assertTrue(err.splitlines()[-1].endswith("3 scans: 2 match, 0 differ, 0 missing, "
                                                      "0 refused, 1 gone"), err)

    def test_a_name_that_json_cant_hold_is_not_said_gone(self):
        if EMULATOR:
            self.skipTest("a Windows name is always Unicode")
        self.put(os.fsdecode(b"in/\xff.spm"), scan_of("xff", 4, 4))
        self.assertEqual(self.run_batch("-q", "--manifest", "m.jsonl", "in")[0], 0)
        # Its record names U+FFFD in place of the byte: no record of it, but not gone either.
        status, out, _ = self.run_batch("--verify", "--manifest", "m.jsonl", "in")
        self.assertEqual((status, len(out.splitlines())), (1, 1), out)
        self.assertTrue(out.endswith(": matches; no record in the manifest\n"), out)


class Watched(WatchTest, ManifestTest):
    def test_a_watch_appends_and_its_checksums_name_each_file_once(self):
        watch = self.start("--manifest", "m.jsonl", "in")
        self.put("in/r.spm", scan_of("first", 10, 10))
        watch.wait_converted("in/r.spm")
        self.assertEqual(watch.end(), 130, watch.err)
        headers, records = self.manifest()
        self.assertEqual((len(headers), len(records)), (1, 2))

        watch = Watch(self, "--settle", "1", "--manifest", "m.jsonl", "in")
        second = self.put("in/r.spm", scan_of("second", 12, 8))
        watch.wait_converted("in/r.spm")
        self.assertEqual(watch.end(), 130, watch.err)
        headers, records = self.manifest()
        self.assertEqual(len(headers), 2)
        last = [r for r in records if r["scan"] == "in/r.spm"][-1]
        self.assertEqual(last["scanSha256"], sha256(second))
        self.assertEqual(self.check_sums().count(": OK\n"), 4)

    def test_a_fifo_is_no_manifest(self):
        os.mkfifo(self.path("fifo"))
        status, _, err = self.run_batch("--watch", "--manifest", "fifo", "in")
        self.assertEqual((status, err), (1, "quelbex-batch: fifo: not a regular file\n"))

    def test_a_scan_whose_image_is_the_manifest_is_refused(self):
        watch = self.start("--manifest", "in/m.img", "in")
        self.put("in/m.spm", scan_of("m", 4, 4))
        watch.wait_for("the refusal", lambda: watch.records("in/m.spm", "failed"))
        self.assertEqual(watch.end(), 130, watch.err)
        self.assertEqual(watch.records("in/m.spm")[0]["reason"],
                         "in/m.img is the manifest, which is written as the images are")
        headers, records = self.manifest("in/m.img")
        self.assertEqual(([r["scan"] for r in records], len(headers)), (["in/ready.spm"], 1))


if __name__ == "__main__":
    harness.main()
