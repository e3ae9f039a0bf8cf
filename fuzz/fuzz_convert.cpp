// libFuzzer target: the whole conversion, the sequence that quelbex runs, over arbitrary scan bytes
// in memory, with its invariants.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUELBEX_FUZZ=ON
//   cmake --build build-fuzz --target fuzz_convert
//   build-fuzz/fuzz/fuzz_convert -max_total_time=60 CORPUS fuzz/corpus
//
// replay_main.cpp runs the same function over the saved corpus and crashers in every build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/le_bytes.h"
#include "converter/converter.h"
#include "converter/driver.h"
#include "formats/img_format.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> scan(data, size);
  std::optional<std::vector<std::uint8_t>> image = ConvertScanBytes(scan);

  // Refused exactly when the scan is shorter than its header promises, or describes no samples.
  std::int64_t count = 0;
  bool refused = true;
  if (size >= kScanHeaderSize) {
    count = std::int64_t{LoadI16(scan, 2)} * LoadI16(scan, 6);
    refused = count <= 0 || size < kScanHeaderSize + 2 * static_cast<std::uint64_t>(count);
  }
  Check(image.has_value() == !refused, "refused exactly the short and the empty scans");
  if (!image) return 0;

  std::span<const std::uint8_t> bytes(*image);
  const auto samples = static_cast<std::size_t>(count);
  Check(bytes.size() == kImgHeaderSize + 2 * samples, "260 + 2 * N bytes");

  // The range of the shifted raw samples, found plainly.
  SampleRange range;
  for (std::size_t i = 0; i < samples; ++i) {
    auto shifted = static_cast<std::uint16_t>(LoadU16(scan, kScanHeaderSize + 2 * i) + 2047);
    range.minimum = std::min(range.minimum, shifted);
    range.maximum = std::max(range.maximum, shifted);
  }
  for (std::size_t i = 0; i < samples; ++i) {
    auto raw = static_cast<std::uint16_t>(LoadU16(scan, kScanHeaderSize + 2 * i) + 2047);
    std::uint16_t stretched = LoadU16(bytes, kImgHeaderSize + 2 * i);
    Check(stretched <= 4095, "samples within 0-4095");
    if (raw == range.minimum) Check(stretched == 0, "the minimum maps to 0");
    if (raw == range.maximum && range.maximum != range.minimum) {
      Check(stretched >= 4094, "the maximum maps to 4094 or 4095");
    }
  }

  ScanHeader header = DecodeScanHeader(scan.first<kScanHeaderSize>());
  ImageInfo info = ComputeExtents(header, range);
  Check(LoadI16(bytes, 6) == header.dim1 && LoadI16(bytes, 8) == header.dim2, "dimensions");
  Check(static_cast<std::int32_t>(LoadU32(bytes, 10)) == info.extent1 &&
            static_cast<std::int32_t>(LoadU32(bytes, 22)) == info.extent1,
        "extent1, twice");
  Check(static_cast<std::int32_t>(LoadU32(bytes, 14)) == info.extent2 &&
            static_cast<std::int32_t>(LoadU32(bytes, 26)) == info.extent2,
        "extent2, twice");
  Check(static_cast<std::int32_t>(LoadU32(bytes, 18)) == info.valueExtent, "valueExtent");
  Check(LoadU32(bytes, 0) == 0x40466666 && LoadU16(bytes, 54) == 32076, "fixed fields");
  return 0;
}
