"""Converts one set of scans with two builds of quelbex, the Linux one and quelbex.exe under Wine,
and checks that both end with the same status and write the same bytes.

  compare_builds.py <linux quelbex> <windows quelbex.exe> <emulator's words, joined by "|">"""

import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import reference  # noqa: E402


def scans():
    rng = random.Random(31)
    yield "edges", reference.scan_bytes(dim1=2, dim2=3, raw=[-2048, -2047, 2048, 0, 1, 2])
    yield "flat", reference.scan_bytes(dim1=4, dim2=4, raw=[3] * 16)
    yield "difference 19", reference.scan_bytes(dim1=1, dim2=20,
                                                raw=[100 - 2047 + i for i in range(20)])
    yield "negative dims", reference.scan_bytes(dim1=-2, dim2=-3, raw=[4, 9, 1, 0, 2, 3])
    yield "odd steps", reference.scan_bytes(step1=float("nan"), step2=1e30, value_step=-2.5e9)
    yield "short header", bytes(100)
    yield "short raster", reference.scan_bytes()[:-2]
    yield "no samples", reference.scan_bytes(dim1=0, dim2=9)
    for i in range(20):
        dim1, dim2 = rng.randint(1, 64), rng.randint(1, 64)
        yield "random %d" % i, reference.scan_bytes(
            dim1=dim1, dim2=dim2, step1=rng.uniform(-50, 50), step2=rng.uniform(-1, 1),
            value_step=rng.uniform(0, 0.02),
            raw=[rng.randrange(-32768, 32768) for _ in range(dim1 * dim2)])


def run(command, folder, *args):
    done = subprocess.run(command + list(args), cwd=folder, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    image = os.path.join(folder, args[1]) if len(args) > 1 else None
    data = open(image, "rb").read() if image and os.path.exists(image) else None
    return done.returncode, data, done.stderr.decode(errors="replace").strip()


def main():
    linux, windows, emulator = sys.argv[1], sys.argv[2], [w for w in sys.argv[3].split("|") if w]
    if not os.access(linux, os.X_OK):
        print("skipped: no Linux build at %s (build it there, or name it with "
              "-DQUELBEX_LINUX_QUELBEX)" % linux)
        return 77
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quelbex-builds-") as folder:
        cases = list(scans())
        for name, scan in cases:
            with open(os.path.join(folder, "in.spm"), "wb") as f:
                f.write(scan)
            results = []
            for command, image in (([linux], "linux.img"), (emulator + [windows], "windows.img")):
                results.append(run(command, folder, "in.spm", image))
            ok = results[0][:2] == results[1][:2]
            print("%-16s status %d/%d  %s" % (name, results[0][0], results[1][0],
                                              "same" if ok else "DIFFERENT"))
            if not ok:
                for build, (_, _, errors) in zip(("linux", "windows"), results):
                    print("  %s said: %s" % (build, errors or "(nothing)"))
            failures += not ok
            for image in ("linux.img", "windows.img"):
                if os.path.exists(os.path.join(folder, image)):
                    os.remove(os.path.join(folder, image))
        for args in ([], ["a"], ["in.spm", "in.spm"], ["missing.spm", "x.img"]):
            statuses = [run(c, folder, *args)[0] for c in ([linux], emulator + [windows])]
            print("%-16s status %d/%d" % (" ".join(args) or "(no arguments)", *statuses))
            failures += statuses[0] != statuses[1]
    print("%d passed, %d failed" % (len(cases) + 4 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
