#pragma once
// The SHA-256 of a whole file read once, front to back, as a reader reads it (formats/reader.h):
// for a file whose bytes a run would not otherwise read (an image that is up to date, its scan).

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/failure.h"
#include "common/sha256.h"

/// What a whole read of a file found.
struct FileHash {
  Sha256 digest{};
  std::uint64_t bytes = 0;    // its size
  std::int64_t modified = 0;  // its modification time (platform::FileInfo::modified)
};

/// Reads the regular file at |path| to its end into |hash|. Refuses what is not a regular file (a
/// FIFO would hold the open until a writer came) and a file that changed while it was read; ends
/// with the failure "interrupted" once |stop| is set, checked between pieces.
std::optional<Failure> HashWholeFile(const char* path, FileHash& hash,
                                     const std::atomic<bool>* stop = nullptr);
