// Loading a journal of 512 MiB that holds 256 MiB of transactions, and a
// metadata read through it, beside dd reading the same journal bytes; and
// the peak memory of a load over small and huge sparse volumes, with few or
// many journaled blocks, to show it follows the blocks and not the volume.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kJournalOffset = 1ull << 20;
constexpr uint64_t kJournalBytes = 512ull << 20;
// This comes to 517 MiB: 1 MiB in front of the journal, the 512 MiB journal and 4 MiB behind it.
constexpr uint64_t kVolumeBytes = kJournalOffset + kJournalBytes + (4ull << 20);

// The same journal over a sparse volume of `volumeBytes`; `distinct` blocks
// journaled, each as often as 256 MiB of transactions allows.
struct SizedImage {
  // The inner scope destroys the in-memory image before truncate runs, so once the constructor
  // returns only the file on disk remains.
  SizedImage(uint64_t volumeBytes, uint32_t distinct) : dir("hfsplus-bench") {
    {
      std::vector<uint8_t> volume(64 * 1024, 0);
      uint8_t* h = volume.data() + 1024;
      h[0] = 'H';
      h[1] = '+';
      HfsChecker::PutBe16(h + 2, 4);
      HfsChecker::PutBe32(h + 40, 4096);
      HfsChecker::JournalWriter writer(volume, kVolumeBytes, 2, kJournalOffset, kJournalBytes, 4096);
      std::vector<HfsChecker::JournalBlock> blocks;
      // 2048 transactions of 32 blocks of 4096 bytes carry 256 MiB of block data. With `distinct`
      // at 4096 each block is journaled 16 times, at 64 it is 1024 times, and at 65536 just once.
      for (uint32_t t = 0; t < 2048; ++t) {
        blocks.clear();
        // Targets start at block 16 and wrap after `distinct` blocks. With `distinct` 64,
        // transaction 1 begins at block 48 and transaction 2 is back at 16, so later transactions
        // replace earlier contents.
        for (uint32_t b = 0; b < 32; ++b)
          blocks.push_back({16 + (t * 32 + b) % distinct, std::vector<uint8_t>(4096, static_cast<uint8_t>(t + b))});
        writer.AddTransaction(blocks, false);
      }
      writer.Finish();
      end = writer.End();
      // Offset 44 is the header's block count. It must agree with the size truncate gives the file
      // below: 1 GiB gives 262144 blocks of 4096 bytes.
      HfsChecker::PutBe32(volume.data() + 1024 + 44, static_cast<uint32_t>(volumeBytes / 4096));
      path = dir / "volume";
      HfsChecker::WriteFile(path, volume);
    }
    // Growing the file this way adds a hole that reads as zeros, so a volume of 1024 GiB takes up
    // hardly any disk space.
    if (truncate(path.c_str(), static_cast<off_t>(volumeBytes)) != 0) throw std::runtime_error("truncate failed");
  }
  TestSupport::TempDir dir;
  std::string path;
  // Counted in bytes from the start of the journal, which is why the dd runs subtract the 4096
  // bytes they skip there.
  uint64_t end = 0;
};

// Failures leave as exceptions; the constant 0 lets the function double as the exit status of a
// child run.
int LoadAndRead(const std::string& path) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{4096, false, false, false});
  resizer::HFSPlusProcessor p;
  p.SetPlacement(&disk, 4096, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.PrepareJournal();
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, 64 * 4096, 4096);
  p.Journal().ReadSectors({0, 64}, buffer.data);
  // Using a byte of the result keeps the optimizer from treating the read as dead work.
  benchmark::DoNotOptimize(buffer.data[100]);
  return 0;
}

SizedImage& Shared() {
  // Built on the first call and then shared, so both benchmarks read the same file. They call this
  // before their timed loops, which keeps the building out of the measurements.
  static SizedImage image(kVolumeBytes, 4096);
  return image;
}

void OurLoad(benchmark::State& state) {
  const std::string& path = Shared().path;
  for (auto _ : state) LoadAndRead(path);
}

void DdJournal(benchmark::State& state) {
  SizedImage& image = Shared();
  // The iflag values make dd take skip and count in bytes, so they need not be multiples of the
  // 32K block size.
  const std::string skip = std::to_string(kJournalOffset + 4096);
  const std::string count = std::to_string(image.end - 4096);
  for (auto _ : state)
    TestSupport::RunProgram({"dd", "if=" + image.path, "of=/dev/null", "bs=32K", "iflag=skip_bytes,count_bytes",
                             "skip=" + skip, "count=" + count});
}

// Args: volume GiB, distinct journaled blocks.
void OurLoadPeak(benchmark::State& state) {
  const uint64_t volumeBytes = static_cast<uint64_t>(state.range(0)) << 30;
  SizedImage image(volumeBytes, static_cast<uint32_t>(state.range(1)));
  long ourPeak = 0, ddPeak = 0;
  const std::string skip = std::to_string(kJournalOffset + 4096);
  for (auto _ : state) {
    // Running in a child gives a peak that belongs to this one load. An exception becomes status 1
    // and is reported below as a failed run.
    const TestSupport::ChildRun run = TestSupport::InChild([&] {
      try {
        return LoadAndRead(image.path);
      } catch (...) {
        return 1;
      }
    });
    const TestSupport::ChildRun dd = TestSupport::InChild([&] {
      return TestSupport::RunProgram({"dd", "if=" + image.path, "of=/dev/null", "bs=32K",
                                      "iflag=skip_bytes,count_bytes", "skip=" + skip, "count=" + std::to_string(image.end - 4096)})
          .status;
    });
    if (run.status != 0 || dd.status != 0) {
      state.SkipWithError("a run failed");
      return;
    }
    // UseManualTime makes this the reported time, so the dd child contributes its peak but no
    // time.
    state.SetIterationTime(run.seconds);
    ourPeak = std::max(ourPeak, run.peakKiB);
    ddPeak = std::max(ddPeak, dd.peakKiB);
  }
  state.counters["peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["dd_peak_KiB"] = static_cast<double>(ddPeak);
}

}  // namespace

BENCHMARK(OurLoadPeak)
    ->Args({1, 4096})
    ->Args({1024, 4096})
    ->Args({1, 64})
    ->Args({1, 65536})
    ->Args({1024, 65536})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Load and dd are registered alternately, twice each, so the second pair shows how far run order
// or a warm file cache moves the numbers.
BENCHMARK(OurLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdJournal)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
