// The sample arithmetic: truncation, the first pass (against its plain loop, in each copy of it
// that the machine runs), the shift and stretch, the extents and valueTop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "column_scan.h"
#include "common/truncate.h"
#include "converter/converter.h"
#include "formats/img_format.h"

namespace {

constexpr std::int64_t kIndefinite = std::numeric_limits<std::int64_t>::min();

TEST(TruncateToInteger, TruncatesTowardZeroAndMapsTheRestToIndefinite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int64_t expected;
  } cases[] = {
      {25.97, 25},
      {-25.97, -25},
      {-0.5, 0},
      {4094.9999999999995, 4094},
      {9223372036854774784.0, 9223372036854774784},  // the greatest double below 2^63
      {-9223372036854775808.0, kIndefinite},         // -2^63 itself fits
      {9223372036854775808.0, kIndefinite},          // 2^63 does not
      {1e300, kIndefinite},
      {-1e300, kIndefinite},
      {inf, kIndefinite},
      {-inf, kIndefinite},
      {std::nan(""), kIndefinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TruncateToInteger(c.value), c.expected);
  }
  EXPECT_EQ(Low32(kIndefinite), 0);
  EXPECT_EQ(Low16(-1), 65535);
}

std::vector<std::uint16_t> Raw(std::initializer_list<int> values) {
  std::vector<std::uint16_t> words;
  for (int v : values) words.push_back(static_cast<std::uint16_t>(v));
  return words;
}

TEST(NormaliseSamples, StretchesTheShiftedRangeOnto0To4095) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> raw;
    std::vector<std::uint16_t> stretched;
    std::uint16_t minimum, maximum;
  } cases[] = {
      {"ends of the signed range", Raw({-2047, 2048, 0}), {0, 4095, 2047}, 0, 4095},
      {"flat block", Raw({5, 5, 5}), {0, 0, 0}, 2052, 2052},
      {"difference 19 lands on 4094",
       Raw({100 - 2047, 119 - 2047, 110 - 2047}),
       {0, 4094, 2155},
       100,
       119},
      {"raw -2048 wraps to the maximum", Raw({-2048, -2047, 2048}), {4095, 0, 255}, 0, 65535},
      {"single sample", Raw({-2047}), {0}, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRange range = NormaliseSamples(c.raw);
    EXPECT_EQ(c.raw, c.stretched);
    EXPECT_EQ(range.minimum, c.minimum);
    EXPECT_EQ(range.maximum, c.maximum);
  }
}

// The first pass as it is defined, one sample at a time: the range of the shifted samples, and the
// raw samples, taken as signed, outside -2047 to 2048.
SampleSurvey PlainSurvey(std::span<const std::uint16_t> samples, SampleSurvey survey = {}) {
  for (std::uint16_t raw : samples) {
    const auto shifted = static_cast<std::uint16_t>(raw + 2047);
    survey.range.minimum = std::min(survey.range.minimum, shifted);
    survey.range.maximum = std::max(survey.range.maximum, shifted);
    const int sample = static_cast<std::int16_t>(raw);
    survey.outside += sample < -2047 || sample > 2048;
  }
  return survey;
}

void ExpectSameSurvey(const SampleSurvey& got, const SampleSurvey& expected) {
  EXPECT_EQ(got.range.minimum, expected.range.minimum);
  EXPECT_EQ(got.range.maximum, expected.range.maximum);
  EXPECT_EQ(got.outside, expected.outside);
}

TEST(SurveySamples, EveryCopyCountsAsThePlainLoop) {
  std::mt19937 random(27);
  auto uniform = [&](std::size_t count) {
    std::vector<std::uint16_t> words(count);
    for (auto& w : words) w = static_cast<std::uint16_t>(random());
    return words;
  };
  // Raw samples whose shifted values lie at each edge: 0 and 4095, either side of 2^15, 65535.
  std::vector<std::uint16_t> edges;
  for (int shifted : {0, 1, 4094, 4095, 4096, 4097, 32766, 32767, 32768, 32769, 65534, 65535})
    edges.push_back(static_cast<std::uint16_t>(shifted - 2047));
  auto fromEdges = [&](std::size_t count) {
    std::vector<std::uint16_t> words(count);
    for (auto& w : words) w = edges[random() % edges.size()];
    return words;
  };
  struct Case {
    std::string name;
    std::vector<std::uint16_t> raw;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"the edges", edges},
      {"inside", Raw({-2047, 2048, 0, 5})},
      {"one below", Raw({-2048})},
      {"one above", Raw({2049})},
      // More outside than 16 bits count, in every lane and in rounds of any length.
      {"all outside", std::vector<std::uint16_t>(3 * 65536 + 5, static_cast<std::uint16_t>(-2048))},
      {"all 2049", std::vector<std::uint16_t>(65536, std::uint16_t{2049})},
      {"all inside", std::vector<std::uint16_t>(65537, std::uint16_t{2048})},
  };
  for (int count :
       {1, 15, 16, 17, 31, 32, 33, 1000, 32767, 32768, 32769, 65535, 65536, 65537, 200003}) {
    cases.push_back({"uniform " + std::to_string(count), uniform(static_cast<std::size_t>(count))});
    cases.push_back({"edges " + std::to_string(count), fromEdges(static_cast<std::size_t>(count))});
  }
  std::vector<SurveyCopy> copies = SurveyCopies();
  copies.push_back({"as chosen", SurveySamples});
  for (const SurveyCopy& copy : copies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << copy.name << ", " << c.name);
      const std::span<const std::uint16_t> raw(c.raw);
      ExpectSameSurvey(copy.survey(raw, {}), PlainSurvey(raw));
      // Off the alignment of the block, and after a survey that came before.
      const SampleSurvey before{{4000, 4001}, 7};
      const std::span<const std::uint16_t> rest = raw.subspan(raw.empty() ? 0 : 1);
      ExpectSameSurvey(copy.survey(rest, before), PlainSurvey(rest, before));
      // Piece by piece at random cuts.
      SampleSurvey pieces;
      for (std::size_t at = 0; at < raw.size();) {
        const std::size_t length = std::min<std::size_t>(raw.size() - at, random() % 40000 + 1);
        pieces = copy.survey(raw.subspan(at, length), pieces);
        at += length;
      }
      ExpectSameSurvey(pieces, PlainSurvey(raw));
    }
  }
  ASSERT_FALSE(SurveyCopies().empty());
  EXPECT_STREQ(SurveyCopies().front().name, "default");
}

TEST(NormaliseSamples, EmptyBlockKeepsTheStartingRange) {
  std::vector<std::uint16_t> none;
  SampleRange range = NormaliseSamples(none);
  EXPECT_EQ(range.minimum, 65535);
  EXPECT_EQ(range.maximum, 0);
  ScanHeader header;
  header.valueStep = 1.0f;
  EXPECT_EQ(ComputeExtents(header, range).valueExtent, -655340);  // 10 * (0 - 65535 + 1)
}

TEST(ComputeExtents, TruncatesBeforeTheWrappingTimesTen) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::int16_t dim;
    float step;
    std::int32_t extent;
  } cases[] = {
      {"25.97 truncates to 25", 2, 25.97f, 250},
      {"negative step", 2, -25.97f, -250},
      {"one row has no extent", 1, 123.0f, 0},
      {"negative dimension", -2, 1.5f, -40},                           // trunc(-3 * 1.5) = -4
      {"product past 2^31 keeps its low bits", 3, 1.5e9f, -64771072},  // 10 * 3e9 mod 2^32
      {"product past 2^63 is indefinite", 2, 1e30f, 0},
      {"NaN step", 5, nan, 0},
      {"infinite step", 5, std::numeric_limits<float>::infinity(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHeader header;
    header.dim1 = c.dim;
    header.step1 = c.step;
    header.dim2 = c.dim;
    header.step2 = c.step;
    ImageInfo info = ComputeExtents(header, {0, 0});
    EXPECT_EQ(info.extent1, c.extent);
    EXPECT_EQ(info.extent2, c.extent);
  }
}

TEST(ComputeExtents, ValueExtentUsesTheShiftedRangeAndFixedCodes) {
  ScanHeader header;
  header.valueStep = 0.01f;  // widened: 0.009999999776482582
  ImageInfo full = ComputeExtents(header, {0, 4095});
  EXPECT_EQ(full.valueExtent, 400);  // trunc(4096 * 0.00999...) = 40
  ImageInfo flat = ComputeExtents(header, {7, 7});
  EXPECT_EQ(flat.valueExtent, 0);  // trunc(1 * 0.00999...) = 0
  EXPECT_EQ(full.scaleCode, 0);
  EXPECT_EQ(full.param, 20);
  EXPECT_EQ(full.mode, 1);
}

TEST(ValueTop, ScalesTheGreatestSampleByTheValueExtent) {
  struct Case {
    std::uint16_t greatest;
    std::int32_t valueExtent;
    std::int32_t valueTop;
  } cases[] = {
      {4095, 250, 250},
      {4094, 250, 249},
      {0, 250, 0},
      {4095, -10, 1048822},  // P = 4294926346, unsigned
      {4095, 1048832, 1048832},
      {65535, 65537, 1048832},      // P = 2^32 - 1
      {65535, 65538, 16},           // P wraps to 65534
      {4095, -2147483647, 524417},  // P = 2147487743
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.greatest << " x " << c.valueExtent);
    EXPECT_EQ(ValueTop(c.greatest, c.valueExtent), c.valueTop);
  }
}

TEST(ValueTop, EqualsTheExtentWhenTheGreatestIs4095) {
  for (std::int32_t extent = 0; extent <= 1048832; ++extent) {
    ASSERT_EQ(ValueTop(4095, extent), extent) << extent;
  }
}

TEST(GreatestStretchedSample, IsWhatTheColumnScanFindsAfterTheStretch) {
  struct Case {
    const char* name;
    std::int16_t dim1, dim2;
    std::vector<std::uint16_t> raw;
  } cases[] = {
      {"positive dimensions: the stretched maximum", 2, 3, Raw({3, 900, -40, 2000, 0, 3})},
      {"negative dimensions: the first sample, not scanned", -2, -3,
       Raw({5, 900, -40, 2000, 0, 3})},
      {"the first sample is the minimum", -1, -3, Raw({-40, 900, 2000})},
      {"raw -2048 is the maximum", 1, 3, Raw({-2048, 0, 7})},
      {"flat", 2, 2, Raw({9, 9, 9, 9})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanHeader header{c.dim1, c.dim2, 0, 0, 0};
    const std::uint16_t first = c.raw[0];
    SampleRange range = NormaliseSamples(c.raw);
    EXPECT_EQ(GreatestStretchedSample(header, range, first),
              GreatestByColumnScan(c.raw, c.dim1, c.dim2));
  }
}

}  // namespace
