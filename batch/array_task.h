#pragma once
// The shard of --shard auto: which task of an array job this run is, and of how many, from the
// variables that the scheduler sets in the task's environment. A pure function over a table of
// variables, so that a table of cases tests every scheduler without one.
//
// - Slurm: SLURM_ARRAY_TASK_ID, with SLURM_ARRAY_TASK_MIN, _MAX, _COUNT and _STEP
// - PBS Pro and Torque: PBS_ARRAY_INDEX, PBS_ARRAYID, and nothing of the array
// - SGE and its kin: SGE_TASK_ID, with SGE_TASK_FIRST, SGE_TASK_LAST and SGE_TASK_STEPSIZE
// - LSF: LSB_JOBINDEX, with LSB_JOBINDEX_END and LSB_JOBINDEX_STEP, from 1 (LSF's default)
// - Kubernetes Indexed Jobs: JOB_COMPLETION_INDEX, from 0
// - AWS Batch: AWS_BATCH_JOB_ARRAY_INDEX, with AWS_BATCH_JOB_ARRAY_SIZE, from 0
//
// The tasks of an array are the indices first, first + step, ..., first + (N - 1) step, and the
// task at first + (K - 1) step takes shard K of N. Where the environment lacks the count, --shard
// auto/N gives it. Where it lacks the first index (PBS), the task of index i takes shard
// (i / step) mod N + 1, which gives every shard to exactly one task of any N consecutive indices.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Variables by name, as the process's environment holds them.
using Environment = std::map<std::string, std::string, std::less<>>;

/// The shard that an array task takes: K of N, and the variable of its index (the one named in the
/// summary: "shard 3/16 from SLURM_ARRAY_TASK_ID").
struct ArrayShard {
  int index = 1;
  int count = 1;
  std::string variable;
  friend bool operator==(const ArrayShard&, const ArrayShard&) = default;
};

struct FoundShard {
  std::optional<ArrayShard> shard;  // set where the environment tells one
  std::string error;                // otherwise why not, as one line naming what was looked for
};

/// Every variable that ShardOfArrayTask reads: all that a caller needs to copy from the process.
std::span<const std::string_view> ArrayTaskVariables();

/// The shard of the array task whose environment is |environment|, with |count| the N of
/// --shard auto/N where it was given. Fails where no scheduler's index is set (SGE's "undefined"
/// and LSF's 0 are the indices of a job that is no array), where a value is not a whole number,
/// where the number of tasks can't be told, where the variables of one scheduler (or |count|)
/// contradict each other, the index not being one of the array's, and where two schedulers give
/// different shards.
FoundShard ShardOfArrayTask(const Environment& environment, std::optional<int> count);
