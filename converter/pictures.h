#pragma once
// The pictures that a run makes of an image as its stretched pieces pass (ImageOptions): the PNG
// beside it and the thumbnail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/failure.h"
#include "converter/conversion.h"
#include "converter/preview.h"
#include "formats/img_file.h"

/// The most memory that the pictures |options| ask for may hold, beside the raster, for an image
/// of |dim1| x |dim2| samples (their magnitudes): each picture's pixels and sums, and its PNG
/// encoding, whose output (at most a stored deflate of its rows) is held twice, by the encoder and
/// as the copy returned.
std::uint64_t PicturesMemory(const ImageOptions& options, std::int16_t dim1, std::int16_t dim2);

/// PicturesMemory for any image of |samples| samples or fewer, whatever its shape.
std::uint64_t PicturesMemoryBound(const ImageOptions& options, std::uint64_t samples);

/// What the pictures of |options| are called in a refusal beside the samples: "the preview", "the
/// thumbnail", or both; empty for none.
std::string PicturesNamed(const ImageOptions& options);

/// Completes the PNG that Pictures::Begin left, once its image is complete on the disk: its body
/// flushed unless |bodyFlushed| (a flush of its file system covered it), its signature and time
/// written (not flushed: a PNG lost in a power loss is made again, a wrong one never exists), and
/// closed. Where |imageFailed|, the PNG is cleaned up instead. Returns the PNG's failure, named as
/// Finish names it.
std::optional<Failure> FinishPng(ImgFile& png, bool imageFailed, bool bodyFlushed);

class Pictures {
 public:
  /// The pictures that |options| ask for of an image of |dim1| x |dim2| samples.
  Pictures(const ImageOptions& options, std::int16_t dim1, std::int16_t dim2);

  /// Takes the next stretched samples of the image, in its order.
  void Add(std::span<const std::uint16_t> piece);

  /// Encodes the thumbnail into |thumbnail| (a report without it still reads) and writes the PNG
  /// beside the image, with its time |modified| where one is known; no PNG where |writePreview| is
  /// false, for an image that is not right. The PNG's failure names it: "preview <path>: ...".
  std::optional<Failure> Finish(bool writePreview, std::optional<std::int64_t> modified,
                                std::vector<std::uint8_t>& thumbnail);

  /// Finish for an image left to a group commit: the PNG's body is written now (an older PNG's
  /// signature zeroed first and flushed by |flush|) and the open file left in |png|, for FinishPng
  /// once the image is complete. Fails as Finish does, leaving |png| empty.
  std::optional<Failure> Begin(std::optional<std::int64_t> modified,
                               std::vector<std::uint8_t>& thumbnail, const FlushCall& flush,
                               std::optional<ImgFile>& png);

 private:
  const char* previewPath_;
  std::optional<Preview> preview_;
  std::optional<Preview> thumbnail_;
  bool thumbnailFromPreview_ = false;  // made from the preview's sums, one pass fewer
};
