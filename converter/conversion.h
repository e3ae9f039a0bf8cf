#pragma once
// What a caller gives a conversion (ConversionSetup, every part optional) and what it gets back
// (Conversion), for the steps of converter/driver.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/image_figures.h"
#include "common/sha256.h"
#include "converter/verify.h"
#include "formats/img_file.h"
#include "platform/memory_limit.h"
#include "platform/process.h"

/// The files that standard output and error are (StandardStreamFile, process.h).
struct StandardStreams {
  std::optional<platform::FileId> output;
  std::optional<platform::FileId> error;
};

/// What standard output and error are now.
StandardStreams CurrentStandardStreams();

/// What the caller may ask of a conversion while it runs.
struct RunControls {
  /// Called once the scan file is open, before anything is read from it.
  std::function<void()> scanOpened;
  /// Checked between pieces: once it is set, the conversion ends with the failure "interrupted",
  /// cleaning up as after any failure.
  const std::atomic<bool>* stop = nullptr;
  /// Counts the raster bytes as they are read, for progress.
  std::atomic<std::uint64_t>* bytesRead = nullptr;
  /// Takes the SHA-256 of the scan's bytes as they are read (every byte of the file, those after
  /// the raster too: a stream is then read to its end) and of the image's as they are written or
  /// read, into Conversion::scanSha256 and imageSha256. Off, nothing is hashed.
  bool takeHashes = false;
};

/// What the image gets beside its bytes.
struct ImageOptions {
  /// Gives the image the modification time that the scan had when it was read, so that a scan
  /// written again after that read is newer than its image.
  bool keepScanTime = false;
  /// Where to write a PNG of the image (converter/preview.h), once the image is complete (with
  /// VerifyScanFile: once it matches), with the modification time of the image; null for none.
  const char* previewPath = nullptr;
  std::uint32_t previewSize = 512;  // its longest side at most, in pixels; 0 keeps every sample
  /// The longest side of a small PNG of the image in Conversion::thumbnail; 0 for none.
  std::uint32_t thumbnailSize = 0;
  /// Refuses a scan whose image would not show it as it is (WhatTheImageHides), once its samples
  /// are surveyed and before the image is opened: an older image is left untouched.
  bool strict = false;
};

/// What the caller found of the process already; each is asked anew where unset.
struct ProcessFacts {
  /// The memory that the process may use (AvailableMemory). A batch reads it once, as it sizes
  /// the budget of its rasters.
  std::optional<platform::MemoryLimit> memory;
  /// What standard output and error are. Only the process itself moves its streams
  /// (SilenceStandardStream): a batch finds them once, after it has silenced those that are scans.
  std::optional<StandardStreams> streams;
};

/// What a group commit (batch/commit.h) gives the conversions whose images it is to finish.
struct GroupHook {
  /// Flushes an older image's zeroed header together with other images' flushes.
  FlushCall flush;
  /// Numbers the image as it is opened, for PendingImage::openedAs.
  std::function<std::uint64_t()> numberOpen;
};

/// What a caller gives a conversion; every part is optional.
struct ConversionSetup {
  RunControls run;
  ImageOptions image;
  ProcessFacts process;
  /// Where set, an image that is a regular file is left to a group commit: once its samples are
  /// written it comes back, still open, in Conversion::pending, with its PNG but for the PNG's
  /// signature, which follows the complete image.
  std::optional<GroupHook> group;
};

/// VerifyScanFile's finding: how the image on the disk compares with the one that the scan gives.
struct Verification {
  Verdict verdict = Verdict::kMatches;
  std::string differences;  // in words (ImageComparison::Describe)
};

/// An image whose samples are written, still open, with the header that it is to get: its last
/// steps are left to a group commit (batch/commit.h).
struct PendingImage {
  ImgFile image;
  ImgHeaderBytes header{};
  std::uint64_t openedAs = 0;  // GroupHook::numberOpen's number for it
  /// Its PNG (ImageOptions::previewPath), open, written but for its signature (FinishPng).
  std::optional<ImgFile> preview;
};

/// The outcome of a conversion: the failure, or the figures of the image written.
struct Conversion {
  std::optional<Failure> failure;
  ImageFigures figures;                 // set when there is no failure
  std::vector<std::uint8_t> thumbnail;  // the PNG of ImageOptions::thumbnailSize
  Verification verification;            // of VerifyScanFile
  /// Of ConvertScanFile with a GroupHook; its figures are set. It may come beside a failure of the
  /// PNG alone: the image is still to be committed.
  std::optional<PendingImage> pending;
  /// With RunControls::takeHashes: the SHA-256 of the whole scan file as it was read, and of the
  /// image as it was written (or, with VerifyScanFile and LookAtImgFile, read); none where a step
  /// failed first, or where there is no image.
  std::optional<Sha256> scanSha256;
  std::optional<Sha256> imageSha256;
  std::optional<std::uint64_t> imageBytes;  // the size of the image so hashed
  /// The scan file's modification time as it was read (platform::FileInfo::modified); none for a
  /// stream or a scan in memory.
  std::optional<std::int64_t> scanModified;
};
