"""A Slurm cluster of one node on this machine, for the tests: munged, slurmctld and slurmd of
Debian's packages, run in the foreground with everything they keep in one folder, and the jobs
submitted to it; a writer of a FIFO scan that takes its time. Only tests/cluster/test_slurm.py
uses it."""

import contextlib
import ctypes
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

MiB = 1 << 20
SCAN_HEADER = 512
ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL", "PREEMPTED",
         "BOOT_FAIL", "DEADLINE"}


def free_ports(count):
    """Ports that nothing listens on now."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def die_with_parent():
    """Between fork and exec: SIGTERM to the child when the test dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def cgroup_v1_memory():
    """Whether cgroup v1's memory hierarchy is mounted where Slurm looks for it."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-", 6)
            if (fields[4] == "/sys/fs/cgroup/memory" and fields[dash + 1] == "cgroup"
                    and "memory" in fields[dash + 3].split(",")):
                return True
    return False


def remove_groups(node):
    """Removes the control groups that slurmd made for |node|, once the processes in them have
    left them."""
    for top in glob.glob("/sys/fs/cgroup/*/slurm_" + node):
        for attempt in range(50):
            try:
                for folder, _, _ in os.walk(top, topdown=False):
                    os.rmdir(folder)
                break
            except FileNotFoundError:
                break
            except OSError:
                if attempt == 49:
                    raise
                time.sleep(0.1)  # a process just killed leaves its group a moment later


def remove_stale():
    """What a run of this test that was killed outright left (named after its pid): the empty
    control groups of its node and its folder."""
    for top in glob.glob("/sys/fs/cgroup/*/slurm_quelbex*"):
        pid = top.rsplit("slurm_quelbex", 1)[1]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            with contextlib.suppress(OSError):
                for folder, _, _ in os.walk(top, topdown=False):
                    os.rmdir(folder)
    for top in {*glob.glob(os.path.join(tempfile.gettempdir(), "quelbex-slurm-*-*")),
                *glob.glob("/tmp/quelbex-slurm-*-*")}:
        pid = os.path.basename(top).split("-")[2]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            shutil.rmtree(top, ignore_errors=True)


class ClusterError(Exception):
    pass


class Cluster:
    """munged, slurmctld and slurmd of a one-node cluster, all in |folder|."""

    def __init__(self, folder, confine_memory):
        self.folder = folder
        self.node = "quelbex%d" % os.getpid()
        self.daemons = []
        self.conf = os.path.join(folder, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self.confine_memory = confine_memory

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self):
        for sub in ("state", "spool"):
            os.makedirs(self.path(sub), exist_ok=True)
        socket_path = self.path("munge.socket")
        subprocess.run(["mungekey", "-c", "-f", "-k", self.path("munge.key")], check=True,
                       capture_output=True)
        self._daemon("munged", ["munged", "-F", "--force", "-S", socket_path,
                                "--key-file", self.path("munge.key"),
                                "--pid-file", self.path("munged.pid"),
                                "--log-file", self.path("munged.log"),
                                "--seed-file", self.path("munged.seed")])
        self._wait(lambda: os.path.exists(socket_path), 10, "munged made no socket")
        host = socket.gethostname().split(".")[0]
        controller, node = free_ports(2)
        if self.confine_memory:
            tracking = ["ProctrackType=proctrack/cgroup", "TaskPlugin=task/cgroup"]
            with open(self.path("cgroup.conf"), "w") as f:
                f.write("CgroupPlugin=cgroup/v1\nConstrainRAMSpace=yes\n")
        else:
            tracking = ["ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none"]
        settings = [
            "ClusterName=quelbex%d" % os.getpid(),
            "SlurmctldHost=%s(127.0.0.1)" % host,
            "SlurmctldPort=%d" % controller,
            "SlurmdPort=%d" % node,
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "AuthInfo=socket=" + socket_path,
            "CredType=cred/munge",
            "StateSaveLocation=" + self.path("state"),
            "SlurmdSpoolDir=" + self.path("spool"),
            "SlurmctldPidFile=" + self.path("slurmctld.pid"),
            "SlurmdPidFile=" + self.path("slurmd.pid"),
            "SlurmctldLogFile=" + self.path("slurmctld.log"),
            "SlurmdLogFile=" + self.path("slurmd.log"),
            *tracking,
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core_Memory",
            # Without it each task is given the whole node's memory, and the array runs one
            # task at a time.
            "DefMemPerCPU=100",
            # The node's size as written here, whatever this machine has: four tasks of two
            # CPUs run at once on two cores too.
            "SlurmdParameters=config_overrides",
            "KillWait=10",
            "ReturnToService=2",
            "MpiDefault=none",
            "MailProg=/bin/true",
            "JobCompType=jobcomp/none",
            "AccountingStorageType=accounting_storage/none",
            "NodeName=%s NodeHostname=%s NodeAddr=127.0.0.1 CPUs=8 RealMemory=4096 State=UNKNOWN"
            % (self.node, host),
            "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(settings) + "\n")
        self._daemon("slurmctld", ["slurmctld", "-D", "-i"])
        self._daemon("slurmd", ["slurmd", "-D", "-N", self.node])

        def idle():
            state = self.run("sinfo", "-h", "-n", self.node, "-o", "%T", check=False)
            return state.returncode == 0 and state.stdout.strip() == "idle"
        self._wait(idle, 30, "the node did not become idle")

    def _daemon(self, name, command):
        log = open(self.path(name + ".out"), "wb")
        self.daemons.append((name, subprocess.Popen(
            command, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)))
        log.close()

    def _wait(self, ready, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, daemon in self.daemons:
                if daemon.poll() is not None:
                    raise ClusterError("%s exited with status %d: %s" % (
                        name, daemon.returncode, self.tail(name)))
            if ready():
                return
            time.sleep(0.1)
        raise ClusterError("%s in %d s: %s" % (what, seconds, self.tail("slurmd")))

    def tail(self, name):
        """The last lines that a daemon wrote, without the noise of plugins that are not used."""
        try:
            with open(self.path(name + ".out"), errors="replace") as f:
                lines = [line.strip() for line in f if "pmix" not in line.lower()]
        except OSError:
            return "(no output)"
        return " / ".join(lines[-3:]) or "(no output)"

    def run(self, *command, check=True):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, check=check,
                              timeout=60)

    def cancel_all(self):
        """Cancels every job and waits, 20 s at most, until none is left."""
        self.run("scancel", "--full", "--quiet", "--user=root", check=False)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            queue = self.run("squeue", "-h", "-o", "%i", check=False)
            if queue.returncode != 0 or not queue.stdout.strip():
                return
            time.sleep(0.2)

    def stop(self):
        """Ends the jobs, the daemons and every process left of them, and removes the control
        groups of the node."""
        if any(daemon.poll() is None for name, daemon in self.daemons if name == "slurmctld"):
            self.cancel_all()
        for name, daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.terminate()
                try:
                    daemon.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
        self.daemons = []
        # A step daemon or a job still running outlives slurmd: each one is known by the
        # SLURM_CONF of this cluster in its environment.
        mark = ("SLURM_CONF=" + self.conf).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0") and int(pid) != os.getpid():
                        os.kill(int(pid), signal.SIGKILL)
        remove_groups(self.node)


class Job:
    """An array job of the cluster, as scontrol shows its tasks."""

    def __init__(self, cluster, job_id):
        self.cluster, self.id = cluster, job_id

    def tasks(self):
        """{index: (state, exit status, signal)} of each task that has a record of its own."""
        shown = self.cluster.run("scontrol", "-o", "show", "job", self.id, check=False).stdout
        tasks = {}
        for line in shown.splitlines():
            index = re.search(r"\bArrayTaskId=(\d+)\s", line)
            state = re.search(r"\bJobState=(\S+)", line)
            code = re.search(r"\bExitCode=(\d+):(\d+)", line)
            if index and state and code:
                tasks[int(index.group(1))] = (state.group(1), int(code.group(1)),
                                              int(code.group(2)))
        return tasks

    def wait(self, count, seconds=120):
        """Waits until |count| tasks have ended and none of the job is left in the queue."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            tasks = self.tasks()
            queued = self.cluster.run("squeue", "-h", "-j", self.id, "-o", "%i",
                                      check=False).stdout.strip()
            if len(tasks) == count and all(t[0] in ENDED for t in tasks.values()) and not queued:
                return tasks
            time.sleep(0.2)
        raise AssertionError("job %s has not ended in %d s: %s" % (self.id, seconds, self.tasks()))


class Feeder(threading.Thread):
    """The writer of a FIFO scan: waits for its reader, then writes |data| in pieces of 2 MiB,
    |pause| seconds apart, until all is written or the reader has gone."""

    def __init__(self, path, data, pause):
        super().__init__(daemon=True)
        self.path, self.data, self.pause = path, data, pause
        self.opened = threading.Event()
        self.quit = threading.Event()
        self.written = 0

    def run(self):
        fd = None
        while fd is None and not self.quit.is_set():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO until a reader has it open
                time.sleep(0.01)
        if fd is None:
            return
        os.set_blocking(fd, True)
        self.opened.set()
        try:
            view = memoryview(self.data)
            while self.written < len(view) and not self.quit.is_set():
                piece = SCAN_HEADER + 2 * MiB if self.written == 0 else 2 * MiB
                self.written += os.write(fd, view[self.written:self.written + piece])
                if self.pause:
                    self.quit.wait(self.pause)
        except BrokenPipeError:
            pass  # the reader stopped
        finally:
            os.close(fd)
