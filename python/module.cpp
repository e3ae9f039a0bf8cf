// The Python module quelbex: the formats' own readers and the converter's own driver, over numpy
// arrays that keep the buffers they view alive (no copy). The GIL is released while a file is read
// or converted.
//
//   errors      quelbex.Error, quelbex.ScanError and how a Failure becomes one
//   arrays      a numpy view of a buffer that the array owns; the buffers, on huge pages
//   stops       a step of the main thread run in a worker, which Ctrl-C stops between pieces
//   read_scan, read_image, convert, convert_array, verify

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/le_bytes.h"
#include "common/sample_block.h"
#include "converter/driver.h"
#include "formats/img_format.h"
#include "formats/img_reading.h"
#include "formats/scan_file.h"
#include "formats/scan_format.h"

namespace py = pybind11;

namespace {

// ---- errors
// Held for the life of the process: the interpreter may be gone when statics are destroyed.
py::object& ErrorType() {
  static auto* type = new py::object;
  return *type;
}
py::object& ScanErrorType() {
  static auto* type = new py::object;
  return *type;
}

[[noreturn]] void Raise(const Failure& failure) {
  py::object error = ScanErrorType()(failure.path + ": " + failure.what);
  error.attr("path") = failure.path;
  error.attr("reason") = failure.what;
  error.attr("code") = std::string(FailureCodeName(failure.code));
  PyErr_SetObject(ScanErrorType().ptr(), error.ptr());
  throw py::error_already_set();
}

// ---- arrays
// A numpy array of |shape| over |data|, which |owner| (moved into a capsule, the array's base)
// keeps alive. Read-only: the buffer is what the file holds.
template <typename Element, typename Owner>
py::array ViewOf(Owner owner, const void* data, std::array<py::ssize_t, 2> shape) {
  auto* held = new Owner(std::move(owner));
  py::capsule base(held, [](void* p) { delete static_cast<Owner*>(p); });
  py::array_t<Element> array({shape[0], shape[1]},
                             static_cast<const Element*>(const_cast<void*>(data)), base);
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

// A buffer that a large raster fills: on 2 MiB boundaries, advised into huge pages from its first
// byte to its last. One that malloc places (on a page boundary, 16 bytes in) begins and ends inside
// a 2 MiB page that the kernel then maps in 512 small pieces (about 1 ms of faults for a raster of
// 128 MiB). A small one is malloc's: a huge page for it would be zeroed whole. Filled before it is
// read; freed with the array that views it.
struct Buffer {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> memory;

  template <typename Word>
  Word* as() const {
    return static_cast<Word*>(memory.get());
  }
};

std::optional<Failure> AllocateBuffer(const std::string& path, std::size_t bytes, Buffer& buffer) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (bytes < 2 * kHugePage) {
    buffer.memory.reset(std::malloc(std::max<std::size_t>(bytes, 1)));
  } else {
    buffer.memory.reset(std::aligned_alloc(kHugePage, rounded));
    if (buffer.memory) madvise(buffer.memory.get(), rounded, MADV_HUGEPAGE);  // only advice
  }
  if (!buffer.memory) {
    return Failure{.path = path,
                   .what = "can't allocate " + std::to_string(bytes) + " bytes for the samples",
                   .code = FailureCode::kMemory};
  }
  return std::nullopt;
}

std::array<py::ssize_t, 2> Shape(std::int16_t dim1, std::int16_t dim2) {
  // Negative dimensions whose product is positive are a raster of |dim1| rows of |dim2|.
  return {std::abs(py::ssize_t{dim1}), std::abs(py::ssize_t{dim2})};
}

py::dict FiguresOf(const ImageFigures& f) {
  py::dict d;
  d["dim1"] = f.dim1;
  d["dim2"] = f.dim2;
  d["extent1"] = f.extent1;
  d["extent2"] = f.extent2;
  d["valueExtent"] = f.valueExtent;
  d["valueTop"] = f.valueTop;
  d["minimum"] = f.minimum;
  d["maximum"] = f.maximum;
  d["outsideRange"] = f.outsideRange;
  d["flat"] = f.flat;
  d["warning"] = WhatTheImageHides(f);
  return d;
}

// ---- stops
// Python runs its signal handlers in the main thread alone.
bool InMainThread() {
  py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// The thread that runs the main thread's steps, one at a time, made once per process: a thread
// made for each step would cost a read of a small file twenty times the read itself. Never ended:
// the process ends it where it waits. A child of fork() has none of its parent's threads, and
// makes its own (the parent's, whose lock may have been held at the fork, is left untouched).
class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = nullptr;
    static pid_t madeIn = 0;
    if (worker == nullptr || madeIn != getpid()) {
      worker = new Worker;
      madeIn = getpid();
    }
    return *worker;
  }

  // Runs |task| in the worker, calling |wait| every |interval| until it has run.
  void Run(const std::function<void()>& task, std::chrono::milliseconds interval,
           const std::function<void()>& wait) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    changed_.notify_all();
    while (task_ != nullptr) {
      if (!changed_.wait_for(lock, interval, [&] { return task_ == nullptr; })) {
        lock.unlock();
        wait();
        lock.lock();
      }
    }
  }

 private:
  Worker() : thread_([this] { Serve(); }) { thread_.detach(); }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return task_ != nullptr; });
      lock.unlock();
      (*task_)();
      lock.lock();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* task_ = nullptr;
  std::thread thread_;
};

// Whether the main thread waits for the worker. A signal handler that the wait runs may call the
// module again: that step runs in the main thread, as the worker is busy. Only the main thread
// reads or writes it.
bool mainWaits = false;

// Runs |step| with the GIL released. In the main thread, it runs in the worker while this thread
// checks for signals every few hundredths of a second: a KeyboardInterrupt sets the step's stop,
// so that it ends as an interrupted conversion does (no partial image left), and is raised once
// it has. Another thread sees no signal: the step runs in it.
template <typename Step>
Conversion RunStoppable(Step step) {
  std::atomic<bool> stop{false};
  ConversionSetup setup;
  setup.run.stop = &stop;
  bool interrupted = false;
  Conversion conversion;
  std::exception_ptr thrown;
  if (!InMainThread() || mainWaits) {
    py::gil_scoped_release release;
    conversion = step(setup);
  } else {
    py::gil_scoped_release release;
    auto task = [&] {
      try {
        conversion = step(setup);
      } catch (...) {  // std::bad_alloc: raised (as MemoryError) in the caller's thread
        thrown = std::current_exception();
      }
    };
    mainWaits = true;
    Worker::Get().Run(task, std::chrono::milliseconds(20), [&] {
      py::gil_scoped_acquire acquire;
      if (!interrupted && PyErr_CheckSignals() != 0) {
        interrupted = true;
        stop = true;
      }
    });
    mainWaits = false;
  }
  if (thrown) std::rethrow_exception(thrown);
  if (interrupted) throw py::error_already_set();
  if (conversion.failure) Raise(*conversion.failure);
  return conversion;
}

// The rasters are read in pieces of this many samples (2 MiB), as the driver reads them: a stop
// is seen between two.
constexpr std::size_t kPieceWords = std::size_t{1} << 20;

std::optional<Failure> Stopped(const RunControls& run, const char* path) {
  if (run.stop->load()) return InterruptedFailure(path);
  return std::nullopt;
}

// ---- read_scan
py::object ReadScan(const std::string& path) {
  ScanHeader header;
  Buffer raster;
  std::size_t count = 0;
  RunStoppable([&](const ConversionSetup& setup) {
    ScanFile scan = ScanAt(path.c_str());
    scan.share = platform::Share::kReadWrite;  // writes nothing: shared as any reader shares it
    Conversion read;
    std::optional<Failure>& failure = read.failure;
    failure = OpenScanFile(scan);
    if (!failure) failure = ReadScanHeader(scan, header);
    {
      // The format's refusals of the raster and its check against the memory allowed. The block
      // that it allocates is never touched (nothing is mapped in) and is let go at once: the
      // raster is read into a Buffer on huge pages.
      SampleBlock block;
      if (!failure) failure = AllocateSampleBlock(scan, header, block);
      count = block.count;
    }
    if (!failure) failure = AllocateBuffer(path, 2 * count, raster);
    for (std::size_t at = 0; !failure && at < count; at += kPieceWords) {
      failure = Stopped(setup.run, scan.path);
      std::span<std::uint16_t> piece(raster.as<std::uint16_t>() + at,
                                     std::min(kPieceWords, count - at));
      if (!failure) failure = ReadSamplePiece(scan, header, piece);
    }
    if (!failure) failure = CheckScanUnchanged(scan);
    return read;
  });
  const std::uint16_t* data = raster.as<std::uint16_t>();
  py::array samples =
      ViewOf<std::int16_t>(std::move(raster), data, Shape(header.dim1, header.dim2));
  py::object scan = py::module_::import("quelbex").attr("Scan")();
  scan.attr("samples") = samples;
  scan.attr("dims") = py::make_tuple(header.dim1, header.dim2);
  scan.attr("steps") = py::make_tuple(header.step1, header.step2, header.valueStep);
  scan.attr("dim1") = header.dim1;
  scan.attr("dim2") = header.dim2;
  scan.attr("step1") = header.step1;
  scan.attr("step2") = header.step2;
  scan.attr("valueStep") = header.valueStep;
  return scan;
}

// ---- read_image
py::object ReadImage(const std::string& path) {
  Buffer file;
  std::size_t size = 0;
  std::optional<std::pair<std::int16_t, std::int16_t>> dims;
  RunStoppable([&](const ConversionSetup& setup) {
    ImgReader image;
    Conversion read;
    std::optional<Failure>& failure = read.failure;
    failure = OpenImgToRead(path.c_str(), image);
    if (!failure) size = static_cast<std::size_t>(image.opened.bytes);
    if (!failure) failure = AllocateBuffer(path, size, file);
    for (std::size_t at = 0; !failure && at < size; at += 2 * kPieceWords) {
      failure = Stopped(setup.run, image.path);
      if (!failure)
        failure = ReadImgBytesWhole(image, file.as<std::uint8_t>() + at,
                                    std::min(2 * kPieceWords, size - at));
    }
    if (!failure) failure = CheckImgUnchanged(image);
    if (!failure && size >= kImgHeaderSize) {
      ImgHeaderBytes header;
      std::memcpy(header.data(), file.as<std::uint8_t>(), kImgHeaderSize);
      dims = CompleteImgDimensions(DecodeImgHeader(header), size);
    }
    if (!failure && !dims) {
      failure = Failure{
          .path = path, .what = "the image is not complete", .code = FailureCode::kNotComplete};
    }
    return read;
  });
  std::span<const std::uint8_t> bytes(file.as<std::uint8_t>(), size);
  py::dict fields;
  for (const HeaderField& field : kImgHeaderFields) {
    if (field.width <= 4) {
      fields[field.name] = LoadInteger(bytes, field);
    } else {
      fields[field.name] =
          py::bytes(reinterpret_cast<const char*>(bytes.data()) + field.offset, field.width);
    }
  }
  const std::uint8_t* data = bytes.data() + kImgHeaderSize;
  py::array samples =
      ViewOf<std::uint16_t>(std::move(file), data, Shape(dims->first, dims->second));
  py::object image = py::module_::import("quelbex").attr("Image")();
  image.attr("samples") = samples;
  image.attr("header") = fields;
  image.attr("dims") = py::make_tuple(dims->first, dims->second);
  image.attr("extents") =
      py::make_tuple(fields["extent1"], fields["extent2"], fields["valueExtent"]);
  image.attr("valueTop") = fields["valueTop"];
  return image;
}

// ---- convert, verify
py::dict Convert(const std::string& scanPath, const std::string& imagePath) {
  Conversion conversion = RunStoppable([&](const ConversionSetup& setup) {
    return ConvertScanFile(scanPath.c_str(), imagePath.c_str(), setup);
  });
  return FiguresOf(conversion.figures);
}

py::object Verify(const std::string& scanPath, const std::string& imagePath) {
  Conversion conversion = RunStoppable([&](const ConversionSetup& setup) {
    return VerifyScanFile(scanPath.c_str(), imagePath.c_str(), setup);
  });
  static constexpr const char* kNames[] = {"matches", "differs", "incomplete", "missing"};
  const Verification& v = conversion.verification;
  py::object verdict = py::module_::import("quelbex").attr("Verdict")();
  verdict.attr("matches") = v.verdict == Verdict::kMatches;
  verdict.attr("verdict") = kNames[static_cast<int>(v.verdict)];
  verdict.attr("differences") = v.differences;
  return verdict;
}

// ---- convert_array: the array's samples as the raster of the shipped sequence
// (ConvertSamplesInMemory), stretched into the returned array's own buffer.
py::tuple ConvertArray(py::array_t<std::int16_t, py::array::c_style | py::array::forcecast> samples,
                       std::array<float, 3> steps) {
  if (samples.ndim() != 2 || samples.shape(0) > 32767 || samples.shape(1) > 32767) {
    throw py::value_error("samples: a 2-D array of at most 32767 x 32767");
  }
  ScanHeader header{.dim1 = static_cast<std::int16_t>(samples.shape(0)),
                    .dim2 = static_cast<std::int16_t>(samples.shape(1)),
                    .step1 = steps[0],
                    .step2 = steps[1],
                    .valueStep = steps[2]};
  const std::size_t count = static_cast<std::size_t>(samples.size());
  Buffer out;
  if (auto failure = AllocateBuffer("samples", 2 * count, out)) Raise(*failure);
  std::span<const std::uint16_t> raster(reinterpret_cast<const std::uint16_t*>(samples.data()),
                                        count);
  std::span<std::uint16_t> image(out.as<std::uint16_t>(), count);
  Conversion conversion = RunStoppable([&](const ConversionSetup& setup) {
    return ConvertSamplesInMemory(header, raster, image, "samples", setup);
  });
  py::array array =
      ViewOf<std::uint16_t>(std::move(out), image.data(), Shape(header.dim1, header.dim2));
  return py::make_tuple(array, FiguresOf(conversion.figures));
}

}  // namespace

PYBIND11_MODULE(_quelbex, m) {
  m.doc() = "quelbex's readers and converter (see quelbex/__init__.py)";
  m.attr("__version__") = QUELBEX_VERSION;  // the version of the programs it was built with
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
  ErrorType() = py::reinterpret_steal<py::object>(
      PyErr_NewException("quelbex.Error", os_error.ptr(), nullptr));
  ScanErrorType() = py::reinterpret_steal<py::object>(
      PyErr_NewException("quelbex.ScanError", ErrorType().ptr(), nullptr));
  m.attr("Error") = ErrorType();
  m.attr("ScanError") = ScanErrorType();
  m.def("read_scan", &ReadScan, py::arg("path"));
  m.def("read_image", &ReadImage, py::arg("path"));
  m.def("convert", &Convert, py::arg("scan_path"), py::arg("image_path"));
  m.def("convert_array", &ConvertArray, py::arg("samples"), py::arg("steps"));
  m.def("verify", &Verify, py::arg("scan_path"), py::arg("image_path"));
}
