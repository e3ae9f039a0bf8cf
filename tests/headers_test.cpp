// Decoding the scan header, judging a scan's size, and laying out the image header.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "common/le_bytes.h"
#include "formats/img_format.h"
#include "formats/scan_format.h"
#include "scan_builder.h"

namespace {

std::array<std::uint8_t, kScanHeaderSize> HeaderOf(const std::vector<std::uint8_t>& scan) {
  std::array<std::uint8_t, kScanHeaderSize> header;
  std::copy_n(scan.begin(), header.size(), header.begin());
  return header;
}

TEST(DecodeScanHeader, ReadsTheFiveFieldsLittleEndian) {
  auto bytes = HeaderOf(
      ScanBytes({.dim1 = 3, .dim2 = 4, .step1 = 0.5f, .step2 = -2.0f, .valueStep = 1e-3f}));
  ScanHeader header = DecodeScanHeader(bytes);
  EXPECT_EQ(header.dim1, 3);
  EXPECT_EQ(header.dim2, 4);
  EXPECT_EQ(header.step1, 0.5f);
  EXPECT_EQ(header.step2, -2.0f);
  EXPECT_EQ(header.valueStep, 1e-3f);

  bytes[2] = 0xFE;
  bytes[3] = 0xFF;
  EXPECT_EQ(DecodeScanHeader(bytes).dim1, -2);  // signed, not 65534
}

TEST(DecodeScanHeader, IgnoresEveryByteOutsideTheFields) {
  auto plain = HeaderOf(ScanBytes({}));
  auto noisy = plain;
  std::mt19937 random(7);
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    bool field = (i >= 2 && i < 4) || (i >= 6 && i < 20);
    if (!field) noisy[i] = static_cast<std::uint8_t>(random());
  }
  ScanHeader a = DecodeScanHeader(plain);
  ScanHeader b = DecodeScanHeader(noisy);
  EXPECT_EQ(std::tie(a.dim1, a.dim2, a.step1, a.step2, a.valueStep),
            std::tie(b.dim1, b.dim2, b.step1, b.step2, b.valueStep));
}

TEST(EncodeScanHeader, GivesBackTheFieldsThatDecodeReads) {
  const ScanHeader header{-2, 32767, 25.97f, -0.0f, 3.4e38f};
  auto bytes = EncodeScanHeader(header);
  ScanHeader back = DecodeScanHeader(bytes);
  EXPECT_EQ(std::tie(back.dim1, back.dim2, back.step1, back.step2, back.valueStep),
            std::tie(header.dim1, header.dim2, header.step1, header.step2, header.valueStep));
  EXPECT_EQ(bytes[2], 0xFE);  // little-endian -2
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(std::count(bytes.begin() + 20, bytes.end(), 0), 512 - 20);
}

TEST(ScanRefusal, RefusesEmptyRastersAndShortFiles) {
  struct Case {
    std::int16_t dim1, dim2;
    std::uint64_t available;
    const char* refusal;  // empty: converted
  } cases[] = {
      {3, 4, 536, ""},
      {3, 4, 10000, ""},  // bytes after the raster are ignored
      {3, 4, 535, "the header promises 536 bytes (3 x 4 samples), the file has 535"},
      {-2, -3, 524, ""},  // a positive product of negative dimensions
      {0, 5, 10000, "the header's dimensions 0 x 5 describe no samples"},
      {3, -4, 10000, "the header's dimensions 3 x -4 describe no samples"},
      {32767, 32767, 600,
       "the header promises 2147353090 bytes (32767 x 32767 samples), the file has 600"},
      {-32768, -32768, 2147484160, ""},  // 2^31 bytes of samples
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dim1 << " x " << c.dim2 << ", " << c.available);
    EXPECT_EQ(ScanRefusal({c.dim1, c.dim2, 0, 0, 0}, c.available), c.refusal);
  }
}

TEST(LayOutImgHeader, SetsEveryByteAtItsOffset) {
  ImageInfo info{.extent1 = 0x01020304,
                 .extent2 = -2,
                 .valueExtent = 400,
                 .scaleCode = 0,
                 .param = 20,
                 .mode = 1};
  auto header = LayOutImgHeader(3, 4, info, 399);

  std::array<std::uint8_t, kImgHeaderSize> expected{};
  const std::uint8_t front[] = {
      0x66, 0x66, 0x46, 0x40,  // 3.1f
      0x00, 0x01,              // 256
      0x03, 0x00, 0x04, 0x00,  // dim1, dim2
      0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x90, 0x01, 0x00, 0x00, 0x04, 0x03,
      0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF,              // extents, then both again
      0x8F, 0x01, 0x00, 0x00,                          // valueTop
      0x01, 0x00, 0x04, 0x00, 0x14, 0x00, 0x01, 0x00,  // mode, 4, param, scale factor
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x4C, 0x7D,  // 1,
                                                                                           // 32076
  };
  std::copy(std::begin(front), std::end(front), expected.begin());
  EXPECT_EQ(header, expected);
}

// An up-to-date image's card and its figures come from its header as decoded: each field from
// its own offset.
TEST(DecodeImgHeader, GivesBackTheFieldsThatLayOutImgHeaderWrote) {
  ImageInfo info{.extent1 = 70001, .extent2 = -3, .valueExtent = 4095, .mode = 1};
  ImgHeader header = DecodeImgHeader(LayOutImgHeader(-7, 300, info, 4094));
  EXPECT_EQ(header.versionBits, kImgVersionBits);
  EXPECT_EQ(header.dim1, -7);
  EXPECT_EQ(header.dim2, 300);
  EXPECT_EQ(header.extent1, 70001);
  EXPECT_EQ(header.extent2, -3);
  EXPECT_EQ(header.valueExtent, 4095);
  EXPECT_EQ(header.valueTop, 4094);
}

TEST(LayOutImgHeader, MapsScaleCodesModesAndDimensions) {
  struct Case {
    std::int16_t scaleCode;
    std::uint8_t mode;
    std::int16_t scaleFactor;
    std::int16_t modeWord;
  } cases[] = {
      {0, 1, 1, 1}, {4, 5, 1, 1}, {-1, 3, 1, 3}, {1, 0, 5, 0}, {2, 2, 25, 2}, {3, 255, 125, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale code " << c.scaleCode << ", mode " << int(c.mode));
    ImageInfo info{.scaleCode = c.scaleCode, .mode = c.mode};
    auto header = LayOutImgHeader(-2, 70000, info, 0);
    EXPECT_EQ(LoadI16(header, 40), c.scaleFactor);
    EXPECT_EQ(LoadI16(header, 34), c.modeWord);
    EXPECT_EQ(LoadI16(header, 6), -2);
    EXPECT_EQ(LoadI16(header, 8), 70000 - 65536);  // low 16 bits
  }
}

}  // namespace
