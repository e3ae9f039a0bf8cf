// The stretch in its two forms. With no option: the stretch's speed over a range that the float
// form is proven for and over one that keeps the double form, and what proving a difference costs.
// With --every-range: StretchSamples against the definition over every sample of every difference
// (which is every sample of every range, the arithmetic seeing only the difference), and over three
// samples of each of the 2,147,516,416 (minimum, maximum) pairs, where the shift wraps as it may;
// it prints how many ranges take the float form and the mismatches, and fails on any.
//
//   build/bench/stretch_forms [--every-range]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/truncate.h"
#include "converter/converter.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t Definition(int sample, int difference) {
  return Low16(TruncateToInteger(sample * (4095.0 / difference)));
}

std::uint16_t Raw(int shifted) {
  return static_cast<std::uint16_t>(shifted - 2047);
}

// Runs |work|(i) for i in [0, count) over every processor, handing out indices in order.
template <typename Work>
void InParallel(int count, Work work) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void TimeTheForms() {
  const auto start = Clock::now();
  const bool widestInFloat = StretchesInFloat({0, 65535});
  std::printf("proving difference 65535 (the longest proof): %.1f us, float form: %s\n",
              1e6 * SecondsSince(start), widestInFloat ? "yes" : "no");
  struct Form {
    const char* name;
    SampleRange range;
  } forms[] = {{"float (range 0-65535)", {0, 65535}}, {"double (range 2000-60000)", {2000, 60000}}};
  for (std::size_t count : {std::size_t{1} << 19, std::size_t{1} << 26}) {
    for (const Form& form : forms) {
      std::vector<std::uint16_t> samples(count);
      std::mt19937 random(1);
      std::uniform_int_distribution<int> shifted(form.range.minimum, form.range.maximum);
      for (auto& s : samples) s = Raw(shifted(random));
      StretchesInFloat(form.range);  // the proof stays out of the rounds
      const int rounds = count < (1u << 20) ? 2000 : 20;
      std::vector<double> times;
      for (int r = 0; r < rounds; ++r) {
        const auto round = Clock::now();
        StretchSamples(samples, form.range);
        times.push_back(SecondsSince(round));
      }
      std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
      const double median = times[static_cast<std::size_t>(rounds / 2)];
      std::printf("%-27s %9zu samples: %6.3f ms, %5.2f GB/s, %.3f ns/sample\n", form.name, count,
                  1e3 * median, 2e-9 * static_cast<double>(count) / median,
                  1e9 * median / static_cast<double>(count));
    }
  }
}

int EveryRange() {
  // The proofs first, one after another, while no difference is proven yet.
  auto start = Clock::now();
  double longest = 0;
  int longestDifference = 0;
  for (int difference = 1; difference <= 65535; ++difference) {
    const auto one = Clock::now();
    StretchesInFloat({0, static_cast<std::uint16_t>(difference)});
    if (SecondsSince(one) > longest) longest = SecondsSince(one), longestDifference = difference;
  }
  std::printf("proofs: %zu differences in %.2f s, the longest %.0f us (difference %d)\n",
              StretchProofsMade(), SecondsSince(start), 1e6 * longest, longestDifference);

  // Every sample of every difference, from a minimum that makes the shift wrap for some.
  start = Clock::now();
  std::atomic<long> differenceMismatches{0}, samples{0};
  std::atomic<int> differencesInFloat{0};
  std::atomic<long long> pairsInFloat{0};
  InParallel(65536, [&](int difference) {
    const auto minimum = static_cast<std::uint16_t>((difference * 7919L) % (65536 - difference));
    const SampleRange range{minimum, static_cast<std::uint16_t>(minimum + difference)};
    std::vector<std::uint16_t> block(static_cast<std::size_t>(difference) + 1);
    for (int d = 0; d <= difference; ++d) block[static_cast<std::size_t>(d)] = Raw(minimum + d);
    StretchSamples(block, range);
    long wrong = 0;
    for (int d = 0; d <= difference; ++d) {
      wrong += block[static_cast<std::size_t>(d)] != (difference ? Definition(d, difference) : 0);
    }
    differenceMismatches += wrong;
    samples += difference + 1;
    if (StretchesInFloat(range)) ++differencesInFloat, pairsInFloat += 65536 - difference;
  });
  std::printf(
      "every difference, every sample: %ld samples, %d of 65536 differences (%lld of "
      "2147516416 ranges) in float, %ld mismatches, %.1f s\n",
      samples.load(), differencesInFloat.load(), pairsInFloat.load(), differenceMismatches.load(),
      SecondsSince(start));

  // Each (minimum, maximum) pair: its minimum, its maximum and one sample between, by itself.
  start = Clock::now();
  std::atomic<long> pairMismatches{0};
  InParallel(65536, [&](int minimum) {
    long wrong = 0;
    for (int maximum = minimum; maximum <= 65535; ++maximum) {
      const int difference = maximum - minimum;
      const int inside =
          difference ? static_cast<int>((minimum * 40503L + maximum) % (difference + 1)) : 0;
      std::uint16_t three[] = {Raw(minimum), Raw(maximum), Raw(minimum + inside)};
      StretchSamples(three,
                     {static_cast<std::uint16_t>(minimum), static_cast<std::uint16_t>(maximum)});
      const auto at = [&](int d) { return difference ? Definition(d, difference) : 0; };
      wrong += (three[0] != at(0)) + (three[1] != at(difference)) + (three[2] != at(inside));
    }
    pairMismatches += wrong;
  });
  std::printf("every (minimum, maximum) pair, three samples each: %ld mismatches, %.1f s\n",
              pairMismatches.load(), SecondsSince(start));
  std::printf("proofs made in all: %zu\n", StretchProofsMade());
  return differenceMismatches == 0 && pairMismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--every-range") == 0) return EveryRange();
  if (argc != 1) {
    std::fprintf(stderr, "usage: stretch_forms [--every-range]\n");
    return 2;
  }
  TimeTheForms();
  return 0;
}
