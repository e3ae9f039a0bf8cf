// Group commits: a group of images made durable together keeps, for each image, every promise of
// an image written alone, whatever call a crash, a power loss or a failure strikes.

#include "batch/commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/listing.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/run.h"
#include "call_order.h"
#include "common/le_bytes.h"
#include "converter/driver.h"
#include "file_layer.h"
#include "formats/img_format.h"
#include "platform/png.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

void OneByOne(std::size_t n, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < n; ++i) body(i);
}

// Three small scans whose images are committed as one group: the first and last new, the middle
// one over an older image (so that a valid header over wrong samples would show). On a file system
// whose flush vouches for its files (the parameter), or on one where each file is flushed alone.
class GroupOfThree : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    layer.FileSystemsVouch(GetParam());
    for (std::size_t i = 0; i < 3; ++i) {
      scans.push_back(dir / ("s" + std::to_string(i) + ".spm"));
      images.push_back(dir / ("s" + std::to_string(i) + ".img"));
      std::vector<std::uint8_t> bytes =
          ScanBytes({.dim1 = static_cast<std::int16_t>(9 + i), .dim2 = 11});
      PutFile(scans[i], bytes);
      newImages.push_back(*ConvertScanBytes(bytes));
    }
    oldImage = *ConvertScanBytes(ScanBytes({.dim1 = 5, .dim2 = 7}));
    // A first run waits for the clock to pass the new scans' times; the runs counted don't.
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(ConvertScanFile(scans[i].c_str(), images[i].c_str()).failure);
    }
  }

  bool Existed(std::size_t i) const { return i == 1; }

  void Prepare() const {
    for (std::size_t i = 0; i < 3; ++i) {
      std::filesystem::remove(images[i]);
      if (Existed(i)) PutFile(images[i], oldImage);
      if (pngs.empty()) continue;
      std::filesystem::remove(pngs[i]);
      if (!Existed(i)) continue;
      // The older image and its PNG are of the scan as it was before it was written again.
      PutFile(pngs[i], oldPng);
      const auto before = std::filesystem::last_write_time(scans[i]) - std::chrono::seconds(10);
      std::filesystem::last_write_time(images[i], before);
      std::filesystem::last_write_time(pngs[i], before);
    }
  }

  // The batch's steps for the group: each conversion up to its samples written, its older
  // header's flush its own, then the commit of the three, handed over in the order of their scans
  // or |reversed|, and with the last one on another file system where |twoFileSystems|. Returns
  // each image's failure.
  std::vector<std::optional<Failure>> Run(bool reversed = false, bool twoFileSystems = false,
                                          bool pngElsewhere = false) const {
    // The batch's own numbering of the images as they open; its flushes are the system's.
    GroupCommit numbering(GroupBounds{}, 0);
    ConversionSetup control;
    control.image.keepScanTime = true;
    control.group = numbering.Hook();
    control.group->flush = [](platform::File& file) { return platform::Flush(file); };
    std::vector<std::optional<Failure>> failures(3);
    std::vector<PendingImage> pending;
    std::vector<std::size_t> of;  // the image of each pending one
    for (std::size_t i = 0; i < 3; ++i) {
      if (!pngs.empty()) control.image.previewPath = pngs[i].c_str();
      Conversion conversion = ConvertScanFile(scans[i].c_str(), images[i].c_str(), control);
      failures[i] = conversion.failure;
      if (conversion.pending) {
        pending.push_back(std::move(*conversion.pending));
        of.push_back(i);
      }
    }
    std::vector<PendingImage*> group;
    for (PendingImage& image : pending) group.push_back(&image);
    if (reversed) {
      std::reverse(group.begin(), group.end());
      std::reverse(of.begin(), of.end());
    }
    if (twoFileSystems) ++group.back()->image.opened.id.device;
    if (pngElsewhere) ++group.back()->preview->opened.id.device;
    std::vector<std::optional<Failure>> committed = CommitGroup(group, OneByOne);
    // A conversion's failure of its PNG alone stands unless its image fails too.
    for (std::size_t k = 0; k < of.size(); ++k) {
      if (committed[k]) failures[of[k]] = committed[k];
    }
    return failures;
  }

  // What image |i| may be at any instant: no file (a new one), a file plainly not an image, the
  // complete new image, or the older image whole.
  bool Allowed(std::size_t i, const std::optional<std::vector<std::uint8_t>>& state) const {
    if (!state) return !Existed(i);
    const bool invalid = state->size() < 4 || LoadU32(*state, 0) != kImgVersionBits;
    return invalid || *state == newImages[i] || (Existed(i) && *state == oldImage);
  }

  std::optional<std::vector<std::uint8_t>> OnDisk(std::size_t i) const {
    if (!std::filesystem::exists(images[i])) return std::nullopt;
    return GetFile(images[i]);
  }

  // A run that no fault strikes, its calls recorded from its start.
  std::vector<std::optional<Failure>> CleanRun(bool reversed = false, bool twoFileSystems = false,
                                               bool pngElsewhere = false) {
    Prepare();
    layer.Arm(0, layer::Fault::kCrash);
    return Run(reversed, twoFileSystems, pngElsewhere);
  }

  // Stops a run at each call of the clean run just made, in turn, as a crash would, and calls
  // |check| on what each left.
  void EachCallCrashing(const std::function<void()>& check) {
    const std::size_t calls = layer.calls().size();
    for (std::size_t k = 1; k <= calls; ++k) {
      Prepare();
      layer.Arm(static_cast<int>(k), layer::Fault::kCrash);
      SCOPED_TRACE(testing::Message() << "stopped at call " << k << " of " << calls);
      EXPECT_THROW(Run(), layer::CrashHere);
      check();
    }
  }

  // Fails each call of a clean run that can fail, in turn, and hands each run's failures to
  // |check|. As many scans fail as the call says: the two new images for their folder's flush,
  // none for the file system's (each image's own flush then says whose the error was), one
  // otherwise.
  void EachCallFailing(
      const std::function<void(const std::vector<std::optional<Failure>>&)>& check) {
    ASSERT_FALSE(CleanRun()[0]);
    const std::vector<layer::Call> calls = layer.calls();
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      if (!layer::CanFail(calls[k - 1])) continue;
      Prepare();
      layer.Arm(static_cast<int>(k), layer::Fault::kFail);
      SCOPED_TRACE(testing::Message()
                   << "call " << k << " (" << NameOf(calls[k - 1]) << ") failed");
      std::vector<std::optional<Failure>> failures = Run();
      check(failures);
      const layer::Call call = calls[k - 1];
      EXPECT_EQ(std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f; }),
                call == layer::Call::kFlushFolder       ? 2
                : call == layer::Call::kFlushFileSystem ? 0
                                                        : 1);
    }
  }

  // Whether image |i| is the complete new image in every state that a power loss could leave.
  bool Durable(std::size_t i) const {
    auto written = layer.written().find(images[i]);
    if (written == layer.written().end()) return false;
    for (const auto& survivor : layer::SurvivingStates(written->second)) {
      if (survivor != newImages[i]) return false;
    }
    return true;
  }

  TempDir dir;
  std::vector<std::string> scans;
  std::vector<std::string> images;
  std::vector<std::vector<std::uint8_t>> newImages;
  std::vector<std::uint8_t> oldImage;
  std::vector<std::string> pngs;  // a PNG of each image, where the run makes them
  std::vector<std::uint8_t> oldPng;
  layer::FileLayer layer;  // in front of every call from the start, unarmed until a test arms it
};

TEST_P(GroupOfThree, NoStopLeavesAWrongImage) {
  for (const auto& failure : CleanRun()) ASSERT_FALSE(failure) << failure->what;
  const std::size_t calls = layer.calls().size();
  // Every image of a finished group is durable, its name included.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(Durable(i)) << "image " << i;

  int states = 0;
  EachCallCrashing([&] {
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(Allowed(i, OnDisk(i))) << "image " << i << " as the crash left it";
      auto written = layer.written().find(images[i]);
      if (written == layer.written().end()) continue;
      for (const auto& survivor : layer::SurvivingStates(written->second)) {
        ++states;
        EXPECT_TRUE(Allowed(i, survivor)) << "image " << i << " after a power loss";
      }
    }
  });
  EXPECT_GT(states, static_cast<int>(calls));
}

// A failure belongs to its image: the others of the group are complete, and the failed one is
// cleaned up as an image written alone would be. Only the flush of a folder fails every new image
// in it; one of the file system fails none, since each image's own flush then says whose the
// error was.
TEST_P(GroupOfThree, AFailureStrikesItsImageAlone) {
  EachCallFailing([&](const std::vector<std::optional<Failure>>& failures) {
    for (std::size_t i = 0; i < 3; ++i) {
      std::optional<std::vector<std::uint8_t>> state = OnDisk(i);
      if (!failures[i]) {
        EXPECT_EQ(state, newImages[i]) << "image " << i << " reported complete";
        EXPECT_TRUE(Durable(i)) << "image " << i << " reported complete";
        continue;
      }
      EXPECT_TRUE(Allowed(i, state)) << "image " << i << ": " << failures[i]->what;
      // A close that fails after the image was on the disk says so, and leaves it.
      if (failures[i]->what.ends_with(platform::left::kCompleteBefore)) {
        EXPECT_EQ(state, newImages[i]) << "image " << i;
        continue;
      }
      if (!Existed(i)) {
        EXPECT_FALSE(state) << "a new image that failed is removed";
      }
    }
  });
}

// The group's calls in the order that keeps each image safe: an older image's zeroed header
// flushed before its samples; every image's samples written before any header (the commit
// flushes them all at once), and flushed before its header is written; the headers and times
// flushed before the one flush of the folder of both new images, and all of it before the closes.
// Either one flush of the file system for every image's samples and another for the headers, or,
// where the file system can't vouch for its flush, each image's samples and header flushed alone.
TEST_P(GroupOfThree, TheCallsOfAGroupInOrder) {
  using order::Step;
  ASSERT_FALSE(CleanRun()[0]);
  const std::vector<layer::Call>& calls = layer.calls();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "image " << i);
    const std::vector<Step> steps = order::StepsOf(layer.records(), images[i]);
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kSamples, Step::kCut}, Step::kHeader));
    EXPECT_TRUE(
        order::AllBefore(steps, {Step::kSamples, Step::kCut, Step::kHeader}, {Step::kSetTime}));
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kHeader, Step::kSetTime}, Step::kFlushFolder));
    EXPECT_TRUE(order::AllBefore(steps, {Step::kFlushFolder}, {Step::kClose}));
    EXPECT_EQ(steps.back(), Step::kClose);
    // Its one piece is sent on its way: the commit flushes it later.
    EXPECT_EQ(order::Count(steps, Step::kWriteBack), 1);
    EXPECT_TRUE(order::AllBefore(steps, {Step::kSamples}, {Step::kWriteBack}));
    EXPECT_EQ(order::Count(steps, Step::kCut), Existed(i) ? 1 : 0);
    if (Existed(i)) {
      EXPECT_TRUE(order::FlushedBefore(steps, {Step::kZeroedHeader}, Step::kSamples));
      EXPECT_TRUE(order::FlushedBefore(steps, {Step::kZeroedHeader}, Step::kCut));
    }
  }
  EXPECT_TRUE(order::AllBefore(order::StepsOf(layer.records(), images),
                               {Step::kSamples, Step::kCut}, {Step::kHeader}));
  EXPECT_EQ(order::Count(calls, layer::Call::kFlushFolder), 1);
  EXPECT_EQ(order::Count(calls, layer::Call::kFlushFileSystem), GetParam() ? 2 : 1);
  // The older image's zeroed header; and, alone, each image's samples and header.
  EXPECT_EQ(order::Count(calls, layer::Call::kFlush), GetParam() ? 1 : 7);
}

// A flush of the file system vouches only for the files opened no later than the one it goes
// through (it reports the errors since that file's open), and only for those on that file system.
TEST_P(GroupOfThree, FlushesTheFileSystemThroughTheImageOpenedFirst) {
  for (const auto& failure : CleanRun(/*reversed=*/true)) ASSERT_FALSE(failure) << failure->what;
  EXPECT_EQ(layer.fileSystemFlushes(), std::vector<std::string>(GetParam() ? 2 : 1, images[0]));

  for (const auto& failure : CleanRun(false, /*twoFileSystems=*/true)) ASSERT_FALSE(failure);
  EXPECT_TRUE(layer.fileSystemFlushes().empty());
  // Each image's samples and header flushed on their own, and the older one's zeroed header.
  EXPECT_EQ(std::count(layer.calls().begin(), layer.calls().end(), layer::Call::kFlush), 7);
}

// A failed write may take other files' changes with it (ext4 without a journal writes a block of
// sixteen inodes for one file's flush, and tells its failure to that file alone): after one, the
// others are given their headers and times again and flushed once more.
TEST_P(GroupOfThree, AfterAFailureTheOthersAreWrittenAndFlushedAgain) {
  ASSERT_FALSE(CleanRun()[0]);
  std::vector<layer::Call> calls = layer.calls();
  auto count = [](const std::vector<layer::Call>& of, layer::Call call) {
    return std::count(of.begin(), of.end(), call);
  };
  EXPECT_EQ(count(calls, layer::Call::kSetTime), 3);
  // The first header's write, just before the first time set.
  const auto header = std::find(calls.begin(), calls.end(), layer::Call::kSetTime) - 1;
  ASSERT_EQ(*header, layer::Call::kWrite);
  Prepare();
  layer.Arm(static_cast<int>(header - calls.begin()) + 1, layer::Fault::kFail);
  std::vector<std::optional<Failure>> failures = Run();
  EXPECT_EQ(std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f; }), 1);
  // Two headers and times, then the same two again, each flushed after.
  const std::vector<layer::Call>& again = layer.calls();
  EXPECT_EQ(count(again, layer::Call::kSetTime), 4);
  const auto lastTime = std::find(again.rbegin(), again.rend(), layer::Call::kSetTime);
  EXPECT_EQ(std::count(again.rbegin(), lastTime, layer::Call::kFlush), 1);
  for (std::size_t i = 0; i < 3; ++i) {
    if (!failures[i]) {
      EXPECT_TRUE(Durable(i)) << "image " << i;
    }
  }
}

// A stop asked for while the headers are written cuts those still to be written, and those
// images are cleaned up as interrupted; the images whose headers were written before it stay
// converted and durable, and none is written again (which the stop would cut, failing an image
// that is whole).
TEST_P(GroupOfThree, AStopAmongTheHeadersCutsOnlyThoseStillToBeWritten) {
  ASSERT_FALSE(CleanRun()[0]);
  std::vector<layer::Call> calls = layer.calls();
  // The last header's write, just before the last time set.
  const auto last = std::find(calls.rbegin(), calls.rend(), layer::Call::kSetTime) + 1;
  ASSERT_EQ(*last, layer::Call::kWrite);
  Prepare();
  layer.Arm(static_cast<int>(calls.rend() - last), layer::Fault::kStop);
  std::vector<std::optional<Failure>> failures = Run();
  ASSERT_TRUE(failures[2]);
  EXPECT_TRUE(failures[2]->interrupted) << failures[2]->what;
  EXPECT_FALSE(OnDisk(2)) << "a new image cut short is removed";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(failures[i]) << failures[i]->what;
    EXPECT_TRUE(Durable(i)) << "image " << i;
    EXPECT_EQ(OnDisk(i), newImages[i]) << "image " << i;
  }
  const std::vector<layer::Call>& again = layer.calls();
  EXPECT_EQ(std::count(again.begin(), again.end(), layer::Call::kSetTime), 2);
}

INSTANTIATE_TEST_SUITE_P(FileSystem, GroupOfThree, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& vouching) {
                           return vouching.param ? "FlushedWhole" : "FlushedFileByFile";
                         });

// The group of three with a PNG of each image (the middle one over an older image and its PNG):
// each PNG is written but for its signature by its conversion, flushed with the group's samples,
// and given its signature once its image is complete.
class PreviewedGroup : public GroupOfThree {
 protected:
  void SetUp() override {
    GroupOfThree::SetUp();
    TempDir alone;
    for (std::size_t i = 0; i < 3; ++i) {
      pngs.push_back(dir / ("s" + std::to_string(i) + ".png"));
      // The PNG that a conversion of its own writes.
      ConversionSetup control;
      const std::string png = alone / "a.png";
      control.image.previewPath = png.c_str();
      ASSERT_FALSE(ConvertScanFile(scans[i].c_str(), (alone / "a.img").c_str(), control).failure);
      newPngs.push_back(GetFile(png));
    }
    oldPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    oldPng.resize(4096, 7);  // longer than the new ones, so that a PNG not cut to its length shows
  }

  std::optional<std::vector<std::uint8_t>> PngOnDisk(std::size_t i) const {
    if (!std::filesystem::exists(pngs[i])) return std::nullopt;
    return GetFile(pngs[i]);
  }

  // What PNG |i| may be: no file, a file that does not start as a PNG does, the new PNG, or the
  // older one; beside the image as it is in |image| (where known), the new PNG only beside the
  // complete new image and the older one beside any other.
  bool PngAllowed(std::size_t i, const std::optional<std::vector<std::uint8_t>>& png,
                  const std::optional<std::vector<std::uint8_t>>* image = nullptr) const {
    if (!png || png->size() < 8 ||
        !std::equal(png->begin(), png->begin() + 8, std::begin(platform::kPngSignature)))
      return true;
    const bool imageNew = image && *image == newImages[i];
    if (*png == newPngs[i]) return !image || imageNew;
    return Existed(i) && *png == oldPng && !imageNew;
  }

  // quelbex-batch --update --preview over the three scans, in this process, on its threads: out
  // of the layer's way.
  void SecondRun() {
    layer.Pause();
    BatchOptions options;
    options.inputs = scans;
    options.update = true;
    options.preview = true;
    options.jobs = 1;
    std::atomic<bool> stop{false};
    std::vector<PlannedScan> plan = PlanBatch(ListScans(options, stop).scans, {});
    Console console(Task::kConvert, false, false);
    RunPlan(plan, options, console, stop);
    layer.Resume();
  }

  std::vector<std::vector<std::uint8_t>> newPngs;
};

// A crash at any call leaves each image and each PNG absent, plainly invalid or complete and
// right, and never a PNG beside an image that it is not of; a power loss then keeps no more; and a
// second run with --update makes whatever is missing.
TEST_P(PreviewedGroup, NoStopLeavesAWrongPngAndASecondRunMakesWhatIsMissing) {
  for (const auto& failure : CleanRun()) ASSERT_FALSE(failure) << failure->what;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Durable(i)) << "image " << i;
    EXPECT_EQ(PngOnDisk(i), newPngs[i]) << "PNG " << i;
  }
  const std::size_t calls = layer.calls().size();
  int states = 0;
  EachCallCrashing([&] {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto image = OnDisk(i);
      EXPECT_TRUE(Allowed(i, image)) << "image " << i << " as the crash left it";
      EXPECT_TRUE(PngAllowed(i, PngOnDisk(i), &image)) << "PNG " << i << " as the crash left it";
      auto written = layer.written().find(pngs[i]);
      if (written == layer.written().end()) continue;
      for (const auto& survivor : layer::SurvivingStates(written->second)) {
        ++states;
        EXPECT_TRUE(PngAllowed(i, survivor)) << "PNG " << i << " after a power loss";
      }
    }
    SecondRun();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(OnDisk(i), newImages[i]) << "image " << i << " after a second run";
      EXPECT_EQ(PngOnDisk(i), newPngs[i]) << "PNG " << i << " after a second run";
    }
  });
  EXPECT_GT(states, static_cast<int>(calls));
}

// A failure of any call fails one scan (two for their folder's flush, none for the file system's):
// the others' images and PNGs are complete, and the failed one's are never wrong; a PNG that
// fails leaves its image complete.
TEST_P(PreviewedGroup, AFailureStrikesItsImageAndPngAlone) {
  EachCallFailing([&](const std::vector<std::optional<Failure>>& failures) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto image = OnDisk(i);
      const auto png = PngOnDisk(i);
      if (!failures[i]) {
        EXPECT_TRUE(Durable(i)) << "image " << i << " reported complete";
        EXPECT_EQ(png, newPngs[i]) << "PNG " << i << " reported complete";
        continue;
      }
      EXPECT_TRUE(Allowed(i, image)) << "image " << i << ": " << failures[i]->what;
      if (!failures[i]->what.starts_with("preview ")) {
        EXPECT_TRUE(PngAllowed(i, png, &image)) << "PNG " << i << ": " << failures[i]->what;
        if (!Existed(i)) {
          EXPECT_FALSE(png) << "a new PNG of an image that failed is removed";
        }
        continue;
      }
      EXPECT_TRUE(Durable(i)) << "image " << i << " of a PNG that failed";
      // An older PNG that could not be opened or zeroed stays older than its image, as a PNG
      // that is out of date, and --update makes it again.
      EXPECT_TRUE(PngAllowed(i, png, &image) ||
                  (png == oldPng && std::filesystem::last_write_time(pngs[i]) <
                                        std::filesystem::last_write_time(images[i])))
          << "PNG " << i << ": " << failures[i]->what;
    }
  });
}

// Each PNG in its safe order: an older one's signature zeroed and flushed before its body, the
// body flushed before the signature, which is written only once its image is closed, complete.
// The bodies are flushed with the group's samples where the file system vouches for its flush,
// and by their own flushes otherwise; no PNG adds a flush of its own after its signature.
TEST_P(PreviewedGroup, TheCallsOfAPreviewedGroupInOrder) {
  using order::Step;
  for (const auto& failure : CleanRun()) ASSERT_FALSE(failure) << failure->what;
  const std::vector<layer::Record>& records = layer.records();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "PNG " << i);
    const std::vector<Step> steps = order::StepsOf(records, pngs[i]);
    EXPECT_TRUE(order::FlushedBefore(steps, {Step::kSamples, Step::kCut}, Step::kHeader));
    EXPECT_EQ(order::Count(steps, Step::kHeader), 1);
    if (Existed(i)) {
      EXPECT_TRUE(order::FlushedBefore(steps, {Step::kZeroedHeader}, Step::kSamples));
    }
    auto at = [&](const std::string& path, layer::Call call, bool last) {
      auto is = [&](const layer::Record& r) { return r.path == path && r.call == call; };
      return last ? records.rend() - std::find_if(records.rbegin(), records.rend(), is)
                  : std::find_if(records.begin(), records.end(), is) - records.begin() + 1;
    };
    const auto signature = std::find_if(records.begin(), records.end(), [&](const auto& r) {
      return r.path == pngs[i] && r.call == layer::Call::kWrite && r.offset == 0 && !r.zeros;
    });
    EXPECT_GT(signature - records.begin() + 1, at(images[i], layer::Call::kClose, true));
    EXPECT_GT(at(pngs[i], layer::Call::kClose, true), signature - records.begin());
  }
  const std::vector<layer::Call>& calls = layer.calls();
  EXPECT_EQ(order::Count(calls, layer::Call::kFlushFileSystem), GetParam() ? 2 : 1);
  // The older image's and the older PNG's zeros; alone, each image's samples and header and each
  // PNG's body.
  EXPECT_EQ(order::Count(calls, layer::Call::kFlush), GetParam() ? 2 : 11);
}

// A flush of the file system vouches for no PNG on another one (a PNG path that is a link
// there): each file of the group then keeps its own flushes.
TEST_P(PreviewedGroup, APngOnAnotherFileSystemKeepsEachFilesFlushes) {
  for (const auto& failure : CleanRun(false, false, /*pngElsewhere=*/true)) {
    ASSERT_FALSE(failure) << failure->what;
  }
  EXPECT_TRUE(layer.fileSystemFlushes().empty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Durable(i)) << "image " << i;
    EXPECT_EQ(PngOnDisk(i), newPngs[i]) << "PNG " << i;
    EXPECT_TRUE(order::FlushedBefore(order::StepsOf(layer.records(), pngs[i]),
                                     {order::Step::kSamples}, order::Step::kHeader));
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystem, PreviewedGroup, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& vouching) {
                           return vouching.param ? "FlushedWhole" : "FlushedFileByFile";
                         });

// A conversion that writes a PNG hands its image over with the PNG written but for its signature,
// which the group's commit writes once the image is complete: the same PNG as one written alone.
TEST(GroupCommit, AConversionWithAPreviewHandsItsImageAndPngOver) {
  TempDir dir;
  const std::string scan = dir / "a.spm";
  const std::string image = dir / "a.img";
  const std::string preview = dir / "a.png";
  const std::vector<std::uint8_t> bytes = ScanBytes({.dim1 = 9, .dim2 = 11});
  PutFile(scan, bytes);
  ConversionSetup control;
  control.image.previewPath = preview.c_str();
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), image.c_str(), control).failure);
  const std::vector<std::uint8_t> alone = GetFile(preview);
  std::filesystem::remove(preview);
  control.group = {.flush = [](platform::File& file) { return platform::Flush(file); }};
  Conversion conversion = ConvertScanFile(scan.c_str(), image.c_str(), control);
  ASSERT_FALSE(conversion.failure) << conversion.failure->what;
  ASSERT_TRUE(conversion.pending);
  ASSERT_TRUE(conversion.pending->preview);
  const std::vector<std::uint8_t> before = GetFile(preview);
  EXPECT_FALSE(std::equal(before.begin(), before.begin() + 8, platform::kPngSignature))
      << "a PNG that passes for complete before its image is";
  PendingImage* group[] = {&*conversion.pending};
  ASSERT_FALSE(CommitGroup(group, OneByOne)[0]);
  EXPECT_EQ(GetFile(image), *ConvertScanBytes(bytes));
  EXPECT_EQ(GetFile(preview), alone);
}

// A group's flushes are made at once, or the system can't commit them together: each call here
// waits until all have begun. The second round finds the threads asleep since the first.
TEST(ParallelCalls, MakesTheCallsAtOnce) {
  ParallelCalls parallel(3);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::condition_variable arrived;
    int begun = 0;
    bool met = true;
    parallel.Run(4, [&](std::size_t) {
      std::unique_lock lock(mutex);
      ++begun;
      arrived.notify_all();
      met = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return begun == 4; }) && met;
    });
    EXPECT_TRUE(met) << begun << " of 4 calls at once";
  }
}

TEST(ParallelCalls, RunsEachCallOnceWhateverTheThreads) {
  for (int threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    ParallelCalls parallel(threads);
    for (std::size_t n : {0u, 1u, 3u, 100u}) {
      std::vector<std::atomic<int>> ran(n);
      parallel.Run(n, [&](std::size_t i) { ++ran[i]; });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << "call " << i;
    }
  }
}

// Groups form while the committer is busy: images wait for the next group within its bounds, and
// one larger than they allow goes alone. Every image handed over is done once, in the order handed
// over.
TEST(GroupCommit, GroupsStayWithinTheirBoundsAndEveryImageIsDone) {
  TempDir dir;
  struct Case {
    GroupBounds bounds;
    std::size_t images;
    std::uint64_t bytes;    // of each
    std::size_t largest;    // group that the bounds allow
    bool previews = false;  // each image with its PNG, which a group holds open as well
  } cases[] = {
      {{.images = 4, .bytes = 1 << 20}, 40, 100, 4},
      {{.images = 64, .bytes = 1000}, 40, 300, 3},
      {{.images = 64, .bytes = 100}, 5, 300, 1},
      {{.images = 4, .bytes = 1 << 20}, 40, 100, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bounds.images << " images, " << c.bounds.bytes << " bytes");
    std::vector<std::string> paths;
    std::vector<PendingImage> images(c.images);
    std::vector<std::string> pngs;
    for (std::size_t i = 0; i < c.images; ++i) pngs.push_back(dir / (std::to_string(i) + ".png"));
    for (std::size_t i = 0; i < c.images; ++i) {
      paths.push_back(dir / std::to_string(i));
      std::filesystem::remove(paths[i]);
      images[i].image = ImgAt(paths[i].c_str());
      ASSERT_FALSE(OpenImgFile(images[i].image));
      images[i].image.position = c.bytes;  // as though its samples were written
      if (c.previews) {
        std::filesystem::remove(pngs[i]);
        images[i].preview = ImgAt(pngs[i].c_str());
        ASSERT_FALSE(OpenImgFile(*images[i].preview));
      }
    }
    std::vector<std::size_t> done;
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kCrash);
    {
      // No flush threads: every call is the committer's, in its order, while this thread hands
      // the images over.
      GroupCommit commit(c.bounds, 0);
      for (std::size_t i = 0; i < c.images; ++i) {
        commit.Hand(std::move(images[i]), [&done, i](std::optional<Failure> failure) {
          EXPECT_FALSE(failure);
          done.push_back(i);
        });
      }
      commit.Finish();
    }
    ASSERT_EQ(done.size(), c.images);
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i);
    for (std::size_t i = 0; i < c.images; ++i) {
      EXPECT_EQ(GetFile(paths[i]).size(), kImgHeaderSize);
      if (c.previews) {
        EXPECT_EQ(GetFile(pngs[i]).size(), sizeof platform::kPngSignature);
      }
    }
    // A group ends with the flush of its folder, then the closes of its images.
    std::size_t largest = 0, closed = 0;
    const std::vector<layer::Call>& calls = layer.calls();
    for (std::size_t at = 0; at < calls.size(); ++at) {
      if (calls[at] != layer::Call::kFlushFolder) continue;
      std::size_t group = 0;
      while (at + 1 + group < calls.size() && calls[at + 1 + group] == layer::Call::kClose) ++group;
      EXPECT_GT(group, 0u) << "call " << at << " ends no group";
      EXPECT_LE(group, c.largest);
      largest = std::max(largest, group);
      closed += group;
    }
    EXPECT_EQ(closed, c.images);
    // The committer is busy with its first image while the others are handed over.
    if (c.largest > 1) {
      EXPECT_GT(largest, 1u) << "no group formed";
    }
    // An image alone keeps its own flushes: the file system's would wait for all its other writes.
    if (c.largest == 1) {
      EXPECT_TRUE(layer.fileSystemFlushes().empty());
    }
  }
}

// With no thread for the committer (a thread limit), each image is committed by its caller.
TEST(GroupCommit, WithoutAThreadEachImageIsCommittedAlone) {
  TempDir dir;
  const std::string path = dir / "a.img";
  ThreadStarter none = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  GroupCommit commit(GroupBounds{}, 4, none);
  PendingImage image;
  image.image = ImgAt(path.c_str());
  ASSERT_FALSE(OpenImgFile(image.image));
  EXPECT_EQ(commit.Flush(image.image.handle), 0);
  const auto caller = std::this_thread::get_id();
  bool done = false;
  commit.Hand(std::move(image), [&](std::optional<Failure> failure) {
    EXPECT_FALSE(failure);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(GetFile(path).size(), kImgHeaderSize);
}

}  // namespace
