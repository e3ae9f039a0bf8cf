#include "batch/array_task.h"

#include <charconv>
#include <climits>
#include <vector>

namespace {

// The variables of one scheduler; an empty name is a variable it does not set.
struct Scheduler {
  std::string_view index;
  std::string_view first;
  std::string_view last;
  std::string_view count;
  std::string_view step;
  std::optional<long long> firstByDefault;  // the first index where no variable gives it
  std::string_view noArray;                 // the index it gives a job that is no array
};

constexpr Scheduler kSchedulers[] = {
    {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
     "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP", std::nullopt, ""},
    {"PBS_ARRAY_INDEX", "", "", "", "", std::nullopt, ""},
    {"PBS_ARRAYID", "", "", "", "", std::nullopt, ""},
    {"SGE_TASK_ID", "SGE_TASK_FIRST", "SGE_TASK_LAST", "", "SGE_TASK_STEPSIZE", std::nullopt,
     "undefined"},
    {"LSB_JOBINDEX", "", "LSB_JOBINDEX_END", "", "LSB_JOBINDEX_STEP", 1, "0"},
    {"JOB_COMPLETION_INDEX", "", "", "", "", 0, ""},
    {"AWS_BATCH_JOB_ARRAY_INDEX", "", "", "AWS_BATCH_JOB_ARRAY_SIZE", "", 0, ""},
};

// The values are ints, so that the sums and products below fit in a long long.
constexpr long long kLargest = INT_MAX;

// Reads the variable |name| where it is set: a whole number from |least| to kLargest.
bool ReadNumber(const Environment& environment, std::string_view name, long long least,
                std::optional<long long>& value, std::string& error) {
  auto at = name.empty() ? environment.end() : environment.find(name);
  if (at == environment.end()) return true;
  const std::string& text = at->second;
  long long number = 0;
  auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (failure != std::errc() || stop != text.data() + text.size() || text.empty() ||
      number < least || number > kLargest) {
    error = std::string(name) + " is '" + text + "', not a whole number from " +
            std::to_string(least) + " to " + std::to_string(kLargest);
    return false;
  }
  value = number;
  return true;
}

std::string Named(std::string_view name, long long value) {
  return std::string(name) + " " + std::to_string(value);
}

std::optional<ArrayShard> ShardOf(const Scheduler& scheduler, const Environment& environment,
                                  std::optional<int> given, std::string& error) {
  std::optional<long long> index, first, last, count, step;
  if (!ReadNumber(environment, scheduler.index, 0, index, error) ||
      !ReadNumber(environment, scheduler.first, 0, first, error) ||
      !ReadNumber(environment, scheduler.last, 0, last, error) ||
      !ReadNumber(environment, scheduler.count, 1, count, error) ||
      !ReadNumber(environment, scheduler.step, 1, step, error)) {
    return std::nullopt;
  }
  auto fail = [&error](std::string why) {
    error = std::move(why);
    return std::nullopt;
  };
  // Where the scheduler counts the tasks itself, the count and the ends make the step: Slurm
  // gives a step of 1 to a list of indices, such as 1,3,5,7.
  bool ownCount = count.has_value();
  if (count && given && *count != *given) {
    return fail(Named(scheduler.count, *count) + ", but --shard auto/" + std::to_string(*given) +
                " gives " + std::to_string(*given) + " tasks");
  }
  if (!count && given) count = *given;
  std::string countText = ownCount ? Named(scheduler.count, *count)
                          : count  ? "--shard auto/" + std::to_string(*count)
                                   : std::string();
  // LSF tells the last index, not the first: with the count, the first follows (an array
  // job[5-20]); without it, LSF's own default start is taken.
  if (!first && last && count) {
    first = *last - (*count - 1) * step.value_or(1);
    long long least = scheduler.firstByDefault.value_or(0);
    if (*first < least) {
      return fail(countText + ": " + std::to_string(*count) + " tasks " +
                  std::to_string(step.value_or(1)) + " apart can't end at " +
                  Named(scheduler.last, *last) + ", the first index being " +
                  std::to_string(least) + " at least");
    }
  }
  if (!first) first = scheduler.firstByDefault;

  std::string firstName =
      scheduler.first.empty() ? "the first index" : std::string(scheduler.first);
  if (first && last) {
    if (*last < *first) {
      return fail(Named(scheduler.last, *last) + " is below " + firstName + " " +
                  std::to_string(*first));
    }
    long long span = *last - *first;
    std::string ends =
        "from " + firstName + " " + std::to_string(*first) + " to " + Named(scheduler.last, *last);
    if (count) {
      if (*count == 1 ? span != 0 : span % (*count - 1) != 0) {
        return fail(countText + ": the tasks are not evenly spaced " + ends +
                    " (a list of indices, not a range)");
      }
      long long spacing = *count == 1 ? 1 : span / (*count - 1);
      if (step && !ownCount && *step != spacing) {
        return fail(countText + ": the tasks " + ends + " are " + std::to_string(spacing) +
                    " apart, but " + Named(scheduler.step, *step));
      }
      step = spacing;
    } else {
      if (!step) step = 1;
      if (span % *step != 0) {
        return fail(Named(scheduler.step, *step) + " does not lead " + ends);
      }
      count = span / *step + 1;
    }
  }
  if (!step) step = 1;
  if (!count) {
    return fail(std::string(scheduler.index) +
                " is set, but not the number of tasks: give it as --shard auto/N");
  }
  if (*count > kLargest)
    return fail("the array has more than " + std::to_string(kLargest) + " tasks");
  long long k = 0;
  if (first) {
    long long offset = *index - *first;
    if (offset < 0 || offset % *step != 0 || offset / *step >= *count) {
      return fail(Named(scheduler.index, *index) + " is not one of the " + std::to_string(*count) +
                  " indices from " + std::to_string(*first) + " by " + std::to_string(*step));
    }
    k = offset / *step + 1;
  } else {
    k = *index / *step % *count + 1;
  }
  return ArrayShard{static_cast<int>(k), static_cast<int>(*count), std::string(scheduler.index)};
}

}  // namespace

std::span<const std::string_view> ArrayTaskVariables() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const Scheduler& s : kSchedulers) {
      for (std::string_view name : {s.index, s.first, s.last, s.count, s.step}) {
        if (!name.empty()) all.push_back(name);
      }
    }
    return all;
  }();
  return names;
}

FoundShard ShardOfArrayTask(const Environment& environment, std::optional<int> count) {
  std::optional<ArrayShard> found;
  std::string names;
  std::string noArrays;
  for (const Scheduler& scheduler : kSchedulers) {
    names += (names.empty() ? "" : ", ") + std::string(scheduler.index);
    auto at = environment.find(scheduler.index);
    if (at == environment.end()) continue;
    if (!scheduler.noArray.empty() && at->second == scheduler.noArray) {
      noArrays += "; " + std::string(scheduler.index) + " is '" + at->second +
                  "', as in a job that is no array";
      continue;
    }
    std::string error;
    std::optional<ArrayShard> shard = ShardOf(scheduler, environment, count, error);
    if (!shard) return {std::nullopt, error};
    if (found && (found->index != shard->index || found->count != shard->count)) {
      auto says = [](const ArrayShard& s) {
        return s.variable + " gives shard " + std::to_string(s.index) + "/" +
               std::to_string(s.count);
      };
      return {std::nullopt, says(*found) + ", but " + says(*shard)};
    }
    if (!found) found = std::move(shard);
  }
  if (found) return {std::move(found), {}};
  return {std::nullopt, "no array task in the environment: none of " + names +
                            (noArrays.empty() ? " is set" : " holds an index") + noArrays};
}
