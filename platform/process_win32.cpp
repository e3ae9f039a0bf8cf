// Win32 backend of the process calls: the console, its control events and the machine. Lines go to
// a console as UTF-16 (WriteConsoleW): the console shows them right whatever its code page, and
// the program leaves that code page as it found it.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/win32_internal.h"

namespace platform {
namespace {

detail::Interruption& interruption = detail::interruption;

// The threads that WakeBlockedThreads wakes, each with a handle that may cancel its calls.
struct Wakeable {
  DWORD id;
  HANDLE handle;
};
std::mutex wakeableMutex;
std::vector<Wakeable> wakeable;

// The status of a process that Ctrl-C ended, as cmd and PowerShell know it.
constexpr UINT kControlCExit = 0xC000013A;

// A user logging off elsewhere (which console programs of a service are told of) is none.
bool IsInterruption(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
         event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread of its own, while the conversion goes on.
BOOL WINAPI CleanUpAndEnd(DWORD event) {
  if (!IsInterruption(event)) return FALSE;
  if (win32::CleanUpAfterInterrupt(interruption.program) == 0) {
    win32::SayOnStandardError(std::string(interruption.program) + ": " + interruption.image +
                              ": interrupted\n");
  }
  // At once: ExitProcess would run the library's exit code under locks of the thread it stops.
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

ErrorCode WriteText(HANDLE handle, std::string_view utf8) {
  // Each LF as CR LF, as a Windows program's text streams write it, to a console too.
  std::string text;
  text.reserve(utf8.size() + 2);
  for (char c : utf8) {
    if (c == '\n') text += '\r';
    text += c;
  }
  DWORD mode;
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide = win32::WideOf(text);
    // In pieces that the console takes at once, never between the halves of a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    for (std::size_t at = 0; at < wide.size();) {
      std::size_t piece = std::min(kPiece, wide.size() - at);
      if (at + piece < wide.size() && IS_HIGH_SURROGATE(wide[at + piece - 1])) --piece;
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr)) {
        return static_cast<ErrorCode>(GetLastError());
      }
      if (written == 0) return ERROR_WRITE_FAULT;
      at += written;
    }
    return 0;
  }
  for (std::string_view rest = text; !rest.empty();) {
    DWORD written = 0;
    if (!WriteFile(handle, rest.data(),
                   static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20)), &written,
                   nullptr)) {
      DWORD error = GetLastError();
      return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? kReaderGone
                                                                  : static_cast<ErrorCode>(error);
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(written);
  }
  return 0;
}

BOOL WINAPI SetStop(DWORD event) {
  if (!IsInterruption(event)) return FALSE;
  interruption.RequestStop();
  // The handler runs on a thread of its own and reaches no call that waits: it cancels them once
  // itself, for a thread that nobody else wakes (the main thread reading a list, before any pool).
  WakeBlockedThreads();
  // Closing the console ends the process once this returns: give the conversions time to end.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(4000);
  return TRUE;
}

}  // namespace

void PrepareProcess() {}

ErrorCode WriteStandardOutput(std::string_view utf8) {
  return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), utf8);
}

ErrorCode WriteStandardError(std::string_view utf8) {
  return WriteText(GetStdHandle(STD_ERROR_HANDLE), utf8);
}

void win32::SayOnStandardError(const std::string& line) {
  // Straight to the handle, as every line is: no lock of the C library that the thread
  // interrupted may hold.
  WriteText(GetStdHandle(STD_ERROR_HANDLE), line);
}

void CleanUpOnInterrupt(const char* program, const char* image) {
  interruption.program = program;
  interruption.image = image;
  SetConsoleCtrlHandler(CleanUpAndEnd, TRUE);
}

void StopOnInterrupt(std::atomic<bool>* stop) {
  interruption.stopFlag = stop;
  SetConsoleCtrlHandler(SetStop, TRUE);
}

WakeableThread::WakeableThread() {
  // CancelSynchronousIo from another thread needs a real handle with this access: the
  // pseudo-handle of GetCurrentThread would name that other thread.
  HANDLE handle = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  std::lock_guard<std::mutex> lock(wakeableMutex);
  wakeable.push_back({GetCurrentThreadId(), handle});
}

WakeableThread::~WakeableThread() {
  std::lock_guard<std::mutex> lock(wakeableMutex);
  DWORD self = GetCurrentThreadId();
  auto it = std::find_if(wakeable.begin(), wakeable.end(),
                         [self](const Wakeable& thread) { return thread.id == self; });
  if (it == wakeable.end()) return;
  if (it->handle) CloseHandle(it->handle);
  wakeable.erase(it);
}

void WakeBlockedThreads() {
  if (!interruption.stopRequested.load()) return;
  std::lock_guard<std::mutex> lock(wakeableMutex);
  for (const Wakeable& thread : wakeable) {
    // Fails harmlessly (ERROR_NOT_FOUND) where the thread waits in no call.
    if (thread.handle && thread.id != GetCurrentThreadId()) CancelSynchronousIo(thread.handle);
  }
}

bool win32::StopRequested() {
  return interruption.stopRequested.load();
}

namespace {

bool IsStream(DWORD which, const char* path) {
  HANDLE out = GetStdHandle(which);
  BY_HANDLE_FILE_INFORMATION outInfo, namedInfo;
  if (out == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(out, &outInfo)) return false;
  HANDLE named = CreateFileW(win32::LongPathForm(path).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  bool same = GetFileInformationByHandle(named, &namedInfo) &&
              namedInfo.dwVolumeSerialNumber == outInfo.dwVolumeSerialNumber &&
              namedInfo.nFileIndexHigh == outInfo.nFileIndexHigh &&
              namedInfo.nFileIndexLow == outInfo.nFileIndexLow;
  CloseHandle(named);
  return same;
}

}  // namespace

bool IsStandardOutput(const char* path) {
  return IsStream(STD_OUTPUT_HANDLE, path);
}

bool IsStandardError(const char* path) {
  return IsStream(STD_ERROR_HANDLE, path);
}

std::optional<FileId> StandardStreamFile(StandardStream stream) {
  HANDLE handle =
      GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  BY_HANDLE_FILE_INFORMATION about;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &about)) {
    return std::nullopt;
  }
  return FileId{about.dwVolumeSerialNumber,
                std::uint64_t{about.nFileIndexHigh} << 32 | about.nFileIndexLow};
}

void SilenceStandardStream(StandardStream stream) {
  DWORD which = stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  SetStdHandle(which, null);
  // The C library writes to its own descriptors: point them at the null device too.
  std::FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  if (!std::freopen("NUL", "w", file)) std::fclose(file);
}

bool StandardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm universal{};
  localtime_s(&local, &now);
  gmtime_s(&universal, &now);
  // The offset from the two readings of one instant: the days between them are at most one.
  int days = local.tm_yday - universal.tm_yday;
  if (days > 1) days = -1;
  if (days < -1) days = 1;
  long offset = days * 24L * 60 + (local.tm_hour - universal.tm_hour) * 60L +
                (local.tm_min - universal.tm_min);
  return LocalTimeText(local, offset);
}

std::string HostName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return win32::Utf8Of(std::wstring_view(name, size));
}

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

ProcessorFacts Processors() {
  ProcessorFacts facts;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  facts.online = system.dwNumberOfProcessors;
  DWORD_PTR process = 0;
  DWORD_PTR machine = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &machine)) {
    for (; process != 0; process &= process - 1) ++facts.affinity;
  }
  return facts;
}

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

MemoryLimit win32::SystemAvailableMemory() {
  MemoryLimit available{PhysicalMemoryBytes(), "the physical memory"};
  // A job object (a scheduler's, a container's) may cap each process of it and all of them
  // together. Null asks about the job of this process; outside any the call fails.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr)) {
    DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) {
      available =
          Tighter(available, {job.ProcessMemoryLimit, "the memory limit of its job object"});
    }
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
      available = Tighter(available, {job.JobMemoryLimit, "the memory limit of its job object"});
    }
  }
  return available;
}

}  // namespace platform
