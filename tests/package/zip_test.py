#!/usr/bin/env python3
"""The Windows zip: `cpack -G ZIP` in the MinGW build makes quelbex-VERSION-win64.zip holding
quelbex.exe, quelbex-batch.exe, README.txt and LICENSE.txt (CRLF line ends) and nothing else; the
programs need no DLL beyond Windows' own, and quelbex.exe, unpacked, converts the example under Wine
to the reference image.

Usage: zip_test.py BUILD_DIR SOURCE_DIR VERSION OBJDUMP EMULATOR [LINUX_QUELBEX]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

SKIP = 77


def main():
    build, src, version, objdump = sys.argv[1:5]
    emulator = [w for w in sys.argv[5].split("|") if w]  # Wine and what runs it
    linux_quelbex = sys.argv[6] if len(sys.argv) > 6 else ""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        made = subprocess.run(["cpack", "-G", "ZIP", "-B", work], cwd=build, capture_output=True,
                              text=True)
        if made.returncode != 0:
            print(made.stdout, made.stderr)
            return 1
        top = f"quelbex-{version}-win64"
        path = os.path.join(work, top + ".zip")
        if not os.path.isfile(path):
            print("cpack made:", os.listdir(work))
            return 1
        with zipfile.ZipFile(path) as z:
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
            expected = sorted(f"{top}/{n}" for n in ("quelbex.exe", "quelbex-batch.exe",
                                                     "README.txt", "LICENSE.txt"))
            if files != expected:
                failures.append(f"the zip holds {files}, not {expected}")
            for text, source in (("README.txt", "packaging/windows/README.txt"),
                                 ("LICENSE.txt", "LICENSE")):
                with open(os.path.join(src, source), "rb") as f:
                    lf = f.read()
                got = z.read(f"{top}/{text}")
                if got != lf.replace(b"\n", b"\r\n") or b"\r\r" in got:
                    failures.append(f"{text} is not {source} with CRLF line ends")
            z.extractall(work)
        exe = os.path.join(work, top, "quelbex.exe")

        for program in ("quelbex.exe", "quelbex-batch.exe"):
            dlls = subprocess.run(["cmake", f"-DOBJDUMP={objdump}",
                                   f"-DEXE={os.path.join(work, top, program)}", "-P",
                                   os.path.join(src, "tests", "system_dlls_only.cmake")],
                                  capture_output=True, text=True)
            if dlls.returncode != 0:
                failures.append(f"the zip's {program} needs a DLL: " + dlls.stdout + dlls.stderr)

        if not emulator or not shutil.which(emulator[0]):
            print("Wine is missing: the zip's exe was not run")
        else:
            shutil.copy(os.path.join(src, "examples", "terraces.spm"), work)
            env = dict(os.environ, WINEDEBUG="-all")
            ran = subprocess.run(emulator + [exe, "terraces.spm", "zip.img"], cwd=work, env=env,
                                 capture_output=True, timeout=120)
            if linux_quelbex:
                reference = [linux_quelbex, "terraces.spm", "reference.img"]
            else:
                reference = emulator + [os.path.join(build, "quelbex.exe"), "terraces.spm",
                                        "reference.img"]
            subprocess.run(reference, cwd=work, env=env, capture_output=True, timeout=120,
                           check=True)
            if ran.returncode != 0:
                failures.append(f"the zip's exe failed: {ran.returncode} {ran.stderr!r}")
            else:
                with open(os.path.join(work, "zip.img"), "rb") as a, \
                        open(os.path.join(work, "reference.img"), "rb") as b:
                    if a.read() != b.read():
                        failures.append("the zip's exe writes another image than " + reference[0])
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {top}.zip")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
