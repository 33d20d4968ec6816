// A FAT32 partition grown and shrunk in place by the processor, beside
// fatresize doing the same to the same image, run after run. The disk is
// FAT_RESIZE_MIB (default 1024) with partition 1 over half of it, a
// quarter of the disk filled with files of 1 to 8 MiB; the grow takes the
// partition to three quarters, the shrink back to half. Each pass starts
// from a fresh copy of the prepared image, flushed before the clock runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/fat/bench/fat_bench_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kStart = 2048;

void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

uint64_t DiskMiB() {
  const char* text = std::getenv("FAT_RESIZE_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
}

uint64_t Sectors(uint64_t quarters) { return DiskMiB() * 2048 / 4 * quarters - kStart; }

class Disk {
 public:
  Disk() : dir_("corvane-bench-fat-resize") {
    pristine_ = dir_ / "pristine.img";
    Run({"truncate", "-s", std::to_string(DiskMiB()) + "M", pristine_});
    Run({"sfdisk", "-q", pristine_}, "label: dos\nstart=" + std::to_string(kStart) + ", size=" +
                                         std::to_string(Sectors(2)) + ", type=c\n");
    Run({"mkfs.fat", "-F", "32", "-s", "8", "--offset=" + std::to_string(kStart), pristine_,
         std::to_string(Sectors(2) / 2)});
    const std::string tree = dir_ / "tree";
    Run({"mkdir", "-p", tree});
    std::vector<char> bytes(8 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    uint64_t filled = 0;
    for (uint32_t f = 0; filled < DiskMiB() / 4 * (1u << 20); ++f) {
      const size_t size = (1u << 20) * (1 + f % 8);
      std::ofstream out(tree + "/F" + std::to_string(f) + ".BIN", std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(size));
      filled += size;
    }
    Run({"mcopy", "-s", "-i", pristine_ + "@@" + std::to_string(kStart * 512), tree, "::/"});
    Run({"rm", "-rf", tree});
    Run({"sync", pristine_});
    work_ = dir_ / "work.img";
  }
  const std::string& Work() const { return work_; }
  // The copy's dirty pages reach the disk before the clock runs, so that
  // the first flush of the pass timed does not pay for them.
  void Fresh() const {
    Run({"cp", "--sparse=always", pristine_, work_});
    Run({"sync", work_});
  }

 private:
  TestSupport::TempDir dir_;
  std::string pristine_;
  std::string work_;
};

const Disk& TheDisk() {
  static const Disk disk;
  return disk;
}

// Partition 1 of the working image from `from` to `to` quarters of the disk.
uint64_t ResizeWithProcessor(uint64_t from, uint64_t to) {
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  options.writable = true;
  TestSupport::FileSimpleDisk disk(TheDisk().Work(), options);
  return FatBenchSupport::Rebuild({&disk, kStart, Sectors(from)}, {&disk, kStart, Sectors(to)}, true);
}

void Processor(benchmark::State& state) {
  resizer::RegisterProcessors();
  const uint64_t to = static_cast<uint64_t>(state.range(0));
  uint64_t copied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TheDisk().Fresh();
    if (to == 2) ResizeWithProcessor(2, 3);
    state.ResumeTiming();
    copied = ResizeWithProcessor(to == 2 ? 3 : 2, to);
  }
  // Sectors written: the control structures and the clusters that moved.
  state.counters["written"] = static_cast<double>(copied);
}

void Fatresize(benchmark::State& state) {
  const uint64_t to = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TheDisk().Fresh();
    if (to == 2) Run({"fatresize", "-f", "-q", "-n", "1", "-s", std::to_string(Sectors(3) * 512), TheDisk().Work()});
    state.ResumeTiming();
    Run({"fatresize", "-f", "-q", "-n", "1", "-s", std::to_string(Sectors(to) * 512), TheDisk().Work()});
  }
}

// Grow to three quarters (3), shrink back to half (2), each beside the peer.
BENCHMARK(Processor)->ArgName("quarters")->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Fatresize)->ArgName("quarters")->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Processor)->ArgName("quarters")->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Fatresize)->ArgName("quarters")->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
