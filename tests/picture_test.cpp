// Unit tests of what --verify and --preview add to the core: the size and pixels of a preview
// against the plain definition, fed in pieces split anywhere; the named header fields; the
// comparison of an image with the expected one; a verification that writes nothing whatever call
// fails; and the write order of a preview, stopped at every call as a crash would stop it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "common/le_bytes.h"
#include "converter/driver.h"
#include "converter/pictures.h"
#include "converter/preview.h"
#include "converter/verify.h"
#include "file_layer.h"
#include "formats/img_format.h"
#include "platform/png.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

TEST(Preview, SizeKeepsTheRatioWithinTheLimitAndNeverGrows) {
  struct Case {
    std::uint32_t rows, columns, limit;
    PreviewSize size;
  };
  const Case cases[] = {
      {4096, 4096, 512, {512, 512}},
      {100, 40, 512, {40, 100}},
      {100, 40, 0, {40, 100}},
      {1, 50, 8, {8, 1}},
      {50, 1, 8, {1, 8}},
      {37, 23, 10, {6, 10}},
      {23, 37, 10, {10, 6}},
      {1000, 3, 10, {1, 10}},
      {3, 1000, 10, {10, 1}},
      {10, 10, 10, {10, 10}},
      {11, 10, 10, {9, 10}},
      {32767, 32767, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewSizeFor(c.rows, c.columns, c.limit), c.size)
        << c.rows << " x " << c.columns << " within " << c.limit;
  }
}

TEST(Preview, PixelIsTheMeanMappedOntoEightBitsRoundedHalfUp) {
  struct Case {
    std::uint64_t sum, count;
    std::uint8_t pixel;
  };
  // 4095 * k / 255 lands on a pixel; half a step below rounds up to it.
  const Case cases[] = {{0, 1, 0},      {8, 1, 0},      {9, 1, 1},       {4095, 1, 255},
                        {4094, 1, 255}, {4086, 1, 254}, {2047, 1, 127},  {2048, 1, 128},
                        {8190, 2, 255}, {17, 2, 1},     {65535, 1, 255}, {15, 2, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewPixel(c.sum, c.count), c.pixel) << c.sum << " / " << c.count;
  }
  // Against the integer quotient for every sum of one and two samples and for blocks of every
  // size a preview may have, at their edges and between.
  auto plain = [](std::uint64_t sum, std::uint64_t count) {
    return std::min<std::uint64_t>((510 * sum + 4095 * count) / (8190 * count), 255);
  };
  for (std::uint64_t sum = 0; sum <= 2 * 65535; ++sum) {
    if (sum <= 65535) {
      ASSERT_EQ(PreviewPixel(sum, 1), plain(sum, 1)) << sum;
    }
    ASSERT_EQ(PreviewPixel(sum, 2), plain(sum, 2)) << sum;
  }
  std::mt19937_64 random(4095);
  for (int i = 0; i < 1000000; ++i) {
    std::uint64_t count = 1 + random() % (std::uint64_t{1} << 30);
    std::uint64_t sum = random() % (4095 * count + 1);
    ASSERT_EQ(PreviewPixel(sum, count), plain(sum, count)) << sum << " / " << count;
  }
}

// The plain definition: every sample added to the pixel it falls in.
std::vector<std::uint8_t> PlainPreview(const std::vector<std::uint16_t>& samples,
                                       std::uint32_t rows, std::uint32_t columns,
                                       PreviewSize size) {
  std::vector<std::uint64_t> sums(std::size_t{size.width} * size.height);
  std::vector<std::uint64_t> counts(sums.size());
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      std::size_t pixel = r * size.height / rows * size.width + c * size.width / columns;
      sums[pixel] += samples[r * columns + c];
      ++counts[pixel];
    }
  }
  std::vector<std::uint8_t> pixels;
  for (std::size_t i = 0; i < sums.size(); ++i) pixels.push_back(PreviewPixel(sums[i], counts[i]));
  return pixels;
}

// The integer division of a block size gives PreviewPixel's pixel for every sum of every block of
// up to 64 samples, and past them (PreviewPixel's own) at the edges of the sums.
TEST(Preview, BlockDivisionGivesThePixelOfEverySum) {
  for (std::uint64_t count = 1; count <= 64; ++count) {
    const BlockDivision division(count);
    // Each sum as a block of one column that holds it all, and as one pixel.
    std::vector<std::uint32_t> sums(65535 * count + 1);
    for (std::size_t sum = 0; sum < sums.size(); ++sum) sums[sum] = static_cast<std::uint32_t>(sum);
    std::vector<std::uint8_t> pixels(sums.size());
    division.Pixels(pixels.data(), sums.data(), sums.size(), 1);
    for (std::uint64_t sum = 0; sum <= 65535 * count; ++sum) {
      if (division.Pixel(sum) != PreviewPixel(sum, count) || pixels[sum] != division.Pixel(sum)) {
        FAIL() << sum << " over " << count << " samples";
      }
    }
  }
  // Samples that are each a pixel.
  std::vector<std::uint16_t> samples(65536);
  for (std::size_t sample = 0; sample < samples.size(); ++sample) {
    samples[sample] = static_cast<std::uint16_t>(sample);
  }
  std::vector<std::uint8_t> pixels(samples.size());
  BlockDivision(1).Pixels(pixels.data(), samples.data(), samples.size());
  for (std::size_t sample = 0; sample < samples.size(); ++sample) {
    ASSERT_EQ(pixels[sample], PreviewPixel(sample, 1)) << sample;
  }
  for (std::uint64_t count : {65u, 256u, 4097u, 1u << 30}) {
    const BlockDivision division(count);
    for (std::uint64_t sum : {std::uint64_t{0}, count * 2047, count * 4095, count * 65535}) {
      EXPECT_EQ(division.Pixel(sum), PreviewPixel(sum, count)) << sum << " over " << count;
    }
  }
}

TEST(Preview, PiecesSplitAnywhereGiveThePixelsOfThePlainDefinition) {
  struct Case {
    std::int16_t dim1, dim2;
    std::uint32_t limit;
  };
  const Case cases[] = {{40, 40, 512}, {37, 23, 10},  {1, 50, 8},     {50, 1, 7},   {-6, -9, 4},
                        {129, 7, 128}, {3, 1000, 9},  {1, 1, 1},      {64, 64, 0},  {97, 101, 13},
                        {64, 64, 32},  {128, 96, 32}, {256, 256, 32}, {48, 144, 24}};
  std::mt19937 random(18);
  for (const Case& c : cases) {
    auto rows = static_cast<std::uint32_t>(std::abs(c.dim1));
    auto columns = static_cast<std::uint32_t>(std::abs(c.dim2));
    std::vector<std::uint16_t> samples(std::size_t{rows} * columns);
    for (std::uint16_t& s : samples) s = static_cast<std::uint16_t>(random() % 4096);
    for (int split = 0; split < 3; ++split) {
      Preview preview(c.dim1, c.dim2, c.limit);
      std::span<const std::uint16_t> left(samples);
      while (!left.empty()) {
        std::size_t take = split == 0 ? left.size() : 1 + random() % (split == 1 ? 3 : 200);
        take = std::min(take, left.size());
        preview.Add(left.first(take));
        left = left.subspan(take);
      }
      SCOPED_TRACE(testing::Message()
                   << c.dim1 << " x " << c.dim2 << " within " << c.limit << ", split " << split);
      EXPECT_EQ(preview.size(), PreviewSizeFor(rows, columns, c.limit));
      EXPECT_EQ(preview.pixels(), PlainPreview(samples, rows, columns, preview.size()));
    }
  }
}

// A smaller picture made from a larger one's sums of each block of rows, where its blocks of rows
// are runs of the larger one's, has the pixels of the plain definition; where they are not, or
// the larger one keeps every sample, it is made from the samples. The thumbnail of Pictures,
// encoded, is the same bytes as the plain definition's either way.
TEST(Preview, ASmallerPictureFromALargerOnesSumsHasThePixelsOfThePlainDefinition) {
  struct Case {
    std::int16_t dim1, dim2;
    std::uint32_t larger, smaller;
    bool feeds;
  };
  const Case cases[] = {
      {1024, 1024, 512, 128, true}, {64, 64, 32, 8, true},    {-96, 128, 64, 16, true},
      {100, 30, 50, 10, true},      {97, 101, 48, 12, false}, {100, 100, 30, 20, false},
      {256, 256, 512, 128, false},  {64, 64, 0, 16, false},   {60, 90, 30, 30, true},
      {300, 7, 150, 75, true},      {7, 300, 150, 75, true},  {1, 600, 300, 100, true},
      {128, 128, 32, 64, false},    {33, 65, 16, 4, true},    {128, 96, 64, 32, true}};
  std::mt19937 random(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.dim1 << " x " << c.dim2 << " within " << c.larger << " and " << c.smaller);
    const auto rows = static_cast<std::uint32_t>(std::abs(c.dim1));
    const auto columns = static_cast<std::uint32_t>(std::abs(c.dim2));
    std::vector<std::uint16_t> samples(std::size_t{rows} * columns);
    for (std::uint16_t& s : samples) s = static_cast<std::uint16_t>(random() % 65536);
    Preview larger(c.dim1, c.dim2, c.larger);
    Preview smaller(c.dim1, c.dim2, c.smaller);
    EXPECT_EQ(larger.CanFeed(smaller), c.feeds);
    ImageOptions options{
        .previewPath = "unused.png", .previewSize = c.larger, .thumbnailSize = c.smaller};
    Pictures pictures(options, c.dim1, c.dim2);
    std::span<const std::uint16_t> left(samples);
    while (!left.empty()) {
      const std::size_t take = std::min<std::size_t>(1 + random() % 300, left.size());
      larger.Add(left.first(take), c.feeds ? &smaller : nullptr);
      if (!c.feeds) smaller.Add(left.first(take));
      pictures.Add(left.first(take));
      left = left.subspan(take);
    }
    const std::vector<std::uint8_t> plain = PlainPreview(samples, rows, columns, smaller.size());
    EXPECT_EQ(smaller.pixels(), plain);
    EXPECT_EQ(larger.pixels(), PlainPreview(samples, rows, columns, larger.size()));
    std::vector<std::uint8_t> thumbnail;
    EXPECT_FALSE(pictures.Finish(false, std::nullopt, thumbnail).has_value());
    EXPECT_EQ(thumbnail,
              platform::EncodeGrayPng(smaller.size().width, smaller.size().height, plain).bytes);
  }
}

TEST(ImgHeader, FieldsCoverEveryByteOnceInOrder) {
  std::size_t next = 0;
  for (const HeaderField& field : kImgHeaderFields) {
    EXPECT_EQ(field.offset, next) << field.name;
    next = field.offset + field.width;
  }
  EXPECT_EQ(next, kImgHeaderSize);
}

TEST(ImgHeader, DifferencesNameEachFieldThatDiffers) {
  const ImgHeaderBytes expected = LayOutImgHeader(12, -9, {10, 20, 30, 0, 20, 1}, 61);
  struct Case {
    std::size_t at;
    std::uint8_t value;  // put at |at|
    std::string said;
  };
  const Case cases[] = {
      {30, 60, "valueTop 60, expected 61"},
      {6, 13, "dim1 13, expected 12"},
      {9, 0x7f, "dim2 32759, expected -9"},
      {23, 1, "extent1 (again) 266, expected 10"},
      {38, 21, "param 21, expected 20"},
      {36, 5, "the word at byte 36 5, expected 4"},
      {45, 7, "bytes 42-51: byte 45 is 7, expected 0"},
      {259, 1, "bytes 56-259: byte 259 is 1, expected 0"},
  };
  for (const Case& c : cases) {
    ImgHeaderBytes found = expected;
    found[c.at] = c.value;
    EXPECT_EQ(ImgHeaderDifferences(found, expected), std::vector<std::string>{c.said}) << c.at;
  }
  EXPECT_TRUE(ImgHeaderDifferences(expected, expected).empty());
  // A header cut short compares only the fields it holds whole.
  ImgHeaderBytes found = expected;
  found[30] = 0;
  EXPECT_TRUE(ImgHeaderDifferences(std::span(found).first(33), expected).empty());
  EXPECT_EQ(ImgHeaderDifferences(std::span(found).first(34), expected).size(), 1u);
}

std::vector<std::uint8_t> BytesOf(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> bytes(2 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) StoreU16(bytes, 2 * i, words[i]);
  return bytes;
}

TEST(Comparison, SaysWhatDiffersByNameCountAndPlace) {
  const ImgHeaderBytes header = LayOutImgHeader(3, 4, {10, 20, 30, 0, 20, 1}, 61);
  const std::vector<std::uint16_t> samples = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4095};
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> change;  // of the whole file
    Verdict verdict;
    std::string said;
  };
  auto sample = [](std::size_t i) { return kImgHeaderSize + 2 * i; };
  const Case cases[] = {
      {"right", [](auto&) {}, Verdict::kMatches, "matches"},
      {"one sample", [&](auto& f) { f[sample(6)] ^= 1; }, Verdict::kDiffers,
       "differs: 1 sample differs, at row 2, column 3"},
      {"samples", [&](auto& f) { f[sample(11) + 1] = 0, f[sample(5)] = 9, f[sample(4)] = 1; },
       Verdict::kDiffers, "differs: 3 samples differ, the first at row 2, column 1"},
      {"field", [](auto& f) { f[30] = 60; }, Verdict::kDiffers,
       "differs: valueTop 60, expected 61"},
      {"tail", [](auto& f) { f.push_back(0); }, Verdict::kDiffers,
       "longer than its image by 1 byte"},
      {"cut", [](auto& f) { f.resize(f.size() - 3); }, Verdict::kDiffers,
       "shorter than its image by 3 bytes"},
      {"cut in the header", [](auto& f) { f.resize(100); }, Verdict::kDiffers,
       "shorter than its image by 184 bytes"},
      {"all", [&](auto& f) { f[38] = 0, f[sample(0)] = 1, f.resize(f.size() + 1200); },
       Verdict::kDiffers,
       "differs: param 0, expected 20; 1 sample differs, at row 1, column 1; longer than its "
       "image by 1,200 bytes"},
      {"zeroed header", [](auto& f) { std::fill(f.begin(), f.begin() + 260, 0); },
       Verdict::kIncomplete, "incomplete"},
      {"empty", [](auto& f) { f.clear(); }, Verdict::kIncomplete, "incomplete"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> file(header.begin(), header.end());
    std::vector<std::uint8_t> raster = BytesOf(samples);
    file.insert(file.end(), raster.begin(), raster.end());
    c.change(file);
    ImageComparison comparison(header, 4, samples.size(), file.size());
    std::span<const std::uint8_t> bytes(file);
    comparison.CompareHeader(bytes.first(std::min(bytes.size(), kImgHeaderSize)));
    bytes = bytes.subspan(std::min(bytes.size(), kImgHeaderSize));
    // In pieces of five samples, as the driver gives them in pieces of its own.
    for (std::size_t at = 0; at < samples.size(); at += 5) {
      std::size_t count = std::min<std::size_t>(5, samples.size() - at);
      std::span<const std::uint8_t> found = bytes.first(std::min(bytes.size(), 2 * count));
      comparison.ComparePiece(std::span(samples).subspan(at, count), found, at);
      bytes = bytes.subspan(found.size());
    }
    EXPECT_EQ(comparison.verdict(), c.verdict) << c.name;
    EXPECT_EQ(comparison.Describe(), c.said) << c.name;
  }
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1204), "1,204");
  EXPECT_EQ(GroupDigits(1073741824), "1,073,741,824");
}

TEST(Verify, WritesNothingWhicheverCallFails) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string img = dir / "a.img";
  const std::string png = dir / "a.png";
  const auto scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});  // two pieces
  PutFile(scan, scanBytes);
  const auto imgBytes = *ConvertScanBytes(scanBytes);
  PutFile(img, imgBytes);
  ConversionSetup setup;
  setup.image.thumbnailSize = 16;
  Conversion whole = VerifyScanFile(scan.c_str(), img.c_str(), setup);
  ASSERT_FALSE(whole.failure);
  EXPECT_EQ(whole.verification.verdict, Verdict::kMatches);
  EXPECT_TRUE(std::equal(std::begin(platform::kPngSignature), std::end(platform::kPngSignature),
                         whole.thumbnail.begin()));

  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);
  const std::size_t calls = layer.calls().size();
  for (auto fault : {layer::Fault::kFail, layer::Fault::kShort}) {
    for (std::size_t k = 1; k <= calls; ++k) {
      layer.Arm(static_cast<int>(k), fault);
      Conversion result = VerifyScanFile(scan.c_str(), img.c_str());
      SCOPED_TRACE(testing::Message() << "call " << k << " of " << calls << " fails");
      // A failed call is a failure or, where it only cut a read short, a length that differs:
      // never a match, and never a write.
      if (layer.fired()) {
        EXPECT_TRUE(result.failure || result.verification.verdict != Verdict::kMatches);
      }
      EXPECT_TRUE(layer.written().empty());
      EXPECT_EQ(GetFile(img), imgBytes);
      EXPECT_EQ(GetFile(scan), scanBytes);
      EXPECT_FALSE(std::filesystem::exists(png));
    }
  }
}

TEST(Verify, AnImageWrittenWhileItIsReadIsRefused) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string img = dir / "a.img";
  const auto scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});
  PutFile(scan, scanBytes);
  PutFile(img, *ConvertScanBytes(scanBytes));
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);
  auto lastRead = std::find(layer.calls().rbegin(), layer.calls().rend(), layer::Call::kRead);
  const int k = static_cast<int>(layer.calls().rend() - lastRead);
  struct Case {
    bool touched;  // another program gives the image a new time while it is read
    const char* said;
  };
  // Either way the last read ends early; only the change of time tells the two apart.
  const Case cases[] = {{.touched = true, .said = "the image file changed while it was read"},
                        {.touched = false, .said = "the image file ended early while it was read"}};
  for (const Case& c : cases) {
    layer.BeforeFault([&] {
      if (c.touched) {
        std::filesystem::last_write_time(
            platform::PathOf(img),
            std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
      }
    });
    layer.Arm(k, layer::Fault::kShort);
    Conversion result = VerifyScanFile(scan.c_str(), img.c_str());
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->what, c.said);
  }
}

// A scan larger than a piece is read twice by a verification, once for its range and once for
// the comparison: a scan written between the two is refused, never compared.
TEST(Verify, AScanWrittenBetweenItsTwoReadsIsRefused) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string img = dir / "a.img";
  const auto scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});  // several pieces
  PutFile(scan, scanBytes);
  PutFile(img, *ConvertScanBytes(scanBytes));
  ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);  // the clock, as above
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);
  // The scan's first read after the image's first.
  const auto& records = layer.records();
  auto isRead = [](const std::string& path) {
    return
        [path](const layer::Record& r) { return r.call == layer::Call::kRead && r.path == path; };
  };
  auto imageRead = std::find_if(records.begin(), records.end(), isRead(img));
  auto again = std::find_if(imageRead, records.end(), isRead(scan));
  ASSERT_NE(again, records.end());
  const int k = static_cast<int>(again - records.begin()) + 1;
  std::vector<std::uint8_t> other = scanBytes;
  other.back() ^= 1;
  const std::function<void()> writes[] = {
      [&] { PutFile(scan, other); },  // the same size, a new time
      [&] { std::filesystem::resize_file(scan, scanBytes.size() / 2); },
  };
  for (const auto& write : writes) {
    PutFile(scan, scanBytes);
    ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);  // the clock, as above
    layer.BeforeFault([&] {
      write();
      std::filesystem::last_write_time(
          platform::PathOf(scan),
          std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    });
    layer.Arm(k, layer::Fault::kNone);
    Conversion result = VerifyScanFile(scan.c_str(), img.c_str());
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->what, "the scan file changed while it was read");
  }
}

// The reads of the file system, counted; the one numbered |readCut| (from 0) is cut short by a
// stop, as the system's calls are after one.
int reads = 0;
int readCut = -1;

platform::Transfer ReadUntilTheStop(platform::File& file, void* buffer, std::size_t size) {
  if (reads++ == readCut) return {.moved = 0, .error = platform::kInterrupted};
  return platform::SystemFileSystem().read(file, buffer, size);
}

// A stop that cuts a read of the image short fails the run as "interrupted", as a stop does
// between pieces: no fault of the image.
TEST(ImgReading, AReadThatAStopCutsShortIsInterrupted) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string img = dir / "a.img";
  const auto scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});  // two pieces
  PutFile(scan, scanBytes);
  PutFile(img, *ConvertScanBytes(scanBytes));
  ASSERT_FALSE(VerifyScanFile(scan.c_str(), img.c_str()).failure);  // the clock, as above
  platform::FileSystem calls = platform::SystemFileSystem();
  calls.read = ReadUntilTheStop;
  platform::UseFileSystem(&calls);
  struct Case {
    const char* name;
    std::function<Conversion()> run;
    bool firstRead;  // the read cut is the run's first; otherwise its last, always the image's
  } cases[] = {
      {.name = "verify, the last read",
       .run = [&] { return VerifyScanFile(scan.c_str(), img.c_str()); },
       .firstRead = false},
      {.name = "look, the header's read",
       .run = [&] { return LookAtImgFile(img.c_str()); },
       .firstRead = true},
      {.name = "look, the last read",
       .run = [&] { return LookAtImgFile(img.c_str()); },
       .firstRead = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads = 0;
    readCut = -1;
    ASSERT_FALSE(c.run().failure);
    readCut = c.firstRead ? 0 : reads - 1;
    reads = 0;
    Conversion cut = c.run();
    ASSERT_TRUE(cut.failure);
    EXPECT_TRUE(cut.failure->interrupted);
    EXPECT_EQ(cut.failure->what, "interrupted");
  }
  platform::UseFileSystem(nullptr);
}

TEST(PreviewCrash, NoStopLeavesAPreviewThatPassesForComplete) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string img = dir / "a.img";
  const std::string png = dir / "a.png";
  PutFile(scan, ScanBytes({.dim1 = 30, .dim2 = 20}));
  const std::vector<std::uint8_t> older = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
  ConversionSetup control;
  control.image.previewPath = png.c_str();
  control.image.keepScanTime = true;
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str(), control).failure);
  const auto preview = GetFile(png);
  auto allowed = [&](const std::optional<std::vector<std::uint8_t>>& state) {
    if (!state) return true;
    bool signature = state->size() >= 8 && std::equal(state->begin(), state->begin() + 8,
                                                      std::begin(platform::kPngSignature));
    return !signature || *state == preview || *state == older;
  };
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kCrash);
  PutFile(png, older);
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str(), control).failure);
  const std::size_t calls = layer.calls().size();
  for (std::size_t k = 1; k <= calls; ++k) {
    PutFile(png, older);
    layer.Arm(static_cast<int>(k), layer::Fault::kCrash);
    SCOPED_TRACE(testing::Message() << "stopped at call " << k << " of " << calls);
    EXPECT_THROW(ConvertScanFile(scan.c_str(), img.c_str(), control), layer::CrashHere);
    EXPECT_TRUE(allowed(GetFile(png))) << "as the crash left it";
    auto written = layer.written().find(png);
    if (written == layer.written().end()) continue;
    for (const auto& survivor : layer::SurvivingStates(written->second)) {
      EXPECT_TRUE(allowed(survivor)) << "after a power loss";
    }
  }
}

}  // namespace
