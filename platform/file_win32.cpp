// Win32 backend: the Windows file interface and message box, called as the formats use them. The
// system enforces the share modes itself. Beyond those calls it asks GetFileType (a pipe has no
// size and can't be positioned or flushed), GetFileSizeEx (the size check before allocating) and
// DeleteFileA (removing an image this run created but could not complete).

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/fault.h"
#include "platform/file.h"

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

ErrorCode LastError() {
  return static_cast<ErrorCode>(GetLastError());
}

}  // namespace

// File::kClosed, -1, is INVALID_HANDLE_VALUE, so a closed File holds the invalid handle.

std::string DescribeError(ErrorCode code) {
  if (code == kSharingViolation) code = ERROR_SHARING_VIOLATION;
  if (code == kInjectedFault) return "injected fault";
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
  CloseHandle(reinterpret_cast<HANDLE>(native));
}

OpenResult OpenFile(const char* path, Access access, Share share, Disposition disposition) {
  OpenResult result;
  if ((result.error = detail::TakeFault()) != 0) return result;
  DWORD shareMode = 0;
  if (int(share) & int(Share::kRead)) shareMode |= FILE_SHARE_READ;
  if (int(share) & int(Share::kWrite)) shareMode |= FILE_SHARE_WRITE;
  HANDLE handle =
      CreateFileA(path, access == Access::kRead ? GENERIC_READ : GENERIC_WRITE, shareMode, nullptr,
                  disposition == Disposition::kOpenExisting ? OPEN_EXISTING : OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    result.error =
        error == ERROR_SHARING_VIOLATION ? kSharingViolation : static_cast<ErrorCode>(error);
    return result;
  }
  // OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS when the file was there before.
  result.created =
      disposition == Disposition::kOpenAlways && GetLastError() != ERROR_ALREADY_EXISTS;
  result.file = File(reinterpret_cast<std::intptr_t>(handle));
  return result;
}

SizeResult SizeOf(File& file) {
  SizeResult result;
  if ((result.error = detail::TakeFault()) != 0) return result;
  if (!IsDisk(NativeOf(file))) return result;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(NativeOf(file), &size)) {
    result.error = LastError();
    return result;
  }
  result.known = true;
  result.bytes = static_cast<std::uint64_t>(size.QuadPart);
  return result;
}

ErrorCode SeekTo(File& file, std::uint64_t offset) {
  if (ErrorCode error = detail::TakeFault()) return error;
  auto high = static_cast<LONG>(offset >> 32);
  if (SetFilePointer(NativeOf(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return LastError();
  }
  return 0;
}

Transfer Read(File& file, void* buffer, std::size_t size) {
  Transfer result;
  if (detail::TakeTransferFault(&size).fail) {  // a short one ends as the file would
    result.error = kInjectedFault;
    return result;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (result.moved < size) {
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

Transfer Write(File& file, const void* buffer, std::size_t size) {
  Transfer result;
  detail::TransferFault fault = detail::TakeTransferFault(&size);
  if (fault.fail) {
    result.error = kInjectedFault;
    return result;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (result.moved < size) {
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
  if (fault.shortened && result.error == 0) result.error = kInjectedFault;  // a disk that filled
  return result;
}

ErrorCode Flush(File& file) {
  if (ErrorCode error = detail::TakeFault()) return error;
  if (!IsDisk(NativeOf(file))) return 0;  // a device or a pipe holds nothing to make durable
  return FlushFileBuffers(NativeOf(file)) ? 0 : LastError();
}

ErrorCode SetEndOfFile(File& file) {
  if (ErrorCode error = detail::TakeFault()) return error;
  if (!IsDisk(NativeOf(file))) return 0;  // a device has no end to set
  return ::SetEndOfFile(NativeOf(file)) ? 0 : LastError();
}

ErrorCode Close(File& file) {
  ErrorCode injected = detail::TakeFault();
  if (!file.is_open()) return injected;
  ErrorCode error = CloseHandle(reinterpret_cast<HANDLE>(file.release())) ? 0 : LastError();
  return injected != 0 ? injected : error;
}

ErrorCode RemoveFile(const char* path) {
  if (ErrorCode error = detail::TakeFault()) return error;
  return DeleteFileA(path) ? 0 : LastError();
}

void ShowErrorBox(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_ICONERROR | MB_OK);
}

std::unique_ptr<std::uint16_t[]> AllocateWords(std::size_t count) {
  if (detail::TakeFault() != 0) return nullptr;
  return std::unique_ptr<std::uint16_t[]>(new (std::nothrow) std::uint16_t[count]);
}

}  // namespace platform
