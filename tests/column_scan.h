#pragma once
// The greatest-sample scan of the image format as it is defined: the first sample to begin with;
// then, where both dimensions are positive, every sample column by column. The converter knows the
// greatest without it; tests hold the two against each other.

#include <cstdint>
#include <span>

inline std::uint16_t GreatestByColumnScan(std::span<const std::uint16_t> samples, std::int32_t dim1,
                                          std::int32_t dim2) {
  std::uint16_t greatest = samples[0];
  if (dim1 > 0 && dim2 > 0) {
    for (std::int32_t j = 0; j < dim2; ++j) {
      for (std::int32_t i = 0; i < dim1; ++i) {
        std::uint16_t sample = samples[static_cast<std::size_t>(i * dim2 + j)];
        if (sample > greatest) greatest = sample;
      }
    }
  }
  return greatest;
}
