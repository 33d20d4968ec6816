// Formatting ext2 and ext3 volumes of 1 and 8 GiB on one preallocated image
// in TMPDIR, run by run beside mke2fs making the same geometry there (4 KiB
// blocks, the same inode size, bytes per inode and journal, no reserved
// descriptor blocks; nodiscard, else mke2fs punches the file and skips
// zeroing the inode tables). On a file mke2fs zeroes its inode tables and
// journal by allocating zeroed space, so it also runs told to write the
// zeros (UNIX_IO_NOZEROOUT); we clear them in place the same way, or, with
// the third argument 0, write them. Clearing written space costs more than
// clearing space already cleared, so both formats that clear in place run
// right after one that wrote its zeros. Each format runs in a child
// process, so its peak resident size is its own; the counters give both
// mke2fs times, our time over each ("ratio", "ratio_writing"), our CPU time
// and the peaks. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint32_t kExt3 = 5;
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

using Run = TestSupport::ChildRun;
using TestSupport::InChild;

int FormatImage(const std::string& image, uint32_t kind, bool zeroInPlace) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options options;
  options.writable = true;
  options.logRequests = false;
  options.zeroInPlace = zeroInPlace;
  TestSupport::FileSimpleDisk disk(image, options);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.SectorSize = 512;
  record.Start = 0;
  record.Size = disk.SectorCount();
  record.FSSize = record.Size;
  record.BlockSize = 1;
  resizer::OperationParameters parameters(kind);
  return resizer::Format(record, parameters).Failed() ? 1 : 0;
}

void Format(benchmark::State& state) {
  const uint32_t kind = static_cast<uint32_t>(state.range(0));
  const uint64_t bytes = static_cast<uint64_t>(state.range(1)) * kGiB;
  const bool zeroInPlace = state.range(2) != 0;
  const TestSupport::TempDir dir("corvane-ext2-format");
  const std::string image = dir / "format.img";
  TestSupport::ToolOutput({"fallocate", "-l", std::to_string(bytes), image});
  // The geometry our plan gives: 4 KiB blocks, 8192 bytes per inode, a
  // 1024-block journal grown to 4096 or 8192 blocks.
  const uint64_t blocks = bytes / 4096;
  const uint32_t journalMiB = blocks < 32768 ? 4 : blocks < 262144 ? 16 : 32;
  std::vector<std::string> mkfs = {kind == kExt3 ? "mkfs.ext3" : "mkfs.ext2", "-q", "-F", "-E", "nodiscard",
                                   "-O", "^resize_inode", "-b", "4096", "-i", "8192", "-I",
                                   kind == kExt3 ? "256" : "128"};
  if (kind == kExt3) mkfs.insert(mkfs.end(), {"-J", "size=" + std::to_string(journalMiB)});
  mkfs.push_back(image);
  double ours = 0, theirs = 0, theirsWriting = 0, ourCpu = 0;
  long ourPeak = 0, theirPeak = 0;
  // mke2fs zeroes a file's inode tables and journal with fallocate; told
  // not to, it writes the zeros.
  const auto writingTool = [&] {
    return InChild([&] {
      setenv("UNIX_IO_NOZEROOUT", "1", 1);
      return TestSupport::RunProgram(mkfs).status;
    });
  };
  for (auto _ : state) {
    const Run writing = writingTool();
    const Run tool = InChild([&] { return TestSupport::RunProgram(mkfs).status; });
    const Run writingAgain = writingTool();
    const Run run = InChild([&] { return FormatImage(image, kind, zeroInPlace); });
    if (tool.status != 0 || writing.status != 0 || writingAgain.status != 0 || run.status != 0) {
      state.SkipWithError("a format failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    ours += run.seconds;
    ourCpu += run.cpuSeconds;
    theirs += tool.seconds;
    theirsWriting += (writing.seconds + writingAgain.seconds) / 2;
    ourPeak = std::max(ourPeak, run.peakKiB);
    theirPeak = std::max(theirPeak, tool.peakKiB);
  }
  state.counters["mke2fs_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["cpu_s"] = benchmark::Counter(ourCpu, benchmark::Counter::kAvgIterations);
  state.counters["mke2fs_writing_s"] = benchmark::Counter(theirsWriting, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["ratio_writing"] = theirsWriting > 0 ? ours / theirsWriting : 0;
  state.counters["peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["mke2fs_peak_KiB"] = static_cast<double>(theirPeak);
  state.SetLabel(std::string(kind == kExt3 ? "ext3 " : "ext2 ") + std::to_string(state.range(1)) + " GiB" +
                 (zeroInPlace ? "" : ", zeros written"));
}

BENCHMARK(Format)
    ->ArgsProduct({{6, 5}, {1, 8}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
