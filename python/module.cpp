// The Python module quelbex: the formats' own readers and the converter's own driver, over numpy
// arrays that keep the buffers they view alive (no copy). The GIL is released while a file is read
// or converted.
//
//   errors      quelbex.Error, quelbex.ScanError and how a Failure becomes one
//   arrays      a numpy view of a buffer that the array owns
//   read_scan, read_image, convert, convert_array, verify

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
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

// ---- read_scan
py::object ReadScan(const std::string& path) {
  ScanHeader header;
  SampleBlock block;
  std::optional<Failure> failure;
  {
    py::gil_scoped_release release;
    ScanFile scan = ScanAt(path.c_str());
    scan.share = platform::Share::kReadWrite;  // writes nothing: shared as any reader shares it
    failure = OpenScanFile(scan);
    if (!failure) failure = ReadScanHeader(scan, header);
    if (!failure) failure = AllocateSampleBlock(scan, header, block);
    if (!failure) failure = ReadSamplePiece(scan, header, block.samples());
    if (!failure) failure = CheckScanUnchanged(scan);
  }
  if (failure) Raise(*failure);
  const std::uint16_t* data = block.words.get();
  py::array samples = ViewOf<std::int16_t>(std::move(block), data, Shape(header.dim1, header.dim2));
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
struct ImageBytes {
  std::vector<std::uint8_t> bytes;
};

py::object ReadImage(const std::string& path) {
  ImageBytes file;
  std::optional<Failure> failure;
  std::optional<std::pair<std::int16_t, std::int16_t>> dims;
  {
    py::gil_scoped_release release;
    ImgReader image;
    failure = OpenImgToRead(path.c_str(), image);
    if (!failure) {
      file.bytes.resize(static_cast<std::size_t>(image.opened.bytes));
      failure = ReadImgBytesWhole(image, file.bytes.data(), file.bytes.size());
    }
    if (!failure) failure = CheckImgUnchanged(image);
    if (!failure && file.bytes.size() >= kImgHeaderSize) {
      ImgHeaderBytes header;
      std::memcpy(header.data(), file.bytes.data(), kImgHeaderSize);
      dims = CompleteImgDimensions(DecodeImgHeader(header), file.bytes.size());
    }
    if (!failure && !dims) {
      failure = Failure{
          .path = path, .what = "the image is not complete", .code = FailureCode::kNotComplete};
    }
  }
  if (failure) Raise(*failure);
  py::dict fields;
  for (const HeaderField& field : kImgHeaderFields) {
    if (field.width <= 4) {
      fields[field.name] = LoadInteger(file.bytes, field);
    } else {
      fields[field.name] =
          py::bytes(reinterpret_cast<const char*>(file.bytes.data()) + field.offset, field.width);
    }
  }
  const std::uint8_t* data = file.bytes.data() + kImgHeaderSize;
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
// Runs |step| with the GIL released in a thread of its own, while this one checks for signals every
// few hundredths of a second: a KeyboardInterrupt sets the step's stop, so that it ends as an
// interrupted conversion does (no partial image left), and is raised once it has.
template <typename Step>
Conversion RunStoppable(Step step) {
  std::atomic<bool> stop{false};
  ConversionSetup setup;
  setup.run.stop = &stop;
  bool interrupted = false;
  Conversion conversion;
  {
    py::gil_scoped_release release;
    std::future<Conversion> done = std::async(std::launch::async, [&] { return step(setup); });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      py::gil_scoped_acquire acquire;
      if (!interrupted && PyErr_CheckSignals() != 0) {
        interrupted = true;
        stop = true;
      }
    }
    conversion = done.get();
  }
  if (interrupted) throw py::error_already_set();
  if (conversion.failure) Raise(*conversion.failure);
  return conversion;
}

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
  py::array_t<std::uint16_t> out({samples.shape(0), samples.shape(1)});
  std::span<const std::uint16_t> raster(reinterpret_cast<const std::uint16_t*>(samples.data()),
                                        count);
  std::span<std::uint16_t> image(out.mutable_data(), count);
  Conversion conversion = RunStoppable([&](const ConversionSetup& setup) {
    return ConvertSamplesInMemory(header, raster, image, "samples", setup);
  });
  return py::make_tuple(out, FiguresOf(conversion.figures));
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
