// POSIX backend of the process calls: the standard descriptors, the signals and the machine.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interruption.h"
#include "platform/posix_internal.h"
#include "platform/process.h"

namespace platform {
namespace {

detail::Interruption& interruption = detail::interruption;
// Set once, before the handler that reads the table of open files can run.
std::atomic<bool> cleansUp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets it");

// Sent to one thread at a time to cut its waiting call short. SIGURG, because its default action
// is to ignore it and nothing else in quelbex uses it.
constexpr int kWakeSignal = SIGURG;

// The threads that WakeBlockedThreads wakes. A thread leaves the table, under the mutex, before it
// ends, so every thread in it is alive while the mutex is held.
std::mutex wakeableMutex;
std::vector<pthread_t> wakeable;

// Async-signal-safe from start to end: lstat, fstat, unlink, write, sigaction, pthread_sigmask,
// raise and _exit, over a table that no thread changes while interruptions can arrive.
void CleanUpAndDie(int signal) {
  if (posix::CleanUpAfterInterrupt(interruption.program) == 0) {
    posix::SayOnStandardError(interruption.program);
    posix::SayOnStandardError(": ");
    posix::SayOnStandardError(interruption.image);
    posix::SayOnStandardError(": interrupted\n");
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of each of these signals ends the process
}

// The soft limit, which is the one enforced; 0 for none.
std::uint64_t SoftLimit(int resource) {
  struct rlimit limit {};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

ErrorCode WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE ? kReaderGone : errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void SetStop(int) {
  interruption.RequestStop();
}

// Its only work is to arrive: the call that the thread waits in fails with EINTR, and the file
// calls then see the stop.
void Wake(int) {}

void Handle(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  // One handler at a time: a second interruption waits for the first to finish.
  action.sa_mask = posix::InterruptionSet();
  for (int signal : posix::kInterruptions) {
    // A signal that the caller of the process ignores (nohup, a background job) stays ignored.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

std::optional<std::string> posix::ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is |fd| itself.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

ErrorCode WriteStandardOutput(std::string_view utf8) {
  return WriteAll(STDOUT_FILENO, utf8);
}

ErrorCode WriteStandardError(std::string_view utf8) {
  return WriteAll(STDERR_FILENO, utf8);
}

void CleanUpOnInterrupt(const char* program, const char* image) {
  interruption.program = program;
  interruption.image = image;
  cleansUp.store(true);
  Handle(CleanUpAndDie, 0);
}

void StopOnInterrupt(std::atomic<bool>* stop) {
  interruption.stopFlag = stop;
  // Without SA_RESTART: a call that waits on a stream must return to its caller, which may never
  // see the stop otherwise.
  Handle(SetStop, 0);
  struct sigaction wake {};
  wake.sa_handler = Wake;
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);
}

WakeableThread::WakeableThread() {
  std::lock_guard<std::mutex> lock(wakeableMutex);
  wakeable.push_back(pthread_self());
}

WakeableThread::~WakeableThread() {
  std::lock_guard<std::mutex> lock(wakeableMutex);
  pthread_t self = pthread_self();
  auto it = std::find_if(wakeable.begin(), wakeable.end(),
                         [self](pthread_t thread) { return pthread_equal(thread, self) != 0; });
  if (it != wakeable.end()) wakeable.erase(it);
}

void WakeBlockedThreads() {
  if (!interruption.stopRequested.load()) return;
  std::lock_guard<std::mutex> lock(wakeableMutex);
  pthread_t self = pthread_self();
  for (pthread_t thread : wakeable) {
    if (pthread_equal(thread, self) == 0) pthread_kill(thread, kWakeSignal);
  }
}

bool posix::CleansUpOnInterrupt() {
  return cleansUp.load();
}

bool posix::StopRequested() {
  return interruption.stopRequested.load();
}

namespace {

bool IsStream(int fd, const char* path) {
  struct stat named {
  }, stream{};
  // A terminal or /dev/null as both is no stream of the image.
  return stat(path, &named) == 0 && fstat(fd, &stream) == 0 && !S_ISCHR(stream.st_mode) &&
         named.st_dev == stream.st_dev && named.st_ino == stream.st_ino;
}

}  // namespace

bool IsStandardOutput(const char* path) {
  return IsStream(STDOUT_FILENO, path);
}

bool IsStandardError(const char* path) {
  return IsStream(STDERR_FILENO, path);
}

std::optional<FileId> StandardStreamFile(StandardStream stream) {
  struct stat st {};
  int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void SilenceStandardStream(StandardStream stream) {
  int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    close(fd);  // a write to a closed descriptor fails, and lands nowhere
    return;
  }
  while (dup2(null, fd) < 0 && errno == EINTR) {
  }
  close(null);
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::string LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LocalTimeText(local, local.tm_gmtoff / 60);
}

std::string HostName() {
  char name[256] = {};
  // A name cut short is not terminated: the last byte stays 0.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int StandardErrorColumns() {
  struct winsize size {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

ProcessorFacts Processors() {
  ProcessorFacts facts;
  facts.online = std::thread::hardware_concurrency();
  // The mask may be wider than the default cpu_set_t on a large machine: the call says EINVAL
  // until the set is large enough.
  for (int count = 1024; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(count));
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(count));
    bool told = sched_getaffinity(0, size, set) == 0;
    if (told) facts.affinity = static_cast<unsigned>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (told || errno != EINVAL) break;
  }
  std::string cgroups = posix::ReadWhole("/proc/self/cgroup").value_or("");
  std::string mountinfo = posix::ReadWhole("/proc/self/mountinfo").value_or("");
  facts.quota = CgroupCpuLimit(cgroups, mountinfo, posix::ReadWhole);
  return facts;
}

MemoryLimit posix::SystemAvailableMemory() {
  MemoryLimit available{PhysicalMemoryBytes(), "the physical memory"};
  // A control group's limit is the one that kills: an allocation past it succeeds, and the kernel
  // ends the process when the pages are touched. The address-space and data limits only make the
  // allocation fail, but they are limits all the same.
  // Which groups the process is in and where they are mounted is read once, at the first call:
  // it hardly ever changes during a run, and reading it is half of the cost of a call, which
  // quelbex-batch makes for every scan. The limits are read anew each time.
  static const std::string cgroups = posix::ReadWhole("/proc/self/cgroup").value_or("");
  static const std::string mountinfo = posix::ReadWhole("/proc/self/mountinfo").value_or("");
  std::optional<std::uint64_t> group = CgroupMemoryLimit(cgroups, mountinfo, posix::ReadWhole);
  available = Tighter(available, {group.value_or(0), "the memory limit of its control group"});
  available = Tighter(available, {SoftLimit(RLIMIT_AS), "the address-space limit (RLIMIT_AS)"});
  available = Tighter(available, {SoftLimit(RLIMIT_DATA), "the data-segment limit (RLIMIT_DATA)"});
  return available;
}

}  // namespace platform
