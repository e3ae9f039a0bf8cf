// Unit tests of the watch's pure core: when a scan noticed by an event or a rescan is taken, as
// told by times and facts given as values, and which failures are tried again, when.

#include "batch/watch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // the system's error codes
#endif

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = SettleQueue::Clock;
using platform::Kind;
using platform::PathInfo;

PathInfo Regular(std::uint64_t bytes, std::int64_t modified = 100) {
  PathInfo info;
  info.kind = Kind::kRegular;
  info.id = {1, 7};
  info.bytes = bytes;
  info.modified = modified;
  return info;
}

// One step of a scan's life: an event that tells of it, or a look at the queue at a time.
struct Step {
  enum { kNotice, kTake } what;
  int ms;                   // since the start
  PathInfo info;            // noticed, or what the system says at the look
  bool finished = false;    // for kNotice
  bool taken = false;       // for kTake: the scan is taken then
  std::optional<int> next;  // for kTake: when the queue is due next after it, if at all
};

TEST(SettleQueue, TakesAScanOnceItHasRestedAndOnlyAsItWasSeen) {
  struct Case {
    const char* name;
    Clock::duration settle;
    std::vector<Step> steps;
  };
  const PathInfo small = Regular(10), large = Regular(20), later = Regular(20, 101);
  PathInfo other = large;
  other.id.index = 8;
  PathInfo stream;
  stream.kind = Kind::kStream;
  const Case cases[] = {
      {"rests, then is taken",
       2s,
       {{Step::kNotice, 0, small},
        {.what = Step::kTake, .ms = 1999, .info = small, .next = 2000},
        {.what = Step::kTake, .ms = 2000, .info = small, .taken = true}}},
      {"each event starts the rest again",
       2s,
       {{Step::kNotice, 0, small},
        {Step::kNotice, 1500, large},
        {.what = Step::kTake, .ms = 2000, .info = large, .next = 3500},
        {.what = Step::kTake, .ms = 3500, .info = large, .taken = true}}},
      {"a change with no event rests again",
       2s,
       {{Step::kNotice, 0, small},
        {.what = Step::kTake, .ms = 2000, .info = large, .next = 4000},
        {.what = Step::kTake, .ms = 4000, .info = large, .taken = true}}},
      {"a new time alone is a change",
       1s,
       {{Step::kNotice, 0, large}, {.what = Step::kTake, .ms = 1000, .info = later, .next = 2000}}},
      {"another file at the path is a change",
       1s,
       {{Step::kNotice, 0, large}, {.what = Step::kTake, .ms = 1000, .info = other, .next = 2000}}},
      {"a scan gone is dropped", 1s, {{Step::kNotice, 0, small}, {Step::kTake, 1000, {}}}},
      {"a FIFO put in its place is dropped, never taken",
       1s,
       {{Step::kNotice, 0, small}, {Step::kTake, 1000, stream}, {Step::kTake, 5000, stream}}},
      {"no settle time: a close takes it at once",
       0s,
       {{.what = Step::kNotice, .ms = 0, .info = small, .finished = true},
        {.what = Step::kTake, .ms = 0, .info = small, .taken = true}}},
      {"no settle time: a writer at work is waited for until its close",
       0s,
       {{Step::kNotice, 0, small},
        {Step::kTake, 60000, small},
        {.what = Step::kNotice, .ms = 60001, .info = large, .finished = true},
        {.what = Step::kTake, .ms = 60001, .info = large, .taken = true}}},
      {"no settle time: written again after its close, it waits for the next",
       0s,
       {{.what = Step::kNotice, .ms = 0, .info = small, .finished = true},
        {Step::kNotice, 1, large},
        {Step::kTake, 5000, large}}},
      {"no settle time: changed after its close with no event, it waits for the next",
       0s,
       {{.what = Step::kNotice, .ms = 0, .info = small, .finished = true},
        {Step::kTake, 1, large},
        {.what = Step::kNotice, .ms = 2, .info = large, .finished = true},
        {.what = Step::kTake, .ms = 2, .info = large, .taken = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleQueue queue(c.settle);
    const Clock::time_point start{};
    ScanItem item{"in/a.spm", "a.spm"};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      Clock::time_point at = start + std::chrono::milliseconds(step.ms);
      if (step.what == Step::kNotice) {
        queue.Notice(item, step.info, step.finished, at);
      } else {
        std::vector<std::string> looked;
        std::vector<ScanItem> taken = queue.TakeDue(at, [&](const std::string& path) {
          looked.push_back(path);
          return step.info;
        });
        EXPECT_EQ(taken.size(), step.taken ? 1u : 0u);
        if (step.taken) {
          EXPECT_EQ(taken[0].scan, "in/a.spm");
          EXPECT_EQ(taken[0].relative, "a.spm");
        }
        // The system is asked only of what is due.
        EXPECT_LE(looked.size(), 1u);
        std::optional<Clock::time_point> next = queue.NextDue();
        EXPECT_EQ(next, step.next ? std::optional(start + std::chrono::milliseconds(*step.next))
                                  : std::nullopt);
      }
    }
  }
}

TEST(SettleQueue, TakesEachScanOfManyOnceAndAsksOnlyOfThoseDue) {
  SettleQueue queue(1s);
  const Clock::time_point start{};
  for (int i = 0; i < 100; ++i) {
    std::string name = "in/s" + std::to_string(i) + ".spm";
    queue.Notice({name, name.substr(3)}, Regular(10), false,
                 start + std::chrono::milliseconds(i < 50 ? 0 : 500));
  }
  int looks = 0;
  auto look = [&](const std::string&) {
    ++looks;
    return Regular(10);
  };
  EXPECT_EQ(queue.TakeDue(start + 999ms, look).size(), 0u);
  EXPECT_EQ(queue.TakeDue(start + 1000ms, look).size(), 50u);
  EXPECT_EQ(looks, 50);
  EXPECT_EQ(queue.NextDue(), start + 1500ms);
  EXPECT_EQ(queue.TakeDue(start + 2000ms, look).size(), 50u);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.NextDue(), std::nullopt);
}

TEST(SettleQueue, OneFileBelowTwoFoldersIsTwoScans) {
  // -r in in/sub: in/sub/s0.spm is s0.spm of in/sub and sub/s0.spm of in, with an image each.
  SettleQueue queue(1s);
  const Clock::time_point start{};
  queue.Notice({"in/sub/s0.spm", "s0.spm"}, Regular(10), false, start);
  queue.Notice({"in/sub/s0.spm", "sub/s0.spm"}, Regular(10), false, start);
  queue.Notice({"in/sub/s0.spm", "s0.spm"}, Regular(10), false, start);
  std::vector<ScanItem> taken =
      queue.TakeDue(start + 1s, [](const std::string&) { return Regular(10); });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].relative, "s0.spm");
  EXPECT_EQ(taken[1].relative, "sub/s0.spm");
}

TEST(SettleQueue, AScanToBeTriedAgainIsDueWhenToldUnlessItChanges) {
  struct Case {
    const char* name;
    PathInfo then;  // what the system says of it when it is due
    bool taken;
    std::optional<int> next;
  };
  const Case cases[] = {
      {"unchanged: taken then, whatever the settle time", Regular(10), true, std::nullopt},
      {"a new version rests as any change does", Regular(20), false, 7000 + 2000},
      {"gone: dropped", PathInfo{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleQueue queue(2s);
    const Clock::time_point start{};
    queue.Again({"in/a.spm", "a.spm"}, Regular(10), start + 7s);
    EXPECT_EQ(queue.NextDue(), start + 7s);
    auto look = [&](const std::string&) { return c.then; };
    EXPECT_EQ(queue.TakeDue(start + 6999ms, look).size(), 0u);
    EXPECT_EQ(queue.TakeDue(start + 7s, look).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(queue.NextDue(),
              c.next ? std::optional(start + std::chrono::milliseconds(*c.next)) : std::nullopt);
  }
}

TEST(Retry, WhatTheSystemRefusedIsTriedAgainAndTheScansOwnFaultsWait) {
  struct Case {
    platform::ErrorCode error;
    bool again;
  };
  const Case cases[] = {
#ifdef _WIN32
      {ERROR_DISK_FULL, true},
      {ERROR_ACCESS_DENIED, true},
      {ERROR_WRITE_PROTECT, true},
      {ERROR_CRC, true},
#else
      {ENOSPC, true},
      {EDQUOT, true},
      {EACCES, true},
      {EPERM, true},
      {EROFS, true},
      {EIO, true},
#endif
      {platform::kSharingViolation, true},  // a writer still holds the scan (Windows)
      {0, false},  // refused for its content (header, size, changed while read) or by the plan
      {platform::kInterrupted, false},  // a stop, which ends the watch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(TriedAgainUnchanged(c.error), c.again);
  }
}

TEST(Retry, TheWaitDoublesFromASecondToAMinute) {
  const std::pair<int, int> schedule[] = {{1, 1},  {2, 2},  {3, 4},  {4, 8},        {5, 16},
                                          {6, 32}, {7, 60}, {8, 60}, {1000000, 60}, {0, 1}};
  for (auto [failures, seconds] : schedule) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(RetryDelay(failures), std::chrono::seconds(seconds));
  }
}

TEST(SettleQueue, SameVersionIsOneRegularFileOfOneSizeAndTime) {
  PathInfo a = Regular(10);
  PathInfo b = a;
  EXPECT_TRUE(SameVersion(a, b));
  b.bytes = 11;
  EXPECT_FALSE(SameVersion(a, b));
  b = a;
  b.modified = 101;
  EXPECT_FALSE(SameVersion(a, b));
  b = a;
  b.id.device = 2;
  EXPECT_FALSE(SameVersion(a, b));
  b = a;
  a.kind = b.kind = Kind::kStream;
  EXPECT_FALSE(SameVersion(a, b));
  EXPECT_FALSE(SameVersion(PathInfo{}, PathInfo{}));
}

}  // namespace
