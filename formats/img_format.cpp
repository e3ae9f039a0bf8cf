#include "formats/img_format.h"

#include <bit>
#include <string>

#include "common/le_bytes.h"
#include "common/truncate.h"

namespace {

constexpr std::uint64_t kOneIn4095Bits = 0x3F30010010010010;  // the double nearest to 1/4095

std::int16_t ScaleFactor(std::int16_t scaleCode) {
  switch (scaleCode) {
    case 1: return 5;
    case 2: return 25;
    case 3: return 125;
    default: return 1;
  }
}

}  // namespace

std::int32_t ValueTop(std::uint16_t greatest, std::int32_t valueExtent) {
  std::uint32_t product = greatest * static_cast<std::uint32_t>(valueExtent);  // wraps, as meant
  double oneIn4095 = std::bit_cast<double>(kOneIn4095Bits);
  return Low32(TruncateToInteger(static_cast<double>(product) * oneIn4095));
}

ImgHeaderBytes LayOutImgHeader(std::int32_t dim1, std::int32_t dim2, const ImageInfo& info,
                               std::int32_t valueTop) {
  ImgHeaderBytes header{};  // every byte not named below is 0
  StoreU32(header, 0, kImgVersionBits);
  StoreI16(header, 4, 256);
  StoreI16(header, 6, static_cast<std::int16_t>(dim1));
  StoreI16(header, 8, static_cast<std::int16_t>(dim2));
  StoreI32(header, 10, info.extent1);
  StoreI32(header, 14, info.extent2);
  StoreI32(header, 18, info.valueExtent);
  StoreI32(header, 22, info.extent1);
  StoreI32(header, 26, info.extent2);
  StoreI32(header, 30, valueTop);
  StoreI16(header, 34, static_cast<std::int16_t>(info.mode & 3));
  StoreI16(header, 36, 4);
  StoreI16(header, 38, info.param);
  StoreI16(header, 40, ScaleFactor(info.scaleCode));
  StoreI16(header, 52, 1);
  StoreI16(header, 54, 32076);
  return header;
}

std::optional<std::pair<std::int16_t, std::int16_t>> CompleteImgDimensions(
    std::span<const std::uint8_t, kImgDimensionsEnd> start, std::uint64_t fileBytes) {
  if (LoadU32(start, 0) != kImgVersionBits) return std::nullopt;
  std::int16_t dim1 = LoadI16(start, 6);
  std::int16_t dim2 = LoadI16(start, 8);
  std::int64_t samples = std::int64_t{dim1} * dim2;
  if (samples <= 0 || fileBytes != kImgHeaderSize + 2 * static_cast<std::uint64_t>(samples)) {
    return std::nullopt;
  }
  return std::pair{dim1, dim2};
}

std::vector<std::string> ImgHeaderDifferences(std::span<const std::uint8_t> found,
                                              const ImgHeaderBytes& expected) {
  std::vector<std::string> differences;
  for (const ImgHeaderField& field : kImgHeaderFields) {
    if (found.size() < field.offset + field.width) break;
    std::string name = field.name;
    if (field.width == 2 || field.width == 4) {
      std::int32_t is = field.width == 2 ? LoadI16(found, field.offset)
                                         : static_cast<std::int32_t>(LoadU32(found, field.offset));
      std::int32_t should = field.width == 2
                                ? LoadI16(expected, field.offset)
                                : static_cast<std::int32_t>(LoadU32(expected, field.offset));
      if (is != should) {
        differences.push_back(name + " " + std::to_string(is) + ", expected " +
                              std::to_string(should));
      }
      continue;
    }
    for (std::size_t at = field.offset; at < field.offset + field.width; ++at) {
      if (found[at] != expected[at]) {
        differences.push_back(name + ": byte " + std::to_string(at) + " is " +
                              std::to_string(found[at]) + ", expected " +
                              std::to_string(expected[at]));
        break;
      }
    }
  }
  return differences;
}
