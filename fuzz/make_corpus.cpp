// Writes the seed corpus of fuzz_convert: small scans at the edges of the format.
//
//   make_fuzz_corpus fuzz/corpus

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "formats/scan_format.h"

namespace {

struct Seed {
  const char* name;
  ScanHeader header;
  std::vector<int> raw;   // empty: dim1 * dim2 samples counting up from -6
  std::size_t keep = 0;   // where non-zero, the scan is cut to this many bytes
  const char* tail = "";  // bytes after the raster
};

std::vector<std::uint8_t> Bytes(const Seed& seed) {
  auto header = EncodeScanHeader(seed.header);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  std::vector<int> raw = seed.raw;
  if (raw.empty()) {
    for (int i = 0; i < SampleCount(seed.header.dim1, seed.header.dim2); ++i) raw.push_back(i - 6);
  }
  for (int sample : raw) {
    bytes.push_back(static_cast<std::uint8_t>(sample));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(sample) >> 8));
  }
  for (const char* c = seed.tail; *c; ++c) bytes.push_back(static_cast<std::uint8_t>(*c));
  if (seed.keep) bytes.resize(seed.keep);
  return bytes;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto dims = [](std::int16_t dim1, std::int16_t dim2) {
    return ScanHeader{dim1, dim2, 0.5f, 0.25f, 0.01f};
  };
  std::vector<int> difference19;
  for (int i = 0; i < 20; ++i) difference19.push_back(100 - 2047 + i);
  const Seed seeds[] = {
      {"small", dims(3, 4), {}},
      {"one-sample", dims(1, 1), {2048}},
      {"ends-of-range", dims(2, 2), {-2047, 2048, 0, 1}},
      {"raw-minus-2048", dims(2, 3), {-2048, -2047, 2048, 5, 6, 7}},
      {"flat", dims(3, 3), std::vector<int>(9, 9)},
      {"difference-19", dims(4, 5), difference19},
      {"negative-dims", dims(-2, -3), {5, 900, -40, 2000, 0, 3}},
      {"odd-steps", {3, 4, nan, inf, -3.4e38f}, {}},
      {"trailing-bytes", dims(2, 2), {}, 0, "tail"},
      {"short-header", ScanHeader{}, {}, 100},
      {"short-raster", dims(3, 4), {}, 512 + 24 - 3},
      {"zero-dim", dims(0, 7), {}},
      {"opposite-signs", dims(3, -4), std::vector<int>(12, 1)},
  };
  for (const Seed& seed : seeds) {
    std::vector<std::uint8_t> bytes = Bytes(seed);
    std::ofstream out(std::filesystem::path(argv[1]) / seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
