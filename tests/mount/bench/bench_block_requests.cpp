// 1 GiB of 64 KiB read requests answered by the serving thread from an
// image, through the fake control device, beside dd reading the same range
// of the same image with the same block size; the page cache is warm for
// both. The fake keeps a queue of requests outstanding as a kernel would
// (the argument: 1 is one request at a time), each 64 KiB of a buffer that
// holds them all. The serving side must take no longer than dd (a ratio of
// at most 1.0), and its memory is the shared buffer (nothing is kept:
// reads only). Exchange and SourceReads split Serve/1 into its two parts.
// Run with repetitions; they are interleaved:
//   bench_block_requests --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mount/drivetree/krelvd_device.h"
#include "tests/mount/krelvd_fake.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kBytes = 1ull << 30;
constexpr uint32_t kRequest = 64 * 1024;

const std::string& Image() {
  static TestSupport::TempDir dir("corvane-bench-krelvd");  // removed at exit
  static const std::string path = [] {
    const std::string p = dir / "volume.img";
    TestSupport::RunProgram({"dd", "if=/dev/urandom", "of=" + p, "bs=1M", "count=1024", "status=none"});
    // Warm the cache for both sides.
    TestSupport::RunProgram({"dd", "if=" + p, "of=/dev/null", "bs=1M", "status=none"});
    return p;
  }();
  return path;
}

void Serve(benchmark::State& state) {
  const std::string& image = Image();
  const uint32_t depth = static_cast<uint32_t>(state.range(0));
  KrelvdFake::Scope fake(true, depth * kRequest);
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(image, options);
  Mount::KrelvdMountable device(&disk, 0, kBytes / 512);
  std::vector<KrelvdFake::Scope::Record> queue(depth);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kBytes; at += uint64_t{depth} * kRequest) {
      for (uint32_t i = 0; i < depth; ++i) queue[i] = {0, (at + uint64_t{i} * kRequest) / 512, kRequest, i};
      for (int64_t status : fake.Requests(queue))
        if (status != 0) state.SkipWithError("a request failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["kept_sectors"] = static_cast<double>(device.BufferedDisk().KeptSectors());
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// The two parts one request at a time costs, each alone: the exchange of
// records with nothing to move (length 0: the server checks and answers
// them without touching the volume), and the volume's reads into the
// shared buffer without any exchange. Serve/1 is about their sum.
void Exchange(benchmark::State& state) {
  const uint32_t depth = static_cast<uint32_t>(state.range(0));
  KrelvdFake::Scope fake(true, depth * kRequest);
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(Image(), options);
  Mount::KrelvdMountable device(&disk, 0, kBytes / 512);
  std::vector<KrelvdFake::Scope::Record> queue(depth);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kBytes; at += uint64_t{depth} * kRequest) {
      for (uint32_t i = 0; i < depth; ++i) queue[i] = {0, (at + uint64_t{i} * kRequest) / 512, 0, i};
      for (int64_t status : fake.Requests(queue))
        if (status != 0) state.SkipWithError("an exchange failed");
    }
  }
  state.counters["exchanges"] = static_cast<double>(kBytes / kRequest);
}

void SourceReads(benchmark::State& state) {
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(Image(), options);
  KrelvdFake::Scope fake(true, kRequest);
  uint8_t* buffer = fake.module.Buffer();
  for (auto _ : state) {
    for (uint64_t at = 0; at < kBytes; at += kRequest)
      if (disk.IoOp(Fdisk::DiskOp::Read, at / 512, buffer, kRequest / 512).Failed()) state.SkipWithError("a read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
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

BENCHMARK(Serve)->Arg(1)->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Exchange)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SourceReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Dd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
