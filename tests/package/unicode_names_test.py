#!/usr/bin/env python3
"""quelbex.exe under Wine converts scans to images whose names are in any script, and its error
lines carry such a name in UTF-8.

Wine honours the manifest's UTF-8 code page, but takes the command line from the Unix locale: the
runs have a UTF-8 one. Without the manifest the names below reach CreateFileA as '?'.

Usage: unicode_names_test.py QUELBEX_EXE EMULATOR EXAMPLES_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# (what the row shows, scan name, image name)
CASES = [
    ("Japanese", "走査試料.spm", "画像.img"),
    ("Cyrillic", "Образец поверхности.spm", "Изображение.img"),
    ("accented", "Ångström café.spm", "Ångström café.img"),
    ("mixed scripts", "Å 試料 Ж.spm", "ascii.img"),
    ("an ASCII scan", "plain.spm", "Ölsäure 試料.img"),
]
MISSING = "見つからない Ж é.spm"


def run(exe, emulator, args, cwd):
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", WINEDEBUG="-all")
    return subprocess.run(emulator + [exe, *args], cwd=cwd, env=env, capture_output=True,
                          timeout=120)


def main():
    exe, examples = sys.argv[1], sys.argv[3]
    emulator = [w for w in sys.argv[2].split("|") if w]  # Wine and what runs it
    if not emulator or not shutil.which(emulator[0]):
        print("SKIP: no Wine to run quelbex.exe")
        return SKIP
    example = os.path.join(examples, "terraces.spm")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(example, os.path.join(work, "reference.spm"))
        ref = run(exe, emulator, ["reference.spm", "reference.img"], work)
        if ref.returncode != 0:
            print("the ASCII run failed:", ref.returncode, ref.stderr.decode(errors="replace"))
            return 1
        with open(os.path.join(work, "reference.img"), "rb") as f:
            expected_image = f.read()

        for what, scan, image in CASES:
            folder = os.path.join(work, what)
            os.mkdir(folder)
            shutil.copy(example, os.path.join(folder, scan))
            result = run(exe, emulator, [scan, image], folder)
            out = result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")
            err = result.stderr.decode("utf-8", errors="replace")
            image_path = os.path.join(folder, image)
            if result.returncode != 0 or out != "Open spm file -OK !\n":
                failures.append(f"{what}: status {result.returncode}, out {out!r}, err {err!r}")
            elif sorted(os.listdir(folder)) != sorted([scan, image]):
                failures.append(f"{what}: the folder holds {sorted(os.listdir(folder))}")
            else:
                with open(image_path, "rb") as f:
                    if f.read() != expected_image:
                        failures.append(f"{what}: {image} differs from the ASCII run's image")

        result = run(exe, emulator, [MISSING, "x.img"], work)
        prefix = f"quelbex: {MISSING}: can't open the scan file: ".encode()
        if result.returncode != 1 or not result.stderr.startswith(prefix):
            failures.append(f"missing scan: status {result.returncode}, stderr {result.stderr!r}, "
                            f"expected it to start with {prefix!r}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(CASES) + 1} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
