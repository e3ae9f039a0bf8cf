"""What the end-to-end tests of both programs share: the binaries from the environment, a fresh
folder for each test, and a main that tells CTest when a whole group was skipped.

CTest sets QUELBEX (and QUELBEX_BATCH) to the binaries and, for a cross build, QUELBEX_EMULATOR to
the command that runs them (a CMake list)."""

import os
import sys
import tempfile
import unittest

QUELBEX = os.environ.get("QUELBEX", "quelbex")
EMULATOR = [w for w in os.environ.get("QUELBEX_EMULATOR", "").split(";") if w]
NATIVE_POSIX = os.name == "posix" and not EMULATOR


class FolderTest(unittest.TestCase):
    """A test that runs in a folder of its own, removed afterwards."""

    prefix = "quelbex-test-"

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix=self.prefix)
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


def main():
    """Runs the groups named on the command line; exits 77 when every case was skipped here."""
    run = unittest.main(exit=False).result
    if not run.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if run.testsRun and len(run.skipped) == run.testsRun else 0)
