// Unit tests of quelbex-batch's pure parts: the command line, the list of scans and the names of
// their images, shards and collisions, the pool of workers and its memory budget, and the texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "batch/options.h"
#include "batch/pool.h"
#include "batch/report.h"
#include "batch/scan_list.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

ParsedOptions Parse(std::vector<const char*> args) {
  return ParseBatchOptions(args);
}

TEST(BatchOptions, AcceptsEachOptionInItsUsualShapes) {
  struct Case {
    std::vector<const char*> args;
    BatchOptions expected;
  };
  auto with = [](auto change) {
    BatchOptions o;
    o.inputs = {"a.spm"};
    change(o);
    return o;
  };
  const Case cases[] = {
      {{"a.spm"}, with([](BatchOptions&) {})},
      {{"-o", "out", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"-oout", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"--output=out", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"a.spm", "--output", "out"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"-rqj3", "a.spm"}, with([](BatchOptions& o) {
         o.recursive = o.quiet = true;
         o.jobs = 3;
       })},
      {{"-j", "12", "a.spm"}, with([](BatchOptions& o) { o.jobs = 12; })},
      {{"--jobs=1", "a.spm"}, with([](BatchOptions& o) { o.jobs = 1; })},
      {{"--files-from", "-", "-0"},
       [] {
         BatchOptions o;
         o.filesFrom = "-";
         o.nulSeparated = true;
         return o;
       }()},
      {{"--shard", "2/3", "a.spm"}, with([](BatchOptions& o) {
         o.shardIndex = 2;
         o.shardCount = 3;
       })},
      {{"--shard=5/5", "a.spm"}, with([](BatchOptions& o) { o.shardIndex = o.shardCount = 5; })},
      {{"--update", "--check", "--json", "--quiet", "--recursive", "a.spm"},
       with([](BatchOptions& o) { o.update = o.check = o.json = o.quiet = o.recursive = true; })},
      {{"--", "-r", "a.spm"},
       [] {
         BatchOptions o;
         o.inputs = {"-r", "a.spm"};
         return o;
       }()},
      {{"-"},
       [] {
         BatchOptions o;
         o.inputs = {"-"};
         return o;
       }()},
      {{"--help"},
       [] {
         BatchOptions o;
         o.help = true;
         return o;
       }()},
      {{"--version"},
       [] {
         BatchOptions o;
         o.version = true;
         return o;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedOptions parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    const BatchOptions& o = *parsed.options;
    const BatchOptions& e = c.expected;
    EXPECT_EQ(o.inputs, e.inputs);
    EXPECT_EQ(o.outputDir, e.outputDir);
    EXPECT_EQ(o.filesFrom, e.filesFrom);
    EXPECT_EQ(o.jobs, e.jobs);
    EXPECT_EQ(std::pair(o.shardIndex, o.shardCount), std::pair(e.shardIndex, e.shardCount));
    EXPECT_EQ((std::vector<bool>{o.recursive, o.nulSeparated, o.update, o.check, o.json, o.quiet,
                                 o.help, o.version}),
              (std::vector<bool>{e.recursive, e.nulSeparated, e.update, e.check, e.json, e.quiet,
                                 e.help, e.version}));
  }
}

TEST(BatchOptions, RefusesWhatItCantUse) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{}, "no scan or folder named"},
      {{"-r", "-q"}, "no scan or folder named"},
      {{"-x", "a.spm"}, "unknown option '-x'"},
      {{"-rx", "a.spm"}, "unknown option '-x'"},
      {{"--recursive=yes", "a.spm"}, "unknown option '--recursive=yes'"},
      {{"--frobnicate", "a.spm"}, "unknown option '--frobnicate'"},
      {{"a.spm", "-j"}, "-j needs a value"},
      {{"a.spm", "--output"}, "--output needs a value"},
      {{"--output=", "a.spm"}, "--output needs a folder"},
      {{"-j", "0", "a.spm"}, "--jobs takes a whole number from 1 to 1024, not '0'"},
      {{"-j", "-3", "a.spm"}, "--jobs takes a whole number from 1 to 1024, not '-3'"},
      {{"-j", "2x", "a.spm"}, "--jobs takes a whole number from 1 to 1024, not '2x'"},
      {{"--jobs=1025", "a.spm"}, "--jobs takes a whole number from 1 to 1024, not '1025'"},
      {{"--shard", "0/3", "a.spm"}, "--shard takes K/N with 1 <= K <= N, not '0/3'"},
      {{"--shard", "4/3", "a.spm"}, "--shard takes K/N with 1 <= K <= N, not '4/3'"},
      {{"--shard", "3", "a.spm"}, "--shard takes K/N with 1 <= K <= N, not '3'"},
      {{"--shard", "1/", "a.spm"}, "--shard takes K/N with 1 <= K <= N, not '1/'"},
      {{"--shard", "a/b", "a.spm"}, "--shard takes K/N with 1 <= K <= N, not 'a/b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedOptions parsed = Parse(c.args);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(BatchOptions, DefaultJobsAreTheCoresWithinOneToEight) {
  EXPECT_EQ(DefaultJobs(0), 1);  // unknown
  EXPECT_EQ(DefaultJobs(2), 2);
  EXPECT_EQ(DefaultJobs(8), 8);
  EXPECT_EQ(DefaultJobs(64), 8);
}

TEST(ScanList, ImageNameReplacesTheScanExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.spm", "x.img"},         {"X.SPM", "X.img"},
      {"dir/a.Spm", "dir/a.img"}, {"x", "x.img"},
      {"x.img", "x.img.img"},     {"x.spm.spm", "x.spm.img"},
      {"x.sp", "x.sp.img"},       {"spm", "spm.img"},
      {"d.spm/x", "d.spm/x.img"}, {"x.spm.txt", "x.spm.txt.img"},
  };
  for (auto [scan, image] : cases) EXPECT_EQ(ImageNameFor(scan), image) << scan;
}

TEST(ScanList, ImageUnderOutputKeepsTheRelativeFolders) {
  ScanItem item{"in/sub/x.SPM", fs::path("sub") / "x.SPM"};
  EXPECT_EQ(ImagePathFor(item, std::nullopt), "in/sub/x.img");
  EXPECT_EQ(ImagePathFor(item, "out"), (fs::path("out") / "sub" / "x.img").string());
}

std::vector<std::string> Listed(const std::string& input, bool recursive, const std::string& root) {
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  AddScans(input, recursive, scans, problems);
  EXPECT_TRUE(problems.empty());
  std::vector<std::string> listed;
  for (const ScanItem& item : scans) {
    // Shown as found, and relative to the folder searched.
    EXPECT_EQ(fs::path(item.scan), fs::path(input) / item.relative);
    listed.push_back(fs::path(item.scan).lexically_relative(root).generic_string());
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

TEST(ScanList, FolderGivesItsScanFilesAndRecursionTheirsBelow) {
  TempDir dir;
  for (const char* folder : {"in/sub/deeper", "in/folder.spm"}) {
    fs::create_directories(dir / folder);
  }
  for (const char* file : {"in/a.spm", "in/B.SPM", "in/c.txt", "in/spm", "in/sub/d.spm",
                           "in/sub/deeper/e.Spm", "in/folder.spm/g.spm"}) {
    PutFile(dir / file, {1});
  }
  const std::string in = dir / "in";
  EXPECT_EQ(Listed(in, false, in), (std::vector<std::string>{"B.SPM", "a.spm"}));
  EXPECT_EQ(Listed(in, true, in), (std::vector<std::string>{"B.SPM", "a.spm", "folder.spm/g.spm",
                                                            "sub/d.spm", "sub/deeper/e.Spm"}));
  // Named, a file is a scan whatever its name, and so is a path that does not exist.
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  AddScans(dir / "in/c.txt", false, scans, problems);
  AddScans(dir / "missing.spm", true, scans, problems);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].scan, dir / "in/c.txt");
  EXPECT_EQ(scans[0].relative, fs::path("c.txt"));
  EXPECT_EQ(scans[1].relative, fs::path("missing.spm"));
  EXPECT_TRUE(problems.empty());
}

TEST(ScanList, SplitNamesByLineOrByNul) {
  struct Case {
    std::string text;
    bool nul;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a.spm\nb c.spm\n", false, {"a.spm", "b c.spm"}},
      {"a.spm\r\nb.spm", false, {"a.spm", "b.spm"}},  // a list written on Windows
      {"\n\na\n\n", false, {"a"}},
      {"", false, {}},
      {std::string("a\0b\nc\0\0", 7), true, {"a", "b\nc"}},  // a newline is part of a name
      {std::string("a\r\0", 3), true, {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(SplitNames(c.text, c.nul), c.names);
  }
}

TEST(ScanList, ShardsCoverAListExactlyOnce) {
  for (int n = 1; n <= 5; ++n) {
    for (std::size_t length = 0; length <= 13; ++length) {
      for (std::size_t i = 0; i < length; ++i) {
        int owners = 0;
        for (int k = 1; k <= n; ++k) owners += InShard(i, k, n) ? 1 : 0;
        EXPECT_EQ(owners, 1) << i << " of " << length << " in " << n << " shards";
      }
    }
  }
  EXPECT_TRUE(InShard(0, 1, 3));  // the K-th from the first, every N-th
  EXPECT_TRUE(InShard(4, 2, 3));
}

TEST(ScanList, ConflictsNameTheScanCollidedWith) {
  struct Case {
    std::vector<std::string> scans;
    std::vector<std::string> images;
    std::vector<Conflict> expected;
  };
  const Case cases[] = {
      {{"a", "b"}, {"a.img", "b.img"}, {}},
      {{"a", "b", "c"}, {"x.img", "y.img", "x.img"}, {{0, 2, false}, {2, 0, false}}},
      {{"a", "b", "c"}, {"x.img", "x.img", "x.img"}, {{0, 1, false}, {1, 0, false}, {2, 0, false}}},
      {{"x", "x.img"}, {"x.img", "x.img.img"}, {{0, 1, true}}},
      {{"a"}, {"a"}, {{0, 0, true}}},  // an image that is its own scan, through a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.images));
    std::vector<Conflict> found = FindConflicts(c.scans, c.images);
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].scan, c.expected[i].scan);
      EXPECT_EQ(found[i].other, c.expected[i].other);
      EXPECT_EQ(found[i].imageIsOther, c.expected[i].imageIsOther);
    }
  }
}

TEST(ScanList, PathKeysAgreeForOneFileNamedTwoWays) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  PutFile(dir / "a.spm", {1});
  EXPECT_EQ(PathKey(dir / "sub/../a.spm"), PathKey(dir / "a.spm"));
  EXPECT_EQ(PathKey(dir / "sub/../new.img"), PathKey(dir / "new.img"));  // not there yet
  EXPECT_NE(PathKey(dir / "a.spm"), PathKey(dir / "b.spm"));
  std::error_code error;
  fs::create_symlink(dir / "a.spm", dir / "link.img", error);
  if (!error) {
    EXPECT_EQ(PathKey(dir / "link.img"), PathKey(dir / "a.spm"));
  }
}

TEST(Pool, MayStartWithinThreadsAndBudgetOrAlone) {
  struct Case {
    Load load;
    std::uint64_t cost;
    bool expected;
  };
  const int jobs = 2;
  const std::uint64_t budget = 100;
  const Case cases[] = {
      {{0, 0}, 100, true}, {{0, 0}, 101, true},  // alone, however large
      {{1, 40}, 60, true}, {{1, 40}, 61, false},        {{1, 150}, 1, false},
      {{2, 0}, 0, false},  {{1, 0}, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayStart(c.load, c.cost, jobs, budget), c.expected)
        << c.load.running << " running with " << c.load.bytes << ", cost " << c.cost;
  }
}

// Runs tasks that each stay a moment, so that they overlap, and records the load they see.
struct Observed {
  std::mutex mutex;
  Load now;
  Load most;
  std::vector<std::size_t> startOrder;
  bool overBudgetWithOthers = false;
};

std::size_t RunObserved(const std::vector<std::uint64_t>& costs, int jobs, std::uint64_t budget,
                        Observed& seen, std::atomic<bool>& stop, std::size_t stopAfter) {
  auto run = [&](std::size_t i) {
    {
      std::lock_guard lock(seen.mutex);
      seen.startOrder.push_back(i);
      ++seen.now.running;
      seen.now.bytes += costs[i];
      seen.most.running = std::max(seen.most.running, seen.now.running);
      seen.most.bytes = std::max(seen.most.bytes, seen.now.bytes);
      if (seen.now.running > 1 && seen.now.bytes > budget) seen.overBudgetWithOthers = true;
      if (seen.startOrder.size() == stopAfter) stop = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(seen.mutex);
    --seen.now.running;
    seen.now.bytes -= costs[i];
  };
  return RunWithinBudget(
             costs, jobs, budget, stop, run, [] {}, std::chrono::milliseconds(1))
      .started;
}

TEST(Pool, RunsEveryTaskOnceWithinThreadsAndBudget) {
  struct Case {
    std::vector<std::uint64_t> costs;
    int jobs;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {std::vector<std::uint64_t>(40, 10), 4, 1000},
      {std::vector<std::uint64_t>(40, 10), 1, 1000},
      {std::vector<std::uint64_t>(30, 40), 8, 100},   // memory, not threads, is the limit
      {{10, 10, 500, 10, 10, 500, 500, 10}, 4, 100},  // the large ones run alone
      {{0, 0, 0}, 16, 0},
      {{}, 4, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.costs));
    Observed seen;
    std::atomic<bool> stop{false};
    EXPECT_EQ(RunObserved(c.costs, c.jobs, c.budget, seen, stop, 0), c.costs.size());
    std::vector<std::size_t> all(c.costs.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::sort(seen.startOrder.begin(), seen.startOrder.end());
    EXPECT_EQ(seen.startOrder, all);  // each once
    EXPECT_LE(seen.most.running, c.jobs);
    EXPECT_FALSE(seen.overBudgetWithOthers);
  }
  // With room for them, tasks do run side by side.
  Observed seen;
  std::atomic<bool> stop{false};
  RunObserved(std::vector<std::uint64_t>(40, 1), 4, 1000, seen, stop, 0);
  EXPECT_GT(seen.most.running, 1);
}

TEST(Pool, StartsNothingOnceStopped) {
  Observed seen;
  std::atomic<bool> stop{false};
  std::size_t started = RunObserved(std::vector<std::uint64_t>(200, 1), 2, 1000, seen, stop, 5);
  EXPECT_GE(started, 5u);
  EXPECT_LT(started, 200u);
  EXPECT_EQ(seen.startOrder.size(), started);  // every task counted as started did run
  EXPECT_EQ(seen.now.running, 0);              // and ended before the pool returned
}

TEST(Pool, GoesOnWithTheThreadsItCouldStart) {
  // A starter that gives |allowed| threads, then fails as std::thread does under a process limit.
  struct Case {
    int jobs;
    std::size_t allowed;
  };
  const Case cases[] = {{4, 0}, {4, 1}, {8, 3}, {2, 5}};
  const std::vector<std::uint64_t> costs(30, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.jobs << " jobs, " << c.allowed << " threads allowed");
    std::size_t asked = 0;
    ThreadStarter starter = [&](std::function<void()> body) {
      if (++asked > c.allowed) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
    std::mutex mutex;
    std::vector<std::size_t> ran;
    std::set<std::thread::id> threads;
    std::size_t ticks = 0;
    std::atomic<bool> stop{false};
    PoolRun result = RunWithinBudget(
        costs, c.jobs, 1000, stop,
        [&](std::size_t i) {
          std::lock_guard lock(mutex);
          ran.push_back(i);
          threads.insert(std::this_thread::get_id());
        },
        [&] { ++ticks; }, std::chrono::milliseconds(1), starter);
    std::size_t expected = std::min<std::size_t>(c.allowed, static_cast<std::size_t>(c.jobs));
    EXPECT_EQ(result.started, costs.size());
    EXPECT_EQ(result.threads, expected);
    EXPECT_EQ(result.threadFailure.empty(), c.allowed >= static_cast<std::size_t>(c.jobs));
    if (!result.threadFailure.empty()) {
      EXPECT_EQ(result.threadFailure,
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
    }
    std::sort(ran.begin(), ran.end());
    std::vector<std::size_t> all(costs.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(ran, all);  // each task once, whatever ran it
    EXPECT_LE(threads.size(), std::max<std::size_t>(expected, 1));
    if (expected == 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
    EXPECT_GE(ticks, 1u);
  }
}

TEST(Pool, RunningAloneStartsNothingOnceStopped) {
  ThreadStarter none = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::atomic<bool> stop{false};
  std::size_t ran = 0;
  PoolRun result = RunWithinBudget(
      std::vector<std::uint64_t>(10, 1), 4, 1000, stop,
      [&](std::size_t) {
        if (++ran == 3) stop = true;
      },
      [] {}, std::chrono::milliseconds(1), none);
  EXPECT_EQ(result.started, 3u);
  EXPECT_EQ(ran, 3u);
  EXPECT_EQ(result.threads, 0u);
}

TEST(Report, ProgressLineFitsItsWidthAndKeepsTheEndOfTheFile) {
  Progress p{3, 10, 3 << 20, 10 << 20, 2.0, "a/very/long/folder/name/of/scans/x0001.spm"};
  std::string line = ProgressLine(p, 200);
  EXPECT_EQ(
      line,
      "3/10  30% 3.0/10.0 MiB 1.5 MiB/s 0:05 left a/very/long/folder/name/of/scans/x0001.spm");
  for (std::size_t width : {79u, 60u, 50u, 20u}) {
    SCOPED_TRACE(width);
    std::string narrow = ProgressLine(p, width);
    EXPECT_LE(narrow.size(), width);
    if (width >= 60) {
      EXPECT_TRUE(narrow.ends_with(" ...cans/x0001.spm") || width > 60) << narrow;
    }
  }
  Progress starting{0, 1000, 0, 5ull << 30, 0, ""};
  EXPECT_EQ(ProgressLine(starting, 79), "0/1000   0% 0.0/5.0 GiB 0.0 B/s -:-- left");
  Progress nothing{0, 0, 0, 0, 1, ""};
  EXPECT_EQ(ProgressLine(nothing, 79), "0/0 100% 0.0/0.0 B 0.0 B/s -:-- left");
}

TEST(Report, JsonStringEscapesAndKeepsValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.spm", "\"plain.spm\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\x01", "\"line\\nnext\\ttab\\u0001\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // an overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonString(text), json) << text;
}

TEST(Report, RecordsCarryEveryField) {
  ScanRecord converted{
      "a.spm", "a.img", Outcome::kConverted, "", std::pair<std::int16_t, std::int16_t>{3, -4},
      536,     1.5};
  EXPECT_EQ(JsonRecord(converted),
            "{\"scan\":\"a.spm\",\"image\":\"a.img\",\"status\":\"converted\",\"reason\":null,"
            "\"dimensions\":[3,-4],\"bytes\":536,\"milliseconds\":1.500}");
  ScanRecord failed{"b.spm", "b.img", Outcome::kFailed, "can't open the scan file: x"};
  EXPECT_EQ(JsonRecord(failed),
            "{\"scan\":\"b.spm\",\"image\":\"b.img\",\"status\":\"failed\",\"reason\":"
            "\"can't open the scan file: x\",\"dimensions\":null,\"bytes\":null,"
            "\"milliseconds\":0.000}");
  ScanRecord checked{"c.spm",
                     "c.img",
                     Outcome::kWouldConvert,
                     "",
                     std::pair<std::int16_t, std::int16_t>{2, 2},
                     520,
                     0,
                     CheckFigures{520, 530, 1, 4095, 10, 20, 30, -40}};
  EXPECT_EQ(CheckLine(checked),
            "c.spm: 2 x 2, the header promises 520 bytes, the file has 530; shifted samples 1 to "
            "4095; extent1 10, extent2 20, valueExtent 30, valueTop -40");
  EXPECT_TRUE(JsonRecord(checked).ends_with(
      ",\"promisedBytes\":520,\"fileBytes\":530,\"minimum\":1,\"maximum\":4095,\"extent1\":10,"
      "\"extent2\":20,\"valueExtent\":30,\"valueTop\":-40}"));
  ScanRecord refused{"d.spm", "d.img", Outcome::kWouldBeRefused, "the file has 3 bytes"};
  EXPECT_EQ(CheckLine(refused), "d.spm: would be refused: the file has 3 bytes");
}

TEST(Report, SummaryListsTheFirstTwentyFailuresThenCounts) {
  std::vector<std::string> failed;
  for (int i = 0; i < 25; ++i)
    failed.push_back(std::string("s").append(std::to_string(i)) + ".spm");
  std::vector<std::string> lines = SummaryLines({70, 5, 25}, failed, false);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "failed: s0.spm");
  EXPECT_EQ(lines[19], "failed: s19.spm");
  EXPECT_EQ(lines[20], "and 5 more");
  EXPECT_EQ(lines[21], "100 scans: 70 converted, 5 up to date, 25 failed");
  EXPECT_EQ(SummaryLines({3, 0, 1}, {"x"}, true),
            (std::vector<std::string>{"would be refused: x",
                                      "4 scans: 3 would convert, 1 would be refused"}));
  EXPECT_EQ(SummaryLines({}, {}, false),
            (std::vector<std::string>{"0 scans: 0 converted, 0 up to date, 0 failed"}));
  EXPECT_EQ(JsonSummary({2, 1, 1}, false, true),
            "{\"summary\":{\"scans\":4,\"converted\":2,\"upToDate\":1,\"failed\":1,"
            "\"interrupted\":true}}");
}

}  // namespace
