#include "converter/preview.h"

#include <algorithm>
#include <cstdlib>

namespace {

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

std::uint8_t PreviewPixel(std::uint64_t sum, std::uint64_t count) {
  std::uint64_t pixel = (2 * 255 * sum + 4095 * count) / (2 * 4095 * count);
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
  sums_.assign(size_.width, 0);
  pixels_.assign(std::size_t{size_.width} * size_.height, 0);
}

void Preview::Add(std::span<const std::uint16_t> samples) {
  while (!samples.empty() && row_ < rows_) {
    std::uint32_t run =
        static_cast<std::uint32_t>(std::min<std::size_t>(columns_ - column_, samples.size()));
    std::uint32_t end = column_ + run;
    // The pixel column of the first sample: the last block that starts at or before it.
    auto block = static_cast<std::size_t>(
        std::upper_bound(columnStart_.begin(), columnStart_.end(), column_) - columnStart_.begin() -
        1);
    const std::uint16_t* sample = samples.data();
    for (std::uint32_t at = column_; at < end; ++block) {
      std::uint32_t stop = std::min(columnStart_[block + 1], end);
      std::uint32_t sum = 0;  // at most 32767 samples of at most 65535
      for (std::uint32_t i = at; i < stop; ++i) sum += *sample++;
      sums_[block] += sum;
      at = stop;
    }
    samples = samples.subspan(run);
    column_ = end;
    if (column_ == columns_) EndRow();
  }
}

void Preview::EndRow() {
  column_ = 0;
  ++row_;
  std::uint32_t nextRowStart = BlockStart(pixelRow_ + 1, rows_, size_.height);
  if (row_ < nextRowStart) return;
  std::uint64_t blockRows = nextRowStart - BlockStart(pixelRow_, rows_, size_.height);
  std::uint8_t* out = pixels_.data() + std::size_t{pixelRow_} * size_.width;
  for (std::uint32_t b = 0; b < size_.width; ++b) {
    out[b] = PreviewPixel(sums_[b], blockRows * (columnStart_[b + 1] - columnStart_[b]));
    sums_[b] = 0;
  }
  ++pixelRow_;
}
