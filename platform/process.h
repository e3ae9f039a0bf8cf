#pragma once
// The process around a conversion: its standard streams, its signals (the console's control
// events on Windows) and what it may use of the machine. One backend per system, beside the file
// interface (process_posix.cpp, process_win32.cpp).

#include <atomic>
#include <cstdint>
#include <optional>

namespace platform {

/// Readies the process for a run, before any file is opened. POSIX: descriptors 0, 1 and 2 that are
/// closed are opened on /dev/null, so that no file of the run becomes one of them; SIGPIPE and
/// SIGXFSZ are ignored, so that a vanished reader of standard output or a file-size limit is a
/// failed write and not the end of the process. Windows: where standard error is a console, its
/// output code page becomes UTF-8, so that paths are shown as they are.
void PrepareProcess();

/// From now on an interruption (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C, Ctrl-Break or the
/// console being closed) ends the process the way a single conversion must end: every file that
/// the process created and still holds open for writing is removed, one line
/// "<program>: <image>: interrupted; the incomplete image was removed" (or "...; the image file is
/// incomplete" for a file that was there before) is written for each, or
/// "<program>: <image>: interrupted" where no image was open yet, and the process ends by the same
/// signal, so that its parent sees it.
void CleanUpOnInterrupt(const char* program, const char* image);

/// From now on an interruption sets |stop| instead, and the process goes on: a caller that runs
/// many conversions stops them through their ConversionControl and ends in its own time. The
/// file calls that wait on a stream give up then with kInterrupted (file.h): on POSIX the
/// interruption cuts short the call of the thread that it reached, and WakeBlockedThreads those
/// of the others; on Windows it cancels the calls of every WakeableThread once, and
/// WakeBlockedThreads does again. On Windows, closing the console gives the process a few seconds
/// for that.
void StopOnInterrupt(std::atomic<bool>* stop);

/// Counts the calling thread, for the lifetime of this object, among the threads that
/// WakeBlockedThreads wakes: one that may wait in a file call on a stream (an open or a read of a
/// FIFO, a pipe, a slow device) while a stop is asked for. Objects may nest.
class WakeableThread {
 public:
  WakeableThread();
  ~WakeableThread();
  WakeableThread(const WakeableThread&) = delete;
  WakeableThread& operator=(const WakeableThread&) = delete;
};

/// Once an interruption has asked for a stop (StopOnInterrupt), cuts short the file call that each
/// WakeableThread waits in, if any, which then fails with kInterrupted; nothing before. A thread
/// may enter such a call just after: the caller does this again, every moment, until those threads
/// have ended.
void WakeBlockedThreads();

/// The signal number of the interruption that set the flag of StopOnInterrupt, or 0.
int InterruptingSignal();

/// Whether |path| names the file that standard output is (for example /dev/stdout, or a file that
/// the shell redirected standard output to).
bool IsStandardOutput(const char* path);

/// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

/// The width of the terminal that standard error is, in columns, or 0 where it can't be told.
int StandardErrorColumns();

/// The modification time of the file at |path| in the system's finest unit (nanoseconds on POSIX,
/// 100 ns on Windows), or nothing where it can't be read. Only times from this call compare.
std::optional<std::int64_t> ModificationTime(const char* path);

/// The physical memory of the machine in bytes, or 0 where it can't be told.
std::uint64_t PhysicalMemoryBytes();

}  // namespace platform
