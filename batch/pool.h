#pragma once
// Running many tasks at once within a number of threads and a memory budget.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

/// The tasks running at one moment.
struct Load {
  int running = 0;
  std::uint64_t bytes = 0;  // the sum of their costs
};

/// Whether a task of |cost| bytes may start beside |load|: a thread is free and the costs stay
/// within |budget|, or nothing runs (a task larger than the budget runs alone).
inline bool MayStart(const Load& load, std::uint64_t cost, int jobs, std::uint64_t budget) {
  if (load.running >= jobs) return false;
  return load.running == 0 || (load.bytes <= budget && cost <= budget - load.bytes);
}

/// The budget of the rasters in flight, given the |available| memory of the process
/// (AvailableMemory): half of it, so that the other half is left to the rest of the process and
/// to the system's cache of the files read and written. No budget where nothing could be told (0).
inline std::uint64_t MemoryBudget(std::uint64_t available) {
  return available > 0 ? available / 2 : UINT64_MAX;
}

/// Starts a thread that runs |body|, or throws std::system_error as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

/// std::thread itself.
std::thread StartThread(std::function<void()> body);

/// What a run of the pool did.
struct PoolRun {
  std::size_t started = 0;    // tasks started: they are 0 to this number less one
  std::size_t threads = 0;    // worker threads that ran them; 0: the calling thread did
  std::string threadFailure;  // why no more threads could be started, where fewer than wanted
};

/// Runs run(i) on worker threads, i = 0, 1, ... in order, task i costing costs[i] bytes, at
/// most |jobs| at once and within |budget| as MayStart allows, and never two tasks with the same
/// files[i] at once. Starts no task once |stop| is set,
/// and waits for those running. Calls tick() on the calling thread at once, then every |interval|
/// or so until all have ended. A thread that |startThread| can't start costs parallelism only: the
/// tasks run on the threads that started, or one after another on the calling thread where none
/// did (tick() then runs between them).
PoolRun RunWithinBudget(std::span<const std::uint64_t> costs, std::span<const std::size_t> files,
                        int jobs, std::uint64_t budget, const std::atomic<bool>& stop,
                        const std::function<void(std::size_t)>& run,
                        const std::function<void()>& tick, std::chrono::milliseconds interval,
                        const ThreadStarter& startThread = StartThread);
