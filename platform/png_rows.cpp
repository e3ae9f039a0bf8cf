// The choice of how a PNG's rows are written, the same for both encoders (png.h).

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/png.h"

namespace platform {

PngRows ChoosePngRows(std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels) {
  // The entropy of the bytes that each filter makes of every seventh row (of both parities): a
  // Huffman code needs about that many bits a byte.
  std::array<std::uint32_t, 256> sub{};
  std::array<std::uint32_t, 256> up{};
  std::uint64_t bytes = 0;
  for (std::size_t row = height > 1 ? 1 : 0; row < height; row += 7) {
    const std::uint8_t* at = pixels.data() + row * width;
    const std::uint8_t* above = row > 0 ? at - width : nullptr;
    std::uint8_t left = 0;
    for (std::size_t x = 0; x < width; ++x) {
      ++sub[static_cast<std::uint8_t>(at[x] - left)];
      ++up[static_cast<std::uint8_t>(at[x] - (above ? above[x] : 0))];
      left = at[x];
    }
    bytes += width;
  }
  auto bits = [&](const std::array<std::uint32_t, 256>& counts) {
    double sum = 0;
    for (std::uint32_t count : counts) {
      if (count > 0)
        sum -= count * std::log2(static_cast<double>(count) / static_cast<double>(bytes));
    }
    return sum;
  };
  const double subBits = bits(sub);
  const double upBits = bits(up);
  if (std::min(subBits, upBits) >= 0.9 * 8 * static_cast<double>(bytes)) return PngRows::kStored;
  return subBits <= upBits ? PngRows::kSub : PngRows::kUp;
}

}  // namespace platform
