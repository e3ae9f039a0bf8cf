// The run over real files against the conversion in memory: the run reads, stretches and writes
// the raster in pieces, which must give what the whole block gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "converter/driver.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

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
