// Format of a 64 GiB sparse volume beside dd writing the same sectors
// (one dd per write the format makes, each synced), interleaved, each in
// a child process for its own time and peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// The suffix makes the shift 64 bits wide; the result, 68719476736, would not fit in 32.
constexpr uint64_t kVolumeBytes = 64ull << 30;

// Used both to learn the writes and to be timed. The list is filled from the disk's request log,
// so a caller that passes `writes` must also set `logRequests`. Each pair is a first sector and a
// sector count.
int Format(const std::string& path, bool logRequests, std::vector<std::pair<uint64_t, uint64_t>>* writes) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, true, false, logRequests});
  resizer::RegisterProcessors();
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.SectorSize = 512;
  record.Size = disk.GetMaxAbsSector() + 1;
  record.FSType = 7;
  const Common::Error error = resizer::Format(record, resizer::OperationParameters(7));
  if (writes != nullptr)
    for (const auto& r : disk.Requests())
      if (r.op == Fdisk::DiskOp::Write) writes->emplace_back(r.first, r.count);
  return error.Failed() ? 1 : 0;
}

// Formats once, untimed, to record which sectors the format writes. This is done in the
// benchmark's own process, as a list filled in a child would be lost, and the dd runs need it
// later.
struct Image {
  Image() : dir("hfsplus-format-bench") {
    path = dir / "volume";
    // The file gets its full length without data, so the first format starts on a volume that
    // reads as zeros.
    TestSupport::RunProgram({"truncate", "-s", std::to_string(kVolumeBytes), path});
    if (Format(path, true, &writes) != 0) throw std::runtime_error("the format failed");
  }
  TestSupport::TempDir dir;
  std::string path;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

Image& Shared() {
  static Image image;
  return image;
}

void Report(benchmark::State& state, const TestSupport::ChildRun& run, long& peak) {
  if (run.status != 0) state.SkipWithError("the run failed");
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakKiB);
}

void OurFormat(benchmark::State& state) {
  const std::string& path = Shared().path;
  long peak = 0;
  // No log and no list here, so that recording requests adds neither time nor memory to the
  // measured run.
  for (auto _ : state) Report(state, TestSupport::InChild([&] { return Format(path, false, nullptr); }), peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
  // The count comes from the recorded format in Image, not from the timed runs.
  state.counters["writes"] = static_cast<double>(Shared().writes.size());
}

// Matches the places and lengths of the writes but not their content, which is all zeros. It works
// on the same image as the format, so whichever benchmark follows starts from what this one left.
void DdSameSectors(benchmark::State& state) {
  const Image& image = Shared();
  long peak = 0;
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             for (const auto& w : image.writes)
               if (TestSupport::RunProgram({"dd", "if=/dev/zero", "of=" + image.path, "bs=512",
                                            "seek=" + std::to_string(w.first), "count=" + std::to_string(w.second),
                                            "conv=notrunc,fdatasync", "status=none"})
                       .status != 0)
                 return 1;
             return 0;
           }),
           peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
}

}  // namespace

// Five runs per registration, and each function is registered twice in turn, which makes ten runs
// each.
BENCHMARK(OurFormat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DdSameSectors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OurFormat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DdSameSectors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
