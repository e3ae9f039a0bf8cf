#include "batch/pool.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

std::thread StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

namespace {

// Every task in order on the calling thread, for want of any other, after the first tick.
std::size_t RunHere(std::span<const std::uint64_t> costs, const std::atomic<bool>& stop,
                    const std::function<void(std::size_t)>& run, const std::function<void()>& tick,
                    std::chrono::milliseconds interval) {
  auto nextTick = std::chrono::steady_clock::now() + interval;
  std::size_t started = 0;
  for (; started < costs.size() && !stop.load(); ++started) {
    run(started);
    if (std::chrono::steady_clock::now() >= nextTick) {
      tick();
      nextTick = std::chrono::steady_clock::now() + interval;
    }
  }
  return started;
}

}  // namespace

PoolRun RunWithinBudget(std::span<const std::uint64_t> costs, std::span<const std::size_t> files,
                        int jobs, std::uint64_t budget, const std::atomic<bool>& stop,
                        const std::function<void(std::size_t)>& run,
                        const std::function<void()>& tick, std::chrono::milliseconds interval,
                        const ThreadStarter& startThread) {
  // No dispatcher: a worker that is free takes the next task in order itself, so that a task
  // costs no hand-off between threads. The tasks still start in order, so that a large one is
  // not passed by ever more small ones: the next one waits for the memory that it needs, and the
  // rest wait behind it. A worker runs one task at a time, so the workers bound the tasks in
  // flight by themselves.
  std::mutex mutex;
  std::condition_variable taskEnded;    // to the workers that wait for the next task to fit
  std::condition_variable workerEnded;  // to the calling thread
  std::size_t next = 0;                 // the next task to start
  Load load;
  std::set<std::size_t> busyFiles;
  int waiting = 0;  // workers waiting in taskEnded
  int ended = 0;    // workers that have returned

  auto mayStartNext = [&] {
    return MayStart(load, costs[next], std::numeric_limits<int>::max(), budget) &&
           !busyFiles.count(files[next]);
  };
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      // |stop| is set by a signal, which can't notify: the calling thread notifies at its ticks.
      while (next < costs.size() && !stop.load() && !mayStartNext()) {
        ++waiting;
        taskEnded.wait(lock);
        --waiting;
      }
      if (next == costs.size() || stop.load()) break;
      std::size_t task = next++;
      ++load.running;
      load.bytes += costs[task];
      busyFiles.insert(files[task]);
      lock.unlock();
      run(task);
      lock.lock();
      --load.running;
      load.bytes -= costs[task];
      busyFiles.erase(files[task]);
      if (waiting > 0) taskEnded.notify_all();
    }
    ++ended;
    // Others may wait for a task that will now never start.
    taskEnded.notify_all();
    workerEnded.notify_one();
  };
  PoolRun result;
  std::vector<std::thread> workers;
  // The first tick before any task starts: a progress line shows the batch from its start.
  tick();
  std::size_t wanted = std::min(costs.size(), static_cast<std::size_t>(std::max(jobs, 1)));
  for (std::size_t i = 0; i < wanted; ++i) {
    // A process or thread limit (RLIMIT_NPROC, a container's pids limit) is no reason to give
    // up the batch: it goes on with the threads it has.
    try {
      workers.push_back(startThread(work));
    } catch (const std::system_error& error) {
      result.threadFailure = error.code().message();
      break;
    }
  }
  result.threads = workers.size();
  if (workers.empty()) {
    result.started = RunHere(costs, stop, run, tick, interval);
    return result;
  }
  const int threads = static_cast<int>(workers.size());
  {
    std::unique_lock lock(mutex);
    auto nextTick = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (std::chrono::steady_clock::now() >= nextTick) {
        lock.unlock();
        tick();
        lock.lock();
        nextTick = std::chrono::steady_clock::now() + interval;
        if (stop.load()) taskEnded.notify_all();
      }
      if (workerEnded.wait_until(lock, nextTick, [&] { return ended == threads; })) break;
    }
    result.started = next;
  }
  for (std::thread& worker : workers) worker.join();
  return result;
}
