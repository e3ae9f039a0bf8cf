// Win32 backend: the Windows file interface and message box, called as the formats use them. The
// system enforces the share modes itself. Beyond those calls it asks GetFileType (a pipe has no
// size and can't be positioned or flushed), GetFileSizeEx and GetFileInformationByHandleEx (the
// size check before allocating, and a scan that changes while it is read), LockFileEx (one writer
// of a file at a time), SetFileInformationByHandle (removing, through its own handle, an image this
// run created but could not complete),
// and FindFirstFileExW (the folders that quelbex-batch searches). Names go to the wide calls,
// in the long form where they need it (win32_internal.h), so that neither their script nor their
// length depends on the system's settings.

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
#include "platform/process.h"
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
  std::string path;      // as given, for the line of the control handler
  bool touched = false;  // see WriteState
  bool complete = false;
};
std::mutex writablesMutex;
std::vector<WritableFile> writables;

void Forget(HANDLE handle) {
  std::lock_guard<std::mutex> lock(writablesMutex);
  auto it = std::find_if(writables.begin(), writables.end(),
                         [handle](const WritableFile& file) { return file.handle == handle; });
  if (it != writables.end()) writables.erase(it);
}

// Volume serial number and file index: the same for every name of one file.
FileId IdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION about;
  if (!GetFileInformationByHandle(handle, &about)) return {};
  return {about.dwVolumeSerialNumber,
          std::uint64_t{about.nFileIndexHigh} << 32 | about.nFileIndexLow};
}

FileInfo InfoOfHandle(HANDLE handle) {
  FileInfo info;
  if (!IsDisk(handle)) return info;
  LARGE_INTEGER size;
  FILE_BASIC_INFO times{};
  if (!GetFileSizeEx(handle, &size) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    info.error = LastError();
    return info;
  }
  info.regular = true;
  info.bytes = static_cast<std::uint64_t>(size.QuadPart);
  info.modified = times.LastWriteTime.QuadPart;
  info.changed = times.ChangeTime.QuadPart;
  info.id = IdentityOf(handle);
  return info;
}

OpenResult WinOpenFile(const char* path, Access access, Share share, Disposition disposition) {
  OpenResult result;
  DWORD shareMode = 0;
  if (int(share) & int(Share::kRead)) shareMode |= FILE_SHARE_READ;
  if (int(share) & int(Share::kWrite)) shareMode |= FILE_SHARE_WRITE;
  // The table and the file come into being together, as far as the control handler can tell.
  std::wstring native = win32::LongPathForm(path);
  std::unique_lock<std::mutex> lock(writablesMutex, std::defer_lock);
  if (access == Access::kWrite) lock.lock();
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (access == Access::kRead) {
    handle = CreateFileW(native.c_str(), GENERIC_READ, shareMode, nullptr,
                         disposition == Disposition::kOpenExisting ? OPEN_EXISTING : OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    // "Open always" in two steps, as on POSIX: a file this call creates is opened with the right
    // to delete it through its own handle, so that the file removed after a failure is the one
    // made here even if another was moved onto the path; an existing file is opened as it is,
    // asking nothing more of the handles that others hold on it.
    for (int attempt = 0; attempt < 8 && handle == INVALID_HANDLE_VALUE; ++attempt) {
      if (disposition == Disposition::kOpenAlways) {
        handle = CreateFileW(native.c_str(), GENERIC_WRITE | DELETE, shareMode, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
          result.created = true;
          break;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
      }
      handle = CreateFileW(native.c_str(), GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      // A file removed between the two opens: again.
      if (handle == INVALID_HANDLE_VALUE &&
          (GetLastError() != ERROR_FILE_NOT_FOUND || disposition != Disposition::kOpenAlways)) {
        break;
      }
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    ErrorCode error = LastError();
    result.error = error == ERROR_SHARING_VIOLATION ? kSharingViolation : error;
    return result;
  }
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
  result.info = InfoOfHandle(handle);
  return result;
}

FileInfo WinInfoOf(File& file) {
  return InfoOfHandle(NativeOf(file));
}

ErrorCode SeekTo(File& file, std::uint64_t offset) {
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

Transfer WinReadAt(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  if (ErrorCode error = SeekTo(file, offset)) return {0, error};
  return WinRead(file, buffer, size);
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

Transfer WinWriteAt(File& file, std::uint64_t offset, const void* buffer, std::size_t size) {
  if (ErrorCode error = SeekTo(file, offset)) return {0, error};
  return WinWrite(file, buffer, size);
}

void WinStartWriteBack(File&, std::uint64_t, std::uint64_t) {
  // Windows writes cached pages behind on its own.
}

ErrorCode WinFlush(File& file) {
  if (!IsDisk(NativeOf(file))) return 0;  // a device or a pipe holds nothing to make durable
  return FlushFileBuffers(NativeOf(file)) ? 0 : LastError();
}

ErrorCode WinSetEndOfFile(File& file, std::uint64_t length) {
  if (!IsDisk(NativeOf(file))) return 0;  // a device has no end to set
  if (ErrorCode error = SeekTo(file, length)) return error;
  return ::SetEndOfFile(NativeOf(file)) ? 0 : LastError();
}

ErrorCode WinSetModified(File& file, std::int64_t modified) {
  if (!IsDisk(NativeOf(file))) return 0;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) >> 32);
  return SetFileTime(NativeOf(file), nullptr, nullptr, &time) ? 0 : LastError();
}

ErrorCode WinClose(File& file) {
  if (!file.is_open()) return 0;
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  Forget(handle);
  return CloseHandle(handle) ? 0 : LastError();
}

// Deletes the regular file that |handle| holds once the handle is closed.
ErrorCode DeleteThrough(HANDLE handle) {
  if (!IsDisk(handle)) return ERROR_ACCESS_DENIED;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)
             ? 0
             : LastError();
}

ErrorCode WinRemoveCreated(File& file, const char*) {
  // After a failed close nothing holds the file any more: it stays.
  if (!file.is_open()) return ERROR_INVALID_HANDLE;
  // Marked for deletion through the handle, then closed: what goes is the file this handle holds,
  // whatever the path names by now; nothing else (a device, a pipe) is ever deleted. Once marked,
  // the file goes with its last handle, whether the control handler closes it from the table or
  // this call does.
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  ErrorCode deleted = DeleteThrough(handle);
  Forget(handle);
  ErrorCode closed = CloseHandle(handle) ? 0 : LastError();
  return deleted != 0 ? deleted : closed;
}

ErrorCode WinFlushFolderOf(const char*) {
  return 0;  // NTFS makes a new name durable with the file's own flush
}

bool WinFlushFileSystemOf(File&) {
  return false;  // no flush of a volume that a program without administrator's rights may make
}

void WinShowErrorBox(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_ICONERROR | MB_OK);
}

std::unique_ptr<std::uint16_t[]> WinAllocateWords(std::size_t count) {
  return std::unique_ptr<std::uint16_t[]>(new (std::nothrow) std::uint16_t[count]);
}

// The process half of the backend tells it (process_win32.cpp).
MemoryLimit WinAvailableMemory() {
  return win32::SystemAvailableMemory();
}

ErrorCode WinMakeFolder(const char* path);  // at the end of the file
ErrorCode WinReplaceCreated(File& file, const char* from, const char* to);  // likewise

std::int64_t WinFileClockNow() {
  // The system time that stamps file times, which moves once per clock interrupt.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>(std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime);
}

constexpr FileSystem kWin32FileSystem = {
    WinOpenFile,
    WinInfoOf,
    WinRead,
    WinReadAt,
    WinWrite,
    WinWriteAt,
    WinStartWriteBack,
    WinFlush,
    WinSetEndOfFile,
    WinSetModified,
    WinClose,
    WinRemoveCreated,
    WinFlushFolderOf,
    WinFlushFileSystemOf,
    WinShowErrorBox,
    WinAllocateWords,
    WinAvailableMemory,
    WinMakeFolder,
    WinFileClockNow,
    WinReplaceCreated,
};

}  // namespace

// File::kClosed, -1, is INVALID_HANDLE_VALUE, so a closed File holds the invalid handle.

const FileSystem& SystemFileSystem() {
  return kWin32FileSystem;
}

void NoteWriteState(File& file, WriteState state) {
  std::lock_guard<std::mutex> lock(writablesMutex);
  for (WritableFile& open : writables) {
    if (open.handle != NativeOf(file)) continue;
    (state == WriteState::kTouched ? open.touched : open.complete) = true;
  }
}

PathInfo InfoAt(const char* path) {
  PathInfo info;
  // No access asked for, only the attributes; a folder opens with backup semantics.
  HANDLE handle = CreateFileW(win32::LongPathForm(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      info.error = static_cast<ErrorCode>(error);
    }
    return info;
  }
  BY_HANDLE_FILE_INFORMATION about;
  if (!IsDisk(handle)) {
    info.kind = Kind::kStream;
  } else if (!GetFileInformationByHandle(handle, &about)) {
    info.error = LastError();
  } else {
    info.kind = about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::kFolder : Kind::kRegular;
    info.id = {about.dwVolumeSerialNumber,
               std::uint64_t{about.nFileIndexHigh} << 32 | about.nFileIndexLow};
    if (info.kind == Kind::kRegular) {
      info.bytes = std::uint64_t{about.nFileSizeHigh} << 32 | about.nFileSizeLow;
    }
    info.modified =
        static_cast<std::int64_t>(std::uint64_t{about.ftLastWriteTime.dwHighDateTime} << 32 |
                                  about.ftLastWriteTime.dwLowDateTime);
  }
  CloseHandle(handle);
  return info;
}

std::int64_t FileTimeUnitsPerSecond() {
  return 10000000;
}

std::int64_t UnixNanosecondsOf(std::int64_t time) {
  // A FILETIME counts 100 ns from 1601-01-01.
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  return (time - kFrom1601To1970) * 100;
}

std::int64_t FileTimeGranularity(const FileInfo& info) {
  return detail::TimeGranularity(info.modified, info.changed, FileTimeUnitsPerSecond());
}

std::string DescribeError(ErrorCode code) {
  if (code == kInterrupted) return "interrupted";
  if (code == kSharingViolation) code = ERROR_SHARING_VIOLATION;
  if (code == kReaderGone) code = ERROR_NO_DATA;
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

FailureCode FailureCodeOf(ErrorCode code) {
  if (code == kInterrupted) return FailureCode::kInterrupted;
  if (code == kSharingViolation) return FailureCode::kInUse;
  switch (static_cast<DWORD>(code)) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return FailureCode::kInUse;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return FailureCode::kNotFound;
    case ERROR_ACCESS_DENIED: return FailureCode::kPermission;
    case ERROR_WRITE_PROTECT: return FailureCode::kReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE: return FailureCode::kNoSpace;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: return FailureCode::kIoError;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return FailureCode::kMemory;
    default: return FailureCode::kOther;
  }
}

bool IsFolder(const char* path) {
  DWORD attributes = GetFileAttributesW(win32::LongPathForm(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FolderListing ListFolder(const char* path) {
  FolderListing listing;
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' &&
      pattern.back() != ':') {
    pattern += '\\';
  }
  pattern += '*';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(win32::LongPathForm(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // Nothing matched: an empty drive, which has no "." either.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) listing.error = LastError();
    return listing;
  }
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry{win32::Utf8Of(name)};
    entry.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    listing.entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) listing.error = LastError();
  FindClose(search);
  return listing;
}

void detail::CloseQuietly(std::intptr_t native) {
  HANDLE handle = reinterpret_cast<HANDLE>(native);
  Forget(handle);
  CloseHandle(handle);
}

int win32::CleanUpAfterInterrupt(const char* program) {
  // Held until the process ends: no conversion touches the table, or a file in it, after this.
  writablesMutex.lock();
  int lines = 0;
  for (const WritableFile& file : writables) {
    left::Facts facts{.complete = file.complete, .created = file.created, .touched = file.touched};
    // Deleted through its handle: what the path names by now is never asked.
    if (left::ToRemove(facts)) facts.removed = DeleteThrough(file.handle) == 0;
    const char* what = left::Text(facts, left::After::kInterruption);
    CloseHandle(file.handle);
    SayOnStandardError(std::string(program) + ": " + file.path + ": interrupted; " + what + "\n");
    ++lines;
  }
  return lines;
}

}  // namespace platform

// The folders of quelbex-batch's images, and standard input.
namespace platform {
namespace {

ErrorCode WinMakeFolder(const char* path) {
  std::wstring native = win32::LongPathForm(path);
  if (CreateDirectoryW(native.c_str(), nullptr)) return 0;
  ErrorCode error = LastError();
  DWORD attributes = GetFileAttributesW(native.c_str());
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  return error == static_cast<ErrorCode>(ERROR_ALREADY_EXISTS) && folder ? 0 : error;
}

}  // namespace

OpenResult OpenStandardInput() {
  OpenResult result;
  HANDLE own = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                       &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    result.error = LastError();
    return result;
  }
  result.file = File(reinterpret_cast<std::intptr_t>(own));
  return result;
}

}  // namespace platform

// The documents of quelbex-batch.
namespace platform {
namespace {

ErrorCode WinReplaceCreated(File& file, const char* from, const char* to) {
  // Closed first: the handle shares no deletion, which the move asks of it.
  ErrorCode error = WinClose(file);
  std::wstring source = win32::LongPathForm(from);
  if (error == 0 && !MoveFileExW(source.c_str(), win32::LongPathForm(to).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = LastError();
  }
  if (error != 0) DeleteFileW(source.c_str());
  return error;
}

}  // namespace
}  // namespace platform
