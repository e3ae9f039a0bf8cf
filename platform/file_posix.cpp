// POSIX backend. It gives quelbex's files the Windows behaviour that the converter relies on:
// share modes (so that the scan file can't be opened for writing by the image writer of the same
// run, or of another quelbex run), "open always" without truncation, and a folder that can't be
// opened as a file.
//
// Share modes are kept twice. Within the process, a table of the open handles is checked exactly as
// Windows checks them. Between processes, each handle marks what it does and what it denies with
// open-file-description locks on four bytes far past any data; an open that finds a conflicting
// mark of another handle fails. Only programs that take the same locks are bound by them.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/fault.h"
#include "platform/file.h"

namespace platform {
namespace {

// One transfer moves at most this much; Linux itself moves at most about 2 GiB per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// Writes at least this large start their way to the disk at once (see Write).
constexpr std::size_t kWriteBehind = std::size_t{2} << 20;

bool Shares(Share share, Access access) {
  int bit = access == Access::kRead ? int(Share::kRead) : int(Share::kWrite);
  return (int(share) & bit) != 0;
}

struct OpenHandle {
  int fd;
  dev_t device;
  ino_t inode;
  Access access;
  Share share;
};

std::vector<OpenHandle>& OpenHandles() {
  static std::vector<OpenHandle> handles;
  return handles;
}

bool SharedInProcess(const struct stat& st, Access access, Share share) {
  for (const OpenHandle& other : OpenHandles()) {
    if (other.device != st.st_dev || other.inode != st.st_ino) continue;
    if (!Shares(other.share, access) || !Shares(share, other.access)) return false;
  }
  return true;
}

// The marks: what a handle does and what it denies to others.
enum Mark { kReads, kWrites, kDeniesRead, kDeniesWrite };
constexpr off_t kMarkBase = 0x7fffffffffff0000;

struct flock MarkLock(Mark mark, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkBase + mark;
  lock.l_len = 1;
  return lock;
}

// Takes a lock on one mark byte. A lock on a descriptor open only for writing must be exclusive,
// so two handles that write the same file conflict here even where their share modes allow it;
// one quelbex run never opens a file for writing twice.
int PlaceMark(int fd, Mark mark, bool readable) {
  struct flock lock = MarkLock(mark, readable ? F_RDLCK : F_WRLCK);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool MarkedByOthers(int fd, Mark mark) {
  struct flock lock = MarkLock(mark, F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Places this handle's marks, then looks for the marks of others that conflict. Two opens racing
// each other may both fail, but never both succeed. Where the file system has no such locks, only
// the table of this process protects the file.
ErrorCode SharedAcrossProcesses(int fd, Access access, Share share) {
  bool readable = access == Access::kRead;
  bool writes = access == Access::kWrite;
  struct Need {
    bool when;
    Mark place;
  } needs[] = {{readable, kReads},
               {writes, kWrites},
               {!Shares(share, Access::kRead), kDeniesRead},
               {!Shares(share, Access::kWrite), kDeniesWrite}};
  for (const Need& need : needs) {
    if (!need.when) continue;
    int error = PlaceMark(fd, need.place, readable);
    if (error == EAGAIN || error == EACCES) return kSharingViolation;
    if (error != 0) return 0;  // no locks here (EINVAL, ENOLCK, EOPNOTSUPP)
  }
  struct Conflict {
    bool when;
    Mark other;
  } conflicts[] = {{readable, kDeniesRead},
                   {writes, kDeniesWrite},
                   {!Shares(share, Access::kRead), kReads},
                   {!Shares(share, Access::kWrite), kWrites}};
  for (const Conflict& conflict : conflicts) {
    if (conflict.when && MarkedByOthers(fd, conflict.other)) return kSharingViolation;
  }
  return 0;
}

void Forget(int fd) {
  auto& handles = OpenHandles();
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    if (it->fd == fd) {
      handles.erase(it);
      return;
    }
  }
}

ErrorCode CloseFd(int fd) {
  Forget(fd);
  // After a close that reports EINTR the descriptor is gone on Linux; retrying could close another.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

bool IsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string DescribeError(ErrorCode code) {
  if (code == kSharingViolation)
    return "the file is in use by another open handle that does not share it";
  if (code == kInjectedFault) return "injected fault";
  return std::strerror(code);
}

void detail::CloseQuietly(std::intptr_t native) {
  CloseFd(static_cast<int>(native));
}

OpenResult OpenFile(const char* path, Access access, Share share, Disposition disposition) {
  OpenResult result;
  if ((result.error = detail::TakeFault()) != 0) return result;

  int flags = (access == Access::kRead ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  if (disposition == Disposition::kOpenExisting) {
    do fd = open(path, flags);
    while (fd < 0 && errno == EINTR);
  } else {
    // Create the file only if it is missing, and otherwise open it as it is: O_CREAT without
    // O_EXCL could not tell which happened. A file removed between the two opens is tried again.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
      fd = open(path, flags | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        result.created = true;
      } else if (errno == EEXIST) {
        fd = open(path, flags);
        if (fd < 0 && errno == ENOENT) continue;
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  if (fd < 0) {
    result.error = errno;
    return result;
  }

  struct stat st {};
  ErrorCode error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!SharedInProcess(st, access, share)) {
    error = kSharingViolation;
  } else {
    error = SharedAcrossProcesses(fd, access, share);
  }
  if (error != 0) {
    close(fd);
    if (result.created) unlink(path);
    result.created = false;
    result.error = error;
    return result;
  }
  OpenHandles().push_back({fd, st.st_dev, st.st_ino, access, share});
  result.file = File(fd);
  return result;
}

SizeResult SizeOf(File& file) {
  SizeResult result;
  if ((result.error = detail::TakeFault()) != 0) return result;
  struct stat st {};
  if (fstat(static_cast<int>(file.native()), &st) != 0) {
    result.error = errno;
  } else if (S_ISREG(st.st_mode)) {
    result.known = true;
    result.bytes = static_cast<std::uint64_t>(st.st_size);
  }
  return result;
}

ErrorCode SeekTo(File& file, std::uint64_t offset) {
  if (ErrorCode error = detail::TakeFault()) return error;
  return lseek(static_cast<int>(file.native()), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno
                                                                                          : 0;
}

Transfer Read(File& file, void* buffer, std::size_t size) {
  Transfer result;
  if (detail::TakeTransferFault(&size).fail) {  // a short one ends as the file would
    result.error = kInjectedFault;
    return result;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (result.moved < size) {
    std::size_t chunk = std::min(size - result.moved, kMaxTransfer);
    ssize_t n = read(static_cast<int>(file.native()), bytes + result.moved, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.moved += static_cast<std::size_t>(n);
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
  int fd = static_cast<int>(file.native());
  [[maybe_unused]] off_t start = size >= kWriteBehind ? lseek(fd, 0, SEEK_CUR) : -1;
  while (result.moved < size) {
    std::size_t chunk = std::min(size - result.moved, kMaxTransfer);
    ssize_t n = write(fd, bytes + result.moved, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) {
      result.error = EIO;
      break;
    }
    result.moved += static_cast<std::size_t>(n);
  }
#if defined(SYNC_FILE_RANGE_WRITE)
  // The image is written piece by piece; the disk starts on each large piece at once, while the
  // next is prepared, so that the flush at the end waits only for the last. Only advice: a file
  // that can't take it (a device, a pipe) is written all the same.
  if (start >= 0 && result.moved > 0) {
    sync_file_range(fd, start, static_cast<off_t>(result.moved), SYNC_FILE_RANGE_WRITE);
  }
#endif
  if (fault.shortened && result.error == 0) result.error = kInjectedFault;  // a disk that filled
  return result;
}

ErrorCode Flush(File& file) {
  if (ErrorCode error = detail::TakeFault()) return error;
  int fd = static_cast<int>(file.native());
  if (fsync(fd) == 0) return 0;
  // A device or a pipe holds nothing to make durable.
  if ((errno == EINVAL || errno == EROFS) && !IsRegular(fd)) return 0;
  return errno;
}

ErrorCode SetEndOfFile(File& file) {
  if (ErrorCode error = detail::TakeFault()) return error;
  int fd = static_cast<int>(file.native());
  if (!IsRegular(fd)) return 0;  // a device has no end to set
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return errno;
  while (ftruncate(fd, here) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

ErrorCode Close(File& file) {
  ErrorCode injected = detail::TakeFault();
  if (!file.is_open()) return injected;
  ErrorCode error = CloseFd(static_cast<int>(file.release()));
  return injected != 0 ? injected : error;
}

ErrorCode RemoveFile(const char* path) {
  if (ErrorCode error = detail::TakeFault()) return error;
  return unlink(path) == 0 ? 0 : errno;
}

void ShowErrorBox(const char* text, const char* caption) {
  // Drawn in the terminal: the caption and the text on standard error. Only a user at a terminal
  // can press its OK button, so the box waits for Enter then, and returns at once otherwise.
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  if (isatty(STDIN_FILENO)) {
    std::fputs("[OK: press Enter]\n", stderr);
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
  }
}

std::unique_ptr<std::uint16_t[]> AllocateWords(std::size_t count) {
  if (detail::TakeFault() != 0) return nullptr;
  std::unique_ptr<std::uint16_t[]> words(new (std::nothrow) std::uint16_t[count]);
#if defined(MADV_HUGEPAGE)
  // A large raster is touched once by the read and then streamed over: huge pages spare the
  // kernel a fault for every 4 KiB of it. Only advice; its failure changes nothing.
  constexpr std::uintptr_t kPage = 4096;
  auto begin = reinterpret_cast<std::uintptr_t>(words.get());
  std::uintptr_t end = begin + count * sizeof(std::uint16_t);
  begin = (begin + kPage - 1) & ~(kPage - 1);
  end &= ~(kPage - 1);
  if (words && end > begin + (std::uintptr_t{4} << 20)) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  return words;
}

}  // namespace platform
