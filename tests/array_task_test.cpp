// Unit tests of the shard of a cluster's array task, from each scheduler's variables.

#include "batch/array_task.h"

#include <gtest/gtest.h>

#include <set>

#include "batch/scan_list.h"

namespace {

// The variables of the task |id| of a Slurm array, as sbatch sets them (as Slurm 22.05 gave them
// for --array=0-3, 1-4, 0-6:2, 1,3,7 and 2: a list of indices has a step of 1).
Environment SlurmTask(int id, int min, int max, int step, int count) {
  // The values are passed through as given, without a check that they agree, so a case can
  // describe a list of indices or a contradictory array as well as a plain range.
  return {{"SLURM_ARRAY_TASK_ID", std::to_string(id)},
          {"SLURM_ARRAY_TASK_MIN", std::to_string(min)},
          {"SLURM_ARRAY_TASK_MAX", std::to_string(max)},
          {"SLURM_ARRAY_TASK_STEP", std::to_string(step)},
          {"SLURM_ARRAY_TASK_COUNT", std::to_string(count)}};
}

// The values are strings, unlike those of the other helpers, because a job that is no array has
// the word undefined in these variables and the cases need to say so.
Environment SgeTask(std::string id, std::string first, std::string last, std::string step) {
  return {{"SGE_TASK_ID", id},
          {"SGE_TASK_FIRST", first},
          {"SGE_TASK_LAST", last},
          {"SGE_TASK_STEPSIZE", step}};
}

// There is no variable for the first index here, so it has to follow from the end, the step and
// the number of tasks: an end of 20 with 16 tasks 1 apart starts at 5.
Environment LsfTask(int index, int end, int step) {
  return {{"LSB_JOBINDEX", std::to_string(index)},
          {"LSB_JOBINDEX_END", std::to_string(end)},
          {"LSB_JOBINDEX_STEP", std::to_string(step)}};
}

// Joins the variables of two schedulers into one environment. The first is taken by value, so the
// caller's own is not changed, and the pairs joined in these tests share no variable name.
Environment With(Environment a, const Environment& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Shards count from 1. Where the first index and the spacing are known, the shard is (index -
// first) / spacing + 1: index 6 of 0-30:2 gives 6 / 2 + 1 = 4.
TEST(ArrayTask, EachSchedulersVariablesGiveTheShard) {
  struct Case {
    const char* what;
    Environment environment;
    std::optional<int> count;  // of --shard auto/N
    // The expected shard includes the name of the variable that the index came from, so a right
    // number read from the wrong scheduler fails as well.
    ArrayShard shard;
  };
  // For the list 1,3,5,7 the step variable says 1, but the ends and the count give (7 - 1) / (4 -
  // 1) = 2, so task 5 is shard 3. Where PBS gives an index and no first one, the shard is the
  // index modulo the count, plus 1: with 16 tasks, index 16 gives shard 1 and index 1 gives shard
  // 2. Arrays from 0 and from 1 both work that way.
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
    // The shard is dereferenced below, so a case that was refused must end the test here, with its
    // error shown.
    ASSERT_TRUE(found.shard) << found.error;
    EXPECT_EQ(*found.shard, c.shard)
        << found.shard->index << "/" << found.shard->count << " from " << found.shard->variable;
  }
}

// A wrong shard would convert some scans twice and leave others out without a sign, so variables
// that are missing, malformed or at odds with each other must give an error and no shard.
TEST(ArrayTask, MissingOrContradictoryVariablesAreRefusedNamingThem) {
  // The start shared by the messages for an environment without a task. What follows tells apart
  // variables that are not set from those that are set but hold no index.
  const std::string none =
      "no array task in the environment: none of SLURM_ARRAY_TASK_ID, PBS_ARRAY_INDEX, "
      "PBS_ARRAYID, SGE_TASK_ID, LSB_JOBINDEX, JOB_COMPLETION_INDEX, AWS_BATCH_JOB_ARRAY_INDEX";
  struct Case {
    Environment environment;
    std::optional<int> count;
    std::string error;
  };
  // Spacing is checked by division. Ends 1 and 4 with 3 tasks would be 3 / 2 apart, which is no
  // whole number. Ends 1 and 16 with 4 tasks are 15 / 3 = 5 apart, against a step of 1. For LSF,
  // 17 tasks ending at 16 would have to start at 0, below the lowest index. Ends 0 and 2147483647
  // make 2^31 tasks, one more than the limit.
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
    // A refusal carries no shard at all, so a caller can't go on with a half-worked-out one.
    EXPECT_FALSE(found.shard);
    // The whole text is compared, so a change to the wording of a message, or to the order of the
    // variables in it, has to be made here too.
    EXPECT_EQ(found.error, c.error);
  }
}

// Runs every task of an array against the same list, as the cluster would, and counts how many
// tasks take each scan. This catches a shift or a repeat that single tasks, checked one at a time,
// might not show.
TEST(ArrayTask, TheTasksOfEveryArrayFormSplitAListExactlyOnce) {
  struct Form {
    const char* what;
    std::vector<Environment> tasks;
    std::optional<int> count;
  };
  // Builds one environment for each index from first to last, both included where the step lands
  // on the last: 2 to 32 by 3 gives 11 tasks.
  auto range = [](int first, int last, int step, auto environmentOf) {
    std::vector<Environment> tasks;
    for (int i = first; i <= last; i += step) tasks.push_back(environmentOf(i));
    return tasks;
  };
  // Works out the task count that Slurm would report for an even range: 0 to 30 by 2 gives 30 / 2
  // + 1 = 16. The list 1,3,5,7 can't use this helper, since its step variable stays 1.
  auto slurm = [&range](int first, int last, int step) {
    return range(first, last, step,
                 [&](int i) { return SlurmTask(i, first, last, step, (last - first) / step + 1); });
  };
  auto one = [](const char* name) {
    // The name is captured by value because the returned function is called after this one has
    // ended. A reference to the parameter would dangle by then.
    return [name](int i) { return Environment{{name, std::to_string(i)}}; };
  };
  // The count is given for the forms whose variables don't hold it, and for LSF 5-20, which
  // doesn't start at 1. Torque 3-8 with 6 tasks goes by the remainder: 3, 4 and 5 give shards 4, 5
  // and 6, then 6, 7 and 8 give 1, 2 and 3.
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
               // The size is the same for every task and only the index changes, counted from 0,
               // so task 15 of 16 is shard 16.
               return Environment{{"AWS_BATCH_JOB_ARRAY_INDEX", std::to_string(i)},
                                  {"AWS_BATCH_JOB_ARRAY_SIZE", "16"}};
             }),
       {}},
      {"AWS Batch with --shard auto/16", range(0, 15, 1, one("AWS_BATCH_JOB_ARRAY_INDEX")), 16},
  };
  // More scans than the largest array here has tasks, and a multiple of none of the task counts
  // above one: 37 over 16 tasks leaves 5, so the shards can't all be of one size.
  constexpr std::size_t kListed = 37;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    // Holds for each scan the number of tasks that claim it, added up over the whole array.
    std::vector<int> owners(kListed, 0);
    std::set<int> shards;
    for (const Environment& task : form.tasks) {
      FoundShard found = ShardOfArrayTask(task, form.count);
      // Ends the test at the first task that is refused, since the lines below read its shard.
      ASSERT_TRUE(found.shard) << found.error;
      // Every task must arrive at the same count, the number of tasks that really run. Shards cut
      // by different counts would overlap or leave gaps.
      EXPECT_EQ(found.shard->count, static_cast<int>(form.tasks.size()));
      shards.insert(found.shard->index);
      for (std::size_t i = 0; i < kListed; ++i) {
        // The position in the list counts from 0 while the shard index counts from 1, and both are
        // passed on as they are.
        owners[i] += InShard(i, found.shard->index, found.shard->count) ? 1 : 0;
      }
    }
    // Two tasks with the same shard would leave the set smaller than the array.
    EXPECT_EQ(shards.size(), form.tasks.size());
    // A 0 here would be a scan that no task converts, and a 2 one that two tasks would write at
    // once or one after the other.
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

}  // namespace
