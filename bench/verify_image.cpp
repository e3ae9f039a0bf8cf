// Checks an image file against its scan file with a plain, one-sample-at-a-time computation of the
// conversion, streaming both files, so that rasters of any size can be checked, the largest the
// header can describe among them.
//
//   verify_image SCAN IMAGE      prints "ok" and exits 0, or says what differs and exits 1

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/le_bytes.h"
#include "common/truncate.h"

namespace {

struct Reader {
  std::FILE* file;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t{1} << 22);
  bool Read(std::size_t bytes) { return std::fread(buffer.data(), 1, bytes, file) == bytes; }
};

int Fail(const char* what) {
  std::printf("DIFFERENT: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: verify_image SCAN IMAGE\n");
    return 2;
  }
  Reader scan{std::fopen(argv[1], "rb")};
  Reader image{std::fopen(argv[2], "rb")};
  if (!scan.file || !image.file) return Fail("can't open the files");

  if (!scan.Read(512)) return Fail("scan header");
  std::int32_t dim1 = LoadI16(scan.buffer, 2);
  std::int32_t dim2 = LoadI16(scan.buffer, 6);
  double step1 = LoadF32(scan.buffer, 8), step2 = LoadF32(scan.buffer, 12);
  double valueStep = LoadF32(scan.buffer, 16);
  std::uint64_t count = static_cast<std::uint64_t>(std::int64_t{dim1} * dim2);
  const std::size_t chunk = scan.buffer.size() / 2;

  // First pass over the scan: the range of the shifted samples.
  unsigned minimum = 65535, maximum = 0;
  for (std::uint64_t done = 0; done < count;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - done));
    if (!scan.Read(2 * n)) return Fail("scan raster is short");
    for (std::size_t i = 0; i < n; ++i) {
      unsigned v = (LoadU16(scan.buffer, 2 * i) + 2047u) & 0xFFFF;
      if (v > maximum) maximum = v;
      if (v < minimum) minimum = v;
    }
    done += n;
  }

  // Second pass: each stretched sample against the image, and the greatest of them.
  double factor = 4095.0 / static_cast<int>(maximum - minimum);
  std::fseek(scan.file, 512, SEEK_SET);
  std::fseek(image.file, 260, SEEK_SET);
  unsigned greatest = 0, first = 0;
  for (std::uint64_t done = 0; done < count;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - done));
    if (!scan.Read(2 * n)) return Fail("scan raster is short");
    if (!image.Read(2 * n)) return Fail("image samples are short");
    for (std::size_t i = 0; i < n; ++i) {
      unsigned v = (LoadU16(scan.buffer, 2 * i) + 2047u) & 0xFFFF;
      auto expected = Low16(TruncateToInteger(static_cast<int>(v - minimum) * factor));
      if (LoadU16(image.buffer, 2 * i) != expected) {
        std::printf("DIFFERENT: sample %llu is %u, not %u\n",
                    static_cast<unsigned long long>(done + i), LoadU16(image.buffer, 2 * i),
                    expected);
        return 1;
      }
      if (done + i == 0) first = expected;
      if (expected > greatest) greatest = expected;
    }
    done += n;
  }
  if (std::fgetc(image.file) != EOF) return Fail("image is longer than header and samples");
  if (dim1 <= 0 || dim2 <= 0) greatest = first;

  auto extent = [](std::int32_t n, double step) {
    return static_cast<std::int32_t>(
        10u * static_cast<std::uint32_t>(Low32(TruncateToInteger(n * step))));
  };
  std::int32_t extent1 = extent(dim1 - 1, step1), extent2 = extent(dim2 - 1, step2);
  std::int32_t valueExtent = extent(static_cast<std::int32_t>(maximum - minimum + 1), valueStep);
  double oneIn4095;
  std::uint64_t bits = 0x3F30010010010010;
  std::memcpy(&oneIn4095, &bits, sizeof bits);
  std::uint32_t p = greatest * static_cast<std::uint32_t>(valueExtent);
  std::int32_t valueTop = Low32(TruncateToInteger(p * oneIn4095));

  std::fseek(image.file, 0, SEEK_SET);
  if (!image.Read(260)) return Fail("image header is short");
  const std::uint8_t* h = image.buffer.data();
  std::vector<std::uint8_t> expected(260, 0);
  StoreU32(expected, 0, 0x40466666);
  StoreI16(expected, 4, 256);
  StoreI16(expected, 6, static_cast<std::int16_t>(dim1));
  StoreI16(expected, 8, static_cast<std::int16_t>(dim2));
  for (std::size_t at : {std::size_t{10}, std::size_t{22}}) StoreI32(expected, at, extent1);
  for (std::size_t at : {std::size_t{14}, std::size_t{26}}) StoreI32(expected, at, extent2);
  StoreI32(expected, 18, valueExtent);
  StoreI32(expected, 30, valueTop);
  StoreI16(expected, 34, 1);
  StoreI16(expected, 36, 4);
  StoreI16(expected, 38, 20);
  StoreI16(expected, 40, 1);
  StoreI16(expected, 52, 1);
  StoreI16(expected, 54, 32076);
  if (std::memcmp(h, expected.data(), 260) != 0) return Fail("image header");
  std::printf("ok: %d x %d, range %u..%u, greatest %u, valueTop %d\n", dim1, dim2, minimum, maximum,
              greatest, valueTop);
  return 0;
}
