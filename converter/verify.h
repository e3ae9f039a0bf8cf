#pragma once
// What an image file holds against the image that its scan gives, gathered while the file is read
// and the expected image is made, piece by piece, so that no second copy of the raster is needed.
// A pure record: the driver feeds it the bytes, a test feeds it whatever it likes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/img_format.h"

enum class Verdict {
  kMatches,     // every byte is the expected one
  kDiffers,     // a header field or samples differ, or the length does
  kIncomplete,  // no version pattern: an interrupted write, or no image at all
  kMissing,     // no file at the image path (never a comparison's verdict)
};

class ImageComparison {
 public:
  /// The comparison of a file of |fileBytes| bytes with the image whose header is |expected| and
  /// whose raster has |rowLength| samples in each row and |samples| in all.
  ImageComparison(const ImgHeaderBytes& expected, std::uint32_t rowLength, std::uint64_t samples,
                  std::uint64_t fileBytes);

  /// Compares the first bytes of the file: min(260, its size) of them.
  void CompareHeader(std::span<const std::uint8_t> found);

  /// Compares the expected samples from number |first| on with the file's bytes that hold them;
  /// |found| is shorter where the file ends first.
  void ComparePiece(std::span<const std::uint16_t> expected, std::span<const std::uint8_t> found,
                    std::uint64_t first);

  Verdict verdict() const;

  /// The result, as one phrase: "matches"; "differs: " and what differs ("valueTop 60, expected
  /// 61", "1,204 samples differ, the first at row 17, column 3", rows and columns counted from 1),
  /// "; " between them, the length's difference last; "longer than its image by N bytes" or
  /// "shorter than its image by N bytes" where nothing else differs; or "incomplete".
  std::string Describe() const;

 private:
  ImgHeaderBytes expected_;
  std::uint32_t rowLength_;
  std::uint64_t imageBytes_;
  std::uint64_t fileBytes_;
  bool incomplete_ = false;
  std::vector<std::string> headerDifferences_;
  std::uint64_t samplesDiffering_ = 0;
  std::uint64_t firstDiffering_ = 0;
};

/// |count| with a comma between each three digits: "1,204".
std::string GroupDigits(std::uint64_t count);
