// How a folder's new files are best made durable one by one: the flushes of files just written,
// each file's own fsync, issued from a few threads at once or all at once through io_uring
// (IORING_OP_FSYNC), against one syncfs of the file system (the floor, which vouches for no one
// file). Every round writes the files anew (unflushed), then times their flushes alone; the ways
// take turns. Where /sys/block/DEVICE/stat is given, it also counts the cache flushes that the
// device was sent (its 16th field).
//
//   build-bench/bench/fsync_batch FOLDER [files=256] [bytes=131332] [rounds=7] [STAT]
//
// (built by bench/run.sh where liburing-dev is installed). 131,332 bytes: a 256 x 256 image.

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long DeviceFlushes(const char* stat) {
  if (!stat) return 0;
  std::ifstream in(stat);
  long field = 0;
  for (int i = 0; i < 16 && in >> field; ++i) {
  }
  return field;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

std::vector<int> WriteFiles(const std::string& folder, int files, std::size_t bytes) {
  std::vector<char> data(bytes, 'q');
  std::vector<int> fds;
  for (int i = 0; i < files; ++i) {
    std::string path = folder + "/f" + std::to_string(i);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    Check(fd >= 0, "open");
    Check(write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes), "write");
    fds.push_back(fd);
  }
  return fds;
}

void ByThreads(const std::vector<int>& fds, int threads) {
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < fds.size();) Check(fsync(fds[i]) == 0, "fsync");
    });
  }
  for (std::thread& thread : pool) thread.join();
}

void ByRing(const std::vector<int>& fds) {
  io_uring ring;
  Check(io_uring_queue_init(static_cast<unsigned>(fds.size()), &ring, 0) == 0, "io_uring");
  for (int fd : fds) io_uring_prep_fsync(io_uring_get_sqe(&ring), fd, 0);
  Check(io_uring_submit(&ring) == static_cast<int>(fds.size()), "submit");
  for (std::size_t i = 0; i < fds.size(); ++i) {
    io_uring_cqe* cqe = nullptr;
    Check(io_uring_wait_cqe(&ring, &cqe) == 0 && cqe->res == 0, "fsync by io_uring");
    io_uring_cqe_seen(&ring, cqe);
  }
  io_uring_queue_exit(&ring);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fsync_batch FOLDER [files] [bytes] [rounds] [stat]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 256;
  const std::size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 131332;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 7;
  const char* stat = argc > 5 ? argv[5] : nullptr;
  const std::vector<std::string> ways = {"syncfs", "threads16", "threads64", "threads256",
                                         "io_uring"};
  std::vector<std::vector<double>> seconds(ways.size());
  std::vector<std::vector<long>> flushes(ways.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const std::size_t w = round % 2 == 0 ? k : ways.size() - 1 - k;
      std::vector<int> fds = WriteFiles(folder, files, bytes);
      sync();  // nothing of the round before left to write back
      fds = WriteFiles(folder, files, bytes);
      const long before = DeviceFlushes(stat);
      const auto start = std::chrono::steady_clock::now();
      if (ways[w] == "syncfs") {
        Check(syncfs(fds[0]) == 0, "syncfs");
      } else if (ways[w] == "io_uring") {
        ByRing(fds);
      } else {
        ByThreads(fds, std::atoi(ways[w].c_str() + 7));
      }
      seconds[w].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      flushes[w].push_back(DeviceFlushes(stat) - before);
      for (int fd : fds) close(fd);
    }
  }
  std::printf("%d files of %zu bytes, %d rounds, medians:\n", files, bytes, rounds);
  for (std::size_t w = 0; w < ways.size(); ++w) {
    std::sort(seconds[w].begin(), seconds[w].end());
    std::sort(flushes[w].begin(), flushes[w].end());
    std::printf("  %-10s %7.1f ms  %5ld device flushes\n", ways[w].c_str(),
                1e3 * seconds[w][seconds[w].size() / 2], flushes[w][flushes[w].size() / 2]);
  }
}
