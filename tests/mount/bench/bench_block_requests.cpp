// 1 GiB of 64 KiB read requests answered by the serving thread from an
// image, through the fake control device, beside dd reading the same range
// of the same image with the same block size; the page cache is warm for
// both. The serving side must take no longer than dd (a ratio of at most
// 1.0), and its memory is the shared buffer (nothing is kept: reads only).
// Run with repetitions; the two are interleaved:
//   bench_block_requests --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "mount/drivetree/krelvd_device.h"
#include "tests/mount/krelvd_fake.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kBytes = 1ull << 30;
constexpr uint32_t kRequest = 64 * 1024;

const std::string& Image() {
  static TestSupport::TempDir* dir = new TestSupport::TempDir("corvane-bench-krelvd");
  static const std::string path = [] {
    const std::string p = *dir / "volume.img";
    TestSupport::RunProgram({"dd", "if=/dev/urandom", "of=" + p, "bs=1M", "count=1024", "status=none"});
    // Warm the cache for both sides.
    TestSupport::RunProgram({"dd", "if=" + p, "of=/dev/null", "bs=1M", "status=none"});
    return p;
  }();
  return path;
}

void Serve(benchmark::State& state) {
  const std::string& image = Image();
  KrelvdFake::Scope fake;
  TestSupport::FileSimpleDisk disk(image, 512, false);
  Mount::KrelvdMountable device(&disk, 0, kBytes / 512);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kBytes; at += kRequest)
      if (fake.Request(0, at / 512, kRequest) != 0) state.SkipWithError("a request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["kept_sectors"] = static_cast<double>(device.BufferedDisk().KeptSectors());
}

void Dd(benchmark::State& state) {
  const std::string& image = Image();
  for (auto _ : state) {
    const TestSupport::RunResult r = TestSupport::RunProgram(
        {"dd", "if=" + image, "of=/dev/null", "bs=64K", "count=" + std::to_string(kBytes / kRequest), "status=none"});
    if (r.status != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(Serve)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Dd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
