// Unit tests of the pool of workers and its memory budget.

#include "batch/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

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

}  // namespace
