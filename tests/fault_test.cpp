// Every platform call of a conversion is failed in turn, and every read and write is also made to
// come up short: each run must end with status 1 and one line naming the scan or the image, leave
// the scan file unchanged, leave no image that the run created, and leave an image that was there
// before in place, either whole or plainly not an image.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <tuple>

#include "common/le_bytes.h"
#include "converter/driver.h"
#include "file_layer.h"
#include "formats/img_format.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "sweep_fixture.h"
#include "temp_dir.h"

namespace {

bool IsImage(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 4 && LoadU32(bytes, 0) == kImgVersionBits;
}

class FaultSweep : public SweepTest {};

TEST_P(FaultSweep, EveryFailedCallEndsTheRunCleanly) {
  const auto& original = scanBytes;
  auto prepare = [this] { Prepare(); };
  // A first run waits for the clock to pass the new scan's times; the runs counted don't.
  prepare();
  ASSERT_EQ(RunInProcess(scan, img).status, 0);
  layer::FileLayer layer;
  prepare();
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_EQ(RunInProcess(scan, img).status, 0);
  const std::vector<layer::Call> calls = layer.calls();

  bool allocationFailed = false;
  int runs = 0;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    for (layer::Fault fault : {layer::Fault::kFail, layer::Fault::kShort}) {
      if (fault == layer::Fault::kFail ? !layer::CanFail(calls[k - 1])
                                       : !layer::CanBeShort(calls[k - 1])) {
        continue;
      }
      SCOPED_TRACE(testing::Message()
                   << "call " << k << " of " << calls.size() << ", " << layer::NameOf(calls[k - 1])
                   << (fault == layer::Fault::kFail ? ", fails" : ", is short"));
      prepare();
      layer.Arm(static_cast<int>(k), fault);
      RunOutcome run = RunInProcess(scan, img);
      ++runs;
      ASSERT_TRUE(layer.fired());
      EXPECT_EQ(run.status, 1);
      bool named = run.err.rfind("quelbex: " + scan + ": ", 0) == 0 ||
                   run.err.rfind("quelbex: " + img + ": ", 0) == 0;
      EXPECT_TRUE(named) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      allocationFailed |= run.err.find("can't allocate") != std::string::npos;
      EXPECT_EQ(GetFile(scan), original);
      if (imageExists) {
        ASSERT_TRUE(std::filesystem::exists(img)) << "an older image was removed";
        const auto left = GetFile(img);
        EXPECT_TRUE(left == oldImage || left == newImage || !IsImage(left))
            << "a valid header over wrong samples";
        // The line says what is at the path.
        const bool saysIncomplete = run.err.ends_with("; the image file is incomplete\n");
        if (!IsImage(left)) {
          EXPECT_TRUE(saysIncomplete) << run.err;
        }
        if (left == oldImage) {
          EXPECT_FALSE(saysIncomplete) << run.err;
          EXPECT_FALSE(run.err.ends_with("left in place\n")) << run.err;
        }
      } else if (calls[k - 1] == layer::Call::kClose && k == calls.size()) {
        // The image's own close: everything was on the disk already.
        EXPECT_EQ(GetFile(img), newImage);
      } else {
        EXPECT_FALSE(std::filesystem::exists(img));
      }
    }
  }
  EXPECT_TRUE(allocationFailed);
  EXPECT_GT(runs, static_cast<int>(calls.size()));
}

#if !defined(_WIN32)
// (Windows moves nothing onto a file that is open without delete sharing.)
TEST(FailurePath, AFileMovedOntoTheImagePathSurvivesTheCleanUp) {
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const std::string other = dir / "other";
  PutFile(scan, ScanBytes({.dim1 = 16, .dim2 = 16}));
  PutFile(other, {'t', 'h', 'e', 'i', 'r', 's'});
  RunInProcess(scan, img);  // waits once for the clock to pass the new scan's times
  std::filesystem::remove(img);
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  RunInProcess(scan, img);
  std::filesystem::remove(img);
  const auto calls = layer.calls();
  const auto write = std::find(calls.begin(), calls.end(), layer::Call::kWrite);
  ASSERT_NE(write, calls.end());
  // Someone moves their file onto the new image's path, then the image's first write fails.
  layer.Arm(static_cast<int>(write - calls.begin()) + 1, layer::Fault::kFail);
  layer.BeforeFault([&] { std::filesystem::rename(other, img); });
  RunOutcome run = RunInProcess(scan, img);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(GetFile(img), (std::vector<std::uint8_t>{'t', 'h', 'e', 'i', 'r', 's'})) << run.err;
  // What the path names is theirs, and the line says so: no image of this run is incomplete there.
  EXPECT_TRUE(run.err.ends_with("; another file is at the path and is left as it is\n")) << run.err;

  // The same over an older image, moved away for their file once its header is zeroed.
  PutFile(img, ScanBytes({.dim1 = 2, .dim2 = 2}));
  PutFile(other, {'t', 'h', 'e', 'i', 'r', 's'});
  layer.Arm(static_cast<int>(write - calls.begin()) + 2, layer::Fault::kFail);
  layer.BeforeFault([&] { std::filesystem::rename(other, img); });
  run = RunInProcess(scan, img);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(GetFile(img), (std::vector<std::uint8_t>{'t', 'h', 'e', 'i', 'r', 's'})) << run.err;
  EXPECT_TRUE(run.err.ends_with("; another file is at the path and is left as it is\n")) << run.err;
}

TEST(FailurePath, AStreamImageWhoseCloseFailsIsNeverCalledComplete) {
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string fifo = dir / "fifo";
  PutFile(scan, ScanBytes({.dim1 = 16, .dim2 = 16}));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::thread warmUp([&] { GetFile(fifo); });
  RunInProcess(scan, fifo);  // waits once for the clock to pass the new scan's times
  warmUp.join();
  std::thread reader([&] { GetFile(fifo); });
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  RunOutcome first = RunInProcess(scan, fifo);
  reader.join();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(layer.calls().back(), layer::Call::kClose);
  std::thread again([&] { GetFile(fifo); });
  layer.Arm(static_cast<int>(layer.calls().size()), layer::Fault::kFail);
  RunOutcome run = RunInProcess(scan, fifo);
  again.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.ends_with("can't close the image file: Input/output error; the image file "
                        "is incomplete\n"))
      << run.err;
}

// A verification reads a scan file twice, but a stream (a FIFO) once: its raster is held whole.
TEST(Verify, AScanThroughAFifoIsReadOnce) {
  TempDir dir;
  const std::string fifo = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const auto scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});  // several pieces
  PutFile(img, *ConvertScanBytes(scanBytes));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::thread writer([&] { PutFile(fifo, scanBytes); });
  Conversion result = VerifyScanFile(fifo.c_str(), img.c_str());
  writer.join();
  ASSERT_FALSE(result.failure) << result.failure->what;
  EXPECT_EQ(result.verification.verdict, Verdict::kMatches);
}
#endif

INSTANTIATE_TEST_SUITE_P(Image, FaultSweep, testing::Combine(testing::Bool(), testing::Bool()),
                         SweepName);

}  // namespace
