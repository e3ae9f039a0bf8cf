// The float form of the stretch: StretchSamples takes it for a range only where it gives the
// double form's output for every sample of the range, proves each difference once, and may be
// proven from many threads at once (this file's thread test also runs under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/truncate.h"
#include "converter/converter.h"

namespace {

std::uint16_t Definition(int sample, int difference) {
  return Low16(TruncateToInteger(sample * (4095.0 / difference)));
}

// The float form one sample at a time, apart from the converter's vector loops and their proof.
bool FloatGivesTheDefinition(int difference, float factor) {
  for (int d = 0; d <= difference; ++d) {
    if (static_cast<std::int32_t>(static_cast<float>(d) * factor) != Definition(d, difference)) {
      return false;
    }
  }
  return true;
}

// The converter's two factors: the double one rounded to float, and the float just above it.
bool FloatProves(int difference) {
  const auto nearest = static_cast<float>(4095.0 / difference);
  return FloatGivesTheDefinition(difference, nearest) ||
         FloatGivesTheDefinition(difference,
                                 std::nextafter(nearest, std::numeric_limits<float>::max()));
}

// A range of |difference| placed so that the shift wraps for some differences.
SampleRange RangeOf(int difference) {
  const auto minimum = static_cast<std::uint16_t>((difference * 7919L) % (65536 - difference));
  return {minimum, static_cast<std::uint16_t>(minimum + difference)};
}

// StretchSamples over every sample of |range| |times| over, in one piece; the first wrong sample,
// or -1. Four times over is enough for the piece to prove the range's difference.
int FirstWrongSample(SampleRange range, int times = 4) {
  const int difference = range.maximum - range.minimum;
  std::vector<std::uint16_t> block;
  for (int t = 0; t < times; ++t) {
    for (int d = 0; d <= difference; ++d)
      block.push_back(static_cast<std::uint16_t>(range.minimum + d - 2047));
  }
  StretchSamples(block, range);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const int d = static_cast<int>(i % (static_cast<std::size_t>(difference) + 1));
    if (block[i] != (difference == 0 ? 0 : Definition(d, difference))) return d;
  }
  return -1;
}

TEST(StretchForm, FloatOnlyWhereItGivesTheDoubleFormsOutputForEverySample) {
  struct Case {
    int difference;
    bool inFloat;
    const char* why;
  } cases[] = {
      {0, false, "flat: every sample is 0, no factor"},
      {1, true, "factor 4095, exact"},
      {4095, true, "factor 1, exact"},
      {65535, true, "the widest range"},
      {19, false, "the maximum: the double form gives 4094, the float one 4095"},
      {23, true, "with the float just above the nearest only"},
      {123, false, "sample 41: 1364 against 1365"},
      {16384, true, "nearest float; the one above fails at 4097"},
      {65528, false, "sample 8193: 511 against 512"},
      {65534, false, "sample 42137 with the nearest float, 23413 with the one above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "difference " << c.difference << ": " << c.why);
    const SampleRange range = RangeOf(c.difference);
    EXPECT_EQ(FirstWrongSample(range), -1);
    EXPECT_EQ(StretchesInFloat(range), c.inFloat);
    if (c.difference > 0) {
      EXPECT_EQ(FloatProves(c.difference), c.inFloat);
    }
  }
  // A spread of differences, each judged by the float form taken one sample at a time.
  int inFloat = 0;
  for (int difference = 2; difference <= 65535; difference += 509) {
    SCOPED_TRACE(testing::Message() << "difference " << difference);
    const SampleRange range = RangeOf(difference);
    const bool proves = FloatProves(difference);
    ASSERT_EQ(FirstWrongSample(range), -1);
    ASSERT_EQ(StretchesInFloat(range), proves);
    inFloat += proves;
  }
  EXPECT_EQ(inFloat, 59);  // of 129: both forms are seen
}

TEST(StretchForm, ProvenOnceByTheFirstPieceThatRepaysTheProofOrWhenAsked) {
  // Differences that no other test proves, so that the counts are this test's own.
  const std::size_t before = StretchProofsMade();
  EXPECT_EQ(StretchesInFloat({0, 30013}), FloatProves(30013));
  EXPECT_EQ(StretchProofsMade(), before + 1) << "asked";

  constexpr int kDifference = 30011;
  std::vector<std::uint16_t> small(4 * (kDifference + 1) - 1, std::uint16_t{0});
  StretchSamples(small, {2047, 2047 + kDifference});
  EXPECT_EQ(StretchProofsMade(), before + 1)
      << "a piece of fewer than 4 x (difference + 1) samples";
  for (int minimum : {0, 1000, 65535 - kDifference}) {
    SCOPED_TRACE(minimum);
    const SampleRange range{static_cast<std::uint16_t>(minimum),
                            static_cast<std::uint16_t>(minimum + kDifference)};
    EXPECT_EQ(FirstWrongSample(range), -1);  // 4 x (difference + 1) samples
    EXPECT_EQ(StretchProofsMade(), before + 2);
    EXPECT_EQ(StretchesInFloat(range), FloatProves(kDifference));
  }
}

TEST(StretchForm, ProvenFromManyThreadsAtOnce) {
  // Differences that no other test of this file proves, so that the threads race to prove them
  // where the test runs alone, as CTest runs it.
  constexpr int kThreads = 8;
  // A mutex and a condition variable, not std::latch, which once hung the Windows build under Wine
  // with every thread in its wait: a latch is made of the library's atomic waits, which have had
  // lost wake-ups (GCC bug 98033).
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        std::unique_lock lock(mutex);
        if (++waiting == kThreads) arrived.notify_all();
        arrived.wait(lock, [&] { return waiting == kThreads; });
      }
      for (int difference = 50000; difference < 50008; ++difference) {
        if (FirstWrongSample(RangeOf(difference)) != -1) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
