// Win32 backend of the process calls: the console, its control events and the machine.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32_internal.h"

namespace platform {
namespace {

const char* interruptedProgram = "";
const char* interruptedImage = "";
std::atomic<bool>* stopFlag = nullptr;
std::atomic<int> stoppingSignal{0};
std::atomic<bool> stopRequested{false};

// The threads that WakeBlockedThreads wakes, each with a handle that may cancel its calls.
struct Wakeable {
  DWORD id;
  HANDLE handle;
};
std::mutex wakeableMutex;
std::vector<Wakeable> wakeable;

// The status of a process that Ctrl-C ended, as cmd and PowerShell know it.
constexpr UINT kControlCExit = 0xC000013A;

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return 2;       // SIGINT
    case CTRL_BREAK_EVENT: return 21;  // SIGBREAK
    default: return 1;                 // the console went away: SIGHUP
  }
}

// A user logging off elsewhere (which console programs of a service are told of) is none.
bool IsInterruption(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
         event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread of its own, while the conversion goes on.
BOOL WINAPI CleanUpAndEnd(DWORD event) {
  if (!IsInterruption(event)) return FALSE;
  if (win32::CleanUpAfterInterrupt(interruptedProgram) == 0) {
    win32::SayOnStandardError(std::string(interruptedProgram) + ": " + interruptedImage +
                              ": interrupted\n");
  }
  // At once: ExitProcess would run the library's exit code under locks of the thread it stops.
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

BOOL WINAPI SetStop(DWORD event) {
  if (!IsInterruption(event)) return FALSE;
  stoppingSignal.store(SignalOf(event));
  stopRequested.store(true);
  if (stopFlag) stopFlag->store(true);
  // The handler runs on a thread of its own and reaches no call that waits: it cancels them once
  // itself, for a thread that nobody else wakes (the main thread reading a list, before any pool).
  WakeBlockedThreads();
  // Closing the console ends the process once this returns: give the conversions time to end.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(4000);
  return TRUE;
}

}  // namespace

void PrepareProcess() {
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) SetConsoleOutputCP(CP_UTF8);
}

void CleanUpOnInterrupt(const char* program, const char* image) {
  interruptedProgram = program;
  interruptedImage = image;
  SetConsoleCtrlHandler(CleanUpAndEnd, TRUE);
}

void StopOnInterrupt(std::atomic<bool>* stop) {
  stopFlag = stop;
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
  if (!stopRequested.load()) return;
  std::lock_guard<std::mutex> lock(wakeableMutex);
  for (const Wakeable& thread : wakeable) {
    // Fails harmlessly (ERROR_NOT_FOUND) where the thread waits in no call.
    if (thread.handle && thread.id != GetCurrentThreadId()) CancelSynchronousIo(thread.handle);
  }
}

bool win32::StopRequested() {
  return stopRequested.load();
}

int InterruptingSignal() {
  return stoppingSignal.load();
}

bool IsStandardOutput(const char* path) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  BY_HANDLE_FILE_INFORMATION outInfo, namedInfo;
  if (out == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(out, &outInfo)) return false;
  HANDLE named = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  bool same = GetFileInformationByHandle(named, &namedInfo) &&
              namedInfo.dwVolumeSerialNumber == outInfo.dwVolumeSerialNumber &&
              namedInfo.nFileIndexHigh == outInfo.nFileIndexHigh &&
              namedInfo.nFileIndexLow == outInfo.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool StandardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::optional<std::int64_t> ModificationTime(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return std::nullopt;
  return static_cast<std::int64_t>(std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 |
                                   data.ftLastWriteTime.dwLowDateTime);
}

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace platform
