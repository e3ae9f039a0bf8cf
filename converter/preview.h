#pragma once
// A picture of an image, made from its stretched samples as they pass, piece by piece: 8-bit
// gray, the samples' 0-4095 mapped linearly onto 0-255, the rows in the order of the raster (the
// first at the top). Downscaled by area averaging over blocks of whole samples: source column x
// falls in pixel column x * width / columns (rounded down), and likewise for the rows, so that
// every sample counts once and the blocks differ in size by at most one. Each pixel is the mean
// of its block, mapped and rounded half up, in integers: the same pixels on every machine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct PreviewSize {
  std::uint32_t width = 0;   // pixels of a row: from the samples of a row (|dim2|)
  std::uint32_t height = 0;  // rows: from the rows of the raster (|dim1|)
  friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};

/// The size of the picture of |rows| rows of |columns| samples whose longest side has at most
/// |limit| pixels (0: no limit). Never larger than the raster; the shorter side keeps the ratio,
/// rounded to the nearest pixel, and at least one.
PreviewSize PreviewSizeFor(std::uint32_t rows, std::uint32_t columns, std::uint32_t limit);

/// The 8-bit pixel of the mean of |count| samples (1 to 2^30) that add up to |sum| (at most
/// 65535 each): round(mean * 255 / 4095), halves up; a mean above 4095 gives 255.
std::uint8_t PreviewPixel(std::uint64_t sum, std::uint64_t count);

/// PreviewPixel for blocks of one size, in integers (a multiplication and a shift where the block
/// has at most 64 samples): the same pixel for every sum.
class BlockDivision {
 public:
  explicit BlockDivision(std::uint64_t count);
  std::uint8_t Pixel(std::uint64_t sum) const;
  /// |out|[i] = Pixel of the sum of |sums|[i * width] to |sums|[i * width + width - 1], for each
  /// of |pixels| pixels.
  void Pixels(std::uint8_t* out, const std::uint32_t* sums, std::size_t pixels,
              std::uint32_t width) const;
  /// |out|[i] = Pixel(|sums|[i]) for each of |pixels| pixels.
  void Pixels(std::uint8_t* out, const std::uint16_t* sums, std::size_t pixels) const;

 private:
  std::uint64_t count_;
  std::uint64_t multiplier_ = 0;  // 0: PreviewPixel's division
  unsigned shift_ = 0;
};

class Preview {
 public:
  /// The picture of a raster of |dim1| x |dim2| samples (their magnitudes: rows and samples in a
  /// row) whose longest side has at most |limit| pixels.
  Preview(std::int16_t dim1, std::int16_t dim2, std::uint32_t limit);

  /// Takes the next |samples| of the raster, in its order. Samples past the raster are ignored.
  /// Where |smaller| (a picture of the same raster that CanFeed) is given, it is made from this
  /// picture's sums of each block of rows as the block completes, in place of the samples.
  void Add(std::span<const std::uint16_t> samples, Preview* smaller = nullptr);

  /// Whether |smaller|, a picture of the same raster that has taken nothing yet, can be made from
  /// this one's sums: both sum columns (neither is as large as the raster) and each of its blocks
  /// of rows is a run of whole blocks of this one. Its pixels are then the same as from the
  /// samples.
  bool CanFeed(const Preview& smaller) const;

  PreviewSize size() const { return size_; }

  /// |size().height| rows of |size().width| pixels, top row first; complete once every sample of
  /// the raster was added.
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  void EndRow(Preview* smaller);
  // Adds the sums of |count| whole rows of each column, which end in this picture's block of rows.
  void AddRows(const std::uint32_t* sums, std::uint32_t count);
  // Makes the pixels of the block of rows once its last row is in.
  void EndBlockOfRows(Preview* smaller);

  std::uint32_t rows_;
  std::uint32_t columns_;
  PreviewSize size_;
  std::vector<std::uint32_t> columnStart_;  // the first source column of each pixel column, and
                                            // |columns_| at the end
  std::vector<std::uint32_t> columnSums_;   // of each source column over the rows of the block
                                            // being gathered: at most 32767 x 65535
  std::vector<std::uint8_t> pixels_;
  const BlockDivision one_{1};  // where each pixel is one sample (|size_| is the raster's)
  std::uint32_t row_ = 0;       // the source row being added
  std::uint32_t column_ = 0;    // the next source column in it
  std::uint32_t pixelRow_ = 0;
};
