// The assignment search of the proportional copy over 4 target disks and
// 16 partitions of assorted sizes: 4^16 assignments, almost all skipped.
#include <benchmark/benchmark.h>

#include <random>

#include "filecopy/copy_data_processor.h"

namespace {

using Proportional = Fdisk::CopyDataProcessor::Proportional;

void BM_SearchFourDisksSixteenPartitions(benchmark::State& state) {
  std::mt19937_64 random(static_cast<uint64_t>(state.range(0)));
  Proportional processor;
  for (uint64_t capacity : {500000000ull, 1000000000ull, 250000000ull, 2000000000ull})
    processor.GetModel().disks.push_back(Fdisk::TargetDisk{capacity, nullptr});
  for (int i = 0; i < 16; ++i) {
    Fdisk::PlacementItem item;
    item.size = 1000000 + random() % 200000000;
    item.resizable = i % 3 != 0;
    item.minimumSize = item.resizable ? item.size / 2 : 0;
    processor.GetModel().items.push_back(item);
  }
  for (auto _ : state) {
    Fdisk::CopyDataProcessor::Assignment a(16, 0);
    Fdisk::CopyDataProcessor::Assignment best(16, 0);
    double score = Proportional::kNoScore;
    processor.SearchAssignment(a, 0, best, score);
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_SearchFourDisksSixteenPartitions)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
