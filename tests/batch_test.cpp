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
#include <tuple>

#include "batch/array_task.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/pool.h"
#include "batch/report.h"
#include "batch/report_page.h"
#include "batch/run.h"
#include "batch/scan_list.h"
#include "converter/driver.h"
#include "formats/img_format.h"
#include "platform/path_text.h"
#include "tests/file_layer.h"
#include "tests/scan_builder.h"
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
         o.filesFrom = {"-"};
         o.nulSeparated = true;
         return o;
       }()},
      {{"--shard", "2/3", "a.spm"}, with([](BatchOptions& o) {
         o.shardIndex = 2;
         o.shardCount = 3;
       })},
      {{"--files-from", "a", "--files-from=b", "c.spm"},
       [] {
         BatchOptions o;
         o.inputs = {"c.spm"};
         o.filesFrom = {"a", "b"};  // the lists add up, as tar -T's do
         return o;
       }()},
      {{"--shard=5/5", "a.spm"}, with([](BatchOptions& o) { o.shardIndex = o.shardCount = 5; })},
      {{"--shard", "auto", "a.spm"}, with([](BatchOptions& o) { o.shardAuto = true; })},
      {{"--shard=auto/16", "a.spm"}, with([](BatchOptions& o) {
         o.shardAuto = true;
         o.shardAutoCount = 16;
       })},
      // The last --shard counts.
      {{"--shard", "auto/4", "--shard", "2/3", "a.spm"}, with([](BatchOptions& o) {
         o.shardIndex = 2;
         o.shardCount = 3;
       })},
      {{"--shard", "2/3", "--shard", "auto", "a.spm"},
       with([](BatchOptions& o) { o.shardAuto = true; })},
      {{"--update", "--check", "--json", "--quiet", "--recursive", "a.spm"},
       with([](BatchOptions& o) { o.update = o.check = o.json = o.quiet = o.recursive = true; })},
      {{"--verify", "--preview", "--preview-size", "64", "--report=r.html", "a.spm"},
       with([](BatchOptions& o) {
         o.verify = o.preview = true;
         o.previewSize = 64;
         o.report = "r.html";
       })},
      {{"--update", "--preview", "--preview-size=0", "--report", "r.html", "a.spm"},
       with([](BatchOptions& o) {
         o.update = o.preview = true;
         o.previewSize = 0;
         o.report = "r.html";
       })},
      {{"--watch", "--settle", "0", "--poll=1.5", "a.spm"}, with([](BatchOptions& o) {
         o.watch = true;
         o.settleSeconds = 0;
         o.pollSeconds = 1.5;
       })},
      {{"--settle=0.25", "--watch", "--shard", "1/1", "a.spm"}, with([](BatchOptions& o) {
         o.watch = true;
         o.settleSeconds = 0.25;
       })},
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
    EXPECT_EQ(std::pair(o.shardAuto, o.shardAutoCount), std::pair(e.shardAuto, e.shardAutoCount));
    EXPECT_EQ(std::tuple(o.watch, o.settleSeconds, o.pollSeconds),
              std::tuple(e.watch, e.settleSeconds, e.pollSeconds));
    EXPECT_EQ((std::vector<bool>{o.recursive, o.nulSeparated, o.update, o.check, o.json, o.quiet,
                                 o.help, o.version, o.verify, o.preview}),
              (std::vector<bool>{e.recursive, e.nulSeparated, e.update, e.check, e.json, e.quiet,
                                 e.help, e.version, e.verify, e.preview}));
    EXPECT_EQ(o.previewSize, e.previewSize);
    EXPECT_EQ(o.report, e.report);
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
      {{"-0", "a.spm"}, "-0 is for the names of --files-from, and no --files-from is given"},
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
      {{"--shard", "0/3", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '0/3'"},
      {{"--shard", "4/3", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '4/3'"},
      {{"--shard", "auto/0", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not 'auto/0'"},
      {{"--shard", "auto/", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not 'auto/'"},
      {{"--shard", "Auto", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not 'Auto'"},
      {{"--shard", "2/auto", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '2/auto'"},
      {{"--shard", "3", "a.spm"}, "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '3'"},
      {{"--shard", "1/", "a.spm"}, "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '1/'"},
      {{"--shard", "a/b", "a.spm"},
       "--shard takes K/N with 1 <= K <= N, auto or auto/N, not 'a/b'"},
      {{"--verify", "--update", "a.spm"}, "--verify can't be given with --update"},
      {{"--check", "--verify", "a.spm"}, "--verify can't be given with --check"},
      {{"--preview", "--check", "a.spm"}, "--preview writes files, and --check writes nothing"},
      {{"--preview-size", "9", "a.spm"},
       "--preview-size is for the PNGs of --preview, and no --preview is given"},
      {{"--preview", "--preview-size", "32768", "a.spm"},
       "--preview-size takes a whole number from 0 to 32767, not '32768'"},
      {{"--preview", "--preview-size=", "a.spm"},
       "--preview-size takes a whole number from 0 to 32767, not ''"},
      {{"--report=", "a.spm"}, "--report needs a file"},
      {{"a.spm", "--report"}, "--report needs a value"},
      {{"--watch", "--settle", "-1", "in"}, "--settle takes seconds, from 0 to 86400, not '-1'"},
      {{"--watch", "--settle=2s", "in"}, "--settle takes seconds, from 0 to 86400, not '2s'"},
      {{"--watch", "--settle", "86401", "in"},
       "--settle takes seconds, from 0 to 86400, not '86401'"},
      {{"--watch", "--poll", "0", "in"}, "--poll takes seconds, more than 0 to 86400, not '0'"},
      {{"--watch", "--poll", "nan", "in"}, "--poll takes seconds, more than 0 to 86400, not 'nan'"},
      {{"--settle", "1", "in"}, "--settle is for --watch, which is not given"},
      {{"--poll", "1", "in"}, "--poll is for --watch, which is not given"},
      {{"--watch", "--check", "in"}, "--watch does not go with --check"},
      {{"--watch", "--shard", "1/2", "in"}, "--watch does not go with --shard"},
      {{"--watch", "--files-from", "list"}, "--watch does not go with --files-from"},
      {{"--watch", "--verify", "in"}, "--watch does not go with --verify"},
      {{"--watch", "--report", "r.html", "in"}, "--watch does not go with --report"},
      {{"--watch", "--shard", "auto", "in"}, "--watch does not go with --shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedOptions parsed = Parse(c.args);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(BatchOptions, DefaultJobsAreFourPerProcessorItMayRunOnWithinOneTo64) {
  struct Case {
    const char* name;
    platform::ProcessorFacts facts;
    int jobs;
  } cases[] = {
      {"nothing told", {0, 0, std::nullopt}, 1},
      {"the machine alone, one core", {1, 0, std::nullopt}, 4},
      {"the mask alone, one core", {0, 1, std::nullopt}, 4},
      {"the machine alone, two cores", {2, 0, std::nullopt}, 8},
      {"15 cores", {15, 15, std::nullopt}, 60},
      {"more cores than 16", {64, 64, std::nullopt}, 64},
      {"taskset -c 0 on 15 cores", {15, 1, std::nullopt}, 4},
      {"taskset -c 0,1 on 15 cores", {15, 2, std::nullopt}, 8},
      {"taskset -c 0-4 on 15 cores", {15, 5, std::nullopt}, 20},
      {"a mask wider than the machine told", {1, 6, std::nullopt}, 4},
      {"a quota of one processor", {15, 15, 1.0}, 4},
      {"a quota of 1.5 is rounded up", {15, 15, 1.5}, 8},
      {"a quota of a fifth is one", {15, 15, 0.2}, 4},
      {"a quota just over a whole", {15, 15, 1.01}, 8},
      {"a quota above the mask", {15, 1, 6.0}, 4},
      {"a mask above the quota", {15, 6, 1.0}, 4},
      {"a quota of 0 bounds nothing", {1, 1, 0.0}, 4},
      {"a quota of 5.5", {64, 64, 5.5}, 24},
      {"a quota above 16", {64, 64, 32.0}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultJobs(c.facts), c.jobs);
  }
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
  using platform::PathOf;
  const std::string separator = platform::TextOf(fs::path("/").make_preferred());
  ScanItem item{"in/sub/x.SPM", fs::path("sub") / "x.SPM"};
  EXPECT_EQ(ImagePathFor(item, std::nullopt), "in/sub/x.img");
  EXPECT_EQ(ImagePathFor(item, "out"), "out" + separator + "sub" + separator + "x.img");
  // Names outside ASCII come out as they went in, not encoded twice.
  ScanItem named{"in/Ä 走査/Образец.spm", PathOf("Ä 走査") / PathOf("Образец.spm")};
  EXPECT_EQ(ImagePathFor(named, std::nullopt), "in/Ä 走査/Образец.img");
  EXPECT_EQ(ImagePathFor(named, "Bilder_Ö"),
            "Bilder_Ö" + separator + "Ä 走査" + separator + "Образец.img");
}

// |path| relative to |root|, with slashes.
std::string Below(const std::string& path, const std::string& root) {
  std::string relative =
      platform::TextOf(platform::PathOf(path).lexically_relative(platform::PathOf(root)));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

std::vector<std::string> Listed(const std::string& input, bool recursive, const std::string& root) {
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  AddScans(input, recursive, scans, problems);
  EXPECT_TRUE(problems.empty());
  std::vector<std::string> listed;
  for (const ScanItem& item : scans) {
    // Shown as found, and relative to the folder searched.
    EXPECT_EQ(platform::PathOf(item.scan), platform::PathOf(input) / item.relative);
    listed.push_back(Below(item.scan, root));
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

TEST(ScanList, FolderGivesItsScanFilesAndRecursionTheirsBelow) {
  TempDir dir;
  for (const char* folder : {"in/sub/deeper", "in/folder.spm", "in/Ördner 走査/Папка"}) {
    fs::create_directories(platform::PathOf(dir / folder));
  }
  for (const char* file :
       {"in/a.spm", "in/B.SPM", "in/c.txt", "in/spm", "in/sub/d.spm", "in/sub/deeper/e.Spm",
        "in/folder.spm/g.spm", "in/Ångström.spm", "in/Ördner 走査/Папка/Образец.SPM"}) {
    PutFile(dir / file, {1});
  }
  const std::string in = dir / "in";
  // A link to a folder is no folder to search: this one would never end.
  std::error_code error;
  fs::create_directory_symlink(platform::PathOf(in), platform::PathOf(in + "/sub/loop"), error);
  EXPECT_EQ(Listed(in, false, in), (std::vector<std::string>{"B.SPM", "a.spm", "Ångström.spm"}));
  EXPECT_EQ(Listed(in, true, in),
            (std::vector<std::string>{"B.SPM", "a.spm", "folder.spm/g.spm", "sub/d.spm",
                                      "sub/deeper/e.Spm", "Ångström.spm",
                                      "Ördner 走査/Папка/Образец.SPM"}));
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

TEST(ScanList, RecursionReachesPastTheOldLimitOfWindows) {
  TempDir dir;
  const std::string in = dir / "in";
  std::string below;
  std::vector<std::string> expected;
  // A scan every few folders, from a short path to one of 500 characters.
  for (int depth = 1; below.size() < 500; ++depth) {
    below += "folder " + std::to_string(depth) + " with a name of forty characters/";
    std::error_code error;
    fs::create_directories(platform::PathOf(in + "/" + below), error);
    if (error) GTEST_SKIP() << "this system makes no folders this deep: " << error.message();
    if (depth % 3 == 0) {
      PutFile(in + "/" + below + "scan.spm", {1});
      expected.push_back(below + "scan.spm");
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listed(in, true, in), expected);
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

// The variables of the task |id| of a Slurm array, as sbatch sets them (as Slurm 22.05 gave them
// for --array=0-3, 1-4, 0-6:2, 1,3,7 and 2: a list of indices has a step of 1).
Environment SlurmTask(int id, int min, int max, int step, int count) {
  return {{"SLURM_ARRAY_TASK_ID", std::to_string(id)},
          {"SLURM_ARRAY_TASK_MIN", std::to_string(min)},
          {"SLURM_ARRAY_TASK_MAX", std::to_string(max)},
          {"SLURM_ARRAY_TASK_STEP", std::to_string(step)},
          {"SLURM_ARRAY_TASK_COUNT", std::to_string(count)}};
}

Environment SgeTask(std::string id, std::string first, std::string last, std::string step) {
  return {{"SGE_TASK_ID", id},
          {"SGE_TASK_FIRST", first},
          {"SGE_TASK_LAST", last},
          {"SGE_TASK_STEPSIZE", step}};
}

Environment LsfTask(int index, int end, int step) {
  return {{"LSB_JOBINDEX", std::to_string(index)},
          {"LSB_JOBINDEX_END", std::to_string(end)},
          {"LSB_JOBINDEX_STEP", std::to_string(step)}};
}

Environment With(Environment a, const Environment& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(ArrayTask, EachSchedulersVariablesGiveTheShard) {
  struct Case {
    const char* what;
    Environment environment;
    std::optional<int> count;  // of --shard auto/N
    ArrayShard shard;
  };
  const Case cases[] = {
      {"Slurm --array=0-15", SlurmTask(3, 0, 15, 1, 16), {}, {4, 16, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm --array=1-16", SlurmTask(3, 1, 16, 1, 16), {}, {3, 16, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm --array=0-30:2", SlurmTask(6, 0, 30, 2, 16), {}, {4, 16, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm --array=1,3,5,7", SlurmTask(5, 1, 7, 1, 4), {}, {3, 4, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm --array=2", SlurmTask(2, 2, 2, 1, 1), {}, {1, 1, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm without the count",
       {{"SLURM_ARRAY_TASK_ID", "30"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "30"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       {},
       {16, 16, "SLURM_ARRAY_TASK_ID"}},
      {"Slurm and its own count in --shard auto/N",
       SlurmTask(0, 0, 15, 1, 16),
       16,
       {1, 16, "SLURM_ARRAY_TASK_ID"}},
      {"PBS Pro -J 1-16", {{"PBS_ARRAY_INDEX", "16"}}, 16, {1, 16, "PBS_ARRAY_INDEX"}},
      {"PBS Pro -J 1-16", {{"PBS_ARRAY_INDEX", "1"}}, 16, {2, 16, "PBS_ARRAY_INDEX"}},
      {"Torque -t 0-15", {{"PBS_ARRAYID", "5"}}, 16, {6, 16, "PBS_ARRAYID"}},
      {"SGE -t 1-16", SgeTask("16", "1", "16", "1"), {}, {16, 16, "SGE_TASK_ID"}},
      {"SGE -t 1-31:2", SgeTask("7", "1", "31", "2"), {}, {4, 16, "SGE_TASK_ID"}},
      {"SGE -t 1-31:2 and --shard auto/16",
       SgeTask("7", "1", "31", "2"),
       16,
       {4, 16, "SGE_TASK_ID"}},
      {"LSF job[1-16]", LsfTask(3, 16, 1), {}, {3, 16, "LSB_JOBINDEX"}},
      {"LSF job[1-31:2]", LsfTask(7, 31, 2), {}, {4, 16, "LSB_JOBINDEX"}},
      {"LSF job[5-20] and --shard auto/16", LsfTask(5, 20, 1), 16, {1, 16, "LSB_JOBINDEX"}},
      {"LSF without the step",
       {{"LSB_JOBINDEX", "2"}, {"LSB_JOBINDEX_END", "4"}},
       {},
       {2, 4, "LSB_JOBINDEX"}},
      {"Kubernetes", {{"JOB_COMPLETION_INDEX", "0"}}, 16, {1, 16, "JOB_COMPLETION_INDEX"}},
      {"Kubernetes", {{"JOB_COMPLETION_INDEX", "15"}}, 16, {16, 16, "JOB_COMPLETION_INDEX"}},
      {"AWS Batch",
       {{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "4"}},
       {},
       {3, 4, "AWS_BATCH_JOB_ARRAY_INDEX"}},
      {"AWS Batch without the size",
       {{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}},
       4,
       {3, 4, "AWS_BATCH_JOB_ARRAY_INDEX"}},
      {"two schedulers that agree: the first named",
       With(SlurmTask(1, 0, 3, 1, 4), {{"JOB_COMPLETION_INDEX", "1"}}),
       4,
       {2, 4, "SLURM_ARRAY_TASK_ID"}},
      {"the indices of jobs that are no array beside a task",
       With(SgeTask("undefined", "undefined", "undefined", "undefined"),
            {{"LSB_JOBINDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_INDEX", "1"}}),
       2,
       {2, 2, "AWS_BATCH_JOB_ARRAY_INDEX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FoundShard found = ShardOfArrayTask(c.environment, c.count);
    ASSERT_TRUE(found.shard) << found.error;
    EXPECT_EQ(*found.shard, c.shard)
        << found.shard->index << "/" << found.shard->count << " from " << found.shard->variable;
  }
}

TEST(ArrayTask, MissingOrContradictoryVariablesAreRefusedNamingThem) {
  const std::string none =
      "no array task in the environment: none of SLURM_ARRAY_TASK_ID, PBS_ARRAY_INDEX, "
      "PBS_ARRAYID, SGE_TASK_ID, LSB_JOBINDEX, JOB_COMPLETION_INDEX, AWS_BATCH_JOB_ARRAY_INDEX";
  struct Case {
    Environment environment;
    std::optional<int> count;
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, none + " is set"},
      {{{"SLURM_JOB_ID", "7"}, {"SLURM_ARRAY_TASK_MIN", "0"}}, 4, none + " is set"},
      {With(SgeTask("undefined", "undefined", "undefined", "undefined"), {{"LSB_JOBINDEX", "0"}}),
       {},
       none + " holds an index; SGE_TASK_ID is 'undefined', as in a job that is no array; "
              "LSB_JOBINDEX is '0', as in a job that is no array"},
      {{{"JOB_COMPLETION_INDEX", "3"}},
       {},
       "JOB_COMPLETION_INDEX is set, but not the number of tasks: give it as --shard auto/N"},
      {{{"PBS_ARRAY_INDEX", "3"}},
       {},
       "PBS_ARRAY_INDEX is set, but not the number of tasks: give it as --shard auto/N"},
      {{{"JOB_COMPLETION_INDEX", "16"}},
       16,
       "JOB_COMPLETION_INDEX 16 is not one of the 16 indices from 0 by 1"},
      {SlurmTask(3, 0, 15, 1, 16), 8,
       "SLURM_ARRAY_TASK_COUNT 16, but --shard auto/8 gives 8 tasks"},
      {SlurmTask(2, 1, 4, 1, 3),
       {},
       "SLURM_ARRAY_TASK_COUNT 3: the tasks are not evenly spaced from SLURM_ARRAY_TASK_MIN 1 to "
       "SLURM_ARRAY_TASK_MAX 4 (a list of indices, not a range)"},
      // --array=1,2,5 looks like 1-5:2 from its ends and count; its task 2 can't be placed.
      {SlurmTask(2, 1, 5, 1, 3),
       {},
       "SLURM_ARRAY_TASK_ID 2 is not one of the 3 indices from 1 by 2"},
      {SlurmTask(16, 0, 15, 1, 16),
       {},
       "SLURM_ARRAY_TASK_ID 16 is not one of the 16 indices from 0 by 1"},
      {SgeTask("0", "1", "16", "1"), {}, "SGE_TASK_ID 0 is not one of the 16 indices from 1 by 1"},
      {SlurmTask(2, 2, 5, 1, 1),
       {},
       "SLURM_ARRAY_TASK_COUNT 1: the tasks are not evenly spaced from SLURM_ARRAY_TASK_MIN 2 to "
       "SLURM_ARRAY_TASK_MAX 5 (a list of indices, not a range)"},
      {SgeTask("1", "1", "16", "1"), 4,
       "--shard auto/4: the tasks from SGE_TASK_FIRST 1 to SGE_TASK_LAST 16 are 5 apart, but "
       "SGE_TASK_STEPSIZE 1"},
      {SgeTask("1", "1", "6", "2"),
       {},
       "SGE_TASK_STEPSIZE 2 does not lead from SGE_TASK_FIRST 1 to SGE_TASK_LAST 6"},
      {SgeTask("1", "5", "1", "1"), {}, "SGE_TASK_LAST 1 is below SGE_TASK_FIRST 5"},
      {LsfTask(1, 16, 1), 17,
       "--shard auto/17: 17 tasks 1 apart can't end at LSB_JOBINDEX_END 16, the first index "
       "being 1 at least"},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "2147483647"}},
       {},
       "the array has more than 2147483647 tasks"},
      {{{"SLURM_ARRAY_TASK_ID", "x"}},
       4,
       "SLURM_ARRAY_TASK_ID is 'x', not a whole number from 0 to 2147483647"},
      {{{"SLURM_ARRAY_TASK_ID", ""}},
       4,
       "SLURM_ARRAY_TASK_ID is '', not a whole number from 0 to 2147483647"},
      {{{"PBS_ARRAYID", " 3"}}, 4, "PBS_ARRAYID is ' 3', not a whole number from 0 to 2147483647"},
      {{{"PBS_ARRAYID", "3 "}}, 4, "PBS_ARRAYID is '3 ', not a whole number from 0 to 2147483647"},
      {{{"PBS_ARRAYID", "-1"}}, 4, "PBS_ARRAYID is '-1', not a whole number from 0 to 2147483647"},
      {{{"PBS_ARRAYID", "2147483648"}},
       4,
       "PBS_ARRAYID is '2147483648', not a whole number from 0 to 2147483647"},
      {SgeTask("1", "1", "16", "0"),
       {},
       "SGE_TASK_STEPSIZE is '0', not a whole number from 1 to 2147483647"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "0"}},
       {},
       "AWS_BATCH_JOB_ARRAY_SIZE is '0', not a whole number from 1 to 2147483647"},
      {With(SlurmTask(1, 0, 3, 1, 4),
            {{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "4"}}),
       {},
       "SLURM_ARRAY_TASK_ID gives shard 2/4, but AWS_BATCH_JOB_ARRAY_INDEX gives shard 3/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FoundShard found = ShardOfArrayTask(c.environment, c.count);
    EXPECT_FALSE(found.shard);
    EXPECT_EQ(found.error, c.error);
  }
}

TEST(ArrayTask, TheTasksOfEveryArrayFormSplitAListExactlyOnce) {
  struct Form {
    const char* what;
    std::vector<Environment> tasks;
    std::optional<int> count;
  };
  auto range = [](int first, int last, int step, auto environmentOf) {
    std::vector<Environment> tasks;
    for (int i = first; i <= last; i += step) tasks.push_back(environmentOf(i));
    return tasks;
  };
  auto slurm = [&range](int first, int last, int step) {
    return range(first, last, step,
                 [&](int i) { return SlurmTask(i, first, last, step, (last - first) / step + 1); });
  };
  auto one = [](const char* name) {
    return [name](int i) { return Environment{{name, std::to_string(i)}}; };
  };
  const Form forms[] = {
      {"Slurm --array=0-15", slurm(0, 15, 1), {}},
      {"Slurm --array=1-16", slurm(1, 16, 1), {}},
      {"Slurm --array=0-30:2", slurm(0, 30, 2), {}},
      {"Slurm --array=4-9", slurm(4, 9, 1), {}},
      {"Slurm --array=1,3,5,7", range(1, 7, 2, [](int i) { return SlurmTask(i, 1, 7, 1, 4); }), {}},
      {"SGE -t 1-16",
       range(1, 16, 1, [](int i) { return SgeTask(std::to_string(i), "1", "16", "1"); }),
       {}},
      {"SGE -t 2-32:3",
       range(2, 32, 3, [](int i) { return SgeTask(std::to_string(i), "2", "32", "3"); }),
       {}},
      {"LSF job[1-16]", range(1, 16, 1, [](int i) { return LsfTask(i, 16, 1); }), {}},
      {"LSF job[1-31:2]", range(1, 31, 2, [](int i) { return LsfTask(i, 31, 2); }), {}},
      {"LSF job[5-20] with --shard auto/16",
       range(5, 20, 1, [](int i) { return LsfTask(i, 20, 1); }), 16},
      {"PBS Pro -J 0-15", range(0, 15, 1, one("PBS_ARRAY_INDEX")), 16},
      {"PBS Pro -J 1-16", range(1, 16, 1, one("PBS_ARRAY_INDEX")), 16},
      {"Torque -t 3-8", range(3, 8, 1, one("PBS_ARRAYID")), 6},
      {"Kubernetes, 16 completions", range(0, 15, 1, one("JOB_COMPLETION_INDEX")), 16},
      {"AWS Batch, size 16",
       range(0, 15, 1,
             [](int i) {
               return Environment{{"AWS_BATCH_JOB_ARRAY_INDEX", std::to_string(i)},
                                  {"AWS_BATCH_JOB_ARRAY_SIZE", "16"}};
             }),
       {}},
      {"AWS Batch with --shard auto/16", range(0, 15, 1, one("AWS_BATCH_JOB_ARRAY_INDEX")), 16},
  };
  constexpr std::size_t kListed = 37;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    std::vector<int> owners(kListed, 0);
    std::set<int> shards;
    for (const Environment& task : form.tasks) {
      FoundShard found = ShardOfArrayTask(task, form.count);
      ASSERT_TRUE(found.shard) << found.error;
      EXPECT_EQ(found.shard->count, static_cast<int>(form.tasks.size()));
      shards.insert(found.shard->index);
      for (std::size_t i = 0; i < kListed; ++i) {
        owners[i] += InShard(i, found.shard->index, found.shard->count) ? 1 : 0;
      }
    }
    EXPECT_EQ(shards.size(), form.tasks.size());
    EXPECT_EQ(owners, std::vector<int>(kListed, 1));
  }
}

TEST(ArrayTask, NamesEveryVariableItReads) {
  // main copies these from the process: one left out would never be seen.
  EXPECT_EQ(std::vector<std::string_view>(ArrayTaskVariables().begin(), ArrayTaskVariables().end()),
            (std::vector<std::string_view>{
                "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP", "PBS_ARRAY_INDEX", "PBS_ARRAYID",
                "SGE_TASK_ID", "SGE_TASK_FIRST", "SGE_TASK_LAST", "SGE_TASK_STEPSIZE",
                "LSB_JOBINDEX", "LSB_JOBINDEX_END", "LSB_JOBINDEX_STEP", "JOB_COMPLETION_INDEX",
                "AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE"}));
}

// A listed scan for the plan: |scan| with its image |image|; a file id of 0 means no file there.
ListedScan Scan(std::string scan, std::uint64_t scanId, std::string image, std::uint64_t imageId,
                std::uint64_t bytes = 100) {
  ListedScan listed;
  listed.scan = std::move(scan);
  listed.image = std::move(image);
  auto factsOf = [](const std::string& name, std::uint64_t id, std::uint64_t size) {
    FileFacts facts;
    if (id == 0) {
      facts.nameKey = (fs::path("/abs") / name).lexically_normal().string();  // as PathKey would
    } else {
      facts.info.kind = platform::Kind::kRegular;
      facts.info.id = {1, id};
      facts.info.bytes = size;
      facts.info.modified = 1000;
    }
    return facts;
  };
  listed.scanFacts = factsOf(listed.scan, scanId, bytes);
  listed.imageFacts = factsOf(listed.image, imageId, 284);
  return listed;
}

// What the plan does with each scan, as "scan -> image: convert" or "...: refused (why)".
std::vector<std::string> Steps(const std::vector<PlannedScan>& plan) {
  std::vector<std::string> steps;
  for (const PlannedScan& p : plan) {
    std::string step = p.scan + " -> " + p.image + ": ";
    step += p.step == Step::kConvert    ? "convert"
            : p.step == Step::kUpToDate ? "up to date"
                                        : "refused (" + p.refusal + ")";
    steps.push_back(step);
  }
  return steps;
}

TEST(Plan, KnowsFilesByIdentityWhereTheyExistAndByNameWhereNot) {
  struct Case {
    const char* what;
    std::vector<ListedScan> listed;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"two scans, two images",
       {Scan("b.spm", 2, "b.img", 0), Scan("a.spm", 1, "a.img", 0)},
       {"a.spm -> a.img: convert", "b.spm -> b.img: convert"}},
      {"an image that is a hard link of another scan",
       {Scan("a.spm", 1, "a.img", 2), Scan("z.spm", 2, "z.img", 0)},
       {"a.spm -> a.img: refused (its image a.img is the scan z.spm)", "z.spm -> z.img: convert"}},
      {"an image that is a link to its own scan",
       {Scan("a.spm", 1, "a.img", 1)},
       {"a.spm -> a.img: refused (its image a.img is the scan a.spm)"}},
      {"an image named like a scan of the list that does not exist yet",
       {Scan("x", 0, "x.img", 0), Scan("x.img", 0, "x.img.img", 0)},
       {"x -> x.img: refused (its image x.img is the scan x.img)", "x.img -> x.img.img: convert"}},
      {"two image paths that are one file",
       {Scan("a.spm", 1, "a.img", 5), Scan("b.spm", 2, "b.img", 5), Scan("c.spm", 3, "c.img", 0)},
       {"a.spm -> a.img: refused (its image a.img is also the image of b.spm)",
        "b.spm -> b.img: refused (its image b.img is also the image of a.spm)",
        "c.spm -> c.img: convert"}},
      {"two names of one image not there yet",
       {Scan("a.spm", 1, "out/x.img", 0), Scan("b.spm", 2, "out/x.img", 0)},
       {"a.spm -> out/x.img: refused (its image out/x.img is also the image of b.spm)",
        "b.spm -> out/x.img: refused (its image out/x.img is also the image of a.spm)"}},
      {"one scan by two names, one image: converted once, under the first name",
       {Scan("./a.spm", 1, "./a.img", 0), Scan("a.spm", 1, "a.img", 0)},
       {"./a.spm -> ./a.img: convert"}},
      {"one scan by two names, two images: both made",
       {Scan("z.spm", 1, "z.img", 0), Scan("0.spm", 1, "0.img", 0)},
       {"0.spm -> 0.img: convert", "z.spm -> z.img: convert"}},
      {"one scan by two names into one existing image",
       {Scan("in/sub/a.spm", 1, "out/a.img", 9), Scan("in/sub/../sub/a.spm", 1, "out/a.img", 9)},
       {"in/sub/../sub/a.spm -> out/a.img: convert"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(PlanBatch(c.listed, {})), c.steps);
    // The order of the arguments changes nothing.
    std::vector<ListedScan> reversed(c.listed.rbegin(), c.listed.rend());
    EXPECT_EQ(Steps(PlanBatch(reversed, {})), c.steps);
  }
}

TEST(Plan, AScanThatIsAStandardStreamIsRefused) {
  PlanOptions options;
  options.standardOutput = platform::FileId{1, 2};
  options.standardError = platform::FileId{1, 3};
  EXPECT_EQ(
      Steps(PlanBatch({Scan("a.spm", 1, "a.img", 0), Scan("b.spm", 2, "b.img", 0),
                       Scan("c.spm", 3, "c.img", 0), Scan("d.spm", 4, "d.img", 0)},
                      options)),
      (std::vector<std::string>{
          "a.spm -> a.img: convert", "b.spm -> b.img: refused (standard output is the scan file)",
          "c.spm -> c.img: refused (standard error is the scan file)", "d.spm -> d.img: convert"}));
}

TEST(Plan, ScansOfOneFileShareANumberAndNothingElseDoes) {
  std::vector<PlannedScan> plan = PlanBatch(
      {Scan("a.spm", 1, "a.img", 0), Scan("b.spm", 2, "b.img", 0), Scan("c.spm", 1, "c.img", 0)},
      {});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].file, plan[2].file);
  EXPECT_NE(plan[0].file, plan[1].file);
}

TEST(Plan, CollisionsAreFoundOverTheWholeListBeforeTheShard) {
  const std::vector<ListedScan> listed = {
      Scan("a.spm", 1, "x.img", 0), Scan("b.spm", 2, "x.img", 0), Scan("c.spm", 3, "c.img", 0)};
  std::vector<std::string> all;
  for (int k = 1; k <= 2; ++k) {
    for (const std::string& step : Steps(PlanBatch(listed, {k, 2}))) all.push_back(step);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, Steps(PlanBatch(listed, {})));  // every scan once, refused by whichever shard
}

TEST(Plan, UpdateKeepsACompleteImageNotOlderThanItsScan) {
  struct Case {
    std::int64_t scanTime;
    std::int64_t imageTime;
    bool complete;
    bool check;
    Step expected;
  };
  const Case cases[] = {
      {1000, 1000, true, false, Step::kUpToDate},  // the time a batch gives its image
      {1000, 2000, true, false, Step::kUpToDate},
      {1001, 1000, true, false, Step::kConvert},   // the scan was written after it was read
      {1000, 2000, false, false, Step::kConvert},  // an interrupted or foreign file
      {1000, 1000, true, true, Step::kConvert},    // --check decides nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scanTime << " " << c.imageTime << " " << c.complete);
    ListedScan listed = Scan("a.spm", 1, "a.img", 2);
    listed.scanFacts.info.modified = c.scanTime;
    listed.imageFacts.info.modified = c.imageTime;
    if (c.complete) listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
    std::vector<PlannedScan> plan = PlanBatch({listed}, {1, 1, true, c.check});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].step, c.expected);
    if (c.expected == Step::kUpToDate) {
      EXPECT_EQ(plan[0].dimensions, (std::pair<std::int16_t, std::int16_t>{3, 4}));
    }
  }
  // Without --update an image is always made anew.
  ListedScan listed = Scan("a.spm", 1, "a.img", 2);
  listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
  EXPECT_EQ(PlanBatch({listed}, {}).at(0).step, Step::kConvert);
}

TEST(Plan, APreviewIsDueForEachImageMadeAndForARightOneWhosePreviewIsNotCurrent) {
  struct Case {
    const char* name;
    bool update, verify;
    bool previewThere, signature;
    std::int64_t previewTime;  // the image's time is 2000
    Step step;
    bool due;
  };
  const Case cases[] = {
      {"converted", false, false, true, true, 5000, Step::kConvert, true},
      {"up to date, current", true, false, true, true, 2000, Step::kUpToDate, false},
      {"up to date, missing", true, false, false, false, 0, Step::kUpToDate, true},
      {"up to date, older", true, false, true, true, 1999, Step::kUpToDate, true},
      {"up to date, interrupted", true, false, true, false, 3000, Step::kUpToDate, true},
      {"verified, current", false, true, true, true, 2500, Step::kConvert, false},
      {"verified, missing", false, true, false, false, 0, Step::kConvert, true},
      {"verified, older", false, true, true, true, 10, Step::kConvert, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedScan listed = Scan("a.spm", 1, "a.img", 2);
    listed.scanFacts.info.modified = 1000;
    listed.imageFacts.info.modified = 2000;
    listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
    listed.preview = "a.png";
    if (c.previewThere) {
      listed.previewFacts.info = {platform::Kind::kRegular, {1, 3}, 50, c.previewTime};
    } else {
      listed.previewFacts.nameKey = "/abs/a.png";
    }
    listed.previewFacts.pngSignature = c.signature;
    PlanOptions options;
    options.update = c.update;
    options.verify = c.verify;
    std::vector<PlannedScan> plan = PlanBatch({listed}, options);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].step, c.step);
    EXPECT_EQ(plan[0].preview, c.due ? "a.png" : "");
  }
  // A preview that is a scan of the batch refuses the scan whose preview it is.
  ListedScan a = Scan("a.spm", 1, "a.img", 2);
  ListedScan b = Scan("a.png", 3, "a.png.img", 4);
  a.preview = "a.png";
  a.previewFacts = b.scanFacts;
  std::vector<PlannedScan> plan = PlanBatch({a, b}, {});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[1].step, Step::kRefused);
  EXPECT_EQ(plan[1].refusal, "its preview a.png is the scan a.png");
  EXPECT_EQ(plan[0].step, Step::kConvert);
}

TEST(ScanList, PreviewNameReplacesTheImageExtensionInAnyCase) {
  EXPECT_EQ(PreviewPathFor("in/a.img"), "in/a.png");
  EXPECT_EQ(PreviewPathFor("in/B.IMG"), "in/B.png");
  EXPECT_EQ(PreviewPathFor("notes.txt.img"), "notes.txt.png");
  EXPECT_EQ(PreviewPathFor("img"), "img.png");
  EXPECT_EQ(PreviewPathFor("x.img.gz"), "x.img.gz.png");
}

TEST(Plan, CostIsTheScanSizeOrTheLargestAStreamCanBe) {
  ListedScan stream = Scan("fifo", 1, "fifo.img", 0);
  stream.scanFacts.info.kind = platform::Kind::kStream;
  stream.scanFacts.info.bytes = 0;
  std::vector<PlannedScan> plan =
      PlanBatch({Scan("a.spm", 2, "a.img", 0, 4096), stream, Scan("m.spm", 0, "m.img", 0)}, {});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].cost, 4096u);
  EXPECT_EQ(plan[0].bytes, 4096u);
  EXPECT_EQ(plan[1].cost, kLargestScan);
  EXPECT_FALSE(plan[1].bytes);
  EXPECT_EQ(plan[2].cost, 0u);  // missing: it fails at its open
}

TEST(ScanList, PathKeysAgreeForOneFileNamedTwoWays) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  PutFile(dir / "a.spm", {1});
  EXPECT_EQ(PathKey(dir / "sub/../a.spm"), PathKey(dir / "a.spm"));
  EXPECT_EQ(PathKey(dir / "sub/../new.img"), PathKey(dir / "new.img"));  // not there yet
  EXPECT_NE(PathKey(dir / "a.spm"), PathKey(dir / "b.spm"));
  // A name outside ASCII stays itself in the key.
  const std::string named = PathKey(dir / "sub/../Ölsäure 試料.spm");
  EXPECT_EQ(named, PathKey(dir / "Ölsäure 試料.spm"));
  EXPECT_TRUE(named.ends_with("Ölsäure 試料.spm")) << named;
  std::error_code error;
  fs::create_symlink(dir / "a.spm", dir / "link.img", error);
  if (!error) {
    EXPECT_EQ(PathKey(dir / "link.img"), PathKey(dir / "a.spm"));
  }
}

TEST(ScanList, PathKeysOfManyPathsAreEachPathsPathKey) {
  TempDir dir;
  fs::create_directories(dir / "sub/deep");
  PutFile(dir / "a.spm", {1});
  std::error_code error;
  fs::create_directory_symlink(dir / "sub", dir / "linked", error);
  const bool linked = !error;
  fs::create_symlink(dir / "nowhere", dir / "dangling.img", error);
  // Relative paths too, from the folder; the test's own folder is given back at the end.
  const fs::path before = fs::current_path();
  fs::current_path(platform::PathOf(dir / ""));
  const std::string paths[] = {
      dir / "new.img",
      dir / "sub/new.img",
      dir / "sub/deep/../new.img",
      dir / "missing/new.img",
      dir / "missing/x/y.img",
      dir / "a.spm",
      dir / "sub/./new.img",
      dir / "sub/..",
      dir / "dangling.img",
      dir / "linked/new.img",
      dir / "linked/../n.img",
      "new.img",
      "sub/new.img",
      "./sub/new.img",
      "missing/new.img",
      "/",
      "",
  };
  // The same keys whatever came before: a folder resolved for one path serves the next.
  PathKeys keys;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(keys.KeyOf(path), PathKey(path));
    }
  }
  if (linked) {
    EXPECT_EQ(keys.KeyOf(dir / "linked/new.img"), keys.KeyOf(dir / "sub/new.img"));
  }
  // A relative path whose first folder is missing is no key of its own.
  EXPECT_EQ(PathKey("missing/new.img"), PathKey("./missing/new.img"));
  EXPECT_EQ(PathKey("new.img"), PathKey(dir / "new.img"));
  fs::current_path(before);
}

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

TEST(Run, FoldersMadeForTheImagesAreFlushedIntoTheirParents) {
  TempDir dir;
  PutFile(dir / "a.spm", ScanBytes({.dim1 = 2, .dim2 = 3}));
  BatchOptions options;
  options.inputs = {dir / "a.spm"};
  options.outputDir = dir / "out/x/y";
  options.jobs = 1;
  std::atomic<bool> stop{false};
  std::vector<PlannedScan> plan = PlanBatch(ListScans(options, stop).scans, {});
  Console console(Task::kConvert, false, false);
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_EQ(RunPlan(plan, options, console, stop), 0u);
  EXPECT_EQ(console.Finish(false, 0, false), 0);
  ASSERT_TRUE(fs::exists(dir / "out/x/y/a.img"));
  // out, out/x and out/x/y each into its parent, then the new image into out/x/y.
  EXPECT_EQ(std::count(layer.calls().begin(), layer.calls().end(), layer::Call::kFlushFolder), 4);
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

TEST(Pool, MemoryBudgetIsHalfOfTheAvailableMemory) {
  const std::uint64_t MiB = 1 << 20;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {768 * MiB, 384 * MiB},       {3, 1},          {1, 0},
      {UINT64_MAX, UINT64_MAX / 2}, {0, UINT64_MAX},  // nothing could be told: no budget
  };
  for (auto [available, budget] : cases) {
    EXPECT_EQ(MemoryBudget(available), budget) << available;
  }
  // Under a limit of 768 MiB, two rasters of 256 MiB never run at once, and a small scan may run
  // beside one of them.
  const std::uint64_t raster = 256 * MiB + 512;
  EXPECT_FALSE(MayStart({1, raster}, raster, 4, MemoryBudget(768 * MiB)));
  EXPECT_TRUE(MayStart({1, raster}, 4096, 4, MemoryBudget(768 * MiB)));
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
                        Observed& seen, std::atomic<bool>& stop, std::size_t stopAfter,
                        std::vector<std::size_t> files = {}) {
  if (files.empty()) {
    for (std::size_t i = 0; i < costs.size(); ++i) files.push_back(i);
  }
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
             costs, files, jobs, budget, stop, run, [] {}, std::chrono::milliseconds(1))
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
  // And again after one that had to run alone: the workers that waited for it are woken.
  Observed after;
  std::vector<std::uint64_t> costs(41, 1);
  costs[0] = 500;
  RunObserved(costs, 4, 100, after, stop, 0);
  EXPECT_GT(after.most.running, 1);
}

TEST(Pool, TasksOfOneFileNeverRunAtOnce) {
  // Tasks 0, 2 and 5 read one file, as do 1 and 4; the rest are files of their own.
  const std::vector<std::size_t> files = {7, 8, 7, 9, 8, 7, 10, 11};
  std::mutex mutex;
  std::multiset<std::size_t> running;
  bool overlapped = false;
  std::size_t most = 0;
  auto run = [&](std::size_t i) {
    {
      std::lock_guard lock(mutex);
      overlapped |= running.count(files[i]) > 0;
      running.insert(files[i]);
      most = std::max(most, running.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard lock(mutex);
    running.erase(running.find(files[i]));
  };
  std::atomic<bool> stop{false};
  const std::vector<std::uint64_t> costs(files.size(), 1);
  EXPECT_EQ(RunWithinBudget(
                costs, files, 8, 1000, stop, run, [] {}, std::chrono::milliseconds(1))
                .started,
            files.size());
  EXPECT_FALSE(overlapped);
  EXPECT_GT(most, 1u);  // the others still run side by side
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
  std::vector<std::size_t> files(costs.size());
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = i;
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
        costs, files, c.jobs, 1000, stop,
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

// Workers take their tasks themselves, at once: the first tick (the progress line's 0/N) must
// still come before any of them starts, with threads or without.
TEST(Pool, TheFirstTickComesBeforeAnyTask) {
  for (std::size_t allowed : {0u, 1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << allowed << " threads allowed");
    std::size_t asked = 0;
    ThreadStarter starter = [&](std::function<void()> body) {
      if (++asked > allowed) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
    std::atomic<int> ran{0};
    std::vector<int> ranAtTicks;
    std::atomic<bool> stop{false};
    RunWithinBudget(
        std::vector<std::uint64_t>(20, 1), std::vector<std::size_t>(20, 0), 4, 1000, stop,
        [&](std::size_t) { ++ran; }, [&] { ranAtTicks.push_back(ran.load()); },
        std::chrono::milliseconds(1), starter);
    ASSERT_FALSE(ranAtTicks.empty());
    EXPECT_EQ(ranAtTicks.front(), 0);
    EXPECT_EQ(ran.load(), 20);
  }
}

TEST(Pool, RunningAloneStartsNothingOnceStopped) {
  ThreadStarter none = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::atomic<bool> stop{false};
  std::size_t ran = 0;
  PoolRun result = RunWithinBudget(
      std::vector<std::uint64_t>(10, 1), std::vector<std::size_t>(10, 0), 4, 1000, stop,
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
                     ImageFigures{2, 2, 520, 530, 1, 4095, 10, 20, 30, -40}};
  EXPECT_EQ(CheckLine(checked),
            "c.spm: 2 x 2, the header promises 520 bytes, the file has 530; shifted samples 1 to "
            "4095; extent1 10, extent2 20, valueExtent 30, valueTop -40");
  EXPECT_TRUE(JsonRecord(checked).ends_with(
      ",\"promisedBytes\":520,\"fileBytes\":530,\"minimum\":1,\"maximum\":4095,\"extent1\":10,"
      "\"extent2\":20,\"valueExtent\":30,\"valueTop\":-40}"));
  ScanRecord refused{"d.spm", "d.img", Outcome::kWouldBeRefused, "the file has 3 bytes"};
  EXPECT_EQ(CheckLine(refused), "d.spm: would be refused: the file has 3 bytes");
}

TEST(Report, NamesWithControlCharactersAreQuotedForATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.spm", "a.spm"},
      {"dir/\xc3\x85ngstr\xc3\xb6m.spm", "dir/\xc3\x85ngstr\xc3\xb6m.spm"},  // UTF-8 as it is
      {"a\033[2Jb.spm", "$'a\\033[2Jb.spm'"},
      {"a\rb", "$'a\\rb'"},
      {"new\nline", "$'new\\nline'"},
      {"it's\t\\", "$'it\\'s\\t\\\\'"},
      {"del\x7f", "$'del\\177'"},
      {"it's", "it's"},  // nothing to hide: shown as it is
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(TerminalName(name), shown) << name;
  EXPECT_EQ(TerminalText("can't open a\033b: x"), "can't open a?b: x");
  // The progress line and the failures listed at the end show names the same way.
  Progress progress{0, 1, 0, 10, 0, "x\033y.spm"};
  EXPECT_TRUE(ProgressLine(progress, 200).ends_with(" $'x\\033y.spm'"));
  EXPECT_EQ(SummaryLines({0, 0, 1}, {"x\ry"}, Task::kConvert)[0], "failed: $'x\\ry'");
}

TEST(Report, SummaryListsTheFirstTwentyFailuresThenCounts) {
  std::vector<std::string> failed;
  for (int i = 0; i < 25; ++i)
    failed.push_back(std::string("s").append(std::to_string(i)) + ".spm");
  std::vector<std::string> lines = SummaryLines({70, 5, 25}, failed, Task::kConvert);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "failed: s0.spm");
  EXPECT_EQ(lines[19], "failed: s19.spm");
  EXPECT_EQ(lines[20], "and 5 more");
  EXPECT_EQ(lines[21], "100 scans: 70 converted, 5 up to date, 25 failed");
  EXPECT_EQ(SummaryLines({3, 0, 1}, {"x"}, Task::kCheck),
            (std::vector<std::string>{"would be refused: x",
                                      "4 scans: 3 would convert, 1 would be refused"}));
  EXPECT_EQ(SummaryLines({}, {}, Task::kConvert),
            (std::vector<std::string>{"0 scans: 0 converted, 0 up to date, 0 failed"}));
  EXPECT_EQ(SummaryLines({1, 0, 0}, {}, Task::kConvert),
            (std::vector<std::string>{"1 scan: 1 converted, 0 up to date, 0 failed"}));
  EXPECT_EQ(SummaryLines({0, 0, 1}, {"x"}, Task::kCheck),
            (std::vector<std::string>{"would be refused: x",
                                      "1 scan: 0 would convert, 1 would be refused"}));
  // A shard that --shard auto found comes first; one given by hand is not shown.
  EXPECT_EQ(
      SummaryLines({1, 0, 1}, {"x"}, Task::kConvert, ArrayShard{3, 16, "SLURM_ARRAY_TASK_ID"}),
      (std::vector<std::string>{"shard 3/16 from SLURM_ARRAY_TASK_ID", "failed: x",
                                "2 scans: 1 converted, 0 up to date, 1 failed"}));
  EXPECT_EQ(SummaryLines({0, 0, 0}, {}, Task::kCheck, ArrayShard{1, 2, "JOB_COMPLETION_INDEX"}),
            (std::vector<std::string>{"shard 1/2 from JOB_COMPLETION_INDEX",
                                      "0 scans: 0 would convert, 0 would be refused"}));
  EXPECT_EQ(JsonSummary({2, 1, 1}, Task::kConvert, true),
            "{\"summary\":{\"scans\":4,\"converted\":2,\"upToDate\":1,\"failed\":1,"
            "\"interrupted\":true}}");
}

TEST(Report, VerifyLinesAndSummarySayEachResult) {
  struct Case {
    Outcome outcome;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {Outcome::kMatches, "", "a\033.spm: matches"},
      {Outcome::kDiffers, "differs: valueTop 60, expected 61",
       "a\033.spm: differs: valueTop 60, "
       "expected 61"},
      {Outcome::kDiffers, "longer than its image by 4 bytes",
       "a\033.spm: longer than its image by 4 bytes"},
      {Outcome::kDiffers, "incomplete", "a\033.spm: incomplete"},
      {Outcome::kMissing, "", "a\033.spm: missing"},
      {Outcome::kRefused, "can't open\n x", "a\033.spm: refused: can't open? x"},
  };
  for (const Case& c : cases) {
    ScanRecord record;
    record.scan = "a\033.spm";
    record.outcome = c.outcome;
    record.reason = c.reason;
    std::string line = VerifyLine(record);
    EXPECT_EQ(line.substr(line.find(':')),
              std::string(c.line).substr(std::string(c.line).find(':')));
    EXPECT_TRUE(line.starts_with("$'a\\033.spm': ")) << line;
  }
  Counts counts;
  counts.matches = 3;
  counts.differ = 4;
  counts.missing = 1;
  counts.failed = 2;
  EXPECT_EQ(SummaryLines(counts, {"x"}, Task::kVerify),
            (std::vector<std::string>{"does not match: x",
                                      "10 scans: 3 match, 4 differ, 1 missing, 2 refused"}));
  EXPECT_EQ(JsonSummary(counts, Task::kVerify, false),
            "{\"summary\":{\"scans\":10,\"matches\":3,\"differ\":4,\"missing\":1,"
            "\"refused\":2,\"interrupted\":false}}");
}

TEST(ReportPage, EscapesEveryNameAndEmbedsTheThumbnails) {
  EXPECT_EQ(HtmlText("<script>&\"'x"), "&lt;script&gt;&amp;&quot;&#39;x");
  EXPECT_EQ(HtmlText("caf\xC3\xA9 \xFF\xC3"), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(HtmlText(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  const std::pair<const char*, const char*> base64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : base64) {
    std::string text = plain;
    EXPECT_EQ(Base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
              coded);
  }
  ScanRecord good;
  good.scan = "b<i>.spm";
  good.outcome = Outcome::kMatches;
  good.dimensions = std::pair<std::int16_t, std::int16_t>{3, 4};
  good.figures = ImageFigures{};
  good.thumbnail = {1, 2, 3};
  ScanRecord bad;
  bad.scan = "a\033</h3><script>.spm";
  bad.outcome = Outcome::kDiffers;
  bad.reason = "differs: <b>";
  Counts counts;
  counts.matches = counts.differ = 1;
  std::string page = ReportPage({good, bad}, counts, Task::kVerify, false);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(page.find("http"), std::string::npos);  // nothing from outside
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("$&#39;a\\033&lt;/h3&gt;&lt;script&gt;.spm&#39;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));  // the page's own, once
  EXPECT_NE(page.find("src=\"data:image/png;base64,AQID\""), std::string::npos);
  EXPECT_NE(page.find(">2 scans: 1 match, 1 differ, 0 missing, 0 refused</p>"), std::string::npos);
  // Failures first: the one that differs is listed before the grid names either.
  EXPECT_LT(page.find("id=\"failures\""), page.find("id=\"grid\""));
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
}

}  // namespace
