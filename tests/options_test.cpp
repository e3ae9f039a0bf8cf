// Unit tests of quelbex-batch's command line and of the workers it starts by default.

#include "batch/options.h"

#include <gtest/gtest.h>

#include <tuple>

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
      {{"--strict", "a.spm"}, with([](BatchOptions& o) { o.strict = true; })},
      {{"-o", "out", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"-oout", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"--output=out", "a.spm"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"a.spm", "--output", "out"}, with([](BatchOptions& o) { o.outputDir = "out"; })},
      {{"-rqj3", "a.spm"}, with([](BatchOptions& o) {
         o.recursive = o.quiet = true;
         o.jobs = 3;
       })},
      {{"-j", "12", "a.spm"}, with([](BatchOptions& o) { o.jobs = 12; })},
      {{"-rR", "a.spm"}, with([](BatchOptions& o) { o.recursive = o.relative = true; })},
      {{"--relative", "a.spm"}, with([](BatchOptions& o) { o.relative = true; })},
      {{"--exclude", "*.x", "--exclude=b*", "--exclude-from", "p", "-0", "a.spm"},
       with([](BatchOptions& o) {
         o.excludes = {"*.x", "b*"};
         o.excludeFrom = {"p"};
         o.nulSeparated = true;
       })},
      {{"-v", "a.spm"}, with([](BatchOptions& o) { o.verbose = true; })},
      {{"--verbose", "-qv", "a.spm"}, with([](BatchOptions& o) { o.verbose = o.quiet = true; })},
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
      {{"--verify", "--repair", "a.spm"},
       with([](BatchOptions& o) { o.verify = o.repair = true; })},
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
    EXPECT_EQ(std::pair(o.excludes, o.excludeFrom), std::pair(e.excludes, e.excludeFrom));
    EXPECT_EQ(o.jobs, e.jobs);
    EXPECT_EQ(std::pair(o.shardIndex, o.shardCount), std::pair(e.shardIndex, e.shardCount));
    EXPECT_EQ(std::pair(o.shardAuto, o.shardAutoCount), std::pair(e.shardAuto, e.shardAutoCount));
    EXPECT_EQ(std::tuple(o.watch, o.settleSeconds, o.pollSeconds),
              std::tuple(e.watch, e.settleSeconds, e.pollSeconds));
    EXPECT_EQ((std::vector<bool>{o.recursive, o.nulSeparated, o.update, o.check, o.json, o.quiet,
                                 o.help, o.version, o.verify, o.preview, o.strict, o.relative,
                                 o.repair, o.verbose}),
              (std::vector<bool>{e.recursive, e.nulSeparated, e.update, e.check, e.json, e.quiet,
                                 e.help, e.version, e.verify, e.preview, e.strict, e.relative,
                                 e.repair, e.verbose}));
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
      {{"--repair", "a.spm"}, "--repair is for the images of --verify, and no --verify is given"},
      {{"--update", "--repair", "a.spm"},
       "--repair is for the images of --verify, and no --verify is given"},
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
      {{"--watch", "-R", "in"}, "--watch does not go with --relative"},
      {{"--watch", "--exclude", "x", "in"}, "--watch does not go with --exclude"},
      {{"--watch", "--exclude-from", "x", "in"}, "--watch does not go with --exclude"},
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

}  // namespace
