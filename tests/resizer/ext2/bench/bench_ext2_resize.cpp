// Growing an ext3 volume to twice its size and shrinking it to its files
// plus a tenth, in place, beside resize2fs doing the same to a copy of the
// same image (made once by mke2fs -d from a generated tree that fills half
// of it). Runs alternate between the two, each in a child process so that
// its peak resident size is its own; the counters give the peer's time, our
// time over it ("ratio") and both peaks. A program to run by hand, not a
// test.
// The resize gets the checked record the engine hands it: the engine checks
// a volume when an operation on it is planned, long before the commit runs
// the resize (as resize2fs wants a forced e2fsck first). So the check is
// timed on its own ("check_s", "ratio_with_check") and left out of "ratio".
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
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
constexpr uint64_t kMiB = 1024ull * 1024;

using Run = TestSupport::ChildRun;
using TestSupport::InChild;

// Files of 1 to 64 MiB of one repeated block, half the volume in all.
void MakeTree(const std::string& root, uint64_t bytes) {
  TestSupport::ToolOutput({"mkdir", "-p", root});
  std::string block(kMiB, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  uint64_t done = 0;
  for (uint32_t n = 0; done < bytes; ++n) {
    const uint64_t size = std::min<uint64_t>((n % 64 + 1) * kMiB, bytes - done);
    std::ofstream out(root + "/d" + std::to_string(n % 16) + "-f" + std::to_string(n), std::ios::binary);
    for (uint64_t w = 0; w < size; w += kMiB) out.write(block.data(), static_cast<std::streamsize>(kMiB));
    done += size;
  }
}

// The child writes the time of its check to `checkOut`.
int ResizeInPlace(const std::string& image, uint64_t fromSectors, uint64_t toSectors, int checkOut) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options options;
  options.writable = true;
  options.logRequests = false;
  // Inode tables are cleared as resize2fs clears them on a file.
  options.zeroInPlace = true;
  TestSupport::FileSimpleDisk disk(image, options);
  resizer::PartitionInformation source;
  source.Drive = &disk;
  source.SectorSize = 512;
  source.Size = fromSectors;
  source.FSType = kExt3;
  const auto checkStart = std::chrono::steady_clock::now();
  if (resizer::CheckInformation(source).Failed()) return 2;
  const double checkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - checkStart).count();
  if (write(checkOut, &checkSeconds, sizeof checkSeconds) != static_cast<ssize_t>(sizeof checkSeconds)) return 3;
  const auto resizeStart = std::chrono::steady_clock::now();
  resizer::PartitionInformation target;
  target.Drive = &disk;
  target.SectorSize = 512;
  target.Size = toSectors;
  resizer::OperationParameters parameters(kExt3);
  uint8_t damaged = 0;
  if (resizer::Resize(target, source, parameters, &damaged).Failed()) return 1;
  const double resizeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resizeStart).count();
  return write(checkOut, &resizeSeconds, sizeof resizeSeconds) == static_cast<ssize_t>(sizeof resizeSeconds) ? 0 : 3;
}

uint64_t MinimumBlocks(const std::string& image) {
  const std::string out = TestSupport::RunProgram({"resize2fs", "-P", image}).out;
  const size_t colon = out.rfind(':');
  return colon == std::string::npos ? 0 : std::stoull(out.substr(colon + 1));
}

void Resize(benchmark::State& state) {
  const bool grow = state.range(0) != 0;
  const uint64_t bytes = static_cast<uint64_t>(state.range(1)) * kGiB;
  const TestSupport::TempDir dir("corvane-ext3-resize");
  MakeTree(dir / "tree", bytes / 2);
  const std::string made = dir / "made.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), made});
  if (TestSupport::RunProgram({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-d", dir / "tree", made}).status != 0) {
    state.SkipWithError("mke2fs failed");
    return;
  }
  TestSupport::ToolOutput({"rm", "-rf", dir / "tree"});
  const uint64_t minimum = MinimumBlocks(made);
  const uint64_t targetBytes = grow ? 2 * bytes : (minimum + minimum / 10) * 4096;
  const std::string ours = dir / "ours.img", theirs = dir / "theirs.img";
  double ourTime = 0, theirTime = 0, checkTime = 0;
  long ourPeak = 0, theirPeak = 0;
  int times[2];
  if (pipe(times) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& copy : {ours, theirs}) {
      TestSupport::ToolOutput({"cp", "--sparse=always", made, copy});
      if (grow) TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetBytes), copy});
    }
    // A child starts with the parent's resident pages: the parent's free
    // heap goes back first, so that each peak is the work's own.
    malloc_trim(0);
    state.ResumeTiming();
    const Run peer = InChild([&] {
      return TestSupport::RunProgram({"resize2fs", "-f", theirs, std::to_string(targetBytes / 4096)}).status;
    });
    const Run run = InChild([&] { return ResizeInPlace(ours, bytes / 512, targetBytes / 512, times[1]); });
    double seconds[2] = {0, 0};
    if (peer.status != 0 || run.status != 0 || read(times[0], seconds, sizeof seconds) != sizeof seconds) {
      state.SkipWithError("a resize failed");
      break;
    }
    state.SetIterationTime(seconds[1]);
    checkTime += seconds[0];
    ourTime += seconds[1];
    theirTime += peer.seconds;
    ourPeak = std::max(ourPeak, run.peakKiB);
    theirPeak = std::max(theirPeak, peer.peakKiB);
  }
  state.counters["resize2fs_s"] = benchmark::Counter(theirTime, benchmark::Counter::kAvgIterations);
  close(times[0]);
  close(times[1]);
  state.counters["check_s"] = benchmark::Counter(checkTime, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirTime > 0 ? ourTime / theirTime : 0;
  state.counters["ratio_with_check"] = theirTime > 0 ? (ourTime + checkTime) / theirTime : 0;
  state.counters["peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["resize2fs_peak_KiB"] = static_cast<double>(theirPeak);
  state.SetLabel(std::string(grow ? "grow x2 " : "shrink to files + 10% ") + std::to_string(state.range(1)) +
                 " GiB ext3, half full");
}

BENCHMARK(Resize)->ArgsProduct({{1, 0}, {1, 8}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
