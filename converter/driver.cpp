// The steps of a conversion, in the order of this file: the reading half that every task shares
// (ReadAndMeasure); the writing half of a conversion (ConvertScan); the comparison of a
// verification (CompareWithImage); then the entry points of driver.h, LookAtImgFile among them.

#include "converter/driver.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "converter/converter.h"
#include "converter/pictures.h"
#include "formats/img_file.h"
#include "formats/img_reading.h"
#include "formats/scan_file.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// The raster is read and written in pieces of this many samples (2 MiB): small enough that a pass
// over a piece leaves it in the cache for the copy to or from the file.
constexpr std::size_t kPieceWords = std::size_t{1} << 20;

// The pieces of a raster that is read twice rather than kept (512 KiB): the scan's piece and the
// image's stay in the cache from their reads to the comparison, and each still proves the float
// form of any difference (4 x 65536 samples; converter/converter.cpp).
constexpr std::size_t kReadAgainWords = std::size_t{1} << 18;

std::span<std::uint16_t> Piece(SampleBlock& block, std::size_t at) {
  return block.samples().subspan(at, std::min(kPieceWords, block.count - at));
}

std::optional<Failure> Stopped(const RunControls& run, const char* path) {
  if (run.stop && run.stop->load()) return InterruptedFailure(path);
  return std::nullopt;
}

// `quelbex a.spm a.img >> a.spm` would append the program's line to the scan, and `1<> a.spm`
// overwrite its header: a run whose standard output or error is the scan file is refused before
// it prints anything.
std::optional<Failure> StandardStreamIsScan(const ScanFile& scan, const ProcessFacts& process) {
  if (scan.inMemory) return std::nullopt;
  StandardStreams streams = process.streams ? *process.streams : CurrentStandardStreams();
  if (streams.error == scan.opened.id) {
    return Failure{.path = scan.path,
                   .what = "standard error is the scan file",
                   .unsayable = true,
                   .code = FailureCode::kStandardStream};
  }
  if (streams.output == scan.opened.id) {
    return Failure{.path = scan.path,
                   .what = "standard output is the scan file",
                   .code = FailureCode::kStandardStream};
  }
  return std::nullopt;
}

// A scan read and measured: everything the image needs but the stretch.
struct MeasuredScan {
  ScanHeader header;
  SampleBlock block;        // the raster, or one piece of it where it is read again (Keep)
  std::size_t samples = 0;  // of the raster
  std::size_t pieceWords = kPieceWords;
  SampleRange range;
  std::uint64_t outside = 0;  // samples that the shift wraps (SampleSurvey)
  ImgHeaderBytes imgHeader;
  std::int32_t valueTop = 0;
  ImageInfo info;
  std::optional<Sha256> scanSha256;  // of the whole file, where RunControls::takeHashes
};

// The bytes after the raster and after an image's samples are read in pieces of this size, for
// the hash of the whole file alone.
constexpr std::size_t kTailBytes = std::size_t{64} << 10;

// The raw sample that the shifted |sample| was, as the scan's signed range counts it.
std::string RawSample(std::uint16_t sample) {
  return std::to_string(static_cast<std::int16_t>(sample - 2047));
}

// "N samples lie outside -2047 to 2048" ("1 sample lies ...").
std::string SamplesOutside(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " sample lies" : " samples lie") +
         " outside -2047 to 2048";
}

ImageFigures FiguresOf(const ScanFile& scan, const MeasuredScan& measured) {
  ImageFigures figures;
  figures.dim1 = measured.header.dim1;
  figures.dim2 = measured.header.dim2;
  figures.promisedBytes = ScanBytesPromised(measured.header);
  figures.fileBytes = scan.opened.regular ? scan.opened.bytes : scan.position;
  figures.minimum = measured.range.minimum;
  figures.maximum = measured.range.maximum;
  figures.outsideRange = measured.outside;
  figures.flat = measured.range.minimum == measured.range.maximum;
  figures.extent1 = measured.info.extent1;
  figures.extent2 = measured.info.extent2;
  figures.valueExtent = measured.info.valueExtent;
  figures.valueTop = measured.valueTop;
  return figures;
}

// What a conversion, a check or a verification tells of the scan that it read.
void NoteScan(const ScanFile& scan, const MeasuredScan& measured, Conversion& result) {
  result.figures = FiguresOf(scan, measured);
  result.scanSha256 = measured.scanSha256;
  if (scan.opened.regular && !scan.inMemory) result.scanModified = scan.opened.modified;
}

// Reads the rest of a hashed scan after its raster, for the hash of the whole file.
std::optional<Failure> ReadScanToEnd(ScanFile& scan, const RunControls& run) {
  std::vector<std::uint8_t> buffer(kTailBytes);
  for (bool ended = false; !ended;) {
    if (auto failure = Stopped(run, scan.path)) return failure;
    if (auto failure = ReadScanTail(scan, buffer, ended)) return failure;
  }
  return std::nullopt;
}

// Reads the rest of a hashed image after what a verification compared, |read| bytes, likewise.
std::optional<Failure> ReadImageToEnd(ImgReader& image, const RunControls& run,
                                      std::uint64_t& read) {
  std::vector<std::uint8_t> buffer(kTailBytes);
  // A read stops short only at the end.
  for (std::size_t got = buffer.size(); got == buffer.size(); read += got) {
    if (auto failure = Stopped(run, image.path)) return failure;
    if (auto failure = ReadImgBytes(image, buffer.data(), buffer.size(), got)) return failure;
  }
  return std::nullopt;
}

// The refusal of ImageOptions::strict, of what WhatTheImageHides would warn of the image.
std::optional<Failure> StrictRefusal(const char* path, const ImageFigures& figures) {
  if (figures.flat) {
    return Failure{
        .path = path,
        .what = "every sample is " + RawSample(figures.minimum) + "; the image would be all zeros",
        .code = FailureCode::kFlat};
  }
  if (figures.outsideRange > 0) {
    return Failure{.path = path,
                   .what = SamplesOutside(figures.outsideRange) + " and would wrap in the image",
                   .code = FailureCode::kOutsideRange};
  }
  return std::nullopt;
}

// 4. What the image header carries, from the |survey| of the raster whose first raw sample is
//    |first|: all known before a sample is stretched.
std::optional<Failure> MeasureSurveyed(const ScanFile& scan, const ConversionSetup& setup,
                                       const SampleSurvey& survey, std::uint16_t first,
                                       MeasuredScan& measured) {
  measured.range = survey.range;
  measured.outside = survey.outside;
  measured.info = ComputeExtents(measured.header, measured.range);
  std::uint16_t greatest = GreatestStretchedSample(measured.header, measured.range, first);
  measured.valueTop = ValueTop(greatest, measured.info.valueExtent);
  measured.imgHeader =
      LayOutImgHeader(measured.header.dim1, measured.header.dim2, measured.info, measured.valueTop);
  return setup.image.strict ? StrictRefusal(scan.path, FiguresOf(scan, measured)) : std::nullopt;
}

// What ReadAndMeasure keeps of the raster. A raster read into fresh memory costs the system a
// zeroed page for each page read, which a piece read into the same memory again does not (20
// scans of 4096 x 4096: four fifths of --verify's time went to zeroing the rasters' pages).
enum class Keep {
  kRaster,         // all of it, for the stretch of a conversion
  kRangeOnly,      // a piece at a time: only the range is wanted
  kRangeOrRaster,  // a piece at a time where the scan is a file to read again, else all of it
};

// The piece of the raster from sample |at| on, where the block holds it: the raster's own place,
// or the block's start where it holds one piece at a time.
std::span<std::uint16_t> PieceAt(MeasuredScan& measured, std::size_t at) {
  const std::size_t size = std::min(measured.pieceWords, measured.samples - at);
  if (measured.block.count < measured.samples) return measured.block.samples().first(size);
  return measured.block.samples().subspan(at, size);
}

// The reading half of a conversion, in order; the raster is counted with the pictures that follow
// it where the caller |makesPictures|.
std::optional<Failure> ReadAndMeasure(ScanFile& scan, const ConversionSetup& setup,
                                      MeasuredScan& measured, bool makesPictures,
                                      Keep keep = Keep::kRaster) {
  // 1. The scan, held open with its sharing mode until the image is written, and never one that
  //    a line of the program would be written into.
  if (setup.run.takeHashes) scan.hash.emplace();
  if (auto failure = OpenScanFile(scan)) return failure;
  if (auto failure = StandardStreamIsScan(scan, setup.process)) return failure;
  if (setup.run.scanOpened) setup.run.scanOpened();

  // 2. The header, and the raster that it promises, judged against the file before any memory is
  //    reserved for it.
  if (auto failure = ReadScanHeader(scan, measured.header)) return failure;
  SampleBlock& block = measured.block;
  BesideRaster pictures;
  if (makesPictures) {
    pictures = {.bytes = PicturesMemory(setup.image, measured.header.dim1, measured.header.dim2),
                .what = PicturesNamed(setup.image)};
  }
  const bool pieces = keep == Keep::kRangeOnly ||
                      (keep == Keep::kRangeOrRaster && scan.opened.regular && !scan.inMemory);
  if (auto failure = AllocateSampleBlock(scan, measured.header, block, setup.process.memory,
                                         pictures, pieces ? kReadAgainWords : SIZE_MAX))
    return failure;
  if (pieces) measured.pieceWords = kReadAgainWords;
  measured.samples =
      static_cast<std::size_t>(SampleCount(measured.header.dim1, measured.header.dim2));

  // 3. The raster, piece by piece. The first pass of the normalisation, the range of the shifted
  //    samples and the count of those outside it, runs on each piece as it arrives, while it is in
  //    the cache.
  SampleSurvey survey;
  std::uint16_t first = 0;
  for (std::size_t at = 0; at < measured.samples; at += measured.pieceWords) {
    std::span<std::uint16_t> piece = PieceAt(measured, at);
    if (auto failure = Stopped(setup.run, scan.path)) return failure;
    if (auto failure = ReadSamplePiece(scan, measured.header, piece)) return failure;
    if (at == 0) first = piece[0];
    survey = SurveySamples(piece, survey);
    if (setup.run.bytesRead) *setup.run.bytesRead += piece.size_bytes();
  }
  if (scan.hash) {
    if (auto failure = ReadScanToEnd(scan, setup.run)) return failure;
  }
  if (auto failure = CheckScanUnchanged(scan)) return failure;
  if (scan.hash) measured.scanSha256 = scan.hash->Finish();

  return MeasureSurveyed(scan, setup, survey, first, measured);
}

// One conversion from start to end, over a scan and an image that are files or memory.
std::optional<Failure> ConvertScan(ScanFile& scan, ImgFile& image, const ConversionSetup& setup,
                                   Conversion* conversion = nullptr) {
  MeasuredScan measured;
  if (auto failure = ReadAndMeasure(scan, setup, measured, true)) return failure;
  if (setup.image.keepScanTime && scan.opened.regular && !scan.inMemory)
    image.modified = scan.opened.modified;

  // 5. The image, piece by piece. The second pass, the stretch, runs on each piece just before it
  //    is written, and the disk starts on it at once.
  if (auto failure = OpenImgFile(image)) return failure;
  if (setup.run.takeHashes) image.hash.emplace();
  const GroupHook* group = setup.group && conversion && !image.memory ? &*setup.group : nullptr;
  const std::uint64_t openedAs = group && group->numberOpen ? group->numberOpen() : 0;
  Pictures pictures(setup.image, measured.header.dim1, measured.header.dim2);
  std::optional<Failure> failure =
      BeginImgFile(image, measured.imgHeader, group ? group->flush : FlushCall{});
  const bool handOver = group && !image.stream;
  for (std::size_t at = 0; !failure && at < measured.block.count; at += kPieceWords) {
    std::span<std::uint16_t> piece = Piece(measured.block, at);
    StretchSamples(piece, measured.range);
    pictures.Add(piece);
    failure = Stopped(setup.run, image.path);
    // The group's flush follows only after others' samples: the disk may start on these now.
    bool flushFollows = !handOver && at + piece.size() == measured.block.count;
    if (!failure) failure = WriteImgPiece(image, piece, flushFollows);
  }
  if (!failure && handOver) {
    failure = EndImgSamples(image);
  } else if (!failure) {
    failure = FinishImgFile(image, measured.imgHeader);
  }
  if (failure) return AbandonImgFile(image, std::move(*failure));
  Conversion ignored;
  Conversion& result = conversion ? *conversion : ignored;
  NoteScan(scan, measured, result);
  if (image.hash) {
    result.imageSha256 = image.hash->Finish();
    result.imageBytes = kImgHeaderSize + 2 * std::uint64_t{measured.block.count};
  }
  const std::optional<std::int64_t> modified = image.modified;
  if (!handOver) return pictures.Finish(true, modified, result.thumbnail);
  // The PNG's body now, on this worker; its signature once the group has made the image complete.
  result.pending = PendingImage{.image = std::move(image),
                                .header = measured.imgHeader,
                                .openedAs = openedAs,
                                .preview = std::nullopt};
  return pictures.Begin(modified, result.thumbnail, group->flush, result.pending->preview);
}

// The verification of a scan that was read and measured, against the image at |imgPath|; the
// pieces of a raster that was not kept are read again from the scan.
std::optional<Failure> CompareWithImage(ScanFile& scan, const char* imgPath, MeasuredScan& measured,
                                        const ConversionSetup& setup, Conversion& result) {
  if (platform::InfoAt(imgPath).kind == platform::Kind::kMissing &&
      platform::InfoAt(imgPath).error == 0) {
    result.verification = {.verdict = Verdict::kMissing, .differences = "missing"};
    return std::nullopt;
  }
  ImgReader image;
  if (auto failure = OpenImgToRead(imgPath, image)) return failure;
  if (setup.run.takeHashes) image.hash.emplace();
  const std::size_t samples = measured.samples;
  const bool again = measured.block.count < samples;
  ImageComparison comparison(measured.imgHeader,
                             static_cast<std::uint32_t>(std::abs(measured.header.dim2)), samples,
                             image.opened.bytes);
  ImgHeaderBytes header{};
  std::size_t got = 0;
  if (auto failure = ReadImgBytes(image, header.data(), header.size(), got)) return failure;
  comparison.CompareHeader(std::span(header).first(got));
  bool more = got == header.size();  // bytes of samples may follow
  std::uint64_t compared = got;

  // The expected image, piece by piece as a conversion makes it, against the file's bytes.
  Pictures pictures(setup.image, measured.header.dim1, measured.header.dim2);
  std::vector<std::uint8_t> found(2 * std::min(measured.pieceWords, samples));
  for (std::size_t at = 0; at < samples; at += measured.pieceWords) {
    std::span<std::uint16_t> piece = PieceAt(measured, at);
    // The scan's piece before the image's: the last read of a verification is the image's.
    if (again) {
      if (auto failure = ReadSamplePieceAgain(scan, at, piece)) return failure;
    }
    StretchSamples(piece, measured.range);
    pictures.Add(piece);
    if (auto failure = Stopped(setup.run, imgPath)) return failure;
    got = 0;
    if (more) {
      if (auto failure = ReadImgBytes(image, found.data(), piece.size_bytes(), got)) {
        return failure;
      }
      more = got == piece.size_bytes();
    }
    compared += got;
    comparison.ComparePiece(piece, std::span(found).first(got), at);
  }
  std::uint64_t after = 0;  // the bytes read after those compared, for the hash alone
  if (image.hash && more) {
    if (auto failure = ReadImageToEnd(image, setup.run, after)) return failure;
  }
  if (auto failure = CheckImgUnchanged(image)) return failure;
  if (again) {
    if (auto failure = CheckScanUnchanged(scan)) return failure;
  }
  // A file that ends before the size it had at the open, and yet has that size now, was cut and
  // written again while it was read: what was not compared must not pass for a match, nor what
  // was not hashed for its hash.
  std::uint64_t expected = kImgHeaderSize + 2 * std::uint64_t{samples};
  if (compared != std::min(image.opened.bytes, expected) ||
      (image.hash && compared + after != image.opened.bytes)) {
    return Failure{.path = imgPath,
                   .what = "the image file ended early while it was read",
                   .code = FailureCode::kChangedWhileRead};
  }
  if (image.hash) {
    result.imageSha256 = image.hash->Finish();
    result.imageBytes = image.opened.bytes;
  }
  result.verification = {.verdict = comparison.verdict(), .differences = comparison.Describe()};
  return pictures.Finish(result.verification.verdict == Verdict::kMatches, image.opened.modified,
                         result.thumbnail);
}

}  // namespace

std::string WhatTheImageHides(const ImageFigures& figures) {
  // A flat scan's image is all zeros, whichever its samples: that is all there is to say of it.
  if (figures.flat)
    return "every sample is " + RawSample(figures.minimum) + "; the image is all zeros";
  if (figures.outsideRange == 1) {
    return SamplesOutside(1) + " and wraps; the image does not show it as it is";
  }
  if (figures.outsideRange > 1) {
    return SamplesOutside(figures.outsideRange) +
           " and wrap; the image does not show them as they are";
  }
  return {};
}

StandardStreams CurrentStandardStreams() {
  return {platform::StandardStreamFile(platform::StandardStream::kOutput),
          platform::StandardStreamFile(platform::StandardStream::kError)};
}

Conversion ConvertScanFile(const char* scanPath, const char* imgPath,
                           const ConversionSetup& setup) {
  ScanFile scan = ScanAt(scanPath);
  ImgFile image = ImgAt(imgPath);
  Conversion conversion;
  conversion.failure = ConvertScan(scan, image, setup, &conversion);
  return conversion;
}

Conversion VerifyScanFile(const char* scanPath, const char* imgPath, const ConversionSetup& setup) {
  ScanFile scan = ScanAt(scanPath);
  scan.share = platform::Share::kReadWrite;  // nothing is written: a reader's sharing
  MeasuredScan measured;
  Conversion result;
  result.failure = ReadAndMeasure(scan, setup, measured, true, Keep::kRangeOrRaster);
  if (result.failure) return result;
  NoteScan(scan, measured, result);
  result.failure = CompareWithImage(scan, imgPath, measured, setup, result);
  return result;
}

Conversion LookAtImgFile(const char* imgPath, const ConversionSetup& setup) {
  Conversion result;
  ImgReader image;
  ImgHeaderBytes bytes{};
  std::size_t got = 0;
  result.failure = OpenImgToRead(imgPath, image);
  if (setup.run.takeHashes) image.hash.emplace();
  if (!result.failure) result.failure = ReadImgBytes(image, bytes.data(), bytes.size(), got);
  if (result.failure) return result;
  const ImgHeader header = DecodeImgHeader(bytes);
  auto dimensions =
      got == bytes.size() ? CompleteImgDimensions(header, image.opened.bytes) : std::nullopt;
  if (!dimensions) {
    result.failure = Failure{
        .path = imgPath, .what = "the image is not complete", .code = FailureCode::kNotComplete};
    return result;
  }
  ImageFigures& figures = result.figures;
  figures.dim1 = dimensions->first;
  figures.dim2 = dimensions->second;
  figures.promisedBytes = figures.fileBytes = image.opened.bytes;
  figures.extent1 = header.extent1;
  figures.extent2 = header.extent2;
  figures.valueExtent = header.valueExtent;
  figures.valueTop = header.valueTop;

  // No raster is held: the pictures alone must fit.
  if (std::uint64_t held = PicturesMemory(setup.image, figures.dim1, figures.dim2)) {
    const std::string beyond = platform::BeyondMemory(
        setup.process.memory ? *setup.process.memory : platform::AvailableMemory(), held,
        PicturesNamed(setup.image));
    if (!beyond.empty()) {
      result.failure = Failure{.path = imgPath, .what = beyond, .code = FailureCode::kMemory};
      return result;
    }
  }
  Pictures pictures(setup.image, figures.dim1, figures.dim2);
  std::uint64_t samples = (image.opened.bytes - kImgHeaderSize) / 2;
  std::vector<std::uint16_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPieceWords, samples)));
  for (std::uint64_t at = 0; at < samples; at += piece.size()) {
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), samples - at));
    if ((result.failure = Stopped(setup.run, imgPath))) return result;
    if ((result.failure = ReadImgBytesWhole(image, piece.data(), 2 * count))) return result;
    pictures.Add(std::span(piece).first(count));
  }
  result.failure = CheckImgUnchanged(image);
  if (!result.failure && image.hash) {
    result.imageSha256 = image.hash->Finish();
    result.imageBytes = image.opened.bytes;
  }
  if (!result.failure)
    result.failure = pictures.Finish(true, image.opened.modified, result.thumbnail);
  return result;
}

Conversion CheckScanFile(const char* scanPath, const ConversionSetup& setup) {
  ScanFile scan = ScanAt(scanPath);
  MeasuredScan measured;
  Conversion check;
  check.failure = ReadAndMeasure(scan, setup, measured, false, Keep::kRangeOnly);
  if (!check.failure) NoteScan(scan, measured, check);
  return check;
}

std::optional<std::vector<std::uint8_t>> ConvertScanBytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  if (ConvertScanInMemory(bytes, out).failure) return std::nullopt;
  return out;
}

Conversion ConvertScanInMemory(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out,
                               const char* scanName, const ConversionSetup& setup) {
  ScanFile scan = ScanInMemory(bytes, scanName);
  ImgFile image = ImgInMemory(out);
  Conversion conversion;
  conversion.failure = ConvertScan(scan, image, setup, &conversion);
  return conversion;
}

Conversion ConvertSamplesInMemory(const ScanHeader& header, std::span<const std::uint16_t> samples,
                                  std::span<std::uint16_t> image, const char* scanName,
                                  const ConversionSetup& setup) {
  // The scan file that these samples would be, for the refusals and the figures.
  ScanFile scan = ScanInMemory({}, scanName);
  scan.opened.bytes = scan.position = kScanHeaderSize + std::uint64_t{samples.size_bytes()};
  MeasuredScan measured;
  measured.header = header;
  Conversion conversion;
  std::optional<Failure>& failure = conversion.failure;
  const std::int32_t count = SampleCount(header.dim1, header.dim2);
  std::string refusal = ScanRefusal(header, scan.opened.bytes);
  if (refusal.empty() &&
      (samples.size() != static_cast<std::size_t>(count) || image.size() != samples.size())) {
    refusal = "the raster is not the " + std::to_string(count) + " samples of the header";
  }
  if (!refusal.empty()) {
    failure = Failure{.path = scanName,
                      .what = refusal,
                      .code = count <= 0 ? FailureCode::kHeaderRefused : FailureCode::kShortScan};
    return conversion;
  }
  // The two passes of a file conversion, piece by piece: the survey reads the samples where they
  // are; the stretch runs on each piece just after its copy into the image, while it is in the
  // cache.
  auto pieceAt = [&](std::size_t at) { return std::min(kPieceWords, samples.size() - at); };
  SampleSurvey survey;
  for (std::size_t at = 0; at < samples.size(); at += kPieceWords) {
    if ((failure = Stopped(setup.run, scanName))) return conversion;
    survey = SurveySamples(samples.subspan(at, pieceAt(at)), survey);
  }
  if ((failure = MeasureSurveyed(scan, setup, survey, samples[0], measured))) return conversion;
  for (std::size_t at = 0; at < samples.size(); at += kPieceWords) {
    if ((failure = Stopped(setup.run, scanName))) return conversion;
    std::span<std::uint16_t> piece = image.subspan(at, pieceAt(at));
    std::copy_n(samples.data() + at, piece.size(), piece.data());
    StretchSamples(piece, measured.range);
  }
  conversion.figures = FiguresOf(scan, measured);
  return conversion;
}
