#pragma once
// The raster of a scan in memory: dim1 rows of dim2 unsigned 16-bit samples, row after row, in the
// order of the scan file. It is read once, rewritten in place by the normalisation and written out
// unchanged, so one buffer serves the whole run.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// The samples go from the file into memory and back without a copy, which assumes that the host
// stores a 16-bit word in the files' little-endian order.
static_assert(std::endian::native == std::endian::little,
              "quelbex reads and writes raster words in place and needs a little-endian host");

struct SampleBlock {
  std::unique_ptr<std::uint16_t[]> words;
  std::size_t count = 0;

  std::span<std::uint16_t> samples() { return {words.get(), count}; }
  std::span<const std::uint16_t> samples() const { return {words.get(), count}; }
};
