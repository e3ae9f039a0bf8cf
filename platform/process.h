#pragma once
// The process around a conversion: its standard streams, its signals (the console's control
// events on Windows) and what it may use of the machine. One backend per system, beside the file
// interface (process_posix.cpp, process_win32.cpp).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/memory_limit.h"

namespace platform {

/// Readies the process for a run, before any file is opened. POSIX: descriptors 0, 1 and 2 that are
/// closed are opened on /dev/null, so that no file of the run becomes one of them; SIGPIPE and
/// SIGXFSZ are ignored, so that a vanished reader of standard output or a file-size limit is a
/// failed write and not the end of the process. Windows: nothing to do.
void PrepareProcess();

/// Writes |utf8| to standard output or standard error, all of it, looping over short writes and
/// interruptions, without the C library's buffers. Where the stream is a console (Windows), the
/// text goes to it in UTF-16 (WriteConsoleW), so that names in any script show as they are
/// whatever the console's code page; to a file or a pipe it goes as the UTF-8 bytes, each LF as
/// CR LF on Windows, as the C library's text streams write it there. Returns 0, kReaderGone, or
/// the error.
ErrorCode WriteStandardOutput(std::string_view utf8);
ErrorCode WriteStandardError(std::string_view utf8);

/// From now on an interruption (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C, Ctrl-Break or the
/// console being closed) ends the process the way a single conversion must end: every file that
/// the process created and still holds open for writing is removed, one line
/// "<program>: <image>: interrupted; the incomplete image was removed" (or "...; the image file is
/// incomplete" for a file that was there before) is written for each, or
/// "<program>: <image>: interrupted" where no image was open yet, and the process ends by the same
/// signal, so that its parent sees it.
void CleanUpOnInterrupt(const char* program, const char* image);

/// From now on an interruption sets |stop| instead, and the process goes on: a caller that runs
/// many conversions stops them through their run controls (RunControls::stop) and ends in its own
/// time. The file calls that wait on a stream give up then with kInterrupted (file.h): on POSIX the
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

/// Whether |path| names the file that standard output is (for example /dev/stdout, or a file that
/// the shell redirected standard output to); IsStandardError the same for standard error.
bool IsStandardOutput(const char* path);
bool IsStandardError(const char* path);

enum class StandardStream { kOutput, kError };

/// The identity of the file that |stream| writes to, where it is one that a scan could be: a
/// regular file or a FIFO (not a terminal, a pipe or a device).
std::optional<FileId> StandardStreamFile(StandardStream stream);

/// From now on |stream| writes nowhere (POSIX: /dev/null takes its descriptor; Windows: its
/// handle becomes the null device), so that no line of the program can land in the file it was.
void SilenceStandardStream(StandardStream stream);

/// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

/// The width of the terminal that standard error is, in columns, or 0 where it can't be told.
int StandardErrorColumns();

/// The local time now, to the second, as ISO 8601 with its offset: "2027-01-02T23:10:05+01:00".
std::string LocalTimeNow();

/// The text of LocalTimeNow for the broken-down |local| time, |offsetMinutes| east of UTC.
std::string LocalTimeText(const std::tm& local, long offsetMinutes);

/// The name of this machine (gethostname; GetComputerNameExW's DNS host name on Windows), or ""
/// where the system does not tell it.
std::string HostName();

/// What the system tells of the processors that this process may run on.
struct ProcessorFacts {
  unsigned online = 0;          // the machine's, 0 where it can't be told
  unsigned affinity = 0;        // in the process's affinity mask, 0 where it can't be told
  std::optional<double> quota;  // its control group's CPU quota in processors (POSIX only)
};

/// The processors of the machine, of the affinity mask (POSIX: sched_getaffinity; Windows: the
/// process's mask, in its processor group) and of the CPU quota of its control group and of every
/// group above it (Linux only; Windows: none, a job object's CPU rate is not read). Read anew at
/// each call; where a figure can't be told it is 0 or nothing.
ProcessorFacts Processors();

/// The physical memory of the machine in bytes, or 0 where it can't be told.
std::uint64_t PhysicalMemoryBytes();

/// The memory that this process may use, and what sets it: the smallest of the physical memory
/// and the limits that the process runs under. POSIX: the memory limit of its control group and of
/// every group above it, RLIMIT_AS and RLIMIT_DATA. Windows: the memory limits of the job object
/// that it is in. The limits are read at every call. It goes through the current FileSystem
/// (file.h), so that a test can put a small limit in front of the system's. 0 bytes where nothing
/// can be told.
MemoryLimit AvailableMemory();

}  // namespace platform
