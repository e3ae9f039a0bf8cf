#pragma once
// The small part of the operating system that quelbex uses: opening a file with an access, a share
// mode and a disposition, positioning, reading, writing, flushing, cutting and closing, removing a
// file this process created, the error box, the one heap allocation of the raster with the
// memory that the process may use (AvailableMemory, process.h), and listing a folder for
// quelbex-batch. Paths are UTF-8, of any length. The Win32 backend (file_win32.cpp) makes the
// Windows calls one to one; the POSIX backend (file_posix.cpp) gives the same behaviour on Linux,
// share modes included (share_marks_posix.h), and flushes a whole file system where that vouches
// for its files (flush_policy.h).
//
// Every call goes through a FileSystem, a table of the backend's functions, as SQLite's calls go
// through its VFS: a test can put a layer of its own in front of the system's (to fail a call, or
// to stop the run where a crash would) without the shipped backends knowing of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "platform/memory_limit.h"

namespace platform {

/// A system error code: errno on POSIX, GetLastError() on Windows, kSharingViolation or
/// kInterrupted. 0 is success.
using ErrorCode = int;

/// Another open handle on the same file does not share the access asked for, or asks for an access
/// that the new share mode does not allow (ERROR_SHARING_VIOLATION on Windows).
inline constexpr ErrorCode kSharingViolation = -1;

/// A write to a pipe whose reading end has been closed (EPIPE; ERROR_NO_DATA or ERROR_BROKEN_PIPE
/// on Windows).
inline constexpr ErrorCode kReaderGone = -2;

/// The call gave up because an interruption asked the run to stop (StopOnInterrupt, process.h):
/// a call that waits on a stream (a FIFO that nobody opens, a pipe that stays open and empty, a
/// slow device) is cut short then, and every open, read or write begun after the stop fails so.
inline constexpr ErrorCode kInterrupted = -3;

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

/// What a file is: the same file has the same identity under every name that leads to it (hard
/// links, symbolic links, "./a" and "a"): device and inode on POSIX, volume serial number and file
/// index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

enum class Kind {
  kMissing,  // nothing at the path (or it can't be reached: see |error|)
  kRegular,
  kFolder,
  kStream,  // a FIFO, a device, a socket: read front to back, never sized
};

/// The file that a path names, symbolic links followed.
struct PathInfo {
  Kind kind = Kind::kMissing;
  FileId id;                  // set unless kMissing
  std::uint64_t bytes = 0;    // the size of a regular file
  std::int64_t modified = 0;  // its modification time, in the unit of FileInfo::modified
  ErrorCode error = 0;        // why it is missing, when that is not simply "no such file"
};

struct FileInfo {
  bool regular = false;       // false for a stream (a pipe, a terminal, a device)
  std::uint64_t bytes = 0;    // the size of a regular file
  std::int64_t modified = 0;  // its modification time, in the system's finest unit
  std::int64_t changed = 0;   // the time its data or attributes last changed, likewise
  FileId id;                  // which file it is, for a regular file or a FIFO
  ErrorCode error = 0;
};

struct OpenResult {
  File file;             // open on success
  ErrorCode error = 0;   // why not, otherwise
  bool created = false;  // kOpenAlways made a new file
  FileInfo info;         // on success, as InfoOf would tell it then (its error too)
};

struct Transfer {
  std::size_t moved = 0;  // bytes read or written
  ErrorCode error = 0;
};

/// The calls that a test can put a layer in front of, one function each: the file calls, and the
/// error box, the allocation of the raster and the memory that the process may use, which a
/// conversion meets beside them. See the wrappers below for what each does.
struct FileSystem {
  OpenResult (*openFile)(const char* path, Access access, Share share, Disposition disposition);
  FileInfo (*infoOf)(File& file);
  Transfer (*read)(File& file, void* buffer, std::size_t size);
  Transfer (*readAt)(File& file, std::uint64_t offset, void* buffer, std::size_t size);
  Transfer (*write)(File& file, const void* buffer, std::size_t size);
  Transfer (*writeAt)(File& file, std::uint64_t offset, const void* buffer, std::size_t size);
  void (*startWriteBack)(File& file, std::uint64_t offset, std::uint64_t size);
  ErrorCode (*flush)(File& file);
  ErrorCode (*setEndOfFile)(File& file, std::uint64_t length);
  ErrorCode (*setModified)(File& file, std::int64_t modified);
  ErrorCode (*close)(File& file);
  ErrorCode (*removeCreated)(File& file, const char* path);
  ErrorCode (*flushFolderOf)(const char* path);
  bool (*flushFileSystemOf)(File& file);
  void (*showErrorBox)(const char* text, const char* caption);
  std::unique_ptr<std::uint16_t[]> (*allocateWords)(std::size_t count);
  MemoryLimit (*availableMemory)();  // AvailableMemory in process.h goes through this one
  ErrorCode (*makeFolder)(const char* path);
  std::int64_t (*fileClockNow)();  // FileClockNow goes through this one
  ErrorCode (*replaceCreated)(File& file, const char* from, const char* to);
};

/// The backend's own calls.
const FileSystem& SystemFileSystem();

/// The calls that quelbex makes: the system's, unless a test has put a layer in front of them.
const FileSystem& CurrentFileSystem();

/// Makes |calls| the current file system; null restores the system's. For tests, which do it
/// while no conversion runs.
void UseFileSystem(const FileSystem* calls);

/// What is left at an image path after a failure or an interruption, as the lines of both say it
/// (after "; " or "interrupted; ").
namespace left {
inline constexpr char kRemoved[] = "the incomplete image was removed";
inline constexpr char kNothing[] = "nothing is left at the path";
inline constexpr char kAsItWas[] = "the image file is left as it was";
inline constexpr char kIncomplete[] = "the image file is incomplete";
inline constexpr char kComplete[] = "the image was complete on the disk and is left in place";
inline constexpr char kCompleteBefore[] =
    "the image was complete on the disk before that and is left in place";
inline constexpr char kAnother[] = "another file is at the path and is left as it is";

/// What the clean-up of an image path knows when the writing ends early, in the order it learns
/// it: a file this run made and did not complete is removed first (ToRemove), and only where that
/// fails is the path looked at.
struct Facts {
  bool complete = false;  // the new content was complete on the disk
  bool created = false;   // this run made the file
  bool touched = false;   // a file that was there before no longer holds what it held
  bool removed = false;   // this run removed the file it made
  bool missing = false;   // nothing is at the path, after a removal that failed
  bool another = false;   // the path names another file now, moved there meanwhile
};

/// Whether the clean-up removes the file: one this run made that is not complete on the disk.
constexpr bool ToRemove(const Facts& facts) {
  return facts.created && !facts.complete;
}

enum class After { kFailure, kInterruption };

/// The one of the texts above that says what |facts| leave at the path, after a failure or an
/// interruption. Async-signal-safe: the interruption's handler calls it.
const char* Text(const Facts& facts, After after);
}  // namespace left

/// What a file open for writing holds, for the lines of an interruption's clean-up.
enum class WriteState {
  kTouched,   // a file that was there before no longer holds what it held
  kComplete,  // the new content is complete on the disk: the file is left in place
};

/// Tells the interruption's clean-up (process.h) that |file| is now in |state|.
void NoteWriteState(File& file, WriteState state);

/// What |path| names, without opening it for reading (a FIFO is not waited on).
PathInfo InfoAt(const char* path);

/// How many units of FileInfo::modified make a second (10^9 on POSIX, 10^7 on Windows).
std::int64_t FileTimeUnitsPerSecond();

/// |time|, in the unit of FileInfo::modified, as nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t UnixNanosecondsOf(std::int64_t time);

/// The time now, as the clock that stamps file times tells it (on Linux the coarse real-time
/// clock, on Windows the system time, each moving once per tick), in the unit of
/// FileInfo::modified. A write after this clock has passed a file's times gives it later ones.
std::int64_t FileClockNow();

/// The granularity of the file system's times, judged by those of |info|, in the unit of
/// FileInfo::modified: whole seconds give a second (two for the even seconds of FAT), anything
/// finer one unit.
std::int64_t FileTimeGranularity(const FileInfo& info);

/// The system's description of |code|, without a trailing newline or period.
std::string DescribeError(ErrorCode code);

/// The kind of failure that |code| tells, for the records: no space, permission, in use...
FailureCode FailureCodeOf(ErrorCode code);

/// Whether |path| names a folder, following symbolic links.
bool IsFolder(const char* path);

/// One name in a folder.
struct FolderEntry {
  std::string name;     // the name alone
  bool folder = false;  // a folder, or a symbolic link to one
  bool link = false;    // a symbolic link (a reparse point on Windows) rather than the thing itself
};

struct FolderListing {
  std::vector<FolderEntry> entries;  // in no particular order, without "." and ".."
  ErrorCode error = 0;               // why the folder could not be read, in full or in part
};

/// The names in the folder |path|. On error, |entries| holds what could be read before it.
FolderListing ListFolder(const char* path);

namespace detail {
/// The granularity that a file system seems to keep, judged by two times of one file in units of
/// which |second| make a second: a file system that keeps whole seconds gives both whole, and FAT
/// keeps its modification times in even seconds. Anything finer counts as one unit: the clock's
/// tick covers it.
inline std::int64_t TimeGranularity(std::int64_t modified, std::int64_t changed,
                                    std::int64_t second) {
  if (modified % second != 0 || changed % second != 0) return 1;
  return modified / second % 2 == 0 ? 2 * second : second;
}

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
/// until its other end is opened), until a stop is asked for: kInterrupted then. Tells what the
/// file is (OpenResult::info) as InfoOf would, so that the caller need not ask again; on Windows
/// that can fail while the file opens (info.error), on POSIX it can't.
inline OpenResult OpenFile(const char* path, Access access, Share share, Disposition disposition) {
  return CurrentFileSystem().openFile(path, access, share, disposition);
}

/// What the open file is: whether it is a regular one, its identity, and for a regular file its
/// size, modification time and change time.
inline FileInfo InfoOf(File& file) {
  return CurrentFileSystem().infoOf(file);
}

/// Reads |size| bytes, looping over short transfers and over signals, but for a stop asked for:
/// kInterrupted then, with the bytes read so far. Fewer bytes with error 0 means that the file
/// ended.
inline Transfer Read(File& file, void* buffer, std::size_t size) {
  return CurrentFileSystem().read(file, buffer, size);
}

/// Reads as Read does, from |offset| of a regular file on; where the file's position is left
/// afterwards is the system's (POSIX leaves it, Windows moves it past the bytes read).
inline Transfer ReadAt(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  return CurrentFileSystem().readAt(file, offset, buffer, size);
}

/// Writes |size| bytes, looping over short transfers and over signals, but for a stop asked for
/// (kInterrupted). Fewer bytes come only with an error.
inline Transfer Write(File& file, const void* buffer, std::size_t size) {
  return CurrentFileSystem().write(file, buffer, size);
}

/// Writes |size| bytes at byte |offset| from the start of the regular file |file|, as Write does.
/// Where the file's own position is left after it differs between the systems: no caller relies on
/// it.
inline Transfer WriteAt(File& file, std::uint64_t offset, const void* buffer, std::size_t size) {
  return CurrentFileSystem().writeAt(file, offset, buffer, size);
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

/// Makes durable, with one flush of the file system that holds |file|, what was written to it
/// through every file opened no later than |file|, as Flush of each would (not their names).
/// Returns true only where the system vouches for that with no error: false where the file system
/// can't (it would leave the disk's cache unflushed, or would not report another file's error),
/// and false after an error too, which it can't pin on a file: flushing each file then tells whose
/// it was.
inline bool FlushFileSystemOf(File& file) {
  return CurrentFileSystem().flushFileSystemOf(file);
}

/// Makes |length| the end of the file, cutting what lies beyond it.
inline ErrorCode SetEndOfFile(File& file, std::uint64_t length) {
  return CurrentFileSystem().setEndOfFile(file, length);
}

/// Gives |file| the modification time |modified|, in the unit of FileInfo::modified.
inline ErrorCode SetModified(File& file, std::int64_t modified) {
  return CurrentFileSystem().setModified(file, modified);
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
/// (POSIX; nothing to do on Windows). Never cut short by a stop, unlike the calls that may wait on
/// a stream: a folder's open does not wait, and an image made whole before a stop keeps its name.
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

// The folders that quelbex-batch makes for its images, and the list it may read on standard input.
namespace platform {

/// Creates the folder |path| in its parent folder, which must exist. A folder already there is no
/// error: another run may have made it meanwhile.
inline ErrorCode MakeFolder(const char* path) {
  return CurrentFileSystem().makeFolder(path);
}

/// Standard input, open for Read as a handle of its own: closing it leaves standard input open.
OpenResult OpenStandardInput();

}  // namespace platform

// A document that quelbex-batch writes whole (the page of --report), as editors write one: to a
// new file beside it, flushed, then put in its place.
namespace platform {

/// Closes |file|, which holds the file at |from| that this process created and wrote, and puts
/// that file in place of |to| in one step (rename(2); MoveFileExW, written through), so that |to|
/// names its old file or the new one, never neither nor a mix. On POSIX the new file takes the
/// permission bits of the regular file it replaces. Never cut short by a stop. Returns 0 once |to|
/// names the new file; otherwise the error, with |to| left as it was and the file at |from|
/// removed. The new name is durable once the folder is flushed (FlushFolderOf).
ErrorCode ReplaceCreated(File& file, const char* from, const char* to);

}  // namespace platform
