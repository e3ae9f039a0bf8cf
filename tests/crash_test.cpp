// The run stopped at every platform call as a crash would stop it, with no clean-up, and then what
// a power loss at that instant could keep: writes since the last flush lost in any of the ways
// the layer models, and a new file's name lost until its folder is flushed. Whatever survives,
// the image path holds no file, a file that is plainly not an image, the complete new image, or
// the older image whole; never a valid header over wrong samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>

#include "call_order.h"
#include "common/le_bytes.h"
#include "converter/driver.h"
#include "file_layer.h"
#include "formats/img_format.h"
#include "scan_builder.h"
#include "sweep_fixture.h"
#include "temp_dir.h"

namespace {

class CrashSweep : public SweepTest {};

TEST_P(CrashSweep, NoStopLeavesAWrongImage) {
  auto allowed = [&](const std::optional<std::vector<std::uint8_t>>& state) {
    if (!state) return !imageExists;  // an older image's name is durable already
    const bool invalid = state->size() < 4 || LoadU32(*state, 0) != kImgVersionBits;
    return invalid || *state == newImage || (imageExists && *state == oldImage);
  };
  auto prepare = [this] { Prepare(); };

  // As a batch converts: the image also takes the scan's time, one more call to stop at.
  ConversionSetup control;
  control.image.keepScanTime = true;
  // A first run waits for the clock to pass the new scan's times; the runs counted don't.
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);
  layer::FileLayer layer;
  prepare();
  layer.Arm(0, layer::Fault::kCrash);
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str(), control).failure);
  const std::size_t calls = layer.calls().size();
  // A finished image is durable, its name included: a power loss now keeps it whole.
  ASSERT_EQ(layer.written().count(img), 1u);
  for (const auto& survivor : layer::SurvivingStates(layer.written().at(img))) {
    EXPECT_EQ(survivor, newImage) << "a finished image is not all on the disk";
  }

  int states = 0;
  for (std::size_t k = 1; k <= calls; ++k) {
    prepare();
    layer.Arm(static_cast<int>(k), layer::Fault::kCrash);
    SCOPED_TRACE(testing::Message() << "stopped at call " << k << " of " << calls);
    EXPECT_THROW(ConvertScanFile(scan.c_str(), img.c_str(), control), layer::CrashHere);

    std::optional<std::vector<std::uint8_t>> onDisk;
    if (std::filesystem::exists(img)) onDisk = GetFile(img);
    EXPECT_TRUE(allowed(onDisk)) << "as the crash left it";
    auto written = layer.written().find(img);
    if (written == layer.written().end()) continue;
    for (const auto& survivor : layer::SurvivingStates(written->second)) {
      ++states;
      EXPECT_TRUE(allowed(survivor))
          << "after a power loss, " << written->second.pending.size() << " changes pending";
    }
  }
  EXPECT_GT(states, static_cast<int>(calls));
}

// The calls of one conversion as a batch makes it, in the order that the sweep above proves safe:
// the scan read and checked before the image is opened; an older image's header zeroed and
// flushed before its samples; the samples flushed before the header is written; the header and
// the time flushed before a new image's folder, and all of it before the close. And no call more
// than they need: no cut of a file that this run created, no write-back of the last piece just
// before its flush, one flush for each of those steps.
TEST_P(CrashSweep, TheCallsOfAConversionInOrder) {
  using order::Step;
  ConversionSetup control;
  control.image.keepScanTime = true;
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);  // the clock, as above
  layer::FileLayer layer;
  Prepare();
  layer.Arm(0, layer::Fault::kCrash);
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str(), control).failure);
  const std::vector<layer::Record>& records = layer.records();
  auto opened = std::find_if(records.begin(), records.end(), [&](const layer::Record& r) {
    return r.call == layer::Call::kOpen && r.path == img;
  });
  EXPECT_TRUE(std::none_of(opened, records.end(), [&](const layer::Record& r) {
    return r.path == scan && (r.call == layer::Call::kRead || r.call == layer::Call::kInfo);
  })) << "the image opened before the scan was read and checked";

  const std::vector<Step> steps = order::StepsOf(records, img);
  EXPECT_TRUE(order::FlushedBefore(steps, {Step::kSamples, Step::kCut}, Step::kHeader));
  EXPECT_TRUE(
      order::AllBefore(steps, {Step::kSamples, Step::kCut, Step::kHeader}, {Step::kSetTime}));
  EXPECT_TRUE(order::FlushedBefore(steps, {Step::kHeader, Step::kSetTime}, Step::kClose));
  EXPECT_EQ(steps.back(), Step::kClose);
  EXPECT_TRUE(order::WriteBackOnlyBeforeAnotherPiece(steps));
  const bool severalPieces = std::get<1>(GetParam());
  EXPECT_EQ(order::Count(steps, Step::kWriteBack), severalPieces ? 1 : 0);
  EXPECT_EQ(order::Count(steps, Step::kSamples), severalPieces ? 2 : 1);
  if (imageExists) {
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kZeroedHeader}, Step::kSamples));
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kZeroedHeader}, Step::kCut));
    EXPECT_EQ(order::Count(steps, Step::kCut), 1);
    EXPECT_EQ(order::Count(steps, Step::kFlush), 3);
    EXPECT_EQ(order::Count(steps, Step::kFlushFolder), 0) << "an older image's name is durable";
  } else {
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kHeader}, Step::kFlushFolder));
    EXPECT_TRUE(order::AllBefore(steps, {Step::kFlushFolder}, {Step::kClose}));
    EXPECT_EQ(order::Count(steps, Step::kZeroedHeader), 0);
    EXPECT_EQ(order::Count(steps, Step::kCut), 0);
    EXPECT_EQ(order::Count(steps, Step::kFlush), 2);
    EXPECT_EQ(order::Count(steps, Step::kFlushFolder), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Image, CrashSweep, testing::Combine(testing::Bool(), testing::Bool()),
                         SweepName);

}  // namespace
