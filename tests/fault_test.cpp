// Every platform call of a conversion is failed in turn, and made to come up short: each run must
// end with status 1, a line naming the scan or the image, no image left behind that the run
// created, and the scan file unchanged.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fault.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

class FaultSweep : public testing::TestWithParam<bool> {};

TEST_P(FaultSweep, EveryFailedCallEndsTheRunCleanly) {
  const bool imageExists = GetParam();
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const auto scanBytes = ScanBytes({.dim1 = 16, .dim2 = 16});
  PutFile(scan, scanBytes);
  const std::vector<std::uint8_t> oldImage(1000, 0x5A);

  auto prepare = [&] {
    std::filesystem::remove(img);
    if (imageExists) PutFile(img, oldImage);
  };
  prepare();
  platform::DisarmFault();
  ASSERT_EQ(RunInProcess(scan, img).status, 0);
  const int calls = platform::CallsSinceArmed();
  // open, size, seek, read, allocate, read; open, seek, write, cut, seek, write, flush, close
  ASSERT_EQ(calls, 14);

  for (platform::FaultKind kind : {platform::FaultKind::kFail, platform::FaultKind::kShort}) {
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(testing::Message() << "call " << k << " of " << calls
                                      << (kind == platform::FaultKind::kFail ? " fails" : " is short"));
      prepare();
      platform::ArmFault(k, kind);
      RunOutcome run = RunInProcess(scan, img);
      ASSERT_TRUE(platform::FaultFired());
      EXPECT_EQ(run.status, 1);
      bool named = run.err.find("quelbex: " + scan + ": ") != std::string::npos ||
                   run.err.find("quelbex: " + img + ": ") != std::string::npos;
      EXPECT_TRUE(named) << run.err;
      EXPECT_EQ(GetFile(scan), scanBytes);
      if (!imageExists) {
        EXPECT_FALSE(std::filesystem::exists(img));
      }
    }
  }
  platform::DisarmFault();
}

INSTANTIATE_TEST_SUITE_P(Image, FaultSweep, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "Existing" : "New";
                         });

}  // namespace
