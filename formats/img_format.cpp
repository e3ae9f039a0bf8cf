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
  StoreU32(header, kImgVersion.offset, kImgVersionBits);
  StoreInteger(header, kImgWord4, 256);
  StoreInteger(header, kImgDim1, dim1);
  StoreInteger(header, kImgDim2, dim2);
  StoreInteger(header, kImgExtent1, info.extent1);
  StoreInteger(header, kImgExtent2, info.extent2);
  StoreInteger(header, kImgValueExtent, info.valueExtent);
  StoreInteger(header, kImgExtent1Again, info.extent1);
  StoreInteger(header, kImgExtent2Again, info.extent2);
  StoreInteger(header, kImgValueTop, valueTop);
  StoreInteger(header, kImgMode, info.mode & 3);
  StoreInteger(header, kImgWord36, 4);
  StoreInteger(header, kImgParam, info.param);
  StoreInteger(header, kImgScaleFactor, ScaleFactor(info.scaleCode));
  StoreInteger(header, kImgWord52, 1);
  StoreInteger(header, kImgWord54, 32076);
  return header;
}

ImgHeader DecodeImgHeader(const ImgHeaderBytes& bytes) {
  ImgHeader header;
  header.versionBits = LoadU32(bytes, kImgVersion.offset);
  header.dim1 = LoadI16(bytes, kImgDim1.offset);
  header.dim2 = LoadI16(bytes, kImgDim2.offset);
  header.extent1 = LoadInteger(bytes, kImgExtent1);
  header.extent2 = LoadInteger(bytes, kImgExtent2);
  header.valueExtent = LoadInteger(bytes, kImgValueExtent);
  header.valueTop = LoadInteger(bytes, kImgValueTop);
  return header;
}

std::optional<std::pair<std::int16_t, std::int16_t>> CompleteImgDimensions(
    const ImgHeader& header, std::uint64_t fileBytes) {
  if (header.versionBits != kImgVersionBits) return std::nullopt;
  std::int64_t samples = std::int64_t{header.dim1} * header.dim2;
  if (samples <= 0 || fileBytes != kImgHeaderSize + 2 * static_cast<std::uint64_t>(samples)) {
    return std::nullopt;
  }
  return std::pair{header.dim1, header.dim2};
}

std::vector<std::string> ImgHeaderDifferences(std::span<const std::uint8_t> found,
                                              const ImgHeaderBytes& expected) {
  std::vector<std::string> differences;
  for (const HeaderField& field : kImgHeaderFields) {
    if (found.size() < field.offset + field.width) break;
    std::string name = field.name;
    if (field.width == 2 || field.width == 4) {
      std::int32_t is = LoadInteger(found, field);
      std::int32_t should = LoadInteger(expected, field);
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
