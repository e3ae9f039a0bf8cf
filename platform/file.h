#pragma once
// The small part of the operating system that quelbex uses: opening a file with an access, a share
// mode and a disposition, positioning, reading, writing, flushing, cutting and closing,
// the error box, and the one heap allocation of the raster. The Win32 backend (file_win32.cpp)
// makes the Windows calls one to one; the POSIX backend (file_posix.cpp) gives the same behaviour
// on Linux, share modes included. Every call can be made to fail for tests (fault.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// A system error code: errno on POSIX, GetLastError() on Windows, or one of the codes below.
/// 0 is success.
using ErrorCode = int;

/// Another open handle on the same file does not share the access asked for, or asks for an access
/// that the new share mode does not allow (ERROR_SHARING_VIOLATION on Windows).
inline constexpr ErrorCode kSharingViolation = -1;
/// A failure made by the fault injector of the tests.
inline constexpr ErrorCode kInjectedFault = -2;

/// The system's description of |code|, without a trailing newline.
std::string DescribeError(ErrorCode code);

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

struct OpenResult {
  File file;             // open on success
  ErrorCode error = 0;   // why not, otherwise
  bool created = false;  // kOpenAlways made a new file
};

/// Opens |path| unchanged. Fails on a folder, and with kSharingViolation where the share modes of
/// this open and of the other open handles on the same file do not allow each other's access.
OpenResult OpenFile(const char* path, Access access, Share share, Disposition disposition);

struct SizeResult {
  bool known = false;  // false for a stream (a pipe, a terminal), which has no size
  std::uint64_t bytes = 0;
  ErrorCode error = 0;
};

/// The size of the open file in bytes.
SizeResult SizeOf(File& file);

/// Positions |file| at byte |offset| from its start.
ErrorCode SeekTo(File& file, std::uint64_t offset);

struct Transfer {
  std::size_t moved = 0;  // bytes read or written
  ErrorCode error = 0;
};

/// Reads |size| bytes, looping over short transfers and interruptions. Fewer bytes with error 0
/// means that the file ended.
Transfer Read(File& file, void* buffer, std::size_t size);

/// Writes |size| bytes, looping over short transfers and interruptions. Fewer bytes come only with
/// an error.
Transfer Write(File& file, const void* buffer, std::size_t size);

/// Makes what was written durable (FlushFileBuffers, fsync).
ErrorCode Flush(File& file);

/// Makes the current position the end of the file, cutting what lies beyond it.
ErrorCode SetEndOfFile(File& file);

/// Closes |file| and reports the failure of the close. The handle is gone either way.
ErrorCode Close(File& file);

/// Removes the file at |path|.
ErrorCode RemoveFile(const char* path);

/// The modal error box: |text| under |caption|, an error icon and a single OK button. Returns once
/// the user has dismissed it.
void ShowErrorBox(const char* text, const char* caption);

/// Allocates room for |count| 16-bit words, left uninitialised. Null when the memory is not there.
std::unique_ptr<std::uint16_t[]> AllocateWords(std::size_t count);

}  // namespace platform
