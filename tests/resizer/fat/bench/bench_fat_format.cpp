// Formatting FAT volumes against mkfs.fat on the same sparse images, the
// two taking turns within every iteration so that both see the same state
// of the page cache and the disk; and the peak memory of formatting and
// scanning a nearly empty volume as its size grows. A program to run by
// hand, not a test: bench_fat_format --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;

void Sparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  close(fd);
}

// Both formatters' writes reach the disk before the clock stops.
void Sync(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || fdatasync(fd) != 0) std::perror("fdatasync");
  if (fd >= 0) close(fd);
}

std::unique_ptr<resizer::FATProcessor> NewProcessor(bool fat32) {
  if (fat32) return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT32Processor());
  return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT16Processor());
}

void FormatWithUs(const std::string& image, uint64_t bytes, bool fat32) {
  TestSupport::FileSimpleDisk::Options options;
  options.sectorSize = 512;
  options.writable = true;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(image, options);
  std::unique_ptr<resizer::FATProcessor> fat = NewProcessor(fat32);
  fat->SetPlacement(&disk, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
  fat->CalculateParameters(resizer::OperationParameters(fat32 ? 14 : 13), nullptr);
  fat->Format();
  Sync(image);
}

void FormatWithMkfs(const std::string& image, bool fat32) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"mkfs.fat", "-F", fat32 ? "32" : "16", image});
  if (r.status != 0) std::fprintf(stderr, "mkfs.fat: %s\n", r.err.c_str());
  Sync(image);
}

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FormatAgainstMkfs(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kGiB;
  const bool fat32 = state.range(1) != 0;
  TestSupport::TempDir dir("fat-bench");
  const std::string ours = dir / "ours.img";
  const std::string peer = dir / "peer.img";
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    Sparse(ours, bytes);
    Sparse(peer, bytes);
    const double a = Seconds([&] { FormatWithUs(ours, bytes, fat32); });
    const double b = Seconds([&] { FormatWithMkfs(peer, fat32); });
    oursTotal += a;
    peerTotal += b;
    state.SetIterationTime(a);
  }
  state.counters["ours_s"] = oursTotal / state.iterations();
  state.counters["mkfs_s"] = peerTotal / state.iterations();
  state.counters["ratio"] = peerTotal > 0 ? oursTotal / peerTotal : 0;
}
BENCHMARK(BM_FormatAgainstMkfs)
    ->Args({32, 1})
    ->Args({1024, 1})
    ->Args({2, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Peak resident memory of a child that formats a volume and reads it back
// in scan mode `mode` (1: the quick scan of a copy, 0: the full one; -1:
// the format alone), in KiB. Neither device keeps a request log, which
// would grow with the size.
long PeakKib(uint64_t bytes, int32_t mode) {
  TestSupport::TempDir dir("fat-bench");
  const std::string image = dir / "volume.img";
  Sparse(image, bytes);
  const pid_t child = fork();
  if (child == 0) {
    FormatWithUs(image, bytes, true);
    if (mode < 0) _exit(0);
    TestSupport::FileSimpleDisk::Options options;
    options.sectorSize = 512;
    options.writable = false;
    options.logRequests = false;
    TestSupport::FileSimpleDisk disk(image, options);
    resizer::FAT32Processor fat;
    fat.SetPlacement(&disk, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
    fat.ReadSuperblock();
    fat.ReadControlStructures(static_cast<uint32_t>(mode), nullptr);
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed: %d\n", status);
  return usage.ru_maxrss;
}

void BM_PeakMemoryFollowsUsedClusters(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  long small = 0, large = 0;
  for (auto _ : state) {
    small = PeakKib(kGiB, mode);
    large = PeakKib(1024 * kGiB, mode);
  }
  state.counters["peak_1GiB_KiB"] = static_cast<double>(small);
  state.counters["peak_1TiB_KiB"] = static_cast<double>(large);
  state.counters["difference_MiB"] = static_cast<double>(large - small) / 1024.0;
}
BENCHMARK(BM_PeakMemoryFollowsUsedClusters)->Arg(1)->Arg(0)->Arg(-1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
