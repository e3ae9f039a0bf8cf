#pragma once
// The scan file (".spm"), read. Little-endian; a 512-byte header, then the raster.
//
//   offset  width  type     field
//        2      2  int16    dim1       rows of the raster
//        6      2  int16    dim2       samples in each row
//        8      4  float32  step1      extent1 is (dim1 - 1) * step1
//       12      4  float32  step2      extent2 is (dim2 - 1) * step2
//       16      4  float32  valueStep  valueExtent is (range + 1) * valueStep
//      512  2 * N  uint16   raster, N = dim1 * dim2 samples row after row
//
// Bytes 0-1, 4-5 and 20-511 of the header, and any bytes after the raster, are ignored. The
// samples are raw 16-bit words; the converter shifts them by 2047 modulo 2^16.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/sample_block.h"
#include "platform/file.h"

inline constexpr std::size_t kScanHeaderSize = 512;

struct ScanHeader {
  std::int16_t dim1 = 0;
  std::int16_t dim2 = 0;
  float step1 = 0;
  float step2 = 0;
  float valueStep = 0;
};

/// Decodes the five fields that the converter reads from the 512 header bytes.
ScanHeader DecodeScanHeader(std::span<const std::uint8_t, kScanHeaderSize> bytes);

/// N = dim1 * dim2, the product of the two fields sign-extended. Negative dimensions whose product
/// is positive are a valid raster; a zero or negative N describes none.
std::int32_t SampleCount(std::int32_t dim1, std::int32_t dim2);

/// Why a scan of dim1 x dim2 samples that holds |available| bytes is refused: it describes no
/// samples, or it is shorter than its header promises. Empty when it can be converted.
std::string ScanRefusal(std::int32_t dim1, std::int32_t dim2, std::uint64_t available);

/// The scan file being converted, held open with its sharing mode until the run ends.
struct ScanFile {
  platform::File handle;
  const char* path = nullptr;
  std::optional<std::uint64_t> size;  // none for a stream such as a pipe
};

/// Opens |path| for reading, sharing it for writing only: while quelbex holds it, nothing that
/// honours share modes can read it for writing an image over it. On failure, reports the reason
/// and returns nothing.
std::optional<ScanFile> OpenScanFile(const char* path);

/// Reads the header from byte 0. Reports a file shorter than the header and returns nothing.
std::optional<ScanHeader> ReadScanHeader(ScanFile& scan);

/// Looks at a piece of the raster just after it has been read.
using InspectPiece = std::function<void(std::span<const std::uint16_t> piece)>;

/// Allocates and reads the dim1 * dim2 samples that follow the header. Refuses, with a report and
/// before any allocation, a header that describes no samples or more than the file holds; reports
/// a failed allocation or read (a stream that ends early) the same way.
///
/// The raster is read in pieces, each handed to |inspect| where one is given, while it is still in
/// the cache: the converter's first pass over the samples runs that way.
std::optional<SampleBlock> ReadSampleBlock(ScanFile& scan, std::int32_t dim1, std::int32_t dim2,
                                           const InspectPiece& inspect = {});
