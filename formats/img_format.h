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
#include "formats/header_field.h"

inline constexpr std::size_t kImgHeaderSize = 260;
inline constexpr std::uint32_t kImgVersionBits = 0x40466666;  // 3.1f

using ImgHeaderBytes = std::array<std::uint8_t, kImgHeaderSize>;

/// The header's valueTop: (greatest * valueExtent) modulo 2^32, read unsigned, times the double
/// nearest to 1/4095, truncated to its low 32 bits. |greatest| is the greatest sample written.
std::int32_t ValueTop(std::uint16_t greatest, std::int32_t valueExtent);

/// Lays out the 260 header bytes.
ImgHeaderBytes LayOutImgHeader(std::int32_t dim1, std::int32_t dim2, const ImageInfo& info,
                               std::int32_t valueTop);

/// The fields of the table above, in order: a field of two or four bytes is a little-endian signed
/// integer (LoadInteger), a longer one a run of bytes that are 0. Each name says which field
/// differs (ImgHeaderDifferences).
inline constexpr HeaderField kImgVersion{"version", 0, 4};
inline constexpr HeaderField kImgWord4{"the word at byte 4", 4, 2};
inline constexpr HeaderField kImgDim1{"dim1", 6, 2};
inline constexpr HeaderField kImgDim2{"dim2", 8, 2};
inline constexpr HeaderField kImgExtent1{"extent1", 10, 4};
inline constexpr HeaderField kImgExtent2{"extent2", 14, 4};
inline constexpr HeaderField kImgValueExtent{"valueExtent", 18, 4};
inline constexpr HeaderField kImgExtent1Again{"extent1 (again)", 22, 4};
inline constexpr HeaderField kImgExtent2Again{"extent2 (again)", 26, 4};
inline constexpr HeaderField kImgValueTop{"valueTop", 30, 4};
inline constexpr HeaderField kImgMode{"mode", 34, 2};
inline constexpr HeaderField kImgWord36{"the word at byte 36", 36, 2};
inline constexpr HeaderField kImgParam{"param", 38, 2};
inline constexpr HeaderField kImgScaleFactor{"scale factor", 40, 2};
inline constexpr HeaderField kImgZeros42{"bytes 42-51", 42, 10};
inline constexpr HeaderField kImgWord52{"the word at byte 52", 52, 2};
inline constexpr HeaderField kImgWord54{"the word at byte 54", 54, 2};
inline constexpr HeaderField kImgZeros56{"bytes 56-259", 56, 204};

inline constexpr HeaderField kImgHeaderFields[] = {
    kImgVersion,     kImgWord4,        kImgDim1,         kImgDim2,     kImgExtent1, kImgExtent2,
    kImgValueExtent, kImgExtent1Again, kImgExtent2Again, kImgValueTop, kImgMode,    kImgWord36,
    kImgParam,       kImgScaleFactor,  kImgZeros42,      kImgWord52,   kImgWord54,  kImgZeros56};
static_assert(CoversInOrder(kImgHeaderFields, kImgHeaderSize));

/// The bytes of the header that tell whether a file is a complete image: the version and the
/// dimensions.
inline constexpr std::size_t kImgDimensionsEnd = kImgDim2.offset + kImgDim2.width;

/// What a reader takes from an image header.
struct ImgHeader {
  std::uint32_t versionBits = 0;
  std::int16_t dim1 = 0;
  std::int16_t dim2 = 0;
  std::int32_t extent1 = 0;
  std::int32_t extent2 = 0;
  std::int32_t valueExtent = 0;
  std::int32_t valueTop = 0;
};

/// Decodes the fields of ImgHeader from the 260 header bytes.
ImgHeader DecodeImgHeader(const ImgHeaderBytes& bytes);

/// The dimensions of the image whose header is |header| and whose file holds |fileBytes| bytes,
/// where it is a complete image: the version pattern at its start (an interrupted write leaves it
/// zeroed) and exactly the length that its dimensions give. Only the first kImgDimensionsEnd bytes
/// of the header count.
std::optional<std::pair<std::int16_t, std::int16_t>> CompleteImgDimensions(const ImgHeader& header,
                                                                           std::uint64_t fileBytes);

/// Each field of |expected| that the header bytes |found| (the start of a file, perhaps shorter
/// than a header: a field it cuts is not compared) hold otherwise, by name:
/// "valueTop 60, expected 61", or for a run of zeros "bytes 56-259: byte 100 is 7, expected 0".
std::vector<std::string> ImgHeaderDifferences(std::span<const std::uint8_t> found,
                                              const ImgHeaderBytes& expected);
