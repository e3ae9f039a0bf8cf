// Every platform call of a conversion is failed in turn, and made to come up short: each run must
// end with status 1, one line naming the scan or the image, no image left behind that the run
// created, and the scan file unchanged.

#include "platform/fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

// Whether the image file is there before the run; whether the raster takes more than one piece.
class FaultSweep : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FaultSweep, EveryFailedCallEndsTheRunCleanly) {
  const bool imageExists = std::get<0>(GetParam());
  const bool severalPieces = std::get<1>(GetParam());
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const auto original = severalPieces ? ScanBytes({.dim1 = 1100, .dim2 = 1000})
                                      : ScanBytes({.dim1 = 16, .dim2 = 16});
  PutFile(scan, original);
  const std::vector<std::uint8_t> oldImage(1000, 0x5A);

  auto prepare = [&] {
    std::filesystem::remove(img);
    if (imageExists) PutFile(img, oldImage);
  };
  prepare();
  platform::DisarmFault();
  ASSERT_EQ(RunInProcess(scan, img).status, 0);
  const int calls = platform::CallsSinceArmed();
  // open, size, seek, read, allocate, read per piece; open, seek, write per piece, cut, seek,
  // write, flush, close
  ASSERT_EQ(calls, severalPieces ? 16 : 14);

  bool allocationFailed = false;
  for (platform::FaultKind kind : {platform::FaultKind::kFail, platform::FaultKind::kShort}) {
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(testing::Message()
                   << "call " << k << " of " << calls
                   << (kind == platform::FaultKind::kFail ? " fails" : " is short"));
      prepare();
      platform::ArmFault(k, kind);
      RunOutcome run = RunInProcess(scan, img);
      ASSERT_TRUE(platform::FaultFired());
      EXPECT_EQ(run.status, 1);
      bool named = run.err.rfind("quelbex: " + scan + ": ", 0) == 0 ||
                   run.err.rfind("quelbex: " + img + ": ", 0) == 0;
      EXPECT_TRUE(named) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'),
                run.err.find("Can't create file.") == std::string::npos ? 1 : 2)
          << run.err;
      allocationFailed |= run.err.find("can't allocate") != std::string::npos;
      EXPECT_EQ(GetFile(scan), original);
      if (!imageExists) {
        EXPECT_FALSE(std::filesystem::exists(img));
      }
    }
  }
  EXPECT_TRUE(allocationFailed);
  platform::DisarmFault();
}

INSTANTIATE_TEST_SUITE_P(
    Image, FaultSweep, testing::Combine(testing::Bool(), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<bool, bool>>& param) {
      return std::string(std::get<0>(param.param) ? "Existing" : "New") +
             (std::get<1>(param.param) ? "SeveralPieces" : "OnePiece");
    });

}  // namespace
