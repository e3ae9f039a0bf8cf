#include "batch/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

std::thread StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

namespace {

// Every task in order on the calling thread, for want of any other.
std::size_t RunHere(std::span<const std::uint64_t> costs, const std::atomic<bool>& stop,
                    const std::function<void(std::size_t)>& run, const std::function<void()>& tick,
                    std::chrono::milliseconds interval) {
  tick();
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
  std::mutex mutex;
  std::condition_variable taskReady;  // to the workers: a task is queued, or there will be none
  std::condition_variable taskEnded;  // to the dispatcher
  std::deque<std::size_t> queue;
  bool noMore = false;
  Load load;
  std::set<std::size_t> busyFiles;

  auto work = [&] {
    for (;;) {
      std::size_t task = 0;
      {
        std::unique_lock lock(mutex);
        taskReady.wait(lock, [&] { return !queue.empty() || noMore; });
        if (queue.empty()) return;
        task = queue.front();
        queue.pop_front();
      }
      run(task);
      {
        std::lock_guard lock(mutex);
        --load.running;
        load.bytes -= costs[task];
        busyFiles.erase(files[task]);
      }
      taskEnded.notify_one();
    }
  };
  PoolRun result;
  std::vector<std::thread> workers;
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
  int threads = static_cast<int>(workers.size());

  // The dispatcher starts the tasks in order, so that a large one is not passed by ever more
  // small ones: it waits for the memory that it needs, and the rest wait behind it.
  std::size_t started = 0;
  {
    std::unique_lock lock(mutex);
    auto nextTick = std::chrono::steady_clock::now();  // the first tick at once
    auto waitFor = [&](auto ready) {
      for (;;) {
        if (std::chrono::steady_clock::now() >= nextTick) {
          lock.unlock();
          tick();
          lock.lock();
          nextTick = std::chrono::steady_clock::now() + interval;
        }
        // |stop| is set by a signal, which can't notify: it is seen at the next tick.
        if (taskEnded.wait_until(lock, nextTick, ready)) return;
      }
    };
    for (; started < costs.size(); ++started) {
      std::uint64_t cost = costs[started];
      std::size_t file = files[started];
      waitFor([&] {
        return stop.load() || (MayStart(load, cost, threads, budget) && !busyFiles.count(file));
      });
      if (stop.load()) break;
      ++load.running;
      load.bytes += cost;
      busyFiles.insert(file);
      queue.push_back(started);
      taskReady.notify_one();
    }
    noMore = true;
    taskReady.notify_all();
    waitFor([&] { return load.running == 0; });
  }
  for (std::thread& worker : workers) worker.join();
  result.started = started;
  return result;
}
