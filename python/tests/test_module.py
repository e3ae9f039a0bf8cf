"""The module quelbex against the formats' model (tests/cli/reference.py) and
the program quelbex itself, on scans that each test makes."""

import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quelbex

sys.path.insert(0, os.environ["QUELBEX_TESTS"])
import reference  # noqa: E402

EXE = os.environ["QUELBEX_EXE"]


def write(path, data):
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("dim1,dim2", [(3, 4), (1, 7), (-2, -3), (5, 1)])
def test_read_scan_is_the_raster_as_the_file_orders_it(tmp_path, dim1, dim2):
    data = reference.scan_bytes(dim1, dim2, 0.5, 0.25, 0.01)
    scan = quelbex.read_scan(write(tmp_path / "a.spm", data))
    rows, columns = abs(dim1), abs(dim2)
    expected = np.frombuffer(data, "<i2", offset=reference.HEADER)
    assert scan.samples.dtype == np.int16
    assert scan.samples.shape == (rows, columns)
    assert scan.samples.tobytes() == data[reference.HEADER:]
    assert (scan.samples.ravel() == expected).all()
    assert scan.dims == (dim1, dim2)
    assert scan.steps == (0.5, 0.25, np.float32(0.01))
    assert not scan.samples.flags.writeable


def test_read_scan_views_the_buffer_without_a_copy(tmp_path):
    scan = quelbex.read_scan(write(tmp_path / "a.spm", reference.scan_bytes()))
    view = scan.samples[1:]
    assert np.shares_memory(view, scan.samples)
    assert scan.samples.base is not None and not isinstance(
        scan.samples.base, np.ndarray)
    samples = scan.samples
    del scan
    assert samples.tobytes() == reference.scan_bytes()[reference.HEADER:]


def test_read_image_gives_every_field_and_the_samples(tmp_path):
    scan = write(tmp_path / "a.spm", reference.scan_bytes(3, 4))
    image_path = str(tmp_path / "a.img")
    subprocess.run([EXE, scan, image_path], check=True, capture_output=True)
    data = open(image_path, "rb").read()
    image = quelbex.read_image(image_path)
    assert image.samples.dtype == np.uint16
    assert image.samples.shape == (3, 4)
    assert image.samples.tobytes() == data[reference.IMG_HEADER:]
    assert image.samples.max() <= 4095
    assert image.header["version"] == 0x40466666
    assert image.header["dim1"] == 3 and image.header["dim2"] == 4
    assert image.header["the word at byte 54"] == 32076
    assert image.header["bytes 56-259"] == bytes(204)
    assert image.extents == (image.header["extent1"], image.header["extent2"],
                             image.header["valueExtent"])
    assert np.shares_memory(image.samples[:1], image.samples)


@pytest.mark.parametrize("dims", [(3, 4), (-2, -3), (16, 9)])
def test_convert_writes_what_quelbex_writes(tmp_path, dims):
    data = reference.scan_bytes(*dims)
    scan = write(tmp_path / "a.spm", data)
    figures = quelbex.convert(scan, str(tmp_path / "mine.img"))
    subprocess.run([EXE, scan, str(tmp_path / "theirs.img")], check=True,
                   capture_output=True)
    mine = (tmp_path / "mine.img").read_bytes()
    assert mine == (tmp_path / "theirs.img").read_bytes()
    assert mine == reference.convert(data)
    assert figures["dim1"] == dims[0]
    image = quelbex.read_image(str(tmp_path / "mine.img"))
    assert figures["valueTop"] == image.valueTop
    assert (figures["extent1"], figures["extent2"],
            figures["valueExtent"]) == image.extents


def test_convert_tells_what_the_image_hides(tmp_path):
    scan = write(tmp_path / "a.spm", reference.scan_bytes(1, 3, raw=[5, 5, 5]))
    figures = quelbex.convert(scan, str(tmp_path / "a.img"))
    assert figures["flat"]
    assert figures["warning"] == "every sample is 5; the image is all zeros"
    scan = write(tmp_path / "b.spm",
                 reference.scan_bytes(1, 3, raw=[-3000, 0, 3000]))
    figures = quelbex.convert(scan, str(tmp_path / "b.img"))
    assert figures["outsideRange"] == 2 and not figures["flat"]


@pytest.mark.parametrize("dims,steps", [((3, 4), (0.5, 0.25, 0.01)),
                                        ((7, 2), (1.0, 3.0, 0.5))])
def test_convert_array_is_the_file_conversion(tmp_path, dims, steps):
    rng = np.random.default_rng(dims[0])
    samples = rng.integers(-2047, 2049, size=dims, dtype=np.int16)
    data = reference.scan_bytes(*dims, *steps, raw=samples.ravel().tolist())
    scan = write(tmp_path / "a.spm", data)
    subprocess.run([EXE, scan, str(tmp_path / "a.img")], check=True,
                   capture_output=True)
    file_image = (tmp_path / "a.img").read_bytes()
    image, figures = quelbex.convert_array(samples, steps)
    assert image.tobytes() == file_image[reference.IMG_HEADER:]
    assert image.shape == dims
    assert figures == quelbex.convert(scan, str(tmp_path / "b.img"))


def test_verify_gives_the_verdict(tmp_path):
    scan = write(tmp_path / "a.spm", reference.scan_bytes(3, 4))
    image = str(tmp_path / "a.img")
    assert quelbex.verify(scan, image).verdict == "missing"
    quelbex.convert(scan, image)
    verdict = quelbex.verify(scan, image)
    assert verdict.matches and verdict.verdict == "matches"
    with open(image, "r+b") as f:
        f.seek(30)
        f.write(b"\x07")
    verdict = quelbex.verify(scan, image)
    assert not verdict.matches and verdict.verdict == "differs"
    assert "valueTop" in verdict.differences


@pytest.mark.parametrize("data,code,words", [
    (reference.scan_bytes(3, 4)[:-2], "short-scan", "promises"),
    (b"\0" * 100, "not-a-scan", "header"),
    (reference.scan_bytes(0, 4, raw=[]), "header-refused", "samples"),
], ids=["short", "no-header", "no-samples"])
def test_refusals_are_quelbex_s_own(tmp_path, data, code, words):
    scan = write(tmp_path / "bad.spm", data)
    result = subprocess.run([EXE, scan, str(tmp_path / "x.img")],
                            capture_output=True, text=True)
    for call in (lambda: quelbex.read_scan(scan),
                 lambda: quelbex.convert(scan, str(tmp_path / "y.img"))):
        with pytest.raises(quelbex.ScanError) as raised:
            call()
        assert raised.value.path == scan
        assert raised.value.code == code
        assert str(raised.value) in result.stderr
        assert words in str(raised.value)
    assert isinstance(raised.value, quelbex.Error)
    assert isinstance(raised.value, OSError)
    assert not (tmp_path / "y.img").exists()


def test_a_missing_file_is_an_error_naming_it(tmp_path):
    with pytest.raises(quelbex.Error) as raised:
        quelbex.read_scan(str(tmp_path / "none.spm"))
    assert raised.value.code == "not-found"
    with pytest.raises(quelbex.Error) as raised:
        quelbex.read_image(str(tmp_path / "none.img"))
    assert str(tmp_path / "none.img") in str(raised.value)


def test_convert_array_refuses_what_quelbex_refuses():
    with pytest.raises(quelbex.ScanError) as raised:
        quelbex.convert_array(np.zeros((0, 4), np.int16), (1, 1, 1))
    assert raised.value.code == "header-refused"
    assert str(raised.value).startswith("samples: ")
    with pytest.raises(ValueError):
        quelbex.convert_array(np.zeros(4, np.int16), (1, 1, 1))


def test_threads_convert_in_parallel(tmp_path):
    def work(i, results):
        data = reference.scan_bytes(5 + i, 9, raw=[(i * k) % 4000 - 2000
                                                   for k in range(45 + 9 * i)])
        scan = write(tmp_path / f"{i}.spm", data)
        quelbex.convert(scan, str(tmp_path / f"{i}.img"))
        samples = quelbex.read_scan(scan).samples
        results[i] = ((tmp_path / f"{i}.img").read_bytes()
                      == reference.convert(data)
                      and quelbex.verify(scan, str(tmp_path / f"{i}.img")).matches
                      and quelbex.convert_array(samples, (1, 1, 1))[0].tobytes()
                      == reference.convert(data)[reference.IMG_HEADER:])
    results = {}
    threads = [threading.Thread(target=work, args=(i, results))
               for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: True for i in range(8)}


def test_a_forked_child_reads_and_converts(tmp_path):
    # The main thread's calls run on a thread of the module's, which a fork does not copy.
    data = reference.scan_bytes(3, 4)
    scan = write(tmp_path / "a.spm", data)
    quelbex.read_scan(scan)
    child = os.fork()
    if child == 0:
        try:
            ok = (quelbex.read_scan(scan).samples.tobytes() == data[reference.HEADER:]
                  and quelbex.convert_array(np.ones((2, 2), np.int16), (1, 1, 1)))
            os._exit(0 if ok else 1)
        finally:
            os._exit(2)
    for _ in range(3000):  # 30 s at most: a child that hangs is killed
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            break
        threading.Event().wait(0.01)
    else:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the child hung")
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_scan_larger_than_the_memory_allowed_is_refused(tmp_path):
    # A sparse scan of 32767 x 32767 samples (2 GiB) under an address-space
    # limit of 1 GiB more than the process holds already, in a process of its
    # own.
    scan = tmp_path / "big.spm"
    with open(scan, "wb") as f:
        f.write(reference.scan_bytes(32767, 32767, raw=[]))
        f.truncate(reference.HEADER + 2 * 32767 * 32767)
    child = subprocess.run([sys.executable, "-c", """
import resource, sys, quelbex
with open("/proc/self/statm") as f:
    held = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + 2**30, resource.RLIM_INFINITY))
try:
    quelbex.read_scan(sys.argv[1])
except quelbex.ScanError as e:
    print(e.code, e)
""", str(scan)], capture_output=True, text=True, check=True)
    assert child.stdout.startswith("memory " + str(scan) + ": ")
    assert "RLIMIT_AS" in child.stdout


def interrupt_at(number, frame):
    raise KeyboardInterrupt


# A scan of three pieces of raster (2^20 samples each) and its bytes up to the
# end of the first.
FIFO_SCAN = reference.scan_bytes(1024, 3072, raw=[7] * (1024 * 3072))
FIRST_PIECE = reference.HEADER + 2 * 2**20


def call_with_signal(tmp_path, number, handler, call, written):
    """|call|(path) on a FIFO that a thread fills with FIFO_SCAN: its first
    piece, then signal |number|, then, once |handler| has run (while the call
    runs), the rest, as far as the call takes it; the sizes of what the FIFO
    took go in the list |written|. Returns what the call returns."""
    fifo = str(tmp_path / "scan.spm")
    os.mkfifo(fifo)
    handled = threading.Event()
    written.append(FIRST_PIECE)

    def on_signal(number, frame):
        handled.set()
        handler(number, frame)

    def writer():
        with open(fifo, "wb") as f:
            f.write(FIFO_SCAN[:FIRST_PIECE])
            os.kill(os.getpid(), number)
            handled.wait(60)  # a safety: the pass does not depend on it
            try:
                for at in range(FIRST_PIECE, len(FIFO_SCAN), 2**16):
                    written.append(f.write(FIFO_SCAN[at:at + 2**16]))
            except BrokenPipeError:
                pass

    previous = signal.signal(number, on_signal)
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        return call(fifo)
    finally:
        thread.join()
        signal.signal(number, previous)
        assert handled.is_set()


@pytest.mark.parametrize("call", ["convert", "read_scan"])
def test_ctrl_c_stops_a_conversion_or_a_read_between_pieces(tmp_path, call):
    # The call must stop before the third piece: what it took of the FIFO is
    # less than all, and no image is left.
    calls = {"convert": lambda path: quelbex.convert(path, str(tmp_path / "scan.img")),
             "read_scan": quelbex.read_scan}
    written = []
    with pytest.raises(KeyboardInterrupt):
        call_with_signal(tmp_path, signal.SIGINT, interrupt_at, calls[call], written)
    assert sum(written) < len(FIFO_SCAN)
    assert not (tmp_path / "scan.img").exists()


def test_a_signal_handler_may_read_while_a_read_runs(tmp_path):
    # A handler runs in the main thread while the main thread's read waits for
    # its worker: a read of its own must be made too, and both be whole.
    small = reference.scan_bytes(3, 4)
    small_path = write(tmp_path / "small.spm", small)
    inner = []

    def on_signal(number, frame):
        inner.append(quelbex.read_scan(small_path).samples.tobytes())
    outer = call_with_signal(tmp_path, signal.SIGUSR1, on_signal, quelbex.read_scan, [])
    assert inner == [small[reference.HEADER:]]
    assert outer.samples.tobytes() == FIFO_SCAN[reference.HEADER:]


def test_ctrl_c_stops_a_read_of_an_image_between_pieces(tmp_path):
    # An image is read from a regular file alone, which nothing holds back: a
    # sparse one of 1 GiB, and SIGINT once the first piece of it has been
    # read (as /proc/self/io counts). The read must end long before the file
    # does.
    scan = write(tmp_path / "a.spm", reference.scan_bytes(1, 2))
    image = tmp_path / "big.img"
    quelbex.convert(scan, str(image))
    header = bytearray(image.read_bytes()[:reference.IMG_HEADER])
    header[6:10] = (16384).to_bytes(2, "little") + (32767).to_bytes(2, "little")
    size = reference.IMG_HEADER + 2 * 16384 * 32767
    with open(image, "r+b") as f:
        f.write(header)
        f.truncate(size)

    def read_so_far():
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])

    before = read_so_far()

    def sender():
        while read_so_far() - before < 2**22:
            pass
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, interrupt_at)
    thread = threading.Thread(target=sender)
    try:
        thread.start()
        with pytest.raises(KeyboardInterrupt):
            quelbex.read_image(str(image))
    finally:
        thread.join()
        signal.signal(signal.SIGINT, previous)
    assert read_so_far() - before < size // 2


def test_read_image_refuses_an_incomplete_image(tmp_path):
    scan = write(tmp_path / "a.spm", reference.scan_bytes(3, 4))
    image = str(tmp_path / "a.img")
    quelbex.convert(scan, image)
    with open(image, "r+b") as f:
        f.truncate(reference.IMG_HEADER + 2)
    with pytest.raises(quelbex.ScanError) as raised:
        quelbex.read_image(image)
    assert str(raised.value) == image + ": the image is not complete"
    assert raised.value.code == "not-complete"


def test_the_version_is_the_programs():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
        project = next(line for line in f if line.startswith("project(quelbex VERSION "))
    assert quelbex.__version__ == project.split()[2]
