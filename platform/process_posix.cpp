// POSIX backend of the process calls: the standard descriptors, the signals and the machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/process.h"

namespace platform {
namespace {

const char* interruptedProgram = "";
const char* interruptedImage = "";
std::atomic<bool>* stopFlag = nullptr;
std::atomic<int> stoppingSignal{0};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets it");

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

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
  if (posix::CleanUpAfterInterrupt(interruptedProgram) == 0) {
    posix::SayOnStandardError(interruptedProgram);
    posix::SayOnStandardError(": ");
    posix::SayOnStandardError(interruptedImage);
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

void SetStop(int signal) {
  stoppingSignal.store(signal);
  stopRequested.store(true);
  if (stopFlag) stopFlag->store(true);
}

// Its only work is to arrive: the call that the thread waits in fails with EINTR, and the file
// calls then see the stop.
void Wake(int) {}

void Handle(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second interruption waits for the first to finish.
  for (int signal : kInterruptions) sigaddset(&action.sa_mask, signal);
  for (int signal : kInterruptions) {
    // A signal that the caller of the process ignores (nohup, a background job) stays ignored.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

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

void CleanUpOnInterrupt(const char* program, const char* image) {
  interruptedProgram = program;
  interruptedImage = image;
  Handle(CleanUpAndDie, 0);
}

void StopOnInterrupt(std::atomic<bool>* stop) {
  stopFlag = stop;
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
  if (!stopRequested.load()) return;
  std::lock_guard<std::mutex> lock(wakeableMutex);
  pthread_t self = pthread_self();
  for (pthread_t thread : wakeable) {
    if (pthread_equal(thread, self) == 0) pthread_kill(thread, kWakeSignal);
  }
}

bool posix::StopRequested() {
  return stopRequested.load();
}

int InterruptingSignal() {
  return stoppingSignal.load();
}

bool IsStandardOutput(const char* path) {
  struct stat named {
  }, out{};
  // A terminal or /dev/null as both is no stream of the image.
  return stat(path, &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int StandardErrorColumns() {
  struct winsize size {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::optional<std::int64_t> ModificationTime(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

std::uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace platform
