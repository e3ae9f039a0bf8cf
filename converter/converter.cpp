#include "converter/converter.h"

#include <algorithm>

#include "common/truncate.h"
#include "common/vector_clones.h"

namespace {

// 10 * the low 32 bits of the truncated product, wrapping modulo 2^32.
std::int32_t Extent(std::int32_t count, float step) {
  std::uint32_t low = static_cast<std::uint32_t>(Low32(TruncateToInteger(count * double{step})));
  return static_cast<std::int32_t>(10 * low);
}

constexpr std::uint16_t kShift = 2047;

// The two passes are written as plain loops over pointers so that the compiler vectorises them;
// where it can, a copy for wider vector units is chosen when the program starts. The first pass
// only reads: the second applies the shift again on its way through, which gives the same samples
// with one pass less of writes.

QUELBEX_VECTOR_CLONES
SampleRange VectorisedShiftedRange(const std::uint16_t* samples, std::size_t count,
                                   SampleRange before) {
  std::uint16_t minimum = before.minimum;
  std::uint16_t maximum = before.maximum;
  for (std::size_t i = 0; i < count; ++i) {
    auto shifted = static_cast<std::uint16_t>(samples[i] + kShift);  // modulo 2^16, as meant
    minimum = shifted < minimum ? shifted : minimum;
    maximum = shifted > maximum ? shifted : maximum;
  }
  return {minimum, maximum};
}

// Shifts and stretches: (shifted - minimum) * factor, truncated, for a finite factor. Every
// product then lies in [0, 4096), where truncating to 32 bits is truncating to 64 bits, so the
// compiler can convert whole vectors at once. As no shifted sample lies below the minimum,
// shifted - minimum is the sample plus (2047 - minimum), modulo 2^16. A test checks this form
// against the definition for every difference and every sample.
QUELBEX_VECTOR_CLONES
void VectorisedStretch(std::uint16_t* samples, std::size_t count, std::uint16_t minimum,
                       double factor) {
  auto offset = static_cast<std::uint16_t>(kShift - minimum);
  for (std::size_t i = 0; i < count; ++i) {
    auto difference = static_cast<std::uint16_t>(samples[i] + offset);
    double product = static_cast<double>(difference) * factor;
    samples[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(product));
  }
}

}  // namespace

SampleRange ShiftedRange(std::span<const std::uint16_t> samples, SampleRange before) {
  return VectorisedShiftedRange(samples.data(), samples.size(), before);
}

void StretchSamples(std::span<std::uint16_t> piece, SampleRange range) {
  if (range.maximum < range.minimum) return;  // the range of an empty block
  auto difference = static_cast<std::uint16_t>(range.maximum - range.minimum);
  if (difference == 0) {
    // The factor is +infinity and 0 times it is NaN, which truncates to -2^63: low 16 bits 0.
    std::fill(piece.begin(), piece.end(), std::uint16_t{0});
  } else {
    VectorisedStretch(piece.data(), piece.size(), range.minimum, 4095.0 / difference);
  }
}

SampleRange NormaliseSamples(std::span<std::uint16_t> samples) {
  SampleRange range = ShiftedRange(samples);
  StretchSamples(samples, range);
  return range;
}

std::uint16_t StretchShifted(std::uint16_t shifted, SampleRange range) {
  std::uint16_t raw = static_cast<std::uint16_t>(shifted - kShift);
  StretchSamples(std::span<std::uint16_t>(&raw, 1), range);
  return raw;
}

std::uint16_t GreatestStretchedSample(const ScanHeader& header, SampleRange range,
                                      std::uint16_t firstRaw) {
  if (header.dim1 > 0 && header.dim2 > 0) return StretchShifted(range.maximum, range);
  return StretchShifted(static_cast<std::uint16_t>(firstRaw + kShift), range);
}

ImageInfo ComputeExtents(const ScanHeader& header, SampleRange range) {
  ImageInfo info;
  info.extent1 = Extent(header.dim1 - 1, header.step1);
  info.extent2 = Extent(header.dim2 - 1, header.step2);
  info.valueExtent = Extent(range.maximum - range.minimum + 1, header.valueStep);
  info.scaleCode = 0;
  info.param = 20;
  info.mode = 1;
  return info;
}
