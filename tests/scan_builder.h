#pragma once
// Builds the bytes of a scan file for tests: a header with the fields given, then the raw samples.

#include <cstdint>
#include <vector>

#include "common/le_bytes.h"
#include "formats/scan_format.h"

struct ScanFields {
  std::int16_t dim1 = 3;
  std::int16_t dim2 = 4;
  float step1 = 0.5f;
  float step2 = 0.25f;
  float valueStep = 0.01f;
  std::vector<std::int16_t> raw;  // defaults to dim1 * dim2 samples counting up from -6
};

inline std::vector<std::uint8_t> ScanBytes(ScanFields fields) {
  if (fields.raw.empty()) {
    std::int32_t count = SampleCount(fields.dim1, fields.dim2);
    for (std::int32_t i = 0; i < count; ++i) fields.raw.push_back(static_cast<std::int16_t>(i - 6));
  }
  auto header =
      EncodeScanHeader({fields.dim1, fields.dim2, fields.step1, fields.step2, fields.valueStep});
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.resize(kScanHeaderSize + 2 * fields.raw.size());
  for (std::size_t i = 0; i < fields.raw.size(); ++i) {
    StoreI16(bytes, kScanHeaderSize + 2 * i, fields.raw[i]);
  }
  return bytes;
}
