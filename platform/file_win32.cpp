// Win32 backend: the Windows file interface and message box, called as the formats use them. The
// system enforces the share modes itself. Beyond those calls it asks GetFileType (a pipe has no
// size and can't be positioned or flushed), GetFileSizeEx and GetFileInformationByHandleEx (the
// size check before allocating, and a scan that changes while it is read), LockFileEx (one writer
// of a file at a time), and DeleteFileA (removing an image this run created but could not
// complete).

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/win32_internal.h"

namespace platform {
namespace {

// ReadFile and WriteFile count in 32 bits; large rasters go in pieces of this size.
constexpr DWORD kMaxTransfer = DWORD{1} << 26;

HANDLE NativeOf(File& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

bool IsDisk(HANDLE handle) {
  return GetFileType(handle) == FILE_TYPE_DISK;
}

// A call that WakeBlockedThreads cancelled ends with ERROR_OPERATION_ABORTED: kInterrupted then.
ErrorCode LastError() {
  DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED && win32::StopRequested()) return kInterrupted;
  return static_cast<ErrorCode>(error);
}

// The files held open for writing, for the control handler, which runs on a thread of its own.
struct WritableFile {
  HANDLE handle;
  bool created;
  std::string path;
};
std::mutex writablesMutex;
std::vector<WritableFile> writables;

void Forget(HANDLE handle) {
  std::lock_guard<std::mutex> lock(writablesMutex);
  auto it = std::find_if(writables.begin(), writables.end(),
                         [handle](const WritableFile& file) { return file.handle == handle; });
  if (it != writables.end()) writables.erase(it);
}

OpenResult WinOpenFile(const char* path, Access access, Share share, Disposition disposition) {
  OpenResult result;
  DWORD shareMode = 0;
  if (int(share) & int(Share::kRead)) shareMode |= FILE_SHARE_READ;
  if (int(share) & int(Share::kWrite)) shareMode |= FILE_SHARE_WRITE;
  // The table and the file come into being together, as far as the control handler can tell.
  std::unique_lock<std::mutex> lock(writablesMutex, std::defer_lock);
  if (access == Access::kWrite) lock.lock();
  HANDLE handle =
      CreateFileA(path, access == Access::kRead ? GENERIC_READ : GENERIC_WRITE, shareMode, nullptr,
                  disposition == Disposition::kOpenExisting ? OPEN_EXISTING : OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ErrorCode error = LastError();
    result.error = error == ERROR_SHARING_VIOLATION ? kSharingViolation : error;
    return result;
  }
  // OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS when the file was there before.
  result.created =
      disposition == Disposition::kOpenAlways && GetLastError() != ERROR_ALREADY_EXISTS;
  if (access == Access::kWrite) {
    // The share mode lets a second writer in, and two images written into one file at once would
    // mix: a writer also takes a lock on one byte far past any data, which a second one can't.
    OVERLAPPED mark{};
    mark.OffsetHigh = 0x7FFFFFFF;
    // A pipe or a device has no bytes to lock, and streams are not shared anyway.
    if (IsDisk(handle) &&
        !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &mark)) {
      // A new file that the other writer already holds is that writer's now, and stays.
      CloseHandle(handle);
      result.created = false;
      result.error = kSharingViolation;
      return result;
    }
    writables.push_back({handle, result.created, path});
  }
  result.file = File(reinterpret_cast<std::intptr_t>(handle));
  return result;
}

FileInfo WinInfoOf(File& file) {
  FileInfo info;
  if (!IsDisk(NativeOf(file))) return info;
  LARGE_INTEGER size;
  FILE_BASIC_INFO times{};
  if (!GetFileSizeEx(NativeOf(file), &size) ||
      !GetFileInformationByHandleEx(NativeOf(file), FileBasicInfo, &times, sizeof times)) {
    info.error = LastError();
    return info;
  }
  info.regular = true;
  info.bytes = static_cast<std::uint64_t>(size.QuadPart);
  info.modified = times.LastWriteTime.QuadPart;
  info.changed = times.ChangeTime.QuadPart;
  return info;
}

ErrorCode WinSeekTo(File& file, std::uint64_t offset) {
  auto high = static_cast<LONG>(offset >> 32);
  if (SetFilePointer(NativeOf(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return LastError();
  }
  return 0;
}

Transfer WinRead(File& file, void* buffer, std::size_t size) {
  Transfer result;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (result.moved < size) {
    // After a stop no new wait begins; a cancelled one ends with kInterrupted (LastError).
    if (win32::StopRequested()) {
      result.error = kInterrupted;
      break;
    }
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - result.moved, kMaxTransfer));
    DWORD n = 0;
    if (!ReadFile(NativeOf(file), bytes + result.moved, chunk, &n, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) result.error = LastError();  // a closed pipe ends
      break;
    }
    if (n == 0) break;
    result.moved += n;
  }
  return result;
}

Transfer WinWrite(File& file, const void* buffer, std::size_t size) {
  Transfer result;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (result.moved < size) {
    if (win32::StopRequested()) {
      result.error = kInterrupted;
      break;
    }
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - result.moved, kMaxTransfer));
    DWORD n = 0;
    if (!WriteFile(NativeOf(file), bytes + result.moved, chunk, &n, nullptr)) {
      result.error = LastError();
      break;
    }
    if (n == 0) {
      result.error = ERROR_WRITE_FAULT;
      break;
    }
    result.moved += n;
  }
  return result;
}

void WinStartWriteBack(File&, std::uint64_t, std::uint64_t) {
  // Windows writes cached pages behind on its own.
}

ErrorCode WinFlush(File& file) {
  if (!IsDisk(NativeOf(file))) return 0;  // a device or a pipe holds nothing to make durable
  return FlushFileBuffers(NativeOf(file)) ? 0 : LastError();
}

ErrorCode WinSetEndOfFile(File& file) {
  if (!IsDisk(NativeOf(file))) return 0;  // a device has no end to set
  return ::SetEndOfFile(NativeOf(file)) ? 0 : LastError();
}

ErrorCode WinClose(File& file) {
  if (!file.is_open()) return 0;
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  Forget(handle);
  return CloseHandle(handle) ? 0 : LastError();
}

ErrorCode WinRemoveCreated(File& file, const char* path) {
  // After a failed close nothing holds the file any more: it stays.
  if (!file.is_open()) return ERROR_INVALID_HANDLE;
  // Windows deletes no file that is open without FILE_SHARE_DELETE: close first, and delete at
  // once. While the handle was open its lock kept every other writer out, and nothing could be
  // renamed over the file. The control handler finds the file either in the table or gone.
  std::lock_guard<std::mutex> lock(writablesMutex);
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  auto it = std::find_if(writables.begin(), writables.end(),
                         [handle](const WritableFile& open) { return open.handle == handle; });
  if (it != writables.end()) writables.erase(it);
  ErrorCode closed = CloseHandle(handle) ? 0 : LastError();
  if (!DeleteFileA(path)) return LastError();
  return closed;
}

ErrorCode WinFlushFolderOf(const char*) {
  return 0;  // NTFS makes a new name durable with the file's own flush
}

void WinShowErrorBox(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_ICONERROR | MB_OK);
}

std::unique_ptr<std::uint16_t[]> WinAllocateWords(std::size_t count) {
  return std::unique_ptr<std::uint16_t[]>(new (std::nothrow) std::uint16_t[count]);
}

constexpr FileSystem kWin32FileSystem = {
    WinOpenFile,       WinInfoOf,       WinSeekTo,        WinRead,  WinWrite,
    WinStartWriteBack, WinFlush,        WinSetEndOfFile,  WinClose, WinRemoveCreated,
    WinFlushFolderOf,  WinShowErrorBox, WinAllocateWords,
};

const FileSystem* current = &kWin32FileSystem;

}  // namespace

// File::kClosed, -1, is INVALID_HANDLE_VALUE, so a closed File holds the invalid handle.

const FileSystem& SystemFileSystem() {
  return kWin32FileSystem;
}

const FileSystem& CurrentFileSystem() {
  return *current;
}

void UseFileSystem(const FileSystem* calls) {
  current = calls ? calls : &kWin32FileSystem;
}

std::string DescribeError(ErrorCode code) {
  if (code == kInterrupted) return "interrupted";
  if (code == kSharingViolation) code = ERROR_SHARING_VIOLATION;
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(static_cast<DWORD>(code));
  return message;
}

void detail::CloseQuietly(std::intptr_t native) {
  HANDLE handle = reinterpret_cast<HANDLE>(native);
  Forget(handle);
  CloseHandle(handle);
}

void win32::SayOnStandardError(const std::string& line) {
  // Straight to the handle: the C library's lock on stderr may be held by the thread interrupted.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

int win32::CleanUpAfterInterrupt(const char* program) {
  // Held until the process ends: no conversion touches the table, or a file in it, after this.
  writablesMutex.lock();
  int lines = 0;
  for (const WritableFile& file : writables) {
    CloseHandle(file.handle);
    bool removed = file.created && DeleteFileA(file.path.c_str());
    SayOnStandardError(std::string(program) + ": " + file.path + ": " +
                       (removed ? "interrupted; the incomplete image was removed\n"
                                : "interrupted; the image file is incomplete\n"));
    ++lines;
  }
  return lines;
}

}  // namespace platform
