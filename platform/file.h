#pragma once
// The small part of the operating system that quelbex uses: opening a file with an access, a share
// mode and a disposition, positioning, reading, writing, flushing, cutting and closing, removing a
// file this process created, the error box, and the one heap allocation of the raster. The Win32
// backend (file_win32.cpp) makes the Windows calls one to one; the POSIX backend (file_posix.cpp)
// gives the same behaviour on Linux, share modes included.
//
// Every call goes through a FileSystem, a table of the backend's functions, as SQLite's calls go
// through its VFS: a test can put a layer of its own in front of the system's (to fail a call, or
// to stop the run where a crash would) without the shipped backends knowing of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// A system error code: errno on POSIX, GetLastError() on Windows, kSharingViolation or
/// kInterrupted. 0 is success.
using ErrorCode = int;

/// Another open handle on the same file does not share the access asked for, or asks for an access
/// that the new share mode does not allow (ERROR_SHARING_VIOLATION on Windows).
inline constexpr ErrorCode kSharingViolation = -1;

/// The call gave up because an interruption asked the run to stop (StopOnInterrupt, process.h):
/// a call that waits on a stream (a FIFO that nobody opens, a pipe that stays open and empty, a
/// slow device) is cut short then, and every open, read or write begun after the stop fails so.
inline constexpr ErrorCode kInterrupted = -2;

enum class Access { kRead, kWrite };

/// What other handles on the same file may do while this one is open.
enum class Share { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

enum class Disposition {
  kOpenExisting,  // a missing file is an error; nothing is created
  kOpenAlways,    // a missing file is created; an existing one is opened as it is, never truncated
};

/// An open file. Closes itself when it goes out of scope; Close() reports the close's failure.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return native_ != kClosed; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    std::intptr_t native = native_;
    native_ = kClosed;
    return native;
  }

  static constexpr std::intptr_t kClosed = -1;

 private:
  std::intptr_t native_ = kClosed;
};

struct OpenResult {
  File file;             // open on success
  ErrorCode error = 0;   // why not, otherwise
  bool created = false;  // kOpenAlways made a new file
};

struct FileInfo {
  bool regular = false;       // false for a stream (a pipe, a terminal, a device)
  std::uint64_t bytes = 0;    // the size of a regular file
  std::int64_t modified = 0;  // its modification time, in the system's finest unit
  std::int64_t changed = 0;   // the time its data or attributes last changed, likewise
  ErrorCode error = 0;
};

struct Transfer {
  std::size_t moved = 0;  // bytes read or written
  ErrorCode error = 0;
};

/// The calls, one function each; see the wrappers below for what each does.
struct FileSystem {
  OpenResult (*openFile)(const char* path, Access access, Share share, Disposition disposition);
  FileInfo (*infoOf)(File& file);
  ErrorCode (*seekTo)(File& file, std::uint64_t offset);
  Transfer (*read)(File& file, void* buffer, std::size_t size);
  Transfer (*write)(File& file, const void* buffer, std::size_t size);
  void (*startWriteBack)(File& file, std::uint64_t offset, std::uint64_t size);
  ErrorCode (*flush)(File& file);
  ErrorCode (*setEndOfFile)(File& file);
  ErrorCode (*close)(File& file);
  ErrorCode (*removeCreated)(File& file, const char* path);
  ErrorCode (*flushFolderOf)(const char* path);
  void (*showErrorBox)(const char* text, const char* caption);
  std::unique_ptr<std::uint16_t[]> (*allocateWords)(std::size_t count);
};

/// The backend's own calls.
const FileSystem& SystemFileSystem();

/// The calls that quelbex makes: the system's, unless a test has put a layer in front of them.
const FileSystem& CurrentFileSystem();

/// Makes |calls| the current file system; null restores the system's. For tests, which do it
/// while no conversion runs.
void UseFileSystem(const FileSystem* calls);

/// The system's description of |code|, without a trailing newline or period.
std::string DescribeError(ErrorCode code);

namespace detail {
/// Closes a handle whose close nobody can report on any more.
void CloseQuietly(std::intptr_t native);
}  // namespace detail

inline File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) detail::CloseQuietly(native_);
    native_ = other.release();
  }
  return *this;
}

inline File::~File() {
  if (is_open()) detail::CloseQuietly(native_);
}

/// Opens |path| unchanged. Fails on a folder, and with kSharingViolation where the share modes of
/// this open and of the other open handles on the same file do not allow each other's access. A
/// file that this call creates is recorded, at once, as one that an interruption must remove
/// (process.h) until it is closed or removed. Waits where the system makes an open wait (a FIFO
/// until its other end is opened), until a stop is asked for: kInterrupted then.
inline OpenResult OpenFile(const char* path, Access access, Share share, Disposition disposition) {
  return CurrentFileSystem().openFile(path, access, share, disposition);
}

/// Whether the open file is a regular one, and its size and modification time then.
inline FileInfo InfoOf(File& file) {
  return CurrentFileSystem().infoOf(file);
}

/// Positions |file| at byte |offset| from its start.
inline ErrorCode SeekTo(File& file, std::uint64_t offset) {
  return CurrentFileSystem().seekTo(file, offset);
}

/// Reads |size| bytes, looping over short transfers and over signals, but for a stop asked for:
/// kInterrupted then, with the bytes read so far. Fewer bytes with error 0 means that the file
/// ended.
inline Transfer Read(File& file, void* buffer, std::size_t size) {
  return CurrentFileSystem().read(file, buffer, size);
}

/// Writes |size| bytes, looping over short transfers and over signals, but for a stop asked for
/// (kInterrupted). Fewer bytes come only with an error.
inline Transfer Write(File& file, const void* buffer, std::size_t size) {
  return CurrentFileSystem().write(file, buffer, size);
}

/// Asks the system to start writing |size| bytes at |offset| to the disk now, without waiting, so
/// that a later Flush waits for less. Only advice: nothing happens where it is not supported.
inline void StartWriteBack(File& file, std::uint64_t offset, std::uint64_t size) {
  CurrentFileSystem().startWriteBack(file, offset, size);
}

/// Makes what was written durable (FlushFileBuffers, fsync).
inline ErrorCode Flush(File& file) {
  return CurrentFileSystem().flush(file);
}

/// Makes the current position the end of the file, cutting what lies beyond it.
inline ErrorCode SetEndOfFile(File& file) {
  return CurrentFileSystem().setEndOfFile(file);
}

/// Closes |file| and reports the failure of the close. The handle is gone either way.
inline ErrorCode Close(File& file) {
  return CurrentFileSystem().close(file);
}

/// Removes the file at |path| that this process created and |file| still holds open, then closes
/// |file|. Nothing is removed unless |path| still names that file: a file that someone put at the
/// path since is left alone. While |file| is open no other handle can take the file over, so the
/// file is this run's alone when it goes.
inline ErrorCode RemoveCreated(File& file, const char* path) {
  return CurrentFileSystem().removeCreated(file, path);
}

/// Makes the folder entry of |path| durable, so that a new file's name survives a power loss
/// (POSIX; nothing to do on Windows).
inline ErrorCode FlushFolderOf(const char* path) {
  return CurrentFileSystem().flushFolderOf(path);
}

/// The modal error box: |text| under |caption|, an error icon and a single OK button. Returns once
/// the user has dismissed it.
inline void ShowErrorBox(const char* text, const char* caption) {
  CurrentFileSystem().showErrorBox(text, caption);
}

/// Allocates room for |count| 16-bit words, left uninitialised. Null when the memory is not there.
inline std::unique_ptr<std::uint16_t[]> AllocateWords(std::size_t count) {
  return CurrentFileSystem().allocateWords(count);
}

}  // namespace platform
