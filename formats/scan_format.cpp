#include "formats/scan_format.h"

#include "common/le_bytes.h"
#include "formats/header_field.h"

namespace {

// The header's fields as the table in scan_format.h gives them, the bytes between them ignored.
constexpr HeaderField kDim1{"dim1", 2, 2};
constexpr HeaderField kDim2{"dim2", 6, 2};
constexpr HeaderField kStep1{"step1", 8, 4};
constexpr HeaderField kStep2{"step2", 12, 4};
constexpr HeaderField kValueStep{"valueStep", 16, 4};
constexpr HeaderField kScanHeaderFields[] = {
    {"bytes 0-1", 0, 2},      kDim1, {"bytes 4-5", 4, 2}, kDim2, kStep1, kStep2, kValueStep,
    {"bytes 20-511", 20, 492}};
static_assert(CoversInOrder(kScanHeaderFields, kScanHeaderSize));

}  // namespace

ScanHeader DecodeScanHeader(std::span<const std::uint8_t, kScanHeaderSize> bytes) {
  ScanHeader header;
  header.dim1 = LoadI16(bytes, kDim1.offset);
  header.dim2 = LoadI16(bytes, kDim2.offset);
  header.step1 = LoadF32(bytes, kStep1.offset);
  header.step2 = LoadF32(bytes, kStep2.offset);
  header.valueStep = LoadF32(bytes, kValueStep.offset);
  return header;
}

std::array<std::uint8_t, kScanHeaderSize> EncodeScanHeader(const ScanHeader& header) {
  std::array<std::uint8_t, kScanHeaderSize> bytes{};
  StoreI16(bytes, kDim1.offset, header.dim1);
  StoreI16(bytes, kDim2.offset, header.dim2);
  StoreF32(bytes, kStep1.offset, header.step1);
  StoreF32(bytes, kStep2.offset, header.step2);
  StoreF32(bytes, kValueStep.offset, header.valueStep);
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
