#pragma once
// One conversion of a scan file into an image file, as a sequence of steps over the formats and
// the sample arithmetic; quelbex runs one, quelbex-batch many at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/failure.h"
#include "common/image_figures.h"
#include "platform/memory_limit.h"
#include "platform/process.h"

/// The files that standard output and error are (StandardStreamFile, process.h).
struct StandardStreams {
  std::optional<platform::FileId> output;
  std::optional<platform::FileId> error;
};

/// What a caller may ask of a conversion while it runs. Every member is optional.
struct ConversionControl {
  /// Called once the scan file is open, before anything is read from it.
  std::function<void()> scanOpened;
  /// Checked between pieces: once it is set, the conversion ends with the failure "interrupted",
  /// cleaning up as after any failure.
  const std::atomic<bool>* stop = nullptr;
  /// Counts the raster bytes as they are read, for progress.
  std::atomic<std::uint64_t>* bytesRead = nullptr;
  /// Gives the image the modification time that the scan had when it was read, so that a scan
  /// written again after that read is newer than its image.
  bool keepScanTime = false;
  /// The memory that the process may use, as the caller read it (AvailableMemory); read anew by
  /// the conversion where unset. A batch reads it once, as it sizes the budget of its rasters.
  std::optional<platform::MemoryLimit> memory;
  /// What standard output and error are, as the caller found them; asked anew where unset. Only
  /// the process itself moves its streams (SilenceStandardStream): a batch finds them once,
  /// after it has silenced those that are scans.
  std::optional<StandardStreams> streams;
};

/// What standard output and error are now.
StandardStreams CurrentStandardStreams();

/// The outcome of a conversion: the failure, or the figures of the image written.
struct Conversion {
  std::optional<Failure> failure;
  ImageFigures figures;  // set when there is no failure
};

/// Converts the scan at |scanPath| into the image at |imgPath|. The image is complete, flushed to
/// disk and closed when this returns nothing. On failure the image is left as the last safe state
/// of the write allows: removed where this conversion created it, otherwise plainly invalid (its
/// version field zeroed) or unchanged. Safe to call from several threads at once for different
/// files.
Conversion ConvertScanFile(const char* scanPath, const char* imgPath,
                           const ConversionControl& control = {});

/// Reads the scan at |scanPath| as a conversion would, with the same refusals (in |failure|), and
/// returns what the image header would carry. Writes nothing.
Conversion CheckScanFile(const char* scanPath, const ConversionControl& control = {});

/// The same conversion over the bytes of a scan file in memory: the image file's bytes, or nothing
/// where the scan would be refused. Tests and the fuzzer drive the shipped sequence through it.
std::optional<std::vector<std::uint8_t>> ConvertScanBytes(std::span<const std::uint8_t> scan);

/// One run of quelbex over its command line: converts the scan file named by argv[1] into the
/// image file named by argv[2]. Prints the usage line and returns -1 for a wrong argument count;
/// returns 0 when the image was written and 1 when anything was refused or failed, each failure
/// reported on standard error.
int RunQuelbex(int argc, const char* const argv[]);
