// The stretch as the converter runs it (vectorised, 32-bit truncation) against its definition
// (one double product per sample, truncated to 64 bits, low 16 bits kept), for every difference
// between maximum and minimum and every sample in between; and the greatest stretched sample,
// which the converter takes from the range before it stretches, against the column-order scan of
// the stretched block.

#include <gtest/gtest.h>

#include <vector>

#include "column_scan.h"
#include "common/truncate.h"
#include "converter/converter.h"

namespace {

TEST(Stretch, MatchesTheDefinitionForEveryDifferenceAndSample) {
  std::vector<std::uint16_t> block;
  int maximaOn4094 = 0;
  for (int difference = 0; difference <= 65535; ++difference) {
    // Place the range differently each time, so that the shift wraps for some of them.
    const auto minimum = static_cast<std::uint16_t>((difference * 7919L) % (65536 - difference));
    block.resize(static_cast<std::size_t>(difference) + 1);
    for (int d = 0; d <= difference; ++d) {
      block[static_cast<std::size_t>(d)] = static_cast<std::uint16_t>(minimum + d - 2047);
    }
    SampleRange range = NormaliseSamples(block);
    ASSERT_EQ(range.minimum, minimum);
    ASSERT_EQ(range.maximum, minimum + difference);

    const double factor = 4095.0 / difference;
    for (int d = 0; d <= difference; ++d) {
      const std::uint16_t expected = Low16(TruncateToInteger(d * factor));
      if (block[static_cast<std::size_t>(d)] != expected) {
        FAIL() << "difference " << difference << ", sample " << d << ": "
               << block[static_cast<std::size_t>(d)] << " instead of " << expected;
      }
    }
    if (difference > 0 && block.back() == 4094) ++maximaOn4094;

    // The greatest stretched sample, as the converter knows it before the stretch, against the
    // column-order scan of the block, which holds every value from the minimum to the maximum.
    const ScanHeader positive{1, 1, 0, 0, 0};
    ASSERT_EQ(GreatestStretchedSample(positive, range, 0),
              GreatestByColumnScan(block, 1, static_cast<std::int32_t>(block.size())))
        << "difference " << difference;
  }
  EXPECT_EQ(maximaOn4094, 9882);
}

}  // namespace
