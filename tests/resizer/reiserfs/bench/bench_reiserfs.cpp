// ReiserFS format of 1 and 8 GiB beside mkfs.reiserfs, and a grow from half
// the image to all of it and a shrink back beside resize_reiserfs, run by
// run on one preallocated image in TMPDIR. Each run is a child process, so
// its peak resident size is its own; the counters give the tool's time, our
// time over it ("ratio") and both peaks. A program to run by hand, not a
// test.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint32_t kReiserFS = 2;
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

using Run = TestSupport::ChildRun;
using TestSupport::InChild;

resizer::PartitionInformation Region(Fdisk::SimpleDisk* disk, uint64_t sectors) {
  resizer::PartitionInformation record;
  record.Drive = disk;
  record.SectorSize = 512;
  record.Size = sectors;
  record.FSSize = sectors;
  record.BlockSize = 1;
  record.FSType = kReiserFS;
  return record;
}

TestSupport::FileSimpleDisk::Options Writable() {
  TestSupport::FileSimpleDisk::Options options;
  options.writable = true;
  options.logRequests = false;
  return options;
}

int FormatImage(const std::string& image) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, Writable());
  resizer::PartitionInformation record = Region(&disk, disk.SectorCount());
  return resizer::Format(record, resizer::OperationParameters(kReiserFS)).Failed() ? 1 : 0;
}

int ResizeImage(const std::string& image, uint64_t fromSectors, uint64_t toSectors) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, Writable());
  resizer::PartitionInformation source = Region(&disk, fromSectors);
  source.FSType = kReiserFS;
  resizer::PartitionInformation destination = Region(&disk, toSectors);
  uint8_t damaged = 0;
  return resizer::Resize(destination, source, resizer::OperationParameters(kReiserFS), &damaged).Failed() ? 1 : 0;
}

// Our runs and the tool's, side by side.
struct Tally {
  // False (and the benchmark stopped) when either run failed.
  bool Add(benchmark::State& state, const Run& tool, const Run& run) {
    if (tool.status != 0 || run.status != 0) {
      state.SkipWithError("a run failed");
      return false;
    }
    state.SetIterationTime(run.seconds);
    ours += run.seconds;
    theirs += tool.seconds;
    ourPeak = std::max(ourPeak, run.peakKiB);
    theirPeak = std::max(theirPeak, tool.peakKiB);
    return true;
  }
  void Report(benchmark::State& state, const std::string& tool) const {
    state.counters[tool + "_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["peak_KiB"] = static_cast<double>(ourPeak);
    state.counters[tool + "_peak_KiB"] = static_cast<double>(theirPeak);
  }
  double ours = 0, theirs = 0;
  long ourPeak = 0, theirPeak = 0;
};

void Format(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kGiB;
  const TestSupport::TempDir dir("corvane-reiserfs-format");
  const std::string image = dir / "format.img";
  TestSupport::ToolOutput({"fallocate", "-l", std::to_string(bytes), image});
  Tally tally;
  for (auto _ : state) {
    const Run tool = InChild([&] { return TestSupport::RunProgram({"mkfs.reiserfs", "-q", "-f", image}).status; });
    const Run run = InChild([&] { return FormatImage(image); });
    if (!tally.Add(state, tool, run)) break;
  }
  tally.Report(state, "mkfs");
  state.SetLabel(std::to_string(state.range(0)) + " GiB");
}

// range(0): 0 grows from half the image to all of it, 1 shrinks back.
void Resize(benchmark::State& state) {
  const bool shrink = state.range(0) != 0;
  const uint64_t bytes = static_cast<uint64_t>(state.range(1)) * kGiB;
  const TestSupport::TempDir dir("corvane-reiserfs-resize");
  const std::string image = dir / "resize.img";
  TestSupport::ToolOutput({"fallocate", "-l", std::to_string(bytes), image});
  const uint64_t half = bytes / 2 / 512, all = bytes / 512;
  const std::string halfBlocks = std::to_string(bytes / 2 / 4096);
  // A fresh volume of the starting size before each run.
  const auto prepare = [&] {
    return TestSupport::RunProgram(
               {"mkfs.reiserfs", "-q", "-f", image, shrink ? std::to_string(bytes / 4096) : halfBlocks})
               .status == 0;
  };
  Tally tally;
  for (auto _ : state) {
    if (!prepare()) {
      state.SkipWithError("mkfs.reiserfs failed");
      break;
    }
    const std::vector<std::string> toolArgs =
        shrink ? std::vector<std::string>{"resize_reiserfs", "-f", "-s", std::to_string(bytes / 2 / 1024) + "K", image}
               : std::vector<std::string>{"resize_reiserfs", "-f", image};
    const Run tool = InChild([&] { return TestSupport::RunProgram(toolArgs, std::string("y\n")).status; });
    if (!prepare()) {
      state.SkipWithError("mkfs.reiserfs failed");
      break;
    }
    const Run run = InChild([&] { return shrink ? ResizeImage(image, all, half) : ResizeImage(image, half, all); });
    if (!tally.Add(state, tool, run)) break;
  }
  tally.Report(state, "resize_reiserfs");
  state.SetLabel(std::string(shrink ? "shrink " : "grow ") + std::to_string(state.range(1)) + " GiB");
}

BENCHMARK(Format)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Resize)->ArgsProduct({{0, 1}, {1, 8}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// `bench_reiserfs --once grow|shrink IMAGE BYTES` runs one of our resizes
// in this process, for a profiler.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--once") {
    const uint64_t bytes = std::stoull(argv[4]);
    const uint64_t half = bytes / 2 / 512, all = bytes / 512;
    return std::string(argv[2]) == "shrink" ? ResizeImage(argv[3], all, half) : ResizeImage(argv[3], half, all);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
