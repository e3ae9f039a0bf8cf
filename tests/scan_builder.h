#pragma once
// Builds the bytes of a scan file for tests: a header with the fields given, then the raw samples.

#include <cstdint>
#include <vector>

#include "common/le_bytes.h"
#include "formats/scan_file.h"

struct ScanSpec {
  std::int16_t dim1 = 3;
  std::int16_t dim2 = 4;
  float step1 = 0.5f;
  float step2 = 0.25f;
  float valueStep = 0.01f;
  std::vector<std::int16_t> raw;  // defaults to dim1 * dim2 samples counting up from -6
};

inline std::vector<std::uint8_t> ScanBytes(ScanSpec spec) {
  if (spec.raw.empty()) {
    std::int32_t count = SampleCount(spec.dim1, spec.dim2);
    for (std::int32_t i = 0; i < count; ++i) spec.raw.push_back(static_cast<std::int16_t>(i - 6));
  }
  std::vector<std::uint8_t> bytes(kScanHeaderSize + 2 * spec.raw.size());
  StoreI16(bytes, 2, spec.dim1);
  StoreI16(bytes, 6, spec.dim2);
  StoreF32(bytes, 8, spec.step1);
  StoreF32(bytes, 12, spec.step2);
  StoreF32(bytes, 16, spec.valueStep);
  for (std::size_t i = 0; i < spec.raw.size(); ++i) {
    StoreI16(bytes, kScanHeaderSize + 2 * i, spec.raw[i]);
  }
  return bytes;
}
