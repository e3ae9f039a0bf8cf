// Each pass over the samples in GB/s, next to memcpy of the same buffer: the passes should run at
// about the speed of memory.
//
//   build/bench/quelbex_passes [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "converter/converter.h"
#include "formats/img_file.h"

namespace {

std::vector<std::uint16_t> RandomSamples(std::size_t count) {
  std::vector<std::uint16_t> samples(count);
  std::mt19937 random(1);
  for (auto& s : samples) s = static_cast<std::uint16_t>(random());
  return samples;
}

void SetBytes(benchmark::State& state, std::size_t count) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * 2));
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

void Normalise(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto raw = RandomSamples(count);
  auto samples = raw;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(samples.data(), raw.data(), count * 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(NormaliseSamples(samples));
    benchmark::ClobberMemory();
  }
  SetBytes(state, count);
}

void Greatest(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto samples = RandomSamples(count);
  for (auto _ : state) benchmark::DoNotOptimize(GreatestSample(samples, 1, 1));
  SetBytes(state, count);
}

// 1 MiB stays in cache; 128 MiB, an 8192 x 8192 raster, streams from memory.
BENCHMARK(Memcpy)->Arg(1 << 19)->Arg(1 << 26)->Unit(benchmark::kMillisecond);
BENCHMARK(Normalise)->Arg(1 << 19)->Arg(1 << 26)->Unit(benchmark::kMillisecond);
BENCHMARK(Greatest)->Arg(1 << 19)->Arg(1 << 26)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
