// Walking every catalog record of an xorriso volume with the driver's
// B-tree engine beside `7z l` listing the same volume, interleaved, each in
// a child process for its own time and peak memory, at 1,000 and 100,000
// files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "tests/fsdrivers/hfsplus/disk_volume.h"
#include "tests/support/file_simple_disk.h"
#include "tests/resizer/hfsplus/bench/many_files_volume.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

// Times two readers of the same image: a child process either walks the catalog leaf records
// through the B-tree engine or runs 7z's listing, and the parent hands the child's measured
// seconds to the benchmark. Both take the image from one process-wide cache keyed by file count,
// filled before the timed loop starts, so building a volume is never timed. Each child also checks
// the file count it saw and turns a mismatch into a non-zero status.
struct Volumes {
  Volumes() : dir("hfsplus-btree-walk-bench") {}
  const std::string& Get(int files) {
    // Indexing inserts an empty string for a new count, so empty means not built yet. Map nodes
    // don't move, so the returned reference stays good when other counts are added later.
    std::string& path = made[files];
    if (path.empty()) {
      path = dir / ("volume" + std::to_string(files));
      HfsBench::MakeManyFilesVolume(dir.Path(), path, files / 1000);
    }
    return path;
  }
  TestSupport::TempDir dir;
  std::map<int, std::string> made;
};

Volumes& Shared() {
  static Volumes volumes;
  return volumes;
}

int Walk(const std::string& path, int files) {
  TestSupport::FileSimpleDisk disk(path, 512, false);
  hfsplus_test::DiskVolume volume(disk);
  hfsplus::SpecialFileWithBTreeFactory factory(volume);
  const auto extents = factory.CreateExtentsOverflowFile();
  const auto catalog = factory.CreateCatalogFile(*extents);
  hfsplus::BTree& tree = catalog->Tree();
  int fileRecords = 0;
  tree.Walk([&](const uint8_t*, uint16_t, const uint8_t* data, uint16_t size) {
    // The record type is a big-endian 16-bit value at the start of the data, and 2 marks a file;
    // folder and thread records are passed over.
    if (size >= 2 && data[0] == 0 && data[1] == 2) ++fileRecords;
    return true;
  });
  return fileRecords == files ? 0 : 2;
}

void Report(benchmark::State& state, const TestSupport::ChildRun& run, long& peak) {
  // Skipping with an error doesn't leave this function, so the time and peak are still recorded
  // for a failed run.
  if (run.status != 0) state.SkipWithError("the run failed");
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakKiB);
}

void OurCatalogWalk(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& path = Shared().Get(files);
  long peak = 0;
  for (auto _ : state) Report(state, TestSupport::InChild([&] { return Walk(path, files); }), peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
}

void SevenZipList(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& path = Shared().Get(files);
  long peak = 0;
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             // For 1,000 files the listing must contain "1000 files".
             const std::string out = TestSupport::RunProgram({"7z", "l", "-thfs", path}).out;
             return out.find(std::to_string(files) + " files") != std::string::npos ? 0 : 1;
           }),
           peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
}

}  // namespace

BENCHMARK(OurCatalogWalk)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipList)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The second pair at this size reuses the volume built for the first.
BENCHMARK(OurCatalogWalk)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipList)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurCatalogWalk)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipList)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
