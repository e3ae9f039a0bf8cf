#pragma once
// The whole conversion over bytes in memory, through the pure core alone (no file, no platform):
// decode the header, refuse or take the raster, normalise the whole block, compute the extents and
// lay out the image. It gives the same image as a run over files; tests compare the two, and the
// fuzzer drives it.

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "converter/converter.h"
#include "formats/img_file.h"
#include "formats/scan_file.h"

/// The image file for the bytes of a scan file, or nothing where quelbex refuses the scan.
inline std::optional<std::vector<std::uint8_t>> ConvertScanBytes(
    std::span<const std::uint8_t> scan) {
  if (scan.size() < kScanHeaderSize) return std::nullopt;
  ScanHeader header = DecodeScanHeader(scan.first<kScanHeaderSize>());
  if (!ScanRefusal(header.dim1, header.dim2, scan.size()).empty()) return std::nullopt;

  std::vector<std::uint16_t> samples(
      static_cast<std::size_t>(SampleCount(header.dim1, header.dim2)));
  std::memcpy(samples.data(), scan.data() + kScanHeaderSize, 2 * samples.size());
  SampleRange range = NormaliseSamples(samples);
  ImageInfo info = ComputeExtents(header, range);
  std::int32_t valueTop =
      ValueTop(GreatestSample(samples, header.dim1, header.dim2), info.valueExtent);
  auto imgHeader = LayOutImgHeader(header.dim1, header.dim2, info, valueTop);

  std::vector<std::uint8_t> image(imgHeader.begin(), imgHeader.end());
  image.resize(kImgHeaderSize + 2 * samples.size());
  std::memcpy(image.data() + kImgHeaderSize, samples.data(), 2 * samples.size());
  return image;
}
