// Linux backend of the folder watch: inotify, one watch per folder (inotify watches no tree), the
// folders below a tree's top watched as they appear, and a wait in ppoll that an interruption
// ends.

#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/posix_internal.h"
#include "platform/watch.h"

namespace platform {
namespace {

// What a folder tells: each name written, closed after writing, made, moved in or out, removed;
// and the folder's own end. IN_EXCL_UNLINK: a file removed but still open writes no more events.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                        IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// File systems where inotify sees only what this machine writes: a scan that the instrument's
// computer writes onto the share would never be noticed.
const char* RemoteFileSystem(const std::string& path) {
  struct statfs about {};
  if (statfs(path.c_str(), &about) != 0) return nullptr;
  switch (static_cast<unsigned long>(about.f_type)) {
    case NFS_SUPER_MAGIC: return "NFS";
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC: return "SMB";
    default: return nullptr;
  }
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return TextOf(PathOf(folder) / PathOf(name));
}

bool IsAtOrBelow(const std::string& relative, const std::string& folder) {
  return relative == folder ||
         (relative.size() > folder.size() && relative.compare(0, folder.size(), folder) == 0 &&
          relative[folder.size()] == '/');
}

// Whether the name |path|, just made, came whole: a symbolic link or another name of a file
// (link, cp -l, rsync --link-dest), for which no writer's close will come.
bool ArrivedWhole(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

}  // namespace

struct FolderWatch::State {
  struct Top {
    std::string path;
    bool tree = false;
    bool watched = false;  // started and not gone
  };
  struct Folder {
    std::size_t top = 0;
    std::string relative;  // below the top; empty for the top itself
  };

  int fd = -1;
  std::vector<Top> tops;
  // By watch descriptor: one folder may be below several tops (in and in/sub), and the system
  // gives it one watch for all of them.
  std::map<int, std::vector<Folder>> folders;

  ~State() {
    if (fd >= 0) close(fd);
  }

  // Watches the folder |relative| below top |top| and, for a tree, every folder below it that
  // is not a link. A folder that went away meanwhile or can't be read is left out (the listing
  // reports what can't be read); the system's limit of watches and a remote file system are
  // failures.
  std::optional<std::string> Add(std::size_t top, const std::string& relative) {
    std::string path = Joined(tops[top].path, relative);
    if (const char* remote = RemoteFileSystem(path)) {
      return std::string("its file system (") + remote +
             ") reports no changes that other machines make";
    }
    // Below the top a link is never followed, even one put in place of a folder meanwhile.
    std::uint32_t mask = kFolderEvents | (relative.empty() ? 0 : IN_DONT_FOLLOW);
    int wd = inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
      }
      if (relative.empty() || (errno != ENOENT && errno != EACCES && errno != ENOTDIR)) {
        return DescribeError(errno);
      }
      return std::nullopt;
    }
    std::vector<Folder>& names = folders[wd];
    if (std::none_of(names.begin(), names.end(), [&](const Folder& folder) {
          return folder.top == top && folder.relative == relative;
        })) {
      names.push_back({top, relative});
    }
    if (!tops[top].tree) return std::nullopt;
    for (const FolderEntry& entry : ListFolder(path.c_str()).entries) {
      if (!entry.folder || entry.link) continue;
      if (auto why = Add(top, Joined(relative, entry.name))) return why;
    }
    return std::nullopt;
  }

  // Stops watching the folders at or below |relative| of top |top|; a folder still below
  // another top stays watched for that one.
  void Forget(std::size_t top, const std::string& relative) {
    for (auto it = folders.begin(); it != folders.end();) {
      std::erase_if(it->second, [&](const Folder& folder) {
        return folder.top == top && IsAtOrBelow(folder.relative, relative);
      });
      if (it->second.empty()) {
        inotify_rm_watch(fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Take(const inotify_event& event, const char* name, std::vector<WatchEvent>& events) {
    if (event.mask & IN_Q_OVERFLOW) {
      // The folders made meanwhile were never watched: walk every tree again.
      for (std::size_t top = 0; top < tops.size(); ++top) {
        if (!tops[top].watched) continue;
        if (auto why = Add(top, "")) {
          events.push_back(detail::Told(WatchChange::kFailed, top, {}, *why));
          return;
        }
      }
      events.push_back(detail::Told(WatchChange::kOverflow));
      return;
    }
    auto it = folders.find(event.wd);
    if (it == folders.end()) return;
    const std::vector<Folder> names = it->second;
    if (event.mask & IN_IGNORED) folders.erase(it);
    for (const Folder& folder : names) Take(event, name, folder, events);
  }

  // The event of one of the names of its folder.
  void Take(const inotify_event& event, const char* name, const Folder& folder,
            std::vector<WatchEvent>& events) {
    if ((event.mask & IN_IGNORED) && (!folder.relative.empty() || !tops[folder.top].watched)) {
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      // A folder below the top that moved was forgotten at its parent's word, and its watch may
      // be that of its new name already (a folder that is also a top keeps its watch).
      if ((event.mask & IN_MOVE_SELF) && !folder.relative.empty()) return;
      Forget(folder.top, folder.relative);
      if (folder.relative.empty()) {
        tops[folder.top].watched = false;
        events.push_back(detail::Told(WatchChange::kGone, folder.top));
      }
      return;
    }
    std::string relative = Joined(folder.relative, name);
    if (event.mask & IN_ISDIR) {
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && tops[folder.top].tree) {
        if (auto why = Add(folder.top, relative)) {
          events.push_back(detail::Told(WatchChange::kFailed, folder.top, relative, *why));
        } else {
          events.push_back(detail::Told(WatchChange::kFolder, folder.top, relative));
        }
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Forget(folder.top, relative);
      }
      return;
    }
    bool whole = event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO) ||
                 (event.mask & IN_CREATE && ArrivedWhole(Joined(tops[folder.top].path, relative)));
    WatchChange change = whole                                      ? WatchChange::kFinished
                         : event.mask & (IN_DELETE | IN_MOVED_FROM) ? WatchChange::kRemoved
                                                                    : WatchChange::kWritten;
    events.push_back(detail::Told(change, folder.top, relative));
  }

  void Read(std::vector<WatchEvent>& events) {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        std::string text(name, event.len > 0 ? strnlen(name, event.len) : 0);
        Take(event, text.c_str(), events);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }
};

FolderWatch::FolderWatch() : state_(std::make_unique<State>()) {}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::TellsOfClose() {
  return true;
}

std::optional<std::string> FolderWatch::Watch(const std::string& path, bool tree) {
  State& state = *state_;
  std::size_t top = state.tops.size();
  state.tops.push_back({path, tree, false});
  if (state.fd < 0) {
    state.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state.fd < 0) {
      if (errno == EMFILE) {
        return "the system's limit of inotify instances is reached "
               "(fs.inotify.max_user_instances)";
      }
      return "can't set up inotify: " + DescribeError(errno);
    }
  }
  if (auto why = state.Add(top, "")) {
    state.Forget(top, "");
    return why;
  }
  state.tops[top].watched = true;
  return std::nullopt;
}

std::vector<WatchEvent> FolderWatch::Wait(const std::atomic<bool>& stop,
                                          std::optional<std::chrono::milliseconds> timeout) {
  // Interruptions are held back from the look at |stop| until ppoll lets them in again, all at
  // once: one that comes in between ends the wait instead of being missed until the next event.
  const sigset_t interruptions = posix::InterruptionSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &interruptions, &before);
  std::vector<WatchEvent> events;
  if (!stop.load()) {
    struct timespec wait {};
    if (timeout) {
      auto ms = std::max<std::int64_t>(timeout->count(), 0);
      wait.tv_sec = static_cast<time_t>(ms / 1000);
      wait.tv_nsec = static_cast<long>(ms % 1000 * 1000000);
    }
    struct pollfd ready {
      state_->fd, POLLIN, 0
    };
    int count = ppoll(&ready, state_->fd >= 0 ? 1 : 0, timeout ? &wait : nullptr, &before);
    if (count > 0) state_->Read(events);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return events;
}

}  // namespace platform
