#include "converter/driver.h"

#include <string>
#include <string_view>

#include "converter/converter.h"
#include "formats/img_file.h"
#include "formats/scan_file.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// The raster is read and written in pieces of this many samples (2 MiB): small enough that a pass
// over a piece leaves it in the cache for the copy to or from the file.
constexpr std::size_t kPieceWords = std::size_t{1} << 20;

std::span<std::uint16_t> Piece(SampleBlock& block, std::size_t at) {
  return block.samples().subspan(at, std::min(kPieceWords, block.count - at));
}

std::optional<Failure> Stopped(const ConversionControl& control, const char* path) {
  if (control.stop && control.stop->load()) return Failure{path, "interrupted"};
  return std::nullopt;
}

// `quelbex a.spm a.img >> a.spm` would append the program's line to the scan, and `1<> a.spm`
// overwrite its header: a run whose standard output or error is the scan file is refused before
// it prints anything.
std::optional<Failure> StandardStreamIsScan(const ScanFile& scan,
                                            const ConversionControl& control) {
  if (scan.inMemory) return std::nullopt;
  StandardStreams streams = control.streams ? *control.streams : CurrentStandardStreams();
  if (streams.error == scan.opened.id) {
    Failure failure{scan.path, "standard error is the scan file"};
    failure.unsayable = true;
    return failure;
  }
  if (streams.output == scan.opened.id) {
    return Failure{scan.path, "standard output is the scan file"};
  }
  return std::nullopt;
}

// A scan read and measured: everything the image needs but the stretch.
struct MeasuredScan {
  ScanHeader header;
  SampleBlock block;
  SampleRange range;
  ImgHeaderBytes imgHeader;
  std::int32_t valueTop = 0;
  ImageInfo info;
};

// The reading half of a conversion, in order.
std::optional<Failure> ReadAndMeasure(ScanFile& scan, const ConversionControl& control,
                                      MeasuredScan& measured) {
  // 1. The scan, held open with its sharing mode until the image is written, and never one that
  //    a line of the program would be written into.
  if (auto failure = OpenScanFile(scan)) return failure;
  if (auto failure = StandardStreamIsScan(scan, control)) return failure;
  if (control.scanOpened) control.scanOpened();

  // 2. The header, and the raster that it promises, judged against the file before any memory is
  //    reserved for it.
  if (auto failure = ReadScanHeader(scan, measured.header)) return failure;
  SampleBlock& block = measured.block;
  if (auto failure = AllocateSampleBlock(scan, measured.header, block, control.memory))
    return failure;

  // 3. The raster, piece by piece. The first pass of the normalisation, the range of the shifted
  //    samples, runs on each piece as it arrives, while it is in the cache.
  SampleRange range;
  for (std::size_t at = 0; at < block.count; at += kPieceWords) {
    std::span<std::uint16_t> piece = Piece(block, at);
    if (auto failure = Stopped(control, scan.path)) return failure;
    if (auto failure = ReadSamplePiece(scan, measured.header, piece)) return failure;
    range = ShiftedRange(piece, range);
    if (control.bytesRead) *control.bytesRead += piece.size_bytes();
  }
  if (auto failure = CheckScanUnchanged(scan)) return failure;

  // 4. What the image header carries, all known before a sample is stretched.
  measured.range = range;
  measured.info = ComputeExtents(measured.header, range);
  std::uint16_t greatest = GreatestStretchedSample(measured.header, range, block.samples()[0]);
  measured.valueTop = ValueTop(greatest, measured.info.valueExtent);
  measured.imgHeader =
      LayOutImgHeader(measured.header.dim1, measured.header.dim2, measured.info, measured.valueTop);
  return std::nullopt;
}

ImageFigures FiguresOf(const ScanFile& scan, const MeasuredScan& measured) {
  ImageFigures figures;
  figures.dim1 = measured.header.dim1;
  figures.dim2 = measured.header.dim2;
  figures.promisedBytes = ScanBytesPromised(measured.header);
  figures.fileBytes = scan.opened.regular ? scan.opened.bytes : scan.position;
  figures.minimum = measured.range.minimum;
  figures.maximum = measured.range.maximum;
  figures.extent1 = measured.info.extent1;
  figures.extent2 = measured.info.extent2;
  figures.valueExtent = measured.info.valueExtent;
  figures.valueTop = measured.valueTop;
  return figures;
}

// One conversion from start to end, over a scan and an image that are files or memory.
std::optional<Failure> ConvertScan(ScanFile& scan, ImgFile& image, const ConversionControl& control,
                                   ImageFigures* figures = nullptr) {
  MeasuredScan measured;
  if (auto failure = ReadAndMeasure(scan, control, measured)) return failure;
  if (control.keepScanTime && scan.opened.regular && !scan.inMemory)
    image.modified = scan.opened.modified;

  // 5. The image, piece by piece. The second pass, the stretch, runs on each piece just before it
  //    is written, and the disk starts on it at once.
  if (auto failure = OpenImgFile(image)) return failure;
  std::optional<Failure> failure = BeginImgFile(image, measured.imgHeader);
  for (std::size_t at = 0; !failure && at < measured.block.count; at += kPieceWords) {
    std::span<std::uint16_t> piece = Piece(measured.block, at);
    StretchSamples(piece, measured.range);
    failure = Stopped(control, image.path);
    if (!failure) failure = WriteImgPiece(image, piece, at + piece.size() == measured.block.count);
  }
  if (!failure) failure = FinishImgFile(image, measured.imgHeader);
  if (failure) return AbandonImgFile(image, std::move(*failure));
  if (figures) *figures = FiguresOf(scan, measured);
  return std::nullopt;
}

// quelbex's own lines: a batch reports its conversions' failures in its own name (batch/console.h).
constexpr std::string_view kProgram = "quelbex";

void ReportError(std::string_view path, std::string_view what) {
  std::string line(kProgram);
  line.append(": ").append(path).append(": ").append(what).append("\n");
  platform::WriteStandardError(line);
}

// Prints one of the program's lines on standard output, or on standard error where |onError|. A
// stream that can't take it is reported and makes the run fail, but for a reader that went away:
// nobody is left to read the line, and the image is what the user asked for.
bool PrintLine(std::string_view line, bool onError = false) {
  std::string text(line);
  text += '\n';
  platform::ErrorCode error =
      onError ? platform::WriteStandardError(text) : platform::WriteStandardOutput(text);
  if (error == 0 || error == platform::kReaderGone) return true;
  ReportError("standard output", platform::DescribeError(error));
  return false;
}

}  // namespace

StandardStreams CurrentStandardStreams() {
  return {platform::StandardStreamFile(platform::StandardStream::kOutput),
          platform::StandardStreamFile(platform::StandardStream::kError)};
}

Conversion ConvertScanFile(const char* scanPath, const char* imgPath,
                           const ConversionControl& control) {
  ScanFile scan = ScanAt(scanPath);
  ImgFile image = ImgAt(imgPath);
  Conversion conversion;
  conversion.failure = ConvertScan(scan, image, control, &conversion.figures);
  return conversion;
}

Conversion CheckScanFile(const char* scanPath, const ConversionControl& control) {
  ScanFile scan = ScanAt(scanPath);
  MeasuredScan measured;
  Conversion check;
  check.failure = ReadAndMeasure(scan, control, measured);
  if (!check.failure) check.figures = FiguresOf(scan, measured);
  return check;
}

std::optional<std::vector<std::uint8_t>> ConvertScanBytes(std::span<const std::uint8_t> bytes) {
  ScanFile scan = ScanInMemory(bytes);
  std::vector<std::uint8_t> out;
  ImgFile image = ImgInMemory(out);
  if (ConvertScan(scan, image, {})) return std::nullopt;
  return out;
}

int RunQuelbex(int argc, const char* const argv[]) {
  if (argc != 3) {
    PrintLine("Usage: quelbex.exe <filename.spm> <filename.img>");
    return -1;
  }
  // An image written to standard output itself (/dev/stdout into a pipe) must hold nothing but the
  // image: the program's line goes to standard error then.
  bool linesOnError = platform::IsStandardOutput(argv[2]);
  bool printed = true;
  ConversionControl control;
  control.scanOpened = [&printed, linesOnError] {
    printed = PrintLine("Open spm file -OK !", linesOnError);
  };
  std::optional<Failure> failure = ConvertScanFile(argv[1], argv[2], control).failure;
  if (failure) {
    if (failure->unsayable) return 1;
    ReportError(failure->path, failure->what);
    if (failure->imageNotOpened) platform::ShowErrorBox("Can't create file.", "Error");
    return 1;
  }
  return printed ? 0 : 1;
}
