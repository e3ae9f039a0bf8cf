#pragma once
// A file read as a reader reads it: opened so that it never stands in another program's way, and
// refused where another program wrote it while it was read (GNU tar's "file changed as we read
// it"), since what was read may then belong to neither version.

#include <optional>

#include "common/failure.h"
#include "formats/system_failure.h"
#include "platform/file.h"

/// Opens the existing file at |path| for reading only, sharing it for reading and writing.
inline platform::OpenResult OpenToRead(const char* path) {
  return platform::OpenFile(path, platform::Access::kRead, platform::Share::kReadWrite,
                            platform::Disposition::kOpenExisting);
}

/// Whether |now| tells of another version of the file than |before|: another size, modification
/// time or change time (a copy that keeps the modification time, cp -p or rsync -t, moves it).
inline bool ChangedSince(const platform::FileInfo& before, const platform::FileInfo& now) {
  return now.bytes != before.bytes || now.modified != before.modified ||
         now.changed != before.changed;
}

/// Refuses the open |file| at |path| where it has changed since |opened| (ChangedSince), with
/// |changed| as what; a failure to ask is |cantAsk|'s SystemFailure.
inline std::optional<Failure> CheckUnchanged(platform::File& file, const platform::FileInfo& opened,
                                             const char* path, const char* cantAsk,
                                             const char* changed) {
  platform::FileInfo now = platform::InfoOf(file);
  if (now.error != 0) return SystemFailure(path, cantAsk, now.error);
  if (ChangedSince(opened, now)) {
    return Failure{.path = path, .what = changed, .code = FailureCode::kChangedWhileRead};
  }
  return std::nullopt;
}
