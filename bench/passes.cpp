// Each pass over the samples in GB/s, next to memcpy of the same buffer: the passes should run at
// about the speed of memory.
//
//   build/bench/quelbex_passes [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "converter/converter.h"

namespace {

std::vector<std::uint16_t> RandomSamples(std::size_t count) {
  std::vector<std::uint16_t> samples(count);
  std::mt19937 random(1);
  for (auto& s : samples) s = static_cast<std::uint16_t>(random());
  return samples;
}

void SetBytes(benchmark::State& state, std::size_t count) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * 2));
}

void Memcpy(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto from = RandomSamples(count);
  std::vector<std::uint16_t> to(count);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), count * 2);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, count);
}

// The first pass: minimum and maximum of the shifted samples and the count of those that wrap,
// reading only; as a conversion takes it, and in each copy of its loop (Survey/<copy>).
void Range(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto samples = RandomSamples(count);
  for (auto _ : state) benchmark::DoNotOptimize(SurveySamples(samples));
  SetBytes(state, count);
}

void Survey(benchmark::State& state, const SurveyCopy& copy) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto samples = RandomSamples(count);
  for (auto _ : state) benchmark::DoNotOptimize(copy.survey(samples, {}));
  SetBytes(state, count);
}

// The second pass: shift and stretch in place. Each round stretches samples that the round before
// stretched, which costs the same as stretching raw ones.
void Stretch(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto samples = RandomSamples(count);
  SampleRange range{2000, 60000};
  for (auto _ : state) {
    StretchSamples(samples, range);
    benchmark::ClobberMemory();
  }
  SetBytes(state, count);
}

// 1 MiB stays in cache; 128 MiB, an 8192 x 8192 raster, streams from memory. The first pass also
// over 2 MiB, the piece that a conversion reads and surveys while it is in the cache, and 32 MiB,
// a 4096 x 4096 raster.
void Sizes(benchmark::internal::Benchmark* pass) {
  pass->Arg(1 << 19)->Arg(1 << 26)->Unit(benchmark::kMillisecond);
}

void RangeSizes(benchmark::internal::Benchmark* pass) {
  pass->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 24)->Arg(1 << 26)->Unit(benchmark::kMillisecond);
}

BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(Range)->Apply(RangeSizes);
BENCHMARK(Stretch)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<SurveyCopy> copies = SurveyCopies();
  for (const SurveyCopy& copy : copies) {
    benchmark::RegisterBenchmark((std::string("Survey/") + copy.name).c_str(), Survey, copy)
        ->Apply(RangeSizes);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
