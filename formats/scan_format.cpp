#include "formats/scan_format.h"

#include "common/le_bytes.h"

namespace {

constexpr std::size_t kDim1At = 2;
constexpr std::size_t kDim2At = 6;
constexpr std::size_t kStep1At = 8;
constexpr std::size_t kStep2At = 12;
constexpr std::size_t kValueStepAt = 16;

}  // namespace

ScanHeader DecodeScanHeader(std::span<const std::uint8_t, kScanHeaderSize> bytes) {
  ScanHeader header;
  header.dim1 = LoadI16(bytes, kDim1At);
  header.dim2 = LoadI16(bytes, kDim2At);
  header.step1 = LoadF32(bytes, kStep1At);
  header.step2 = LoadF32(bytes, kStep2At);
  header.valueStep = LoadF32(bytes, kValueStepAt);
  return header;
}

std::array<std::uint8_t, kScanHeaderSize> EncodeScanHeader(const ScanHeader& header) {
  std::array<std::uint8_t, kScanHeaderSize> bytes{};
  StoreI16(bytes, kDim1At, header.dim1);
  StoreI16(bytes, kDim2At, header.dim2);
  StoreF32(bytes, kStep1At, header.step1);
  StoreF32(bytes, kStep2At, header.step2);
  StoreF32(bytes, kValueStepAt, header.valueStep);
  return bytes;
}

std::int32_t SampleCount(std::int16_t dim1, std::int16_t dim2) {
  return std::int32_t{dim1} * std::int32_t{dim2};
}

std::uint64_t ScanBytesPromised(const ScanHeader& header) {
  std::int32_t count = SampleCount(header.dim1, header.dim2);
  return kScanHeaderSize + (count > 0 ? 2 * static_cast<std::uint64_t>(count) : 0);
}

std::string ScanRefusal(const ScanHeader& header, std::uint64_t available) {
  std::string dims = std::to_string(header.dim1) + " x " + std::to_string(header.dim2);
  if (SampleCount(header.dim1, header.dim2) <= 0) {
    return "the header's dimensions " + dims + " describe no samples";
  }
  std::uint64_t promised = ScanBytesPromised(header);
  if (available < promised) {
    return "the header promises " + std::to_string(promised) + " bytes (" + dims +
           " samples), the file has " + std::to_string(available);
  }
  return {};
}

std::string ShortHeaderRefusal(std::uint64_t size) {
  return "the file has " + std::to_string(size) + " bytes, fewer than the 512 of a scan header";
}
