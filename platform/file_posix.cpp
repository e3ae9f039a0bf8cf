// POSIX backend of the file calls (file.h). It gives quelbex's files the Windows behaviour that
// the converter relies on: share modes (so that the scan file can't be opened for writing by the
// image writer of the same run, or of another quelbex run: share_marks_posix.h), "open always"
// without truncation, and a folder that can't be opened as a file.
//
// Its divisions, in order:
// - the table of the handles open in the process (OpenHandle), which the share modes within the
//   process and an interruption's clean-up read;
// - opening: the stop that cuts a call short (Reason), "open always" in two steps (OpenOrCreate),
//   the sharing check (PosixOpenFile);
// - the I/O loops, the flushes, the cut, the file's time, closing and removing;
// - the flush of a whole file system: the facts that ChooseFlush weighs (flush_policy.h);
// - the error box, the raster's allocation and the table of the backend's calls;
// - the calls beside that table: what a path names, the file clock, a folder's names, error texts;
// - interruptions: holding them back (InterruptsHeld) and the handler's clean-up.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statvfs.h>
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/flush_policy.h"
#include "platform/posix_internal.h"
#include "platform/process.h"
#include "platform/share_marks_posix.h"

namespace platform {
namespace {

// One transfer moves at most this much; Linux itself moves at most about 2 GiB per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

struct OpenHandle {
  int fd;
  dev_t device;
  ino_t inode;
  Access access;
  Share share;
  bool created;          // this process made the file; an interruption removes it
  std::string path;      // as opened, for the interruption's line
  bool touched = false;  // see WriteState
  bool complete = false;
};

// The open handles of the process. Threads change it under the mutex, and with interruptions held
// back, so that the interruption handler of a single-threaded run can read it at any instant.
std::mutex handlesMutex;
std::vector<OpenHandle> handles;

// Whether the table of the process lets a new handle on the file |st| open (MayShare).
bool SharedInProcess(const struct stat& st, Access access, Share share) {
  for (const OpenHandle& other : handles) {
    if (other.device != st.st_dev || other.inode != st.st_ino) continue;
    if (!posix::MayShare(access, share, other.access, other.share)) return false;
  }
  return true;
}

// Drops |fd| from the table and closes it.
ErrorCode ForgetAndClose(int fd) {
  {
    posix::InterruptsHeld held;
    std::lock_guard<std::mutex> lock(handlesMutex);
    for (auto it = handles.begin(); it != handles.end(); ++it) {
      if (it->fd == fd) {
        handles.erase(it);
        break;
      }
    }
  }
  // After a close that reports EINTR the descriptor is gone on Linux; retrying could close another.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// A signal that cuts a call short is looped over, as the system's own restart would, unless a
// stop was asked for (StopOnInterrupt): a call that waits on a stream may never return by itself,
// and the run must get back to its caller. The stop is checked before each call too, so that no
// wait begins after it; one begun in the instant between the check and the call is cut short by
// the next WakeBlockedThreads. EINTR after a stop is reported as kInterrupted.
ErrorCode Reason(int error) {
  return error == EINTR && posix::StopRequested() ? kInterrupted : error;
}

// open(2), again after a signal, until a stop is asked for (errno EINTR then).
int OpenUntilStopped(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    if (posix::StopRequested()) {
      errno = EINTR;
      return -1;
    }
    int fd = open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int Fd(File& file) {
  return static_cast<int>(file.native());
}

bool IsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether |path| itself (not a symbolic link put in its place) names the file open as |fd|, and
// that file is a regular one: only such a file can be one this run created, and nothing else (a
// device, a FIFO, a folder, a link) is ever removed, whatever the caller believes.
bool StillNames(const char* path, int fd) {
  struct stat atPath {
  }, open{};
  return lstat(path, &atPath) == 0 && fstat(fd, &open) == 0 && S_ISREG(atPath.st_mode) &&
         atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

// Opens an existing file, or creates it where it is missing: O_CREAT without O_EXCL could not
// tell which happened, nor truncate nothing. A new file is created with interruptions held back,
// and |held| stays so until the file is in the table, its sharing settled: an interruption then
// finds it there and removes it, or never learns of it (another run's, whose sharing won).
int OpenOrCreate(const char* path, int flags, bool& created,
                 std::optional<posix::InterruptsHeld>& held) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    held.emplace();
    int fd = OpenUntilStopped(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    held.reset();
    if (errno != EEXIST) return -1;
    // Without holding interruptions back: opening a FIFO waits for its reader, as it should, and
    // an interruption must be able to end that wait.
    fd = OpenUntilStopped(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;  // a file removed between the two opens: again
  }
  return -1;
}

FileInfo InfoOfStat(const struct stat& st) {
  FileInfo info;
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (S_ISREG(st.st_mode)) {
    info.regular = true;
    info.bytes = static_cast<std::uint64_t>(st.st_size);
    info.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    info.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  }
  return info;
}

OpenResult PosixOpenFile(const char* path, Access access, Share share, Disposition disposition) {
  OpenResult result;
  int flags = (access == Access::kRead ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  std::optional<posix::InterruptsHeld> held;
  if (disposition == Disposition::kOpenExisting) {
    fd = OpenUntilStopped(path, flags);
  } else {
    fd = OpenOrCreate(path, flags, result.created, held);
  }
  if (fd < 0) {
    result.error = Reason(errno);
    return result;
  }

  struct stat st {};
  ErrorCode error = 0;
  if (!held) held.emplace();
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    // The table is settled under the mutex, the marks after it: the marks of two handles refuse
    // each other as two processes' would, and the mutex is held for no call to the system.
    std::unique_lock<std::mutex> lock(handlesMutex);
    if (!SharedInProcess(st, access, share)) {
      error = kSharingViolation;
    } else {
      handles.push_back({fd, st.st_dev, st.st_ino, access, share, result.created, path});
      lock.unlock();
      error = posix::SharedAcrossProcesses(fd, access, share);
    }
  }
  if (error != 0) {
    // A new file that another handle already holds is that handle's now, and stays; one that
    // nobody else can have seen yet (a folder can't be created here) goes.
    if (result.created && error != kSharingViolation && StillNames(path, fd)) unlink(path);
    ForgetAndClose(fd);
    result.created = false;
    result.error = error;
    return result;
  }
  result.file = File(fd);
  // What the open's fstat saw before the marks, which change no time of the file: a write since
  // then shows in a later InfoOf.
  result.info = InfoOfStat(st);
  return result;
}

FileInfo PosixInfoOf(File& file) {
  struct stat st {};
  if (fstat(Fd(file), &st) != 0) {
    FileInfo info;
    info.error = errno;
    return info;
  }
  return InfoOfStat(st);
}

// read(2) at the file's position, or pread(2) at |offset| and on where it is given.
Transfer ReadLoop(File& file, std::optional<std::uint64_t> offset, void* buffer, std::size_t size) {
  Transfer result;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (result.moved < size) {
    if (posix::StopRequested()) {
      result.error = kInterrupted;
      break;
    }
    std::size_t chunk = std::min(size - result.moved, kMaxTransfer);
    ssize_t n = offset ? pread(Fd(file), bytes + result.moved, chunk,
                               static_cast<off_t>(*offset + result.moved))
                       : read(Fd(file), bytes + result.moved, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;  // the check above tells a stop from any other signal
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.moved += static_cast<std::size_t>(n);
  }
  return result;
}

Transfer PosixRead(File& file, void* buffer, std::size_t size) {
  return ReadLoop(file, std::nullopt, buffer, size);
}

Transfer PosixReadAt(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  return ReadLoop(file, offset, buffer, size);
}

// write(2) at the file's position, or pwrite(2) at |offset| and on where it is given.
Transfer WriteLoop(File& file, std::optional<std::uint64_t> offset, const void* buffer,
                   std::size_t size) {
  Transfer result;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (result.moved < size) {
    if (posix::StopRequested()) {
      result.error = kInterrupted;
      break;
    }
    std::size_t chunk = std::min(size - result.moved, kMaxTransfer);
    ssize_t n = offset ? pwrite(Fd(file), bytes + result.moved, chunk,
                                static_cast<off_t>(*offset + result.moved))
                       : write(Fd(file), bytes + result.moved, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;  // the check above tells a stop from any other signal
      result.error = errno;
      break;
    }
    if (n == 0) {
      result.error = EIO;
      break;
    }
    result.moved += static_cast<std::size_t>(n);
  }
  return result;
}

Transfer PosixWrite(File& file, const void* buffer, std::size_t size) {
  return WriteLoop(file, std::nullopt, buffer, size);
}

Transfer PosixWriteAt(File& file, std::uint64_t offset, const void* buffer, std::size_t size) {
  return WriteLoop(file, offset, buffer, size);
}

void PosixStartWriteBack([[maybe_unused]] File& file, [[maybe_unused]] std::uint64_t offset,
                         [[maybe_unused]] std::uint64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  // Fails harmlessly on what is not a regular file (a device, a pipe).
  sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                  SYNC_FILE_RANGE_WRITE);
#endif
}

ErrorCode PosixFlush(File& file) {
  int fd = Fd(file);
  if (fsync(fd) == 0) return 0;
  // A device or a pipe holds nothing to make durable.
  if ((errno == EINVAL || errno == EROFS) && !IsRegular(fd)) return 0;
  return Reason(errno);
}

ErrorCode PosixSetEndOfFile(File& file, std::uint64_t length) {
  int fd = Fd(file);
  if (!IsRegular(fd)) return 0;  // a device has no end to set
  while (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR || posix::StopRequested()) return Reason(errno);
  }
  return 0;
}

ErrorCode PosixSetModified(File& file, std::int64_t modified) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(modified / 1000000000), static_cast<long>(modified % 1000000000)}};
  return futimens(Fd(file), times) == 0 ? 0 : errno;
}

ErrorCode PosixClose(File& file) {
  if (!file.is_open()) return 0;
  return ForgetAndClose(static_cast<int>(file.release()));
}

ErrorCode PosixRemoveCreated(File& file, const char* path) {
  // After a failed close nothing holds the file any more, nor tells whether the path still names
  // it: it stays.
  if (!file.is_open()) return EBADF;
  // Removed while still open: the marks of this handle keep every other quelbex from taking the
  // file over until it is gone. An interruption meanwhile finds it either in the table and at the
  // path, or in neither.
  posix::InterruptsHeld held;
  ErrorCode error = 0;
  if (!StillNames(path, Fd(file))) {
    error = ENOENT;
  } else if (unlink(path) != 0) {
    error = errno;
  }
  ErrorCode closed = PosixClose(file);
  return error != 0 ? error : closed;
}

ErrorCode PosixFlushFolderOf(const char* path) {
  std::string_view name(path);
  std::size_t slash = name.find_last_of('/');
  std::string folder(slash == std::string_view::npos ? std::string_view(".")
                                                     : name.substr(0, slash == 0 ? 1 : slash));
  // A folder's open never waits (O_DIRECTORY refuses a FIFO before any wait), so a stop does not
  // cut it: the images of a group whose headers were written before a stop keep their names.
  int fd;
  do {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ErrorCode error = 0;
  // Some file systems can't sync a folder (EINVAL); their entries are as durable as they get.
  if (fsync(fd) != 0 && errno != EINVAL) error = errno;
  close(fd);
  return error;
}

#ifdef __linux__
// What ext4 tells of its journal on the block device |major|:|minor| (FlushFacts::journalTask):
// its folder in /sys/fs/ext4 bears the device's kernel name.
std::string Ext4JournalTask(unsigned major, unsigned minor) {
  char device[64];
  std::snprintf(device, sizeof device, "/sys/dev/block/%u:%u", major, minor);
  char target[512];
  ssize_t length = readlink(device, target, sizeof target - 1);
  if (length <= 0) return "";
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  return posix::ReadWhole(std::string("/sys/fs/ext4/") + (slash ? slash + 1 : target) +
                          "/journal_task")
      .value_or("");
}

// Whether syncfs through |fd| does what fsync of each file of its file system would, errors
// included (ChooseFlush, flush_policy.h). The file's own mount is looked up, by its id, in the
// mount table as it is now: a long watch sees disks come and go, and a mount's id may be given to
// another.
bool SyncfsVouchesFor(int fd) {
  static const std::string release = [] {
    utsname system;
    return uname(&system) == 0 ? std::string(system.release) : std::string();
  }();
  // An older kernel is told at once, without a look at the mount.
  if (!SyncfsReportsAll(release)) return false;
  struct statx about;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &about) != 0 ||
      !(about.stx_mask & STATX_MNT_ID) || !S_ISREG(about.stx_mode)) {
    return false;
  }
  const std::string id = std::to_string(about.stx_mnt_id);
  const std::string mountinfo = posix::ReadWhole("/proc/self/mountinfo").value_or("");
  for (const MountLine& mount : MountLines(mountinfo)) {
    if (mount.id != id) continue;
    // Only ext4's mounts have a folder in /sys/fs/ext4.
    const std::string journal =
        mount.type == "ext4" ? Ext4JournalTask(about.stx_dev_major, about.stx_dev_minor) : "";
    return ChooseFlush({release, mount.type, mount.options, journal}) ==
           FlushPolicy::kWholeFileSystem;
  }
  return false;
}
#endif

bool PosixFlushFileSystemOf(File& file) {
#ifdef __linux__
  // The file's own description: syncfs reports the errors of the file system since its open.
  int fd = Fd(file);
  if (!SyncfsVouchesFor(fd) || syncfs(fd) != 0) return false;
  // A file system made read-only after an error has nothing written and nothing to report: the
  // files' own flushes tell whether theirs got to the disk.
  struct statvfs mounted;
  return fstatvfs(fd, &mounted) == 0 && !(mounted.f_flag & ST_RDONLY);
#else
  (void)file;
  return false;
#endif
}

void PosixShowErrorBox(const char* text, const char* caption) {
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

std::unique_ptr<std::uint16_t[]> PosixAllocateWords(std::size_t count) {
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

// The process half of the backend tells it (process_posix.cpp).
MemoryLimit PosixAvailableMemory() {
  return posix::SystemAvailableMemory();
}

ErrorCode PosixMakeFolder(const char* path);  // at the end of the file
ErrorCode PosixReplaceCreated(File& file, const char* from, const char* to);  // likewise

std::int64_t PosixFileClockNow() {
  // Linux stamps file times from its coarse clock, which moves once per timer tick and may lag
  // the precise one by more than a tick: only that clock tells whether it has moved past a time.
  struct timespec now {};
#if defined(CLOCK_REALTIME_COARSE)
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) clock_gettime(CLOCK_REALTIME, &now);
#else
  clock_gettime(CLOCK_REALTIME, &now);
#endif
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

constexpr FileSystem kPosixFileSystem = {
    PosixOpenFile,
    PosixInfoOf,
    PosixRead,
    PosixReadAt,
    PosixWrite,
    PosixWriteAt,
    PosixStartWriteBack,
    PosixFlush,
    PosixSetEndOfFile,
    PosixSetModified,
    PosixClose,
    PosixRemoveCreated,
    PosixFlushFolderOf,
    PosixFlushFileSystemOf,
    PosixShowErrorBox,
    PosixAllocateWords,
    PosixAvailableMemory,
    PosixMakeFolder,
    PosixFileClockNow,
    PosixReplaceCreated,
};

}  // namespace

void posix::SayOnStandardError(const char* text) {
  std::size_t size = std::strlen(text);
  while (size > 0) {
    ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

const FileSystem& SystemFileSystem() {
  return kPosixFileSystem;
}

void NoteWriteState(File& file, WriteState state) {
  // The handler reads the flag of a table it never sees resized: no need to hold it back.
  std::lock_guard<std::mutex> lock(handlesMutex);
  for (OpenHandle& handle : handles) {
    if (handle.fd != Fd(file)) continue;
    (state == WriteState::kTouched ? handle.touched : handle.complete) = true;
  }
}

PathInfo InfoAt(const char* path) {
  PathInfo info;
  struct stat st {};
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) info.error = errno;
    return info;
  }
  info.kind = S_ISREG(st.st_mode)   ? Kind::kRegular
              : S_ISDIR(st.st_mode) ? Kind::kFolder
                                    : Kind::kStream;
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (info.kind == Kind::kRegular) info.bytes = static_cast<std::uint64_t>(st.st_size);
  info.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

std::int64_t FileTimeUnitsPerSecond() {
  return 1000000000;
}

std::int64_t UnixNanosecondsOf(std::int64_t time) {
  return time;
}

std::int64_t FileTimeGranularity(const FileInfo& info) {
  return detail::TimeGranularity(info.modified, info.changed, FileTimeUnitsPerSecond());
}

bool IsFolder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FolderListing ListFolder(const char* path) {
  FolderListing listing;
  DIR* folder = opendir(path);
  if (!folder) {
    listing.error = errno;
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (!entry) {
      listing.error = errno;  // 0 at the end
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry found{std::string(name)};
    // Most file systems tell the type in the entry; the others are asked.
    struct stat st {};
    found.link = entry->d_type == DT_LNK ||
                 (entry->d_type == DT_UNKNOWN &&
                  fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode));
    if (entry->d_type == DT_UNKNOWN || found.link) {
      found.folder = fstatat(dirfd(folder), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    } else {
      found.folder = entry->d_type == DT_DIR;
    }
    listing.entries.push_back(std::move(found));
  }
  closedir(folder);
  return listing;
}

std::string DescribeError(ErrorCode code) {
  if (code == kSharingViolation) {
    return "the file is in use by another open handle that does not share it";
  }
  if (code == kInterrupted) return "interrupted";
  if (code == kReaderGone) code = EPIPE;
  return std::strerror(code);
}

FailureCode FailureCodeOf(ErrorCode code) {
  switch (code) {
    case kInterrupted: return FailureCode::kInterrupted;
    case kSharingViolation:
    case EBUSY:
    case ETXTBSY: return FailureCode::kInUse;
    case ENOENT:
    case ENOTDIR: return FailureCode::kNotFound;
    case EACCES:
    case EPERM: return FailureCode::kPermission;
    case EROFS: return FailureCode::kReadOnly;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FailureCode::kNoSpace;
    case EIO: return FailureCode::kIoError;
    case ENOMEM: return FailureCode::kMemory;
    default: return FailureCode::kOther;
  }
}

void detail::CloseQuietly(std::intptr_t native) {
  ForgetAndClose(static_cast<int>(native));
}

posix::InterruptsHeld::InterruptsHeld() {
  if (!CleansUpOnInterrupt()) return;
  held_ = true;
  const sigset_t interruptions = InterruptionSet();
  pthread_sigmask(SIG_BLOCK, &interruptions, &before_);
}

posix::InterruptsHeld::~InterruptsHeld() {
  if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

int posix::CleanUpAfterInterrupt(const char* program) {
  int lines = 0;
  for (const OpenHandle& handle : handles) {
    if (handle.access != Access::kWrite) continue;
    left::Facts facts{
        .complete = handle.complete, .created = handle.created, .touched = handle.touched};
    const char* path = handle.path.c_str();
    const bool ours = StillNames(path, handle.fd);
    if (left::ToRemove(facts)) facts.removed = ours && unlink(path) == 0;
    if (!facts.removed && !facts.complete && (facts.created || facts.touched)) {
      // A device or a FIFO written as a stream is never "ours" by StillNames: only a regular
      // file can have been moved away or replaced.
      struct stat st {
      }, open{};
      const bool there = lstat(path, &st) == 0;
      facts.missing = facts.created && !there && errno == ENOENT;
      facts.another = there && !ours && fstat(handle.fd, &open) == 0 && S_ISREG(open.st_mode);
    }
    const char* what = left::Text(facts, left::After::kInterruption);
    posix::SayOnStandardError(program);
    posix::SayOnStandardError(": ");
    posix::SayOnStandardError(handle.path.c_str());
    posix::SayOnStandardError(": interrupted; ");
    posix::SayOnStandardError(what);
    posix::SayOnStandardError("\n");
    ++lines;
  }
  return lines;
}

}  // namespace platform

// The folders of quelbex-batch's images, and standard input.
namespace platform {
namespace {

ErrorCode PosixMakeFolder(const char* path) {
  if (mkdir(path, 0777) == 0) return 0;
  int error = errno;
  struct stat st {};
  return error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : error;
}

}  // namespace

OpenResult OpenStandardInput() {
  OpenResult result;
  int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  result.file = File(fd);
  return result;
}

}  // namespace platform

// The documents of quelbex-batch.
namespace platform {
namespace {

ErrorCode PosixReplaceCreated(File& file, const char* from, const char* to) {
  // The new file keeps the permissions that someone gave the old one; failing that, its own.
  struct stat old {};
  if (stat(to, &old) == 0 && S_ISREG(old.st_mode)) fchmod(Fd(file), old.st_mode & 07777);
  ErrorCode error = PosixClose(file);
  if (error == 0 && rename(from, to) != 0) error = errno;
  if (error != 0) unlink(from);
  return error;
}

}  // namespace
}  // namespace platform
