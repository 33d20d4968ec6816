// The full check of a volume of 100,000 files (100 folders of 1000, made by
// xorriso, the blocks it leaves unowned freed) beside `7z l` listing the
// same volume, interleaved, each in a child process for its own time and
// peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "resizer/hfsplus/hfsplus_processor.h"
#include "tests/resizer/hfsplus/bench/many_files_volume.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// The volume is made in the constructor, so a failure there leaves the static in Shared unbuilt
// and the exception goes to the caller.
struct Volume {
  Volume() : dir("hfsplus-check-bench") {
    path = dir / "volume";
    HfsBench::MakeManyFilesVolume(dir.Path(), path);
  }
  TestSupport::TempDir dir;
  std::string path;
};

// Built on the first call and used by both benchmarks, which call this ahead of their timed loops
// so that making the volume is not measured.
Volume& Shared() {
  static Volume volume;
  return volume;
}

// The result becomes the child's status: 0 for a good check, 1 if a read threw, 2 if the volume
// was read but the file count is not 100000.
int Check(const std::string& path) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, false, false, false});
  resizer::HFSPlusProcessor p;
  // GetMaxAbsSector gives the number of the last sector, hence the added one: a last sector of 999
  // means 1000 sectors.
  p.SetPlacement(&disk, 512, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
  } catch (...) {
    return 1;
  }
  return p.fileCount == 100000 ? 0 : 2;
}

void Report(benchmark::State& state, const TestSupport::ChildRun& run, long& peak) {
  // SkipWithError does not leave this function; it marks the benchmark as failed, and the loop
  // over the state then ends.
  if (run.status != 0) state.SkipWithError("the run failed");
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakKiB);
}

void OurFullCheck(benchmark::State& state) {
  const std::string& path = Shared().path;
  long peak = 0;
  for (auto _ : state) Report(state, TestSupport::InChild([&] { return Check(path); }), peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
}

void SevenZipList(benchmark::State& state) {
  const std::string& path = Shared().path;
  long peak = 0;
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             // Success is judged by the file total in the printed text, so a listing that stops
             // early counts as a failed run.
             const std::string out = TestSupport::RunProgram({"7z", "l", "-thfs", path}).out;
             return out.find("100000 files") != std::string::npos ? 0 : 1;
           }),
           peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
}

}  // namespace

// Each function is registered twice, in turn, so slow drift of the machine touches both; that
// gives two blocks of three runs for each.
BENCHMARK(OurFullCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurFullCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
