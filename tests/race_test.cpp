// Other programs at the run's files, at a known call of the run, forced in process through the test
// layer: a scan that shrinks or changes while it is read is refused, and an image whose folder
// went away says that nothing is left.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "converter/driver.h"
#include "file_layer.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

#if !defined(_WIN32)
// (Windows removes no folder that holds an open file, and keeps no change time.)

// The image path as the run finds it: what it held before the first run, or nothing.
class ImagePath {
 public:
  explicit ImagePath(std::string img) : img_(std::move(img)) {
    if (std::filesystem::exists(img_)) held_ = GetFile(img_);
  }
  void Restore() const {
    std::filesystem::remove(img_);
    if (held_) PutFile(img_, *held_);
  }

 private:
  std::string img_;
  std::optional<std::vector<std::uint8_t>> held_;
};

// A run of quelbex on |scan| and |img| with |act| done just before its first call |at|: the run
// goes on as if nothing had happened.
RunOutcome RunWithActAt(layer::Call at, const std::string& scan, const std::string& img,
                        const std::function<void()>& act) {
  const ImagePath path(img);
  RunInProcess(scan, img);  // waits once for the clock to pass the new scan's times
  path.Restore();
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  EXPECT_EQ(RunInProcess(scan, img).status, 0);
  const std::vector<layer::Call> calls = layer.calls();
  const auto call = std::find(calls.begin(), calls.end(), at);
  EXPECT_NE(call, calls.end());
  path.Restore();
  layer.Arm(static_cast<int>(call - calls.begin()) + 1, layer::Fault::kNone);
  layer.BeforeFault(act);
  RunOutcome run = RunInProcess(scan, img);
  EXPECT_TRUE(layer.fired());
  return run;
}

// Does |act| to the file at |path| again until its change time moves: a change in the clock's
// same tick as the file's last would keep every time of the file (the coarse clock's case, a
// test of its own).
void InAnotherTick(const std::string& path, const std::function<void()>& act) {
  auto changed = [&path] {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto before = changed();
  for (int tries = 0; tries < 1000; ++tries) {
    act();
    if (changed() != before) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the clock never moved";
}

class Race : public testing::Test {
 protected:
  TempDir dir;
  const std::string scan = dir / "in.spm";
  const std::string img = dir / "out.img";
  const std::vector<std::uint8_t> scanBytes = ScanBytes({.dim1 = 20, .dim2 = 30});
  const std::vector<std::uint8_t> other =
      ScanBytes({.dim1 = 20, .dim2 = 30, .raw = std::vector<std::int16_t>(600, 5)});
};

// The file was large enough at its open: a read that ends early is a change, not a short scan.
TEST_F(Race, AScanThatShrinksAfterTheSizeCheckIsRefusedAsChanged) {
  const struct {
    layer::Call at;
    std::uintmax_t size;
  } cases[] = {{layer::Call::kRead, 100}, {layer::Call::kAllocate, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(layer::NameOf(c.at));
    PutFile(scan, scanBytes);
    RunOutcome run =
        RunWithActAt(c.at, scan, img, [&] { std::filesystem::resize_file(scan, c.size); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quelbex: " + scan + ": the scan file changed while it was read\n");
    EXPECT_FALSE(std::filesystem::exists(img));
  }
}

TEST_F(Race, AScanRewrittenWhileItIsReadIsRefused) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an older image" : "a new image");
    PutFile(scan, scanBytes);
    if (existing) PutFile(img, {'o', 'l', 'd'});
    RunOutcome run = RunWithActAt(layer::Call::kAllocate, scan, img,
                                  [&] { InAnotherTick(scan, [&] { PutFile(scan, other); }); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quelbex: " + scan + ": the scan file changed while it was read\n");
    if (existing) {
      EXPECT_EQ(GetFile(img), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(img));
    }
  }
}

// A mode change, and a rewrite of the same size that puts the old times back (as cp -p and
// touch -r do): only the change time tells.
TEST_F(Race, AChangeOfTheChangeTimeAloneIsSeen) {
  const std::vector<std::function<void()>> changes = {
      [&] {
        std::filesystem::permissions(
            scan, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      },
      [&] {
        const auto modified = std::filesystem::last_write_time(scan);
        PutFile(scan, other);
        std::filesystem::last_write_time(scan, modified);
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "chmod" : "a rewrite that keeps the modification time");
    PutFile(scan, scanBytes);
    RunOutcome run =
        RunWithActAt(layer::Call::kAllocate, scan, img, [&] { InAnotherTick(scan, changes[i]); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quelbex: " + scan + ": the scan file changed while it was read\n");
    EXPECT_FALSE(std::filesystem::exists(img));
  }
}

TEST_F(Race, AnImageWhoseFolderWentAwaySaysNothingIsLeft) {
  PutFile(scan, scanBytes);
  std::filesystem::create_directory(dir / "sub");
  const std::string inSub = dir / "sub/a.img";
  RunOutcome run = RunWithActAt(layer::Call::kFlushFolder, scan, inSub,
                                [&] { std::filesystem::remove_all(dir / "sub"); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quelbex: " + inSub +
                         ": can't flush the image file's folder: No such file or directory; "
                         "nothing is left at the path\n");
}

// On a file system of whole seconds a scan written in this second is read only once the clock
// has passed that second: a rewrite in the same second after the read began would keep every
// time of the file.
TEST_F(Race, AScanOfTheClocksSecondIsReadOnceTheClockHasPassedIt) {
  PutFile(scan, scanBytes);
  const std::int64_t second = platform::FileTimeUnitsPerSecond();
  const std::int64_t written = std::int64_t{1700000001} * second;  // an odd second: not FAT's
  layer::FileLayer layer;
  layer.StampFiles(written);
  // A moment before the next second, then past it.
  std::vector<std::int64_t> readings;
  layer.SetFileClock([&] {
    readings.push_back(written + second + (readings.empty() ? -1 : 1) * (second / 1000));
    return readings.back();
  });
  // Another program rewrites the scan once it is open, stamped with the second the clock last
  // told.
  ConversionSetup setup;
  setup.run.scanOpened = [&] {
    PutFile(scan, other);
    layer.StampFiles(readings.back() / second * second);
  };
  Conversion check = CheckScanFile(scan.c_str(), setup);
  ASSERT_TRUE(check.failure);
  EXPECT_EQ(check.failure->what, "the scan file changed while it was read");
}
#endif

}  // namespace
