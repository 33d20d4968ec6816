// Peak resident memory of growing a nearly empty FAT32 volume in place and
// of copying it to a second image, at 4 GiB and at 1 TiB. mkfs.fat makes
// each volume over the first half of a sparse image (the copy's source
// over all of one), with a few files; each operation runs in a child of
// its own, whose peak the kernel reports. A program to run by hand:
// bench_fat_memory --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/processor_factory.h"
#include "tests/resizer/fat/bench/fat_bench_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;

void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

// A sparse image of `bytes` whose first `volumeBytes` hold a FAT32 volume
// with a folder and three small files.
void MakeVolume(const TestSupport::TempDir& dir, const std::string& image, uint64_t bytes, uint64_t volumeBytes) {
  Run({"truncate", "-s", std::to_string(bytes), image});
  Run({"mkfs.fat", "-F", "32", image, std::to_string(volumeBytes / 1024)});
  const std::string file = dir / "file.bin";
  Run({"truncate", "-s", "300K", file});
  Run({"mmd", "-i", image, "::/DIR"});
  Run({"mcopy", "-i", image, file, "::/A.BIN"});
  Run({"mcopy", "-i", image, file, "::/DIR/B.BIN"});
  Run({"mcopy", "-i", image, file, "::/DIR/C.BIN"});
}

// A device over `image` that keeps no request log, which would grow with
// the volume.
std::unique_ptr<TestSupport::FileSimpleDisk> Device(const std::string& image, bool writable) {
  TestSupport::FileSimpleDisk::Options options;
  options.writable = writable;
  options.logRequests = false;
  return std::unique_ptr<TestSupport::FileSimpleDisk>(new TestSupport::FileSimpleDisk(image, options));
}

// The volume over the first half of `image` grown over all of it.
void Grow(const std::string& image, uint64_t bytes) {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk = Device(image, true);
  FatBenchSupport::Rebuild({disk.get(), 0, bytes / 1024}, {disk.get(), 0, bytes / 512}, true);
}

// The volume filling `from` copied to the blank image `to`.
void Copy(const std::string& from, const std::string& to, uint64_t bytes) {
  std::unique_ptr<TestSupport::FileSimpleDisk> in = Device(from, false), out = Device(to, true);
  FatBenchSupport::Rebuild({in.get(), 0, bytes / 512}, {out.get(), 0, bytes / 512}, false);
}

// The peak resident memory of `work` run in a child, in KiB; -1 when the
// child fails.
long PeakKib(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    try {
      work();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Peaks of one size: grown (0) or copied (1).
long PeakAt(uint64_t bytes, int64_t operation) {
  TestSupport::TempDir dir("corvane-bench-fat-memory");
  const std::string image = dir / "volume.img";
  if (operation == 0) {
    MakeVolume(dir, image, bytes, bytes / 2);
    const long peak = PeakKib([&] { Grow(image, bytes); });
    Run({"fsck.fat", "-n", image});
    return peak;
  }
  MakeVolume(dir, image, bytes, bytes);
  const std::string target = dir / "target.img";
  Run({"truncate", "-s", std::to_string(bytes), target});
  const long peak = PeakKib([&] { Copy(image, target, bytes); });
  Run({"fsck.fat", "-n", target});
  return peak;
}

void BM_PeakMemoryOfNearlyEmptyFat32(benchmark::State& state) {
  resizer::RegisterProcessors();
  const int64_t operation = state.range(0);
  long small = 0, large = 0;
  for (auto _ : state) {
    small = PeakAt(4 * kGiB, operation);
    large = PeakAt(1024 * kGiB, operation);
  }
  if (small < 0 || large < 0) state.SkipWithError("the operation failed");
  state.counters["peak_4GiB_KiB"] = static_cast<double>(small);
  state.counters["peak_1TiB_KiB"] = static_cast<double>(large);
  state.counters["difference_MiB"] = static_cast<double>(large - small) / 1024.0;
}
// 0: grown in place from half the image to all of it; 1: copied.
BENCHMARK(BM_PeakMemoryOfNearlyEmptyFat32)
    ->ArgName("copy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
