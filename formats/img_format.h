#pragma once
// The image file (".img"), as bytes. Little-endian and packed: a 260-byte header, then the samples.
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
//
// A file whose first four bytes are not the version pattern is not an image: the writer zeroes
// them first when it replaces a file, so that an interrupted replacement can't pass for one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/image_info.h"

inline constexpr std::size_t kImgHeaderSize = 260;
inline constexpr std::uint32_t kImgVersionBits = 0x40466666;  // 3.1f

using ImgHeaderBytes = std::array<std::uint8_t, kImgHeaderSize>;

/// The header's valueTop: (greatest * valueExtent) modulo 2^32, read unsigned, times the double
/// nearest to 1/4095, truncated to its low 32 bits. |greatest| is the greatest sample written.
std::int32_t ValueTop(std::uint16_t greatest, std::int32_t valueExtent);

/// Lays out the 260 header bytes.
ImgHeaderBytes LayOutImgHeader(std::int32_t dim1, std::int32_t dim2, const ImageInfo& info,
                               std::int32_t valueTop);

/// The bytes of the header that tell whether a file is a complete image: the version and the
/// dimensions.
inline constexpr std::size_t kImgDimensionsEnd = 10;

/// The dimensions of the image whose first kImgDimensionsEnd bytes are |start| and whose file holds
/// |fileBytes| bytes, where it is a complete image: the version pattern at its start (an
/// interrupted write leaves it zeroed) and exactly the length that its dimensions give.
std::optional<std::pair<std::int16_t, std::int16_t>> CompleteImgDimensions(
    std::span<const std::uint8_t, kImgDimensionsEnd> start, std::uint64_t fileBytes);

/// A field of the header, as the table above names it, for saying which one differs. A field of
/// two or four bytes is a little-endian signed integer; a longer one is a run of bytes that are 0.
struct ImgHeaderField {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

/// The fields of the table above, in order, every byte of the header in exactly one.
inline constexpr ImgHeaderField kImgHeaderFields[] = {{"version", 0, 4},
                                                      {"the word at byte 4", 4, 2},
                                                      {"dim1", 6, 2},
                                                      {"dim2", 8, 2},
                                                      {"extent1", 10, 4},
                                                      {"extent2", 14, 4},
                                                      {"valueExtent", 18, 4},
                                                      {"extent1 (again)", 22, 4},
                                                      {"extent2 (again)", 26, 4},
                                                      {"valueTop", 30, 4},
                                                      {"mode", 34, 2},
                                                      {"the word at byte 36", 36, 2},
                                                      {"param", 38, 2},
                                                      {"scale factor", 40, 2},
                                                      {"bytes 42-51", 42, 10},
                                                      {"the word at byte 52", 52, 2},
                                                      {"the word at byte 54", 54, 2},
                                                      {"bytes 56-259", 56, 204}};

/// Each field of |expected| that the header bytes |found| (the start of a file, perhaps shorter
/// than a header: a field it cuts is not compared) hold otherwise, by name:
/// "valueTop 60, expected 61", or for a run of zeros "bytes 56-259: byte 100 is 7, expected 0".
std::vector<std::string> ImgHeaderDifferences(std::span<const std::uint8_t> found,
                                              const ImgHeaderBytes& expected);
