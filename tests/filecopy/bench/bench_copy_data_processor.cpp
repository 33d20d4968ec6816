// The assignment search of the proportional copy over 4 target spaces and
// 16 partitions of assorted sizes: 4^16 assignments, almost all skipped.
#include <benchmark/benchmark.h>

#include <random>

#include "filecopy/copy_data_processor.h"

namespace {

using Proportional = Fdisk::CopyDataProcessor::Proportional;

void BM_SearchFourDisksSixteenPartitions(benchmark::State& state) {
  // The benchmark argument is the seed, so arguments 1 to 4 give four different sets of sizes, and
  // each set is the same on every run.
  std::mt19937_64 random(static_cast<uint64_t>(state.range(0)));
  Proportional processor;
  processor.SetProblem(new Fdisk::CopyDataProcessor::Problem());
  Fdisk::CopyDataProcessor::Problem& problem = *processor.GetProblem();
  for (uint64_t capacity : {500000000ull, 1000000000ull, 250000000ull, 2000000000ull})
    problem.spaces.push_back(Fdisk::CopyDataProcessor::Space{capacity, nullptr});
  for (int i = 0; i < 16; ++i) {
    Fdisk::CopyDataProcessor::Item item;
    item.size = 1000000 + random() % 200000000;
    item.scalable = i % 3 != 0;
    // Items 0, 3, 6, 9, 12 and 15 are not scalable and carry a minSize of 0; the other ten may go
    // down to half their size.
    item.minSize = item.scalable ? item.size / 2 : 0;
    problem.items.push_back(item);
  }
  for (auto _ : state) {
    Fdisk::CopyDataProcessor::Assignment a(16, 0);
    Fdisk::CopyDataProcessor::Assignment best(16, 0);
    // Score and both assignments start anew in each iteration, so no search begins with the result
    // of the one before.
    double score = Proportional::kNoScore;
    processor.SearchAssignment(a, 0, best, score);
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_SearchFourDisksSixteenPartitions)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
