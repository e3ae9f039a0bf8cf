// Writes the bundled example scan: a synthetic 256 x 256 topograph of four atomic terraces on a
// gentle tilt, with a little deterministic noise, its raw samples spanning most of -2047..2048.
//
//   make_example_scan examples/terraces.spm

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/le_bytes.h"
#include "formats/scan_format.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_example_scan <out.spm>\n");
    return 2;
  }
  constexpr int kRows = 256;
  constexpr int kColumns = 256;

  ScanHeader header;
  header.dim1 = kRows;
  header.dim2 = kColumns;
  header.step1 = 0.0390625f;   // 10 units across 256 rows
  header.step2 = 0.0390625f;   // and across 256 columns
  header.valueStep = 0.0025f;  // height per count
  auto headerBytes = EncodeScanHeader(header);
  std::vector<std::uint8_t> scan(headerBytes.begin(), headerBytes.end());
  scan.resize(kScanHeaderSize + 2 * kRows * kColumns);
  std::span<std::uint8_t> bytes(scan);

  std::uint32_t noise = 12345;
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kColumns; ++j) {
      // Terrace edges run diagonally, wavering a little; each terrace is 800 counts above the last.
      double across = (i + 0.6 * j + 12.0 * std::sin(i / 23.0)) / 384.0 * 4.0;
      double terrace = std::floor(across < 0 ? 0 : across > 3 ? 3 : across);
      double tilt = 0.6 * i - 0.25 * j;
      noise = noise * 1664525u + 1013904223u;  // a fixed sequence, so the file never changes
      double jitter = static_cast<double>(noise >> 24) / 255.0 * 40.0 - 20.0;
      double height = -1900.0 + 800.0 * terrace + tilt + jitter;
      auto raw = static_cast<std::int16_t>(std::lround(height));
      StoreI16(bytes, kScanHeaderSize + 2 * static_cast<std::size_t>(i * kColumns + j), raw);
    }
  }

  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(scan.data(), 1, scan.size(), out) == scan.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
