#pragma once
// The scan file (".spm"), as bytes. Little-endian; a 512-byte header, then the raster.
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
// samples are raw 16-bit words; the converter shifts them by 2047 modulo 2^16. docs/formats.md
// describes both formats for users.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

/// The 512 header bytes that carry |header|'s fields, every other byte 0.
std::array<std::uint8_t, kScanHeaderSize> EncodeScanHeader(const ScanHeader& header);

/// N = dim1 * dim2, the product of the two fields sign-extended: at most 2^30, so it can't
/// overflow. Negative dimensions whose product is positive are a valid raster; a zero or negative
/// N describes none.
std::int32_t SampleCount(std::int16_t dim1, std::int16_t dim2);

/// The bytes that a scan with |header| must hold: the header and 2 * N bytes of raster.
std::uint64_t ScanBytesPromised(const ScanHeader& header);

/// Why a scan of |available| bytes with |header| is refused: it describes no samples, or it is
/// shorter than its header promises. Empty when it can be converted.
std::string ScanRefusal(const ScanHeader& header, std::uint64_t available);

/// Why a scan of |size| bytes, fewer than its header needs, is refused.
std::string ShortHeaderRefusal(std::uint64_t size);
