#include "converter/preview.h"

#include <algorithm>
#include <cstdlib>

#include "common/vector_clones.h"

namespace {

// Down the rows of a block each column adds up on its own: a loop that the compiler vectorises,
// with a copy for wider vector units where it can.
QUELBEX_VECTOR_CLONES
void AddToColumns(std::uint32_t* sums, const std::uint16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sums[i] += samples[i];
}

// The same for the sums of a larger picture's block of rows.
QUELBEX_VECTOR_CLONES
void AddToColumns(std::uint32_t* sums, const std::uint32_t* more, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sums[i] += more[i];
}

// The first of |from| items that falls in block |block| of |to|: item i falls in i * to / from.
std::uint32_t BlockStart(std::uint64_t block, std::uint64_t from, std::uint64_t to) {
  return static_cast<std::uint32_t>((block * from + to - 1) / to);
}

}  // namespace

PreviewSize PreviewSizeFor(std::uint32_t rows, std::uint32_t columns, std::uint32_t limit) {
  std::uint32_t longest = std::max(rows, columns);
  if (limit == 0 || longest <= limit) return {columns, rows};
  auto shorter = [&](std::uint32_t side) {
    std::uint64_t scaled =
        (2 * std::uint64_t{side} * limit + longest) / (2 * std::uint64_t{longest});
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, 1));
  };
  return rows >= columns ? PreviewSize{shorter(columns), limit} : PreviewSize{limit, shorter(rows)};
}

BlockDivision::BlockDivision(std::uint64_t count) : count_(count) {
  // floor(n / d) of the pixel's numerator n and divisor d is (n * m) >> k, with k = 31 +
  // ceil(log2 d) and m = ceil(2^k / d), for every n below 2^31: m d - 2^k < d <= 2^(k - 31), so
  // the error stays below one. m is below 2^32 (d, with its odd factor 4095, is no power of two),
  // so the product fits in 64 bits. Blocks of more than 64 samples of up to 65535 reach 2^31: those
  // take PreviewPixel itself.
  if (count == 0 || count > 64) return;
  const std::uint64_t divisor = 2 * 4095 * count;
  unsigned log2 = 0;
  while ((std::uint64_t{1} << log2) < divisor) ++log2;
  shift_ = 31 + log2;
  multiplier_ = ((std::uint64_t{1} << shift_) + divisor - 1) / divisor;
}

std::uint8_t BlockDivision::Pixel(std::uint64_t sum) const {
  if (multiplier_ == 0) return PreviewPixel(sum, count_);
  const std::uint64_t pixel = ((2 * 255 * sum + 4095 * count_) * multiplier_) >> shift_;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(pixel, 255));
}

namespace {

// A row of pixels of blocks |kWidth| columns wide: with the width known, a loop that the compiler
// vectorises (the product is of two 32-bit numbers).
template <std::uint32_t kWidth>
inline void PixelsOfWidth(std::uint8_t* out, const std::uint32_t* sums, std::size_t pixels,
                          std::uint32_t width, std::uint32_t count, std::uint32_t multiplier,
                          unsigned shift) {
  const std::uint32_t columns = kWidth == 0 ? width : kWidth;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t sum = 0;  // below 2^23: at most 64 samples of 65535
    for (std::uint32_t c = 0; c < columns; ++c) sum += sums[i * columns + c];
    const std::uint32_t numerator = 2 * 255 * sum + 4095 * count;  // below 2^31
    // The quotient fits in 32 bits (the shift is at least 44), where the clamp is one instruction.
    const auto pixel = static_cast<std::uint32_t>((std::uint64_t{numerator} * multiplier) >> shift);
    out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(pixel, 255));
  }
}

// The widths of the blocks of square rasters of 512 to 4096 samples a side, in pictures of 512,
// each in a loop of its own; any other width in one loop for all. A copy for wider vector units
// where the compiler can.
QUELBEX_VECTOR_CLONES
void PixelsByMultiplication(std::uint8_t* out, const std::uint32_t* sums, std::size_t pixels,
                            std::uint32_t width, std::uint32_t count, std::uint32_t multiplier,
                            unsigned shift) {
  switch (width) {
    case 1: return PixelsOfWidth<1>(out, sums, pixels, width, count, multiplier, shift);
    case 2: return PixelsOfWidth<2>(out, sums, pixels, width, count, multiplier, shift);
    case 4: return PixelsOfWidth<4>(out, sums, pixels, width, count, multiplier, shift);
    case 8: return PixelsOfWidth<8>(out, sums, pixels, width, count, multiplier, shift);
    default: return PixelsOfWidth<0>(out, sums, pixels, width, count, multiplier, shift);
  }
}

// The same for samples that are each a block.
QUELBEX_VECTOR_CLONES
void SamplesByMultiplication(std::uint8_t* out, const std::uint16_t* samples, std::size_t pixels,
                             std::uint32_t count, std::uint32_t multiplier, unsigned shift) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t numerator = 2 * 255 * std::uint32_t{samples[i]} + 4095 * count;
    const auto pixel = static_cast<std::uint32_t>((std::uint64_t{numerator} * multiplier) >> shift);
    out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(pixel, 255));
  }
}

}  // namespace

void BlockDivision::Pixels(std::uint8_t* out, const std::uint16_t* sums, std::size_t pixels) const {
  if (multiplier_ != 0) {
    SamplesByMultiplication(out, sums, pixels, static_cast<std::uint32_t>(count_),
                            static_cast<std::uint32_t>(multiplier_), shift_);
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) out[i] = PreviewPixel(sums[i], count_);
}

void BlockDivision::Pixels(std::uint8_t* out, const std::uint32_t* sums, std::size_t pixels,
                           std::uint32_t width) const {
  if (multiplier_ != 0) {
    PixelsByMultiplication(out, sums, pixels, width, static_cast<std::uint32_t>(count_),
                           static_cast<std::uint32_t>(multiplier_), shift_);
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint64_t sum = 0;
    for (std::uint32_t c = 0; c < width; ++c) sum += sums[i * width + c];
    out[i] = PreviewPixel(sum, count_);
  }
}

std::uint8_t PreviewPixel(std::uint64_t sum, std::uint64_t count) {
  // floor((510 sum + 4095 count) / (8190 count)) by a double division, which costs a tenth of a
  // division of 64-bit integers. It is exact: both are integers below 2^53, held exactly, and a
  // quotient that is not a whole number lies at least 1 / (8190 count) from one, more than the
  // division's rounding can move it while count is at most 2^30 (the samples of a raster).
  std::uint64_t numerator = 2 * 255 * sum + 4095 * count;
  std::uint64_t divisor = 2 * 4095 * count;
  auto pixel =
      static_cast<std::uint64_t>(static_cast<double>(numerator) / static_cast<double>(divisor));
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(pixel, 255));
}

Preview::Preview(std::int16_t dim1, std::int16_t dim2, std::uint32_t limit)
    : rows_(static_cast<std::uint32_t>(std::abs(dim1))),
      columns_(static_cast<std::uint32_t>(std::abs(dim2))),
      size_(PreviewSizeFor(rows_, columns_, limit)) {
  columnStart_.resize(std::size_t{size_.width} + 1);
  for (std::uint32_t b = 0; b <= size_.width; ++b) {
    columnStart_[b] = BlockStart(b, columns_, size_.width);
  }
  columnSums_.assign(columns_, 0);
  pixels_.assign(std::size_t{size_.width} * size_.height, 0);
}

bool Preview::CanFeed(const Preview& smaller) const {
  const PreviewSize whole{columns_, rows_};
  if (size_ == whole || smaller.size_ == whole || smaller.rows_ != rows_ ||
      smaller.columns_ != columns_ || smaller.row_ != 0 || smaller.column_ != 0) {
    return false;
  }
  // Every first row of its blocks is a first row of one of ours: both lists rise.
  std::uint32_t ours = 0;
  for (std::uint32_t block = 0; block < smaller.size_.height; ++block) {
    const std::uint32_t start = BlockStart(block, rows_, smaller.size_.height);
    while (ours < size_.height && BlockStart(ours, rows_, size_.height) < start) ++ours;
    if (ours == size_.height || BlockStart(ours, rows_, size_.height) != start) return false;
  }
  return true;
}

void Preview::AddRows(const std::uint32_t* sums, std::uint32_t count) {
  AddToColumns(columnSums_.data(), sums, columns_);
  row_ += count;
  EndBlockOfRows(nullptr);
}

void Preview::Add(std::span<const std::uint16_t> samples, Preview* smaller) {
  if (pixels_.empty()) return;
  if (size_ == PreviewSize{columns_, rows_}) {
    // Each pixel is one sample: mapped as it passes, with no sums.
    const std::size_t at = std::size_t{row_} * columns_ + column_;
    const std::size_t count = std::min(samples.size(), pixels_.size() - at);
    one_.Pixels(pixels_.data() + at, samples.data(), count);
    row_ = static_cast<std::uint32_t>((at + count) / columns_);
    column_ = static_cast<std::uint32_t>((at + count) % columns_);
    return;
  }
  while (!samples.empty() && row_ < rows_) {
    auto run =
        static_cast<std::uint32_t>(std::min<std::size_t>(columns_ - column_, samples.size()));
    // The columns are summed into pixels once per block of rows, in EndRow.
    AddToColumns(columnSums_.data() + column_, samples.data(), run);
    samples = samples.subspan(run);
    column_ += run;
    if (column_ == columns_) EndRow(smaller);
  }
}

void Preview::EndRow(Preview* smaller) {
  column_ = 0;
  ++row_;
  EndBlockOfRows(smaller);
}

void Preview::EndBlockOfRows(Preview* smaller) {
  std::uint32_t nextRowStart = BlockStart(pixelRow_ + 1, rows_, size_.height);
  if (row_ < nextRowStart) return;
  std::uint64_t blockRows = nextRowStart - BlockStart(pixelRow_, rows_, size_.height);
  if (smaller) smaller->AddRows(columnSums_.data(), static_cast<std::uint32_t>(blockRows));
  std::uint8_t* out = pixels_.data() + std::size_t{pixelRow_} * size_.width;
  const std::uint32_t narrow = columns_ / size_.width;
  if (columns_ % size_.width == 0) {
    // Blocks of one width, as for every square raster whose side the picture's divides.
    BlockDivision(blockRows * narrow).Pixels(out, columnSums_.data(), size_.width, narrow);
    std::fill(columnSums_.begin(), columnSums_.end(), 0);
    ++pixelRow_;
    return;
  }
  // The blocks of a row are of two widths at most: one division of each, reused.
  BlockDivision divisions[2] = {BlockDivision(blockRows * (columns_ / size_.width)),
                                BlockDivision(blockRows * (columns_ / size_.width + 1))};
  for (std::uint32_t b = 0; b < size_.width; ++b) {
    const std::uint32_t first = columnStart_[b];
    const std::uint32_t width = columnStart_[b + 1] - first;
    std::uint64_t sum = 0;
    for (std::uint32_t c = first; c < first + width; ++c) sum += columnSums_[c];
    out[b] = divisions[width - columns_ / size_.width].Pixel(sum);
  }
  std::fill(columnSums_.begin(), columnSums_.end(), 0);  // for the next block of rows
  ++pixelRow_;
}
