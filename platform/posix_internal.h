#pragma once
// What the two halves of the POSIX backend share: the table of files this process holds open,
// which the file calls keep and an interruption reads, the signals of an interruption (which the
// folder watch holds back too) and the stop that one asks for, which the file calls heed, and the
// system's answer to AvailableMemory, which the file calls' table holds.

#include <signal.h>

#include <optional>
#include <string>

#include "platform/memory_limit.h"

namespace platform::posix {

/// The signals that interrupt a run: the handlers of CleanUpOnInterrupt and StopOnInterrupt take
/// each of them, and whatever holds interruptions back holds back all of them.
inline constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

/// A set of the signals of kInterruptions, for sigprocmask, ppoll or a handler's mask.
inline sigset_t InterruptionSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kInterruptions) sigaddset(&set, signal);
  return set;
}

/// Holds back the interruptions (kInterruptions) in this thread for its lifetime, so that an
/// interruption never finds the table of open files half changed, nor a file created but not yet in
/// it. Only the handler of CleanUpOnInterrupt reads the table: before it is set up (a default
/// action that reads nothing) and under StopOnInterrupt (a handler that only sets a flag), nothing
/// is held, and the two calls to the system that holding takes are spared.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  bool held_ = false;
  sigset_t before_;
};

/// Whether CleanUpOnInterrupt has set up its handler, which reads the table of open files.
bool CleansUpOnInterrupt();

/// Whether an interruption has asked for a stop (StopOnInterrupt, process.h). Async-signal-safe.
bool StopRequested();

/// Writes |text| to standard error with write(2) alone, which an interruption handler may call.
void SayOnStandardError(const char* text);

/// For the interruption handler alone, and async-signal-safe: removes every file that this
/// process created and still holds open for writing (where its path still names it), and writes
/// one line "<program>: <path>: interrupted; ..." for each file held open for writing. Returns
/// how many lines it wrote.
int CleanUpAfterInterrupt(const char* program);

/// The whole text of the file at |path| (a file of /proc or /sys, say), or nothing where it can't
/// be read.
std::optional<std::string> ReadWhole(const std::string& path);

/// AvailableMemory as the system tells it: the physical memory, the limit of the control group
/// (/proc/self/cgroup and the groups' files), RLIMIT_AS and RLIMIT_DATA, the smallest of them.
MemoryLimit SystemAvailableMemory();

}  // namespace platform::posix
