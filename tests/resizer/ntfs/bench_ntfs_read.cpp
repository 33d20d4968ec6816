// The reading of a volume of many files against ntfsresize's own reading:
// ReadControlStructures (full scan) and `ntfsresize -i -f`, interleaved over
// one sparse 64 GiB image filled through wimapply. A program to run by
// hand, not a test; CORVANE_NTFS_BENCH_FILES sets the files (100000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "resizer/ntfs/ntfs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kImageBytes = 64ull << 30;

uint32_t FileCount() {
  const char* n = std::getenv("CORVANE_NTFS_BENCH_FILES");
  return n != nullptr ? static_cast<uint32_t>(std::strtoul(n, nullptr, 10)) : 100000;
}

// The image, made once: mkntfs, then a tree of small files in folders of
// a thousand applied through wimapply.
class Volume {
 public:
  static Volume& Get() {
    static Volume volume;
    return volume;
  }
  const std::string& Path() const { return path_; }

 private:
  Volume() {
    const std::string tree = dir_ / "tree";
    const uint32_t files = FileCount();
    for (uint32_t folder = 0; folder * 1000 < files; ++folder) {
      const std::string d = tree + "/folder-" + std::to_string(folder);
      TestSupport::ToolOutput({"mkdir", "-p", d});
      for (uint32_t i = folder * 1000; i < files && i < (folder + 1) * 1000; ++i)
        std::ofstream(d + "/file-with-a-name-" + std::to_string(i) + ".txt") << i;
    }
    TestSupport::ToolOutput({"wimcapture", tree, dir_ / "tree.wim"});
    path_ = dir_ / "volume.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(kImageBytes), path_});
    TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-c", "4096", path_});
    TestSupport::ToolOutput({"wimapply", dir_ / "tree.wim", path_});
  }
  TestSupport::TempDir dir_{"corvane-ntfs-bench"};
  std::string path_;
};

void BM_ReadControlStructures(benchmark::State& state) {
  const std::string& image = Volume::Get().Path();
  for (auto _ : state) {
    TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{512, false, false, false});
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kImageBytes / 512, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    benchmark::DoNotOptimize(p.FileCount());
    state.counters["files"] = p.FileCount();
  }
}

void BM_NtfsresizeInfo(benchmark::State& state) {
  const std::string& image = Volume::Get().Path();
  for (auto _ : state) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsresize", "-i", "-f", image});
    if (r.status != 0) state.SkipWithError(("ntfsresize failed: " + r.err).c_str());
  }
}

// Interleaved: each pair runs ours, then the tool, over a warm cache.
BENCHMARK(BM_ReadControlStructures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NtfsresizeInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadControlStructures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NtfsresizeInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
