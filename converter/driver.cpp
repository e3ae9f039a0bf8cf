#include "converter/driver.h"

#include <cstdio>

#include "converter/converter.h"
#include "formats/img_file.h"
#include "formats/scan_file.h"

namespace {

void PrintLine(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

}  // namespace

int RunQuelbex(int argc, const char* const argv[]) {
  if (argc != 3) {
    PrintLine("Usage: quelbex.exe <filename.spm> <filename.img>");
    return -1;
  }
  const char* scanPath = argv[1];
  const char* imgPath = argv[2];

  // The scan file stays open, with its sharing mode, until the image is written and closed.
  std::optional<ScanFile> scan = OpenScanFile(scanPath);
  if (!scan) return 1;
  PrintLine("Open spm file -OK !");

  std::optional<ScanHeader> header = ReadScanHeader(*scan);
  if (!header) return 1;
  // The two passes of the normalisation run piece by piece while each piece is in the cache: the
  // first as the reader brings the pieces in, the second, the stretch, as the writer takes them
  // out. The samples are the same as from NormaliseSamples over the whole block.
  SampleRange range;
  auto measure = [&range](std::span<const std::uint16_t> piece) {
    range = ShiftedRange(piece, range);
  };
  std::optional<SampleBlock> block = ReadSampleBlock(*scan, header->dim1, header->dim2, measure);
  if (!block) return 1;

  ImageInfo info = ComputeExtents(*header, range);
  auto stretch = [range](std::span<std::uint16_t> piece) { StretchSamples(piece, range); };
  return WriteImgFile(imgPath, block->samples(), header->dim1, header->dim2, info, stretch) ? 0 : 1;
}
