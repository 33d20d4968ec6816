// ReadSectors of 1 GiB through the block cache, 8 blocks of the range
// cached, beside dd reading the same range; the page cache is warm and the
// two alternate. The cache's accounted bytes are reported beside.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fakes/fake_fs_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = (1ull << 30) / kSector;
constexpr uint64_t kChunk = (1u << 20) / kSector;

struct Image {
  Image() : dir("fsd-bench") {
    path = dir / "volume.img";
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>((kStart + kSectors) * kSector)) != 0) std::abort();
    // Real bytes every 4 MiB so the file is not all holes.
    std::vector<uint8_t> data(1 << 16, 0x5C);
    for (uint64_t at = 0; at < kSectors * kSector; at += 4u << 20)
      if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(kStart * kSector + at)) < 0) std::abort();
    close(fd);
  }
  TestSupport::TempDir dir;
  std::string path;
};

Image& TheImage() {
  static Image image;
  return image;
}

void OurRead(benchmark::State& state) {
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(TheImage().path, options);
  TestFakes::DriverPtr driver(new TestFakes::TestDriver(&disk, kStart, kSectors, 0x78FE));
  std::vector<FileSystemDriver::BlockRef> cached;
  for (uint64_t i = 0; i < 8; ++i) cached.push_back(driver->GetBlock(i * (kSectors / 8) + 17, 8, false));
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, kChunk * kSector) != 0) std::abort();
  for (auto _ : state)
    for (uint64_t at = 0; at < kSectors; at += kChunk) driver->ReadSectors(raw, at, kChunk);
  state.counters["cache_bytes"] = driver->Cache()->Bytes();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSectors * kSector));
  free(raw);
}

void DdRead(benchmark::State& state) {
  for (auto _ : state) {
    const auto run = TestSupport::RunProgram({"dd", "if=" + TheImage().path, "of=/dev/null", "bs=1M",
                                              "skip=" + std::to_string(kStart * kSector), "count=1024",
                                              "iflag=skip_bytes"},
                                             "");
    if (run.status != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSectors * kSector));
}

}  // namespace

BENCHMARK(OurRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdRead)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
