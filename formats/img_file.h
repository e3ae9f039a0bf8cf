#pragma once
// The image file (".img"), written. Little-endian and packed: a 260-byte header, then the samples.
//
//   offset  width  type        content
//        0      4  float32     version 3.1 (0x40466666)
//        4      2  int16       256
//        6      2  int16       dim1, low 16 bits
//        8      2  int16       dim2, low 16 bits
//       10      4  int32       extent1
//       14      4  int32       extent2
//       18      4  int32       valueExtent
//       22      4  int32       extent1 again
//       26      4  int32       extent2 again
//       30      4  int32       valueTop
//       34      2  int16       mode, the low two bits of the ImageInfo mode
//       36      2  int16       4
//       38      2  int16       param
//       40      2  int16       scale factor: 5, 25, 125 for scale codes 1, 2, 3; otherwise 1
//       42     10  5 x int16   0
//       52      2  int16       1
//       54      2  int16       32076 (0x7D4C)
//       56    204  bytes       0
//      260  2 * N  uint16      the samples, N = dim1 * dim2, in the order given

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/image_info.h"

inline constexpr std::size_t kImgHeaderSize = 260;

/// The greatest of the samples. A raster whose dimensions are not both positive is not scanned, and
/// its first sample counts as the greatest; an empty raster gives 0.
std::uint16_t GreatestSample(std::span<const std::uint16_t> samples, std::int32_t dim1,
                             std::int32_t dim2);

/// The header's valueTop: (greatest * valueExtent) modulo 2^32, read unsigned, times the double
/// nearest to 1/4095, truncated to its low 32 bits.
std::int32_t ValueTop(std::uint16_t greatest, std::int32_t valueExtent);

/// Lays out the 260 header bytes.
std::array<std::uint8_t, kImgHeaderSize> LayOutImgHeader(std::int32_t dim1, std::int32_t dim2,
                                                         const ImageInfo& info,
                                                         std::int32_t valueTop);

/// Rewrites, in place, a piece of the samples just before it is written.
using PreparePiece = std::function<void(std::span<std::uint16_t> piece)>;

/// Writes the header and |samples| to |path|, creating the file if it is missing and cutting an
/// existing one to exactly the new image. Shows the "Can't create file." box where the file can't
/// be opened. Every failure is reported on standard error; an image that this call created and
/// could not complete is removed. Returns whether the whole image was written, flushed and closed.
///
/// The samples are written in pieces, each handed first to |prepare| where one is given: the
/// converter stretches the raster that way, so that each piece is still in the cache when it is
/// written and the disk can start on the image before the last sample is stretched. Without
/// |prepare| the samples are written as they are.
bool WriteImgFile(const char* path, std::span<std::uint16_t> samples, std::int32_t dim1,
                  std::int32_t dim2, const ImageInfo& info, const PreparePiece& prepare = {});
