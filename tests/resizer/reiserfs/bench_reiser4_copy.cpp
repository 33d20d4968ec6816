// A program to run by hand: a Reiser4 copy of the used blocks by the
// processor beside partclone.reiser4 -b over the same volume, run after
// run. R4_COPY_MIB sets the volume's size (default 8192). Targets are
// sparse files made afresh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/linux/bench_copy_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using BenchCopySupport::Run;

// Owns the directory with the source volume and names the target beside it. The volume is made in
// the constructor, and the accessors change nothing, so the benchmarks can share one object.
class Source {
 public:
  Source() : dir_("corvane-bench-reiser4-copy") {
    const char* text = std::getenv("R4_COPY_MIB");
    // The value is in MiB and is handed to truncate with the suffix M: 2048 gives a 2 GiB volume.
    // Text that does not start with a number gives 0.
    mib_ = text != nullptr ? std::strtoull(text, nullptr, 10) : 8192;
    image_ = dir_ / "source.img";
    Run({"truncate", "-s", std::to_string(mib_) + "M", image_});
    Run({"mkfs.reiser4", "-y", "-f", image_});
  }
  const std::string& Image() const { return image_; }
  std::string Target() const { return dir_ / "target.img"; }
  uint64_t Mib() const { return mib_; }

 private:
  // Declared first, so the directory exists before the other members are set and is destroyed
  // after them.
  TestSupport::TempDir dir_;
  uint64_t mib_ = 0;
  std::string image_;
};

// The static is built on the first call and kept until the program ends, so mkfs.reiser4 runs
// once. Each benchmark calls this before its loop, which keeps that work out of the measured time.
const Source& TheSource() {
  static const Source source;
  return source;
}

void FreshTarget(const Source& s) { BenchCopySupport::FreshTarget(s.Target(), s.Mib()); }

void ProcessorCopy(benchmark::State& state) {
  const Source& s = TheSource();
  resizer::RegisterProcessors();
  for (auto _ : state) {
    // Making the target is preparation, so the clock stands still until the copy starts.
    state.PauseTiming();
    FreshTarget(s);
    state.ResumeTiming();
    BenchCopySupport::CopyUsedBlocks(1, s.Image(), s.Target());
  }
}

void PartcloneCopy(benchmark::State& state) {
  const Source& s = TheSource();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s);
    state.ResumeTiming();
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"partclone.reiser4", "-q", "-b", "-s", s.Image(), "-O", s.Target()});
    // A failed run is marked as an error with the tool's own output, so its time is not taken for
    // a copy's.
    if (r.status != 0) state.SkipWithError(("partclone.reiser4: " + r.out + r.err).c_str());
  }
}

// Each copy is registered twice, in turn, so that a drift of the machine over the session shows as
// a difference between two results of the same name.
BENCHMARK(ProcessorCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ProcessorCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ours and partclone's, each in a child of its own.
void CopyPeaks(benchmark::State& state) {
  const Source& s = TheSource();
  BenchCopySupport::ReportPeaks(
      state,
      [&] {
        // The copy returns 0 as its status, to match the exit status given for partclone below.
        BenchCopySupport::CopyUsedBlocks(1, s.Image(), s.Target());
        return 0;
      },
      [&] {
        return TestSupport::RunProgram({"partclone.reiser4", "-q", "-b", "-s", s.Image(), "-O", s.Target()}).status;
      },
      [&] { FreshTarget(s); });
  state.SetLabel("reiser4 copy " + std::to_string(s.Mib()) + " MiB beside partclone.reiser4 -b");
}

// With manual time the library reports what the benchmark sets for each iteration and not its own
// clock.
BENCHMARK(CopyPeaks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
