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
#include "converter/verify.h"
#include "formats/img_file.h"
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
  /// Where to write a PNG of the image (converter/preview.h), once the image is complete (with
  /// VerifyScanFile: once it matches), with the modification time of the image; null for none.
  const char* previewPath = nullptr;
  std::uint32_t previewSize = 512;  // its longest side at most, in pixels; 0 keeps every sample
  /// The longest side of a small PNG of the image in Conversion::thumbnail; 0 for none.
  std::uint32_t thumbnailSize = 0;
  /// Where set, an image that is a regular file is left to a group commit (batch/commit.h): its
  /// flushes before its samples go through this, and once its samples are written it comes back,
  /// still open, in Conversion::pending. Not with a preview, which follows its complete image.
  std::function<platform::ErrorCode(platform::File&)> groupFlush;
};

/// What standard output and error are now.
StandardStreams CurrentStandardStreams();

/// The outcome of a conversion: the failure, or the figures of the image written.
struct Conversion {
  std::optional<Failure> failure;
  ImageFigures figures;                 // set when there is no failure
  std::vector<std::uint8_t> thumbnail;  // the PNG of ConversionControl::thumbnailSize
  Verdict verdict = Verdict::kMatches;  // of VerifyScanFile: how the image on the disk compares
  std::string differences;              // and in words (ImageComparison::Describe)
  /// The image left to a group commit (ConversionControl::groupFlush); its figures are set.
  std::optional<PendingImg> pending;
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

/// Compares the image file at |imgPath|, byte for byte, with the image that the scan at
/// |scanPath| gives, writing nothing but the PNG of |control|. The scan is read as a conversion
/// reads it, with the same refusals (in |failure|), then the expected image is made piece by piece
/// and compared with the file as it is read; both files are shared as a reader shares them. A
/// missing image is the verdict kMissing; an image that can't be read, or changes while it is
/// read, is a failure.
Conversion VerifyScanFile(const char* scanPath, const char* imgPath,
                          const ConversionControl& control = {});

/// Reads the complete image at |imgPath| for the pictures of |control| (the PNG beside it, the
/// thumbnail) and the figures that its header carries (its samples' range is not known). Refuses a
/// file that is not a complete image or changes while it is read.
Conversion LookAtImgFile(const char* imgPath, const ConversionControl& control = {});

/// The same conversion over the bytes of a scan file in memory: the image file's bytes, or nothing
/// where the scan would be refused. Tests and the fuzzer drive the shipped sequence through it.
std::optional<std::vector<std::uint8_t>> ConvertScanBytes(std::span<const std::uint8_t> scan);
