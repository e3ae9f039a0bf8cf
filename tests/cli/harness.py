"""What the end-to-end tests of both programs share: the binaries from the environment, a fresh
folder for each test, and a main that tells CTest when a whole group was skipped.

CTest sets QUELBEX (and QUELBEX_BATCH) to the binaries and, for a cross build, QUELBEX_EMULATOR to
the command that runs them (its words joined by "|")."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QUELBEX = os.environ.get("QUELBEX", "quelbex")
EMULATOR = [w for w in os.environ.get("QUELBEX_EMULATOR", "").split("|") if w]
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

    def run_program(self, program, *args, stdin=None, timeout=60, env=None):
        """Runs |program| (through the emulator of a cross build) in the test's folder, with
        |stdin| as its input or none; returns (status, stdout, stderr) as text, Windows line ends
        made Unix ones."""
        done = subprocess.run(EMULATOR + [program, *args], cwd=self.dir, input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, env=env)
        out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return done.returncode, out, err

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


def wait_until_waiting_on_a_stream(pid, timeout=60):
    """Waits until a thread of the process |pid| sleeps in the open, read or write of a FIFO or a
    pipe, as Linux's /proc tells (the kernel function that it sleeps in); whether it came to that
    within |timeout| seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            return False  # the process has ended
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                    where = f.read()
            except OSError:
                continue
            # pipe_read, pipe_write or pipe_wait, anon_ before them in newer kernels; a FIFO's
            # open waits for its other end in wait_for_partner.
            if "pipe_" in where or where == "wait_for_partner":
                return True
        time.sleep(0.01)
    return False


class ChildOnAStream:
    """A child that waits on a FIFO or a pipe, for a test that signals it there.

    On entering: |feed|, if given, starts on a thread (called with two events: |ready|, which it
    sets once it fed the stream as far as it will before the child waits, and |done|, set as the
    test ends); the child runs |command| in |cwd|, with |first_input| on a pipe that stays open as
    its standard input, or none; then |test| waits for |ready| and, where |wait|, until the child
    waits on a stream. On leaving: the child is killed if it still runs, |done| is set, and |out|
    and |err| hold what it printed."""

    def __init__(self, test, who, command, feed=None, *, cwd, first_input=None, wait=True):
        self.test, self.who, self.command, self.feed = test, who, command, feed
        self.cwd, self.first_input, self.wait = cwd, first_input, wait
        self.done = threading.Event()
        self.out = self.err = None

    def __enter__(self):
        ready = threading.Event()
        self.feeder = threading.Thread(target=self.feed, args=(ready, self.done), daemon=True)
        if self.feed:
            self.feeder.start()
        stdin = subprocess.DEVNULL if self.first_input is None else subprocess.PIPE
        self.process = subprocess.Popen(self.command, cwd=self.cwd, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if self.first_input is not None:
                self.process.stdin.write(self.first_input)  # read, and then nothing more comes
                self.process.stdin.flush()
            if self.feed:
                self.test.assertTrue(ready.wait(60), "%s never opened the FIFO" % self.who)
            if self.wait:
                self.test.assertTrue(wait_until_waiting_on_a_stream(self.process.pid),
                                     "%s never waited on the stream" % self.who)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
        self.done.set()
        self.out, self.err = self.process.communicate()
        if self.feed:
            self.feeder.join(timeout=10)
        return False


def main():
    """Runs the groups named on the command line; exits 77 when every case was skipped here."""
    run = unittest.main(exit=False).result
    if not run.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if run.testsRun and len(run.skipped) == run.testsRun else 0)
