// NTFS resizes against ntfsresize, interleaved over copies of one sparse
// image filled through wimapply and ntfscp: a shrink by half and a growth
// to twice the size, in place. A program to run by hand, not a test;
// CORVANE_NTFS_BENCH_GIB sets the volume (8 GiB), CORVANE_NTFS_BENCH_FILES
// the small files (20000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

uint64_t VolumeBytes() {
  const char* n = std::getenv("CORVANE_NTFS_BENCH_GIB");
  return (n != nullptr ? std::strtoull(n, nullptr, 10) : 8) << 30;
}

uint32_t FileCount() {
  const char* n = std::getenv("CORVANE_NTFS_BENCH_FILES");
  return n != nullptr ? static_cast<uint32_t>(std::strtoul(n, nullptr, 10)) : 20000;
}

// The filled volume, made once; each run works on a sparse copy.
class Volume {
 public:
  static Volume& Get() {
    static Volume volume;
    return volume;
  }
  std::string Fresh(uint64_t fileBytes) const {
    const std::string copy = dir_ / "work.img";
    TestSupport::ToolOutput({"rm", "-f", copy});
    TestSupport::ToolOutput({"cp", "--sparse=always", path_, copy});
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(fileBytes), copy});
    return copy;
  }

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
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(VolumeBytes()), path_});
    TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-c", "4096", path_});
    TestSupport::ToolOutput({"wimapply", dir_ / "tree.wim", path_});
    // Some bulk that a shrink has to move.
    const std::string bulk = dir_ / "bulk.bin";
    TestSupport::ToolOutput({"truncate", "-s", "0", bulk});
    {
      std::ofstream out(bulk, std::ios::binary);
      std::string chunk(1 << 20, 'b');
      for (uint32_t i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    for (const char* name : {"bulk-1.bin", "bulk-2.bin"})
      TestSupport::ToolOutput({"ntfscp", "-f", path_, bulk, name});
  }
  TestSupport::TempDir dir_{"corvane-ntfs-resize-bench"};
  std::string path_;
};

void OurResize(benchmark::State& state, uint64_t fileBytes, uint64_t newBytes) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string image = Volume::Get().Fresh(fileBytes);
    state.ResumeTiming();
    TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{512, true, false, false});
    resizer::NTFSProcessor source;
    source.SetPlacement(&disk, 512, 0, VolumeBytes() / 512, nullptr, nullptr, nullptr, nullptr);
    resizer::NTFSProcessor destination;
    destination.SetPlacement(&disk, 512, 0, newBytes / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      source.ReadSuperblock();
      source.ReadControlStructures(0, nullptr);
      destination.CalculateParameters(resizer::OperationParameters(), &source);
      destination.Resize(source);
    } catch (const Common::Error&) {
      state.SkipWithError("the resize failed");
    }
  }
}

void PeerResize(benchmark::State& state, uint64_t fileBytes, uint64_t newBytes) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string image = Volume::Get().Fresh(fileBytes);
    state.ResumeTiming();
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"ntfsresize", "-f", "-f", "-s", std::to_string(newBytes), image}, "y\n");
    if (r.status != 0) state.SkipWithError(("ntfsresize failed: " + r.out + r.err).c_str());
  }
}

void BM_ShrinkByHalf(benchmark::State& s) { OurResize(s, VolumeBytes(), VolumeBytes() / 2); }
void BM_NtfsresizeShrinkByHalf(benchmark::State& s) { PeerResize(s, VolumeBytes(), VolumeBytes() / 2); }
void BM_GrowTwice(benchmark::State& s) { OurResize(s, 2 * VolumeBytes(), 2 * VolumeBytes()); }
void BM_NtfsresizeGrowTwice(benchmark::State& s) { PeerResize(s, 2 * VolumeBytes(), 2 * VolumeBytes()); }

BENCHMARK(BM_ShrinkByHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NtfsresizeShrinkByHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GrowTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NtfsresizeGrowTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
