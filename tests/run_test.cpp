// Unit tests of the listing and of the run of a plan, on the disk through the test file layer.

#include "batch/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "batch/listing.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/report.h"
#include "batch/scan_list.h"
#include "converter/driver.h"
#include "formats/img_format.h"
#include "platform/sha256.h"
#include "tests/file_layer.h"
#include "tests/scan_builder.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// --update reads the header of an image not older than its scan, but never opens one too short to
// be complete: another shard may have just created it, and a reader's open would refuse that
// shard's claim to write it.
TEST(Run, UpdateOpensNoImageTooShortToBeComplete) {
  TempDir dir;
  const std::vector<std::uint8_t> scan = ScanBytes({.dim1 = 2, .dim2 = 3});
  PutFile(dir / "a.spm", scan);
  BatchOptions options;
  options.update = true;
  PathKeys keys;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    bool opened;
  } cases[] = {
      {"just created", {}, false},
      {"a header alone", std::vector<std::uint8_t>(kImgHeaderSize), false},
      {"complete", *ConvertScanBytes(scan), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(dir / "a.img", c.image);
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kFail);
    ListedScan listed = ListScan({dir / "a.spm", "a.spm", std::nullopt}, options, keys);
    EXPECT_EQ(std::count(layer.calls().begin(), layer.calls().end(), layer::Call::kOpen),
              c.opened ? 1 : 0);
    EXPECT_EQ(listed.imageFacts.completeImage.has_value(), c.opened);
  }
}

// Runs the plan of a scan at |dir|/a.spm with -o |output|, the |k|-th file call failing (none for
// 0): its one record, the file calls it made, and what the summary made of it.
struct OneRun {
  ScanRecord record;
  std::vector<layer::Call> calls;
  bool printed = false;
  int status = -1;
};
OneRun RunUnder(const TempDir& dir, const std::string& output, int k) {
  PutFile(dir / "a.spm", ScanBytes({.dim1 = 2, .dim2 = 3}));
  BatchOptions options;
  options.inputs = {dir / "a.spm"};
  options.outputDir = output;
  options.jobs = 1;
  std::atomic<bool> stop{false};
  std::vector<PlannedScan> plan = PlanBatch(ListScans(options, stop).scans, {});
  Console console(Task::kConvert, false, false);
  layer::FileLayer layer;
  layer.Arm(k, layer::Fault::kFail);
  PlanRun run = RunPlan(plan, options, console, stop);
  EXPECT_EQ(run.notStarted, 0u);
  EXPECT_EQ(run.records.size(), 1u);
  OneRun one;
  if (run.records.empty() || !run.records[0]) {
    ADD_FAILURE() << "no record";
    return one;
  }
  one.record = *run.records[0];
  one.calls = layer.calls();
  Tally tally;
  tally.Add(one.record);
  one.printed = console.Finish(tally, false, 0);
  one.status = ExitStatus(tally.counts(), false, !one.printed);
  return one;
}

TEST(Run, FoldersMadeForTheImagesAreFlushedIntoTheirParents) {
  TempDir dir;
  OneRun run = RunUnder(dir, dir / "out/x/y", 0);
  EXPECT_EQ(run.record.outcome, Outcome::kConverted) << run.record.reason;
  EXPECT_TRUE(run.printed);
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(fs::exists(dir / "out/x/y/a.img"));
  // out, out/x and out/x/y each into its parent, then the new image into out/x/y.
  EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), layer::Call::kFlushFolder), 4);
}

// A folder that can't be made fails the scans whose images go in it, with the system's reason.
TEST(Run, AFolderThatCantBeMadeFailsItsScan) {
  TempDir dir;
  OneRun run = RunUnder(dir, dir / "out", 1);
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls[0], layer::Call::kMakeFolder);
  EXPECT_EQ(run.record.outcome, Outcome::kFailed);
  EXPECT_EQ(run.record.reason,
            "can't create the folder " + (dir / "out") + ": " + platform::DescribeError(5));
  EXPECT_EQ(run.record.code, platform::FailureCodeOf(5));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A scan whose samples wrap is converted with its warning, or, with --strict, refused before its
// image is opened, with the refusal's code; the plan's refusal carries its own code.
TEST(Run, StrictRefusesAScanWhoseImageWouldHideItsSamples) {
  TempDir dir;
  PutFile(dir / "a.spm", ScanBytes({.dim1 = 2, .dim2 = 2, .raw = {-6000, 0, 100, 6285}}));
  std::vector<PlannedScan> plan(2);
  plan[0] = {.scan = dir / "a.spm", .image = dir / "a.img", .file = 1};
  plan[1] = {.scan = dir / "b.spm",
             .image = dir / "b.img",
             .step = Step::kRefused,
             .refusal = "standard output is the scan file",
             .refusalCode = FailureCode::kStandardStream};
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    BatchOptions options;
    options.jobs = 1;
    options.strict = strict;
    std::atomic<bool> stop{false};
    Console console(Task::kConvert, false, false);
    PlanRun run = RunPlan(plan, options, console, stop);
    ASSERT_TRUE(run.records[0] && run.records[1]);
    const ScanRecord& record = *run.records[0];
    EXPECT_EQ(run.records[1]->code, FailureCode::kStandardStream);
    if (strict) {
      EXPECT_EQ(std::tuple(record.outcome, record.reason, record.code),
                std::tuple(Outcome::kFailed,
                           std::string("2 samples lie outside -2047 to 2048 and would wrap in the "
                                       "image"),
                           FailureCode::kOutsideRange));
      EXPECT_TRUE(record.warnings.empty());
      EXPECT_FALSE(fs::exists(dir / "a.img"));
    } else {
      EXPECT_EQ(record.outcome, Outcome::kConverted) << record.reason;
      EXPECT_EQ(record.warnings,
                std::vector<std::string>{"2 samples lie outside -2047 to 2048 and wrap; the image "
                                         "does not show them as they are"});
      EXPECT_TRUE(fs::exists(dir / "a.img"));
    }
  }
}

// A plan of a scan refused, one up to date and two to convert, of which the stop leaves the last
// two unstarted: a record in the plan's place for each scan that ended, none for the others.
TEST(Run, RecordsEachScanOfThePlanInItsPlace) {
  TempDir dir;
  PutFile(dir / "b.spm", ScanBytes({.dim1 = 2, .dim2 = 3}));
  PutFile(dir / "d.spm", ScanBytes({.dim1 = 2, .dim2 = 3}));
  std::vector<PlannedScan> plan(4);
  plan[0] = {.scan = dir / "a.spm",
             .image = dir / "a.img",
             .step = Step::kRefused,
             .refusal = "standard output is the scan file"};
  plan[1] = {.scan = dir / "b.spm", .image = dir / "b.img", .file = 1};
  plan[2] = {.scan = dir / "c.spm",
             .image = dir / "c.img",
             .step = Step::kUpToDate,
             .dimensions = std::pair<std::int16_t, std::int16_t>{4, 5},
             .file = 2};
  plan[3] = {.scan = dir / "d.spm", .image = dir / "d.img", .file = 3};
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not stopped");
    BatchOptions options;
    options.jobs = 1;
    std::atomic<bool> stop{stopped};
    Console console(Task::kConvert, true, false);
    testing::internal::CaptureStdout();
    PlanRun run = RunPlan(plan, options, console, stop);
    // The JSON records in the plan's order, those after a scan never started too.
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> printed;
    for (std::size_t at = 0; (at = out.find("{\"scan\":", at)) != std::string::npos; ++at) {
      printed.push_back(out.substr(at + 8, out.find(',', at) - at - 8));
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (!stopped || plan[i].step != Step::kConvert) lines.push_back(JsonString(plan[i].scan));
    }
    EXPECT_EQ(printed, lines);
    ASSERT_EQ(run.records.size(), plan.size());
    EXPECT_EQ(run.notStarted, stopped ? 2u : 0u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      SCOPED_TRACE(i);
      bool ran = plan[i].step != Step::kConvert;
      ASSERT_EQ(run.records[i].has_value(), ran || !stopped);
      if (!run.records[i]) continue;
      EXPECT_EQ(run.records[i]->scan, plan[i].scan);
      EXPECT_EQ(run.records[i]->image, plan[i].image);
    }
    EXPECT_EQ(run.records[0]->outcome, Outcome::kFailed);
    EXPECT_EQ(run.records[0]->reason, "standard output is the scan file");
    EXPECT_EQ(run.records[2]->outcome, Outcome::kUpToDate);
    EXPECT_EQ(run.records[2]->dimensions, (std::pair<std::int16_t, std::int16_t>{4, 5}));
    if (!stopped) {
      EXPECT_EQ(run.records[1]->outcome, Outcome::kConverted) << run.records[1]->reason;
      EXPECT_EQ(run.records[3]->outcome, Outcome::kConverted) << run.records[3]->reason;
      EXPECT_EQ(run.records[1]->dimensions, (std::pair<std::int16_t, std::int16_t>{2, 3}));
    }
    // Those that ended, in the plan's order whatever order they ended in.
    std::vector<ScanRecord> ended = std::move(run).Ended();
    std::vector<std::size_t> expected =
        stopped ? std::vector<std::size_t>{0, 2} : std::vector<std::size_t>{0, 1, 2, 3};
    ASSERT_EQ(ended.size(), expected.size());
    for (std::size_t i = 0; i < ended.size(); ++i) {
      EXPECT_EQ(ended[i].scan, plan[expected[i]].scan);
    }
  }
}

// --verify --repair converts again each image that does not match, into the path compared (its
// folder made under -o), and leaves the others as they are, their bytes and their times.
TEST(Run, RepairConvertsAgainOnlyTheImagesThatDoNotMatch) {
  TempDir dir;
  const std::vector<std::uint8_t> scan = ScanBytes({.dim1 = 2, .dim2 = 3});
  const std::vector<std::uint8_t> image = *ConvertScanBytes(scan);
  std::vector<std::uint8_t> wrong = image;
  wrong.back() ^= 1;
  for (const char* name : {"a", "b", "c"}) PutFile(dir / (std::string(name) + ".spm"), scan);
  fs::create_directories(dir / "out");
  PutFile(dir / "out/a.img", image);
  PutFile(dir / "out/b.img", wrong);
  const auto time = fs::last_write_time(dir / "out/a.img") - std::chrono::hours(1);
  fs::last_write_time(dir / "out/a.img", time);
  std::vector<PlannedScan> plan(4);
  plan[0] = {.scan = dir / "a.spm", .image = dir / "out/a.img", .file = 1};
  plan[1] = {.scan = dir / "b.spm", .image = dir / "out/b.img", .file = 2};
  plan[2] = {.scan = dir / "c.spm", .image = dir / "out/new/c.img", .file = 3};
  plan[3] = {.scan = dir / "d.spm",
             .image = dir / "out/d.img",
             .step = Step::kRefused,
             .refusal = "standard output is the scan file"};
  BatchOptions options;
  options.verify = options.repair = true;
  options.outputDir = dir / "out";
  options.jobs = 1;
  EXPECT_EQ(TaskOf(options), Task::kRepair);
  std::atomic<bool> stop{false};
  Console console(Task::kRepair, false, false);
  testing::internal::CaptureStdout();
  PlanRun run = RunPlan(plan, options, console, stop);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(run.records[0] && run.records[1] && run.records[2] && run.records[3]);
  EXPECT_EQ(run.records[0]->outcome, Outcome::kMatches);
  EXPECT_EQ(run.records[1]->outcome, Outcome::kRepaired) << run.records[1]->reason;
  EXPECT_EQ(run.records[2]->outcome, Outcome::kRepaired) << run.records[2]->reason;
  EXPECT_EQ(run.records[2]->reason, "missing");
  EXPECT_EQ(run.records[3]->outcome, Outcome::kRefused);
  EXPECT_EQ(GetFile(dir / "out/a.img"), image);
  EXPECT_EQ(fs::last_write_time(dir / "out/a.img"), time);
  EXPECT_EQ(GetFile(dir / "out/b.img"), image);
  EXPECT_EQ(GetFile(dir / "out/new/c.img"), image);
  EXPECT_FALSE(fs::exists(dir / "out/d.img"));
}

// A repair whose conversion fails, after the verification, is a failure, not a refusal.
TEST(Run, ARepairThatFailsIsFailed) {
  TempDir dir;
  const std::vector<std::uint8_t> scan = ScanBytes({.dim1 = 2, .dim2 = 3});
  PutFile(dir / "a.spm", scan);
  std::vector<PlannedScan> plan(1);
  plan[0] = {.scan = dir / "a.spm", .image = dir / "a.img", .file = 1};
  BatchOptions options;
  options.verify = options.repair = true;
  options.jobs = 1;
  std::atomic<bool> stop{false};
  // Returns the record, the number of the first write of the run, and whether the armed call
  // was that write (the group's threads may make calls of their own before it, now and then).
  auto repair = [&](int k) {
    PutFile(dir / "a.img", {1, 2, 3});
    layer::FileLayer layer;
    layer.Arm(k, layer::Fault::kFail);
    Console console(Task::kRepair, false, false);
    testing::internal::CaptureStdout();
    PlanRun run = RunPlan(plan, options, console, stop);
    testing::internal::GetCapturedStdout();
    // The calls up to the first write of the image, the repair's.
    const std::vector<layer::Call>& calls = layer.calls();
    const auto write = std::find(calls.begin(), calls.end(), layer::Call::kWrite);
    const int number = static_cast<int>(write - calls.begin()) + 1;
    return std::tuple{*run.records.at(0), number, k > 0 && number == k};
  };
  auto [repaired, write, unused] = repair(0);
  EXPECT_EQ(repaired.outcome, Outcome::kRepaired) << repaired.reason;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [failed, next, struck] = repair(write);
    if (!struck) {
      write = next;  // another thread's call came first: aim at this run's write
      continue;
    }
    EXPECT_EQ(failed.outcome, Outcome::kFailed);
    EXPECT_NE(failed.reason, "");
    return;
  }
  ADD_FAILURE() << "the fault never struck the repair's first write";
}

// A job costs its raster and the pictures that it makes: a preview of every sample of a raster
// of 2^31 bytes is more than half as much again three times, one of 512 x 512 a little, a check's
// none; an image up to date read for its preview costs that preview alone.
TEST(Run, AJobCostsItsRasterAndItsPictures) {
  PlannedScan convert{.scan = "a.spm", .image = "a.img", .cost = 512 + (std::uint64_t{1} << 31)};
  PlannedScan withPreview = convert;
  withPreview.preview = "a.png";
  PlannedScan upToDate{.scan = "a.spm",
                       .image = "a.img",
                       .step = Step::kUpToDate,
                       .dimensions = std::pair<std::int16_t, std::int16_t>{32767, 32767},
                       .preview = "a.png"};
  BatchOptions everySample;
  everySample.previewSize = 0;
  BatchOptions check = everySample;
  check.check = true;
  EXPECT_EQ(MemoryCost(convert, everySample), convert.cost);
  EXPECT_EQ(MemoryCost(withPreview, check), convert.cost);
  // A pixel for each sample, and twice its PNG, which is no smaller.
  EXPECT_GT(MemoryCost(withPreview, everySample), convert.cost + 3 * (convert.cost / 2));
  EXPECT_GT(MemoryCost(withPreview, {}), convert.cost + 512 * 512);
  EXPECT_LT(MemoryCost(withPreview, {}), convert.cost + (8u << 20));
  EXPECT_GT(MemoryCost(upToDate, everySample), std::uint64_t{32767} * 32767);
  EXPECT_LT(MemoryCost(upToDate, {}), 8u << 20);
}

}  // namespace

namespace {

// A batch of new images and one over an older image (the group commit's), or with --preview
// (each image with its own flushes), its manifest given each record as the run makes it: no
// record is written before the last call on its image (its flushes, its close), and each names
// the image as it is on the disk.
TEST(Run, TheManifestNamesAnImageOnlyOnceItIsDurable) {
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "each image flushed alone" : "in groups");
    TempDir dir;
    std::vector<PlannedScan> plan;
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::string(1, static_cast<char>('a' + i));
      PutFile(dir / (name + ".spm"),
              ScanBytes({.dim1 = static_cast<std::int16_t>(3 + i), .dim2 = 5}));
      plan.push_back({.scan = dir / (name + ".spm"),
                      .image = dir / (name + ".img"),
                      .file = static_cast<std::size_t>(i),
                      .preview = preview ? dir / (name + ".png") : std::string()});
    }
    PutFile(dir / "b.img", *ConvertScanBytes(ScanBytes({.dim1 = 9, .dim2 = 9})));
    BatchOptions options;
    options.jobs = 2;
    options.hashes = true;
    options.preview = preview;
    const std::string path = dir / "run.jsonl";
    std::atomic<bool> stop{false};
    Console console(Task::kConvert, false, false);
    std::optional<ManifestWriter> manifest(std::in_place);
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kFail);
    ASSERT_FALSE(manifest->Open(path, false, "{\"run\":{}}"));
    PlanRun run = RunPlan(plan, options, console, stop, {.manifest = &*manifest});
    ASSERT_FALSE(manifest->Flush());
    manifest.reset();  // closed: on Windows no other handle may read it while it is written
    const std::vector<layer::Record> calls = layer.records();

    // Each line of the manifest by the offset it was written at.
    std::vector<std::uint8_t> bytes = GetFile(path);
    const std::string text(bytes.begin(), bytes.end());
    const RecordedImages recorded = ParseManifest(text);
    EXPECT_EQ(recorded.size(), plan.size());
    std::size_t written = 0;
    for (std::size_t at = 0; at < calls.size(); ++at) {
      if (calls[at].call != layer::Call::kWrite || calls[at].path != path ||
          calls[at].offset == 0) {
        continue;
      }
      const std::string line = text.substr(calls[at].offset, calls[at].size);
      const RecordedImages one = ParseManifest(line);
      ASSERT_EQ(one.size(), 1u) << line;
      const std::string& image = one.begin()->first;
      for (std::size_t later = at + 1; later < calls.size(); ++later) {
        EXPECT_NE(calls[later].path, image)
            << NameOf(calls[later].call) << " of " << image << " after its record";
      }
      std::vector<std::uint8_t> onDisk = GetFile(image);
      platform::Sha256Hasher hasher;
      hasher.Update(onDisk.data(), onDisk.size());
      EXPECT_EQ(one.begin()->second.imageSha256, Sha256Text(*hasher.Finish()));
      ++written;
    }
    EXPECT_EQ(written, plan.size());
  }
}

}  // namespace
