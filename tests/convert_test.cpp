// The run over real files against the conversion in memory: the run reads, stretches and writes
// the raster in pieces, which must give what the whole block gives; and the figures that come
// back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "converter/driver.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

ScanHeader SamplesHeader(const ScanFields& f) {
  return {
      .dim1 = f.dim1, .dim2 = f.dim2, .step1 = f.step1, .step2 = f.step2, .valueStep = f.valueStep};
}

TEST(Conversion, RasterOfSeveralPiecesMatchesTheWholeBlock) {
  struct Case {
    const char* name;
    std::int16_t dim1, dim2;
    std::size_t extremesAt;  // where the minimum and the maximum of the raster lie
  } cases[] = {
      {"extremes in the last piece", 1100, 1000, 1099990},
      {"extremes in the first piece", 1100, 1000, 10},
      {"negative dimensions keep the first sample as the greatest", -1100, -1000, 1099990},
      {"exactly one piece", 1024, 1024, 500000},
      {"the maximum alone in a second piece", 257, 4081, 1048575},  // 2^20 + 1 samples
  };
  TempDir dir;
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFields fields{
        .dim1 = c.dim1, .dim2 = c.dim2, .step1 = 0.1f, .step2 = 0.2f, .valueStep = 0.01f};
    fields.raw.resize(static_cast<std::size_t>(SampleCount(c.dim1, c.dim2)));
    for (auto& raw : fields.raw) raw = static_cast<std::int16_t>(random() % 3000 - 1500);
    fields.raw[c.extremesAt] = -2047;
    fields.raw[c.extremesAt + 1] = 2048;
    const auto scan = ScanBytes(fields);
    PutFile(dir / "scan.spm", scan);

    ASSERT_EQ(RunInProcess(dir / "scan.spm", dir / "scan.img").status, 0);
    auto expected = ConvertScanBytes(scan);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(GetFile(dir / "scan.img") == *expected);

    // The raster in memory, read in place, stretched into the image's samples.
    std::vector<std::uint16_t> raster(fields.raw.size());
    std::memcpy(raster.data(), fields.raw.data(), 2 * raster.size());
    const std::vector<std::uint16_t> before = raster;
    std::vector<std::uint16_t> samples(raster.size());
    Conversion conversion = ConvertSamplesInMemory(SamplesHeader(fields), raster, samples);
    ASSERT_FALSE(conversion.failure) << conversion.failure->what;
    EXPECT_TRUE(raster == before);
    EXPECT_TRUE(
        std::memcmp(samples.data(), expected->data() + kImgHeaderSize, 2 * samples.size()) == 0);
    const ImageFigures file =
        ConvertScanFile((dir / "scan.spm").c_str(), (dir / "scan.img").c_str()).figures;
    EXPECT_EQ(conversion.figures.valueTop, file.valueTop);
    EXPECT_EQ(conversion.figures.extent1, file.extent1);
    EXPECT_EQ(conversion.figures.fileBytes, file.fileBytes);
  }
}

// The raster in memory is refused as its scan file would be, and stops as a run stops.
TEST(Conversion, TheRasterInMemoryIsRefusedAndStoppedAsAFileIs) {
  ScanFields fields{.dim1 = 0, .dim2 = 4};
  std::vector<std::uint16_t> raster(4), image(4);
  Conversion none = ConvertSamplesInMemory(SamplesHeader(fields), {}, {}, "samples");
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->code, FailureCode::kHeaderRefused);
  EXPECT_EQ(none.failure->path, "samples");
  fields.dim1 = 2;
  Conversion fewer = ConvertSamplesInMemory(SamplesHeader(fields), raster, image);
  ASSERT_TRUE(fewer.failure);
  EXPECT_EQ(fewer.failure->code, FailureCode::kShortScan);
  fields.dim1 = 1;
  Conversion other =
      ConvertSamplesInMemory(SamplesHeader(fields), raster, std::span(image).first(3));
  ASSERT_TRUE(other.failure);
  std::atomic<bool> stop{true};
  ConversionSetup setup;
  setup.run.stop = &stop;
  Conversion stopped = ConvertSamplesInMemory(SamplesHeader(fields), raster, image, "s", setup);
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(stopped.failure->code, FailureCode::kInterrupted);
  EXPECT_FALSE(ConvertSamplesInMemory(SamplesHeader(fields), raster, image).failure);
}

// What the image does not show as the scan holds it is among the figures of each kind of task
// over a scan: the samples that wrap, counted over every piece, and a flat raster.
TEST(Conversion, TheFiguresCountTheSamplesThatWrapAndTellAFlatScan) {
  struct Case {
    const char* name;
    std::int16_t dim1, dim2;
    std::vector<std::pair<std::size_t, std::int16_t>> set;  // samples set over an inside raster
    std::int16_t every;                                     // the raster's samples, or 0: varied
    std::uint64_t outside;
    bool flat;
  } cases[] = {
      {"inside, at both ends", 4, 5, {{0, -2047}, {19, 2048}}, 0, 0, false},
      {"one below", 4, 5, {{3, -2048}}, 0, 1, false},
      {"in the first, the second and the last piece",
       1100,
       1000,
       {{0, 2049}, {1048575, -32768}, {1048576, 32767}, {1099999, -2048}},
       0,
       4,
       false},
      {"flat", 3, 3, {}, 5, 0, true},
      {"flat outside", 2, 2, {}, -6000, 4, true},
      {"one sample", 1, 1, {}, 2048, 0, true},
  };
  TempDir dir;
  const std::string scan = dir / "scan.spm", image = dir / "scan.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFields fields{.dim1 = c.dim1, .dim2 = c.dim2};
    fields.raw.resize(static_cast<std::size_t>(SampleCount(c.dim1, c.dim2)));
    for (std::size_t i = 0; i < fields.raw.size(); ++i)
      fields.raw[i] = c.every ? c.every : static_cast<std::int16_t>(i % 4096 - 2047);
    for (auto [at, raw] : c.set) fields.raw[at] = raw;
    PutFile(dir / "scan.spm", ScanBytes(fields));
    std::filesystem::remove(dir / "scan.img");
    std::vector<std::uint16_t> raster(fields.raw.size()), samples(fields.raw.size());
    std::memcpy(raster.data(), fields.raw.data(), 2 * raster.size());
    const Conversion conversions[] = {
        ConvertScanFile(scan.c_str(), image.c_str()), CheckScanFile(scan.c_str()),
        VerifyScanFile(scan.c_str(), image.c_str()),
        ConvertSamplesInMemory(SamplesHeader(fields), raster, samples)};
    for (const Conversion& conversion : conversions) {
      ASSERT_FALSE(conversion.failure) << conversion.failure->what;
      EXPECT_EQ(conversion.figures.outsideRange, c.outside);
      EXPECT_EQ(conversion.figures.flat, c.flat);
    }
    EXPECT_EQ(conversions[2].verification.verdict, Verdict::kMatches);
  }
}

// A batch finds its standard streams once and tells each conversion what they are: a scan that
// is one of them is refused all the same, before anything is written.
TEST(Conversion, AScanThatTheCallersStreamsAreIsRefused) {
  TempDir dir;
  PutFile(dir / "scan.spm", ScanBytes({.dim1 = 4, .dim2 = 4}));
  const platform::FileId scanId = platform::InfoAt((dir / "scan.spm").c_str()).id;
  const platform::FileId elsewhere{scanId.device, scanId.index + 1};
  struct Case {
    const char* name;
    StandardStreams streams;
    const char* refusal;  // nullptr: converted
    bool unsayable;
  } cases[] = {
      {.name = "standard output is the scan",
       .streams = {scanId, elsewhere},
       .refusal = "standard output is the scan file",
       .unsayable = false},
      {.name = "standard error is the scan",
       .streams = {elsewhere, scanId},
       .refusal = "standard error is the scan file",
       .unsayable = true},
      {.name = "both are",
       .streams = {scanId, scanId},
       .refusal = "standard error is the scan file",
       .unsayable = true},
      {.name = "neither is",
       .streams = {elsewhere, std::nullopt},
       .refusal = nullptr,
       .unsayable = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "scan.img");
    ConversionSetup control;
    control.process.streams = c.streams;
    Conversion conversion =
        ConvertScanFile((dir / "scan.spm").c_str(), (dir / "scan.img").c_str(), control);
    if (!c.refusal) {
      EXPECT_FALSE(conversion.failure);
      continue;
    }
    ASSERT_TRUE(conversion.failure);
    EXPECT_EQ(conversion.failure->what, c.refusal);
    EXPECT_EQ(conversion.failure->unsayable, c.unsayable);
    EXPECT_FALSE(std::filesystem::exists(dir / "scan.img"));
  }
}

}  // namespace
