#pragma once
// Watching folders for changes, for quelbex-batch --watch: the system's own notifications
// (inotify on Linux, ReadDirectoryChangesW on Windows), told as plain events, and a wait that
// sleeps until one comes, a time passes or an interruption stops the process. One backend per
// system (watch_linux.cpp, watch_win32.cpp); what to do with an event is the caller's business.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class WatchChange {
  kWritten,   // a name was created, written, or had its attributes set: a writer may be at work
  kFinished,  // its writer closed it after writing (Linux only), or it was moved in whole
  kRemoved,   // a name was removed or moved away
  kFolder,    // a folder appeared in a tree watch; it is watched already, its contents unread
  kGone,      // the top folder itself was removed, moved away or unmounted: no longer watched
  kOverflow,  // the system dropped events: every folder must be looked at again
  kFailed,    // the watch can't go on (a new folder past the system's limit of watches): |why|
};

struct WatchEvent {
  WatchChange change = WatchChange::kWritten;
  std::size_t top = 0;   // which watched folder, in the order of Watch calls (not for kOverflow)
  std::string relative;  // the name below that folder, in UTF-8 with the system's separators
  std::string why;       // for kFailed
};

namespace detail {
/// An event for the backends to give, with what it does not tell left empty.
inline WatchEvent Told(WatchChange change, std::size_t top = 0, std::string relative = {},
                       std::string why = {}) {
  return {change, top, std::move(relative), std::move(why)};
}
}  // namespace detail

/// The folders being watched and the wait for their events. Not for use from several threads.
class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  /// Starts watching the folder |path| (a symbolic link to a folder is followed) and, with
  /// |tree|, every folder below it that is not reached through a symbolic link, including those
  /// made later (each reported as kFolder once it is watched). Returns why it can't, or nothing:
  /// no notifications here, too many folders for the system's limit of watches, or a file system
  /// that does not report changes made by other machines (NFS, SMB). The top folders are numbered
  /// from 0 in the order of the calls, failed ones included.
  std::optional<std::string> Watch(const std::string& path, bool tree);

  /// Waits for events of the folders watched, for at most |timeout| (none: as long as it takes),
  /// and returns them: empty after the timeout, or at once once |stop| is set (an interruption
  /// sets it: see StopOnInterrupt in process.h). Nothing runs while it waits.
  std::vector<WatchEvent> Wait(const std::atomic<bool>& stop,
                               std::optional<std::chrono::milliseconds> timeout);

  /// Whether the system tells of a writer's close (kFinished after writing): inotify does;
  /// ReadDirectoryChangesW does not, and every change of a name is kWritten there.
  static bool TellsOfClose();

  struct State;  // the backend's

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
