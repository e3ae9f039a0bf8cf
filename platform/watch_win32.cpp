// Win32 backend of the folder watch: ReadDirectoryChangesW on each top folder (over its whole tree
// where asked), overlapped, and a wait on their events and on one that the console's control
// events set. Windows tells no writer's close: the caller's settle time decides when a file is
// done.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/watch.h"
#include "platform/win32_internal.h"

namespace platform {
namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// A share takes no larger buffer than 64 KiB.
constexpr std::size_t kBufferWords = 65536 / sizeof(DWORD);

// Set by the console's control events; manual-reset, as the watch ends after the first.
HANDLE WakeEvent() {
  static HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return wake;
}

// Registered after StopOnInterrupt's handler, so called before it: it wakes the wait and lets
// that handler go on to set the flag that stops the watch.
BOOL WINAPI WakeOnInterrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    SetEvent(WakeEvent());
  }
  return FALSE;
}

bool IsFolderPath(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win32::LongPathForm(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

struct FolderWatch::State {
  struct Top {
    std::string path;
    bool tree = false;
    HANDLE folder = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferWords]};  // DWORD-aligned, as it must be
    bool watched = false;

    ~Top() {
      if (folder != INVALID_HANDLE_VALUE) {
        CancelIoEx(folder, &overlapped);
        DWORD ignored;
        GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
        CloseHandle(folder);
      }
      if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
    }

    // Asks for the next changes; false with the system's error where it can't.
    bool Ask() {
      return ReadDirectoryChangesW(folder, buffer.get(), kBufferWords * sizeof(DWORD), tree,
                                   kChanges, nullptr, &overlapped, nullptr) != 0;
    }

    // The folder's end, or a watch that can't go on.
    void Lost(std::size_t top, DWORD error, std::vector<WatchEvent>& events) {
      watched = false;
      if (!IsFolderPath(path)) {
        events.push_back(detail::Told(WatchChange::kGone, top));
      } else {
        events.push_back(
            detail::Told(WatchChange::kFailed, top, {}, DescribeError(static_cast<int>(error))));
      }
    }

    void Take(std::size_t top, DWORD bytes, std::vector<WatchEvent>& events) {
      // Nothing in the buffer: more changes than it could hold, all of them lost.
      if (bytes == 0) events.push_back(detail::Told(WatchChange::kOverflow));
      const char* at = reinterpret_cast<const char*>(buffer.get());
      for (DWORD offset = 0; bytes > 0;) {
        FILE_NOTIFY_INFORMATION info;
        std::memcpy(&info, at + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
        std::wstring name(info.FileNameLength / sizeof(WCHAR), L'\0');
        std::memcpy(name.data(), at + offset + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                    info.FileNameLength);
        std::string relative = win32::Utf8Of(name);
        bool appeared =
            info.Action == FILE_ACTION_ADDED || info.Action == FILE_ACTION_RENAMED_NEW_NAME;
        std::string full = path + "\\" + relative;
        if (appeared && IsFolderPath(full)) {
          if (tree) events.push_back(detail::Told(WatchChange::kFolder, top, relative));
        } else if (info.Action == FILE_ACTION_REMOVED ||
                   info.Action == FILE_ACTION_RENAMED_OLD_NAME) {
          events.push_back(detail::Told(WatchChange::kRemoved, top, relative));
        } else {
          events.push_back(detail::Told(info.Action == FILE_ACTION_RENAMED_NEW_NAME
                                            ? WatchChange::kFinished
                                            : WatchChange::kWritten,
                                        top, relative));
        }
        if (info.NextEntryOffset == 0) break;
        offset += info.NextEntryOffset;
      }
    }
  };

  std::vector<std::unique_ptr<Top>> tops;  // each OVERLAPPED stays where the system was told
};

FolderWatch::FolderWatch() : state_(std::make_unique<State>()) {
  static const bool registered = SetConsoleCtrlHandler(WakeOnInterrupt, TRUE) != 0;
  (void)registered;
}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::TellsOfClose() {
  return false;
}

std::optional<std::string> FolderWatch::Watch(const std::string& path, bool tree) {
  auto top = std::make_unique<State::Top>();
  State::Top& t = *top;
  state_->tops.push_back(std::move(top));
  t.path = path;
  t.tree = tree;
  // One wait takes 64 handles, one of them the console's.
  if (state_->tops.size() >= MAXIMUM_WAIT_OBJECTS) return "more folders than one wait can take";
  t.folder = CreateFileW(win32::LongPathForm(path).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (t.folder == INVALID_HANDLE_VALUE) return DescribeError(static_cast<int>(GetLastError()));
  t.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!t.overlapped.hEvent || !t.Ask()) return DescribeError(static_cast<int>(GetLastError()));
  t.watched = true;
  return std::nullopt;
}

std::vector<WatchEvent> FolderWatch::Wait(const std::atomic<bool>& stop,
                                          std::optional<std::chrono::milliseconds> timeout) {
  std::vector<WatchEvent> events;
  std::vector<HANDLE> handles{WakeEvent()};
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < state_->tops.size(); ++i) {
    if (!state_->tops[i]->watched) continue;
    handles.push_back(state_->tops[i]->overlapped.hEvent);
    which.push_back(i);
  }
  if (stop.load() || handles.size() > MAXIMUM_WAIT_OBJECTS) return events;
  DWORD ms = timeout
                 ? static_cast<DWORD>(std::clamp<std::int64_t>(timeout->count(), 0, INFINITE - 1))
                 : INFINITE;
  DWORD woken =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
  if (woken == WAIT_OBJECT_0) {
    // The flag is set by the next handler in line, a moment after this one woke the wait.
    for (int i = 0; i < 100 && !stop.load(); ++i) Sleep(1);
    return events;
  }
  for (std::size_t k = 0; k < which.size(); ++k) {
    State::Top& top = *state_->tops[which[k]];
    if (WaitForSingleObject(top.overlapped.hEvent, 0) != WAIT_OBJECT_0) continue;
    DWORD bytes = 0;
    if (!GetOverlappedResult(top.folder, &top.overlapped, &bytes, FALSE)) {
      top.Lost(which[k], GetLastError(), events);
      continue;
    }
    ResetEvent(top.overlapped.hEvent);
    top.Take(which[k], bytes, events);
    if (!top.Ask()) top.Lost(which[k], GetLastError(), events);
  }
  return events;
}

}  // namespace platform
