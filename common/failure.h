#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

/// What kind of failure a Failure is, for a program that reads the records: one word that stays
/// the same whatever the English of the reason says.
enum class FailureCode {
  kOther,
  kNotAScan,           // shorter than a scan header
  kShortScan,          // shorter than its header promises
  kHeaderRefused,      // the header describes no samples
  kChangedWhileRead,   // the file changed while it was read
  kStillBeingWritten,  // the scan's times kept moving before it was read
  kNotComplete,        // an image up to date that is not complete after all
  kNotRegular,         // an image that is not a regular file, where one is read
  kStandardStream,     // standard output or error is the scan file
  kCollision,          // the plan found the scan's image (or PNG) to be another file of the batch
  kOutsideRange,       // --strict: samples outside -2047 to 2048
  kFlat,               // --strict: every sample is the same
  kMemory,             // the raster or its pictures don't fit in memory
  kInterrupted,        // a stop cut the step short
  kInUse,              // another handle does not share the file
  kNotFound,           // the path or a folder on it does not exist
  kPermission,         // the system refused access
  kReadOnly,           // a read-only file system or medium
  kNoSpace,            // the disk, a quota or a file-size limit is full
  kIoError,            // the device failed a read or a write
  kPreview,            // the PNG could not be made
};

/// Each code with its name, in the order of the enum: the one table of the names.
inline constexpr std::array<std::pair<FailureCode, std::string_view>, 21> kFailureCodes{{
    {FailureCode::kOther, "other"},
    {FailureCode::kNotAScan, "not-a-scan"},
    {FailureCode::kShortScan, "short-scan"},
    {FailureCode::kHeaderRefused, "header-refused"},
    {FailureCode::kChangedWhileRead, "changed-while-read"},
    {FailureCode::kStillBeingWritten, "still-being-written"},
    {FailureCode::kNotComplete, "not-complete"},
    {FailureCode::kNotRegular, "not-regular"},
    {FailureCode::kStandardStream, "standard-stream"},
    {FailureCode::kCollision, "collision"},
    {FailureCode::kOutsideRange, "outside-range"},
    {FailureCode::kFlat, "flat"},
    {FailureCode::kMemory, "memory"},
    {FailureCode::kInterrupted, "interrupted"},
    {FailureCode::kInUse, "in-use"},
    {FailureCode::kNotFound, "not-found"},
    {FailureCode::kPermission, "permission"},
    {FailureCode::kReadOnly, "read-only"},
    {FailureCode::kNoSpace, "no-space"},
    {FailureCode::kIoError, "io-error"},
    {FailureCode::kPreview, "preview"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kFailureCodes.size(); ++i) {
        if (static_cast<std::size_t>(kFailureCodes[i].first) != i) return false;
      }
      return true;
    }(),
    "kFailureCodes lists the codes in the order of the enum");

/// The name of |code|: "short-scan", "no-space", ...
constexpr std::string_view FailureCodeName(FailureCode code) {
  return kFailureCodes[static_cast<std::size_t>(code)].second;
}

/// Why a step of a conversion was refused or failed. It travels up as a plain value, and whoever
/// ran the conversion reports it once, as "<program>: <path>: <what>".
struct Failure {
  std::string path;             // the scan or the image, as given
  std::string what;             // for example "can't open the scan file: No such file or directory"
  bool imageNotOpened = false;  // the image file could not be opened (or created): the error box
  bool unsayable = false;       // standard error is the scan file: the line would land in it
  bool interrupted = false;  // a stop cut the conversion short, "interrupted": no fault of a file
  FailureCode code = FailureCode::kOther;
  int error = 0;  // the system's error code (platform::ErrorCode) where it refused a call, else 0
};

/// The failure of a step that a stop cut short.
inline Failure InterruptedFailure(std::string path) {
  return {.path = std::move(path),
          .what = "interrupted",
          .interrupted = true,
          .code = FailureCode::kInterrupted};
}
