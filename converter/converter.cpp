#include "converter/converter.h"

#include "common/truncate.h"

namespace {

// 10 * the low 32 bits of the truncated product, wrapping modulo 2^32.
std::int32_t Extent(std::int32_t count, float step) {
  std::uint32_t low = static_cast<std::uint32_t>(Low32(TruncateToInteger(count * double{step})));
  return static_cast<std::int32_t>(10 * low);
}

}  // namespace

SampleRange NormaliseSamples(std::span<std::uint16_t> samples) {
  SampleRange range;
  for (std::uint16_t& sample : samples) {
    std::uint16_t shifted = static_cast<std::uint16_t>(sample + 2047);
    sample = shifted;
    if (shifted > range.maximum) range.maximum = shifted;
    if (shifted < range.minimum) range.minimum = shifted;
  }
  if (samples.empty()) return range;

  double factor = 4095.0 / (range.maximum - range.minimum);  // +infinity for a flat block
  for (std::uint16_t& sample : samples) {
    sample = Low16(TruncateToInteger((sample - range.minimum) * factor));
  }
  return range;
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
