// Programs to run by hand: an XFS copy of the used blocks by the processor
// beside partclone.xfs -b over the same filled volume, and a swap header
// written by the processor beside mkswap, run after run. XFS_COPY_MIB sets
// the XFS volume's size (default 1024; a quarter is filled), SWAP_MIB the
// swap area's (default 8192). Targets are sparse files made afresh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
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

// The fallback applies when the variable is not set. A variable that is set is read as a decimal
// number, and text that does not start with one gives 0, not the fallback.
uint64_t SizeSetting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Builds the filled volume in its constructor, with mkfs.xfs taking the files from a prototype
// list, so nothing has to be mounted. The image is read by the copies and not changed; Target
// names the file they write.
class XfsSource {
 public:
  XfsSource() : dir_("corvane-bench-xfs-copy"), mib_(SizeSetting("XFS_COPY_MIB", 1024)) {
    image_ = dir_ / "source.img";
    Run({"truncate", "-s", std::to_string(mib_) + "M", image_});
    std::vector<char> bytes(16 << 20);
    // The first term repeats every 256 bytes, and the second adds one for each 4096 bytes, so
    // neighbouring 4 KiB pieces differ and none is a run of zeros that could pass for a hole.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream proto(dir_ / "proto");
    proto << "/dev/null\n0 0\nd--755 0 0\n";
    // Files of 16 MiB are added until a quarter of the volume is reached: 1024 MiB gives 256 MiB,
    // files f0 to f15.
    for (uint64_t f = 0; f * 16 < mib_ / 4; ++f) {
      const std::string path = dir_ / ("f" + std::to_string(f));
      // The unnamed stream is destroyed at the end of this statement, so the file is written out
      // before mkfs.xfs reads it.
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      proto << "f" << f << " ---644 0 0 " << path << "\n";
    }
    proto << "$\n";
    // mkfs.xfs runs as another process, so lines still in this stream's buffer would be missing
    // from its list.
    proto.close();
    Run({"mkfs.xfs", "-q", "-f", "-m", "crc=0", "-p", dir_ / "proto", image_});
  }
  const std::string& Image() const { return image_; }
  std::string Target() const { return dir_ / "target.img"; }
  uint64_t Mib() const { return mib_; }

 private:
  TestSupport::TempDir dir_;
  uint64_t mib_;
  std::string image_;
};

const XfsSource& TheXfsSource() {
  // Built at the first call and shared from then on. The benchmarks call this before their loops,
  // so making the volume is not part of a measured run.
  static const XfsSource source;
  return source;
}

using BenchCopySupport::FreshTarget;

void ProcessorXfsCopy(benchmark::State& state) {
  const XfsSource& s = TheXfsSource();
  resizer::RegisterProcessors();
  for (auto _ : state) {
    // Removing and recreating the target is not timed. It is done for every run so that neither
    // program writes over blocks that an earlier run has already allocated.
    state.PauseTiming();
    FreshTarget(s.Target(), s.Mib());
    state.ResumeTiming();
    BenchCopySupport::CopyUsedBlocks(9, s.Image(), s.Target());
  }
}

void PartcloneXfsCopy(benchmark::State& state) {
  const XfsSource& s = TheXfsSource();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s.Target(), s.Mib());
    state.ResumeTiming();
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"partclone.xfs", "-q", "-b", "-s", s.Image(), "-O", s.Target()});
    if (r.status != 0) state.SkipWithError(("partclone.xfs: " + r.out + r.err).c_str());
  }
}

// Holds just the path and size; the file itself appears when FreshTarget is called on it.
class SwapTarget {
 public:
  SwapTarget() : dir_("corvane-bench-swap"), mib_(SizeSetting("SWAP_MIB", 8192)) { image_ = dir_ / "swap.img"; }
  const std::string& Image() const { return image_; }
  uint64_t Mib() const { return mib_; }

 private:
  TestSupport::TempDir dir_;
  uint64_t mib_;
  std::string image_;
};

const SwapTarget& TheSwapTarget() {
  static const SwapTarget target;
  return target;
}

void ProcessorSwapFormat(benchmark::State& state) {
  const SwapTarget& s = TheSwapTarget();
  resizer::RegisterProcessors();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s.Image(), s.Mib());
    state.ResumeTiming();
    TestSupport::FileSimpleDisk::Options out;
    out.logRequests = false;
    out.writable = true;
    TestSupport::FileSimpleDisk to(s.Image(), out);
    std::unique_ptr<resizer::FSProcessor> swap(resizer::CreateProcessor(16));
    swap->SetPlacement(&to, 512, 0, to.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters parameters(16);
    // Formatting has no source volume, hence the null second argument, where CopyUsedBlocks passes
    // its source processor.
    swap->CalculateParameters(parameters, nullptr);
    swap->Format();
    swap->FlushWrites();
  }
}

void MkswapFormat(benchmark::State& state) {
  const SwapTarget& s = TheSwapTarget();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s.Image(), s.Mib());
    state.ResumeTiming();
    const TestSupport::RunResult r = TestSupport::RunProgram({"mkswap", "-q", s.Image()});
    if (r.status != 0) state.SkipWithError(("mkswap: " + r.out + r.err).c_str());
  }
}

void XfsCopyPeaks(benchmark::State& state) {
  const XfsSource& s = TheXfsSource();
  // The first function is the processor's run, the second the peer's. Their return value becomes
  // the run's status, and any other than 0 ends the benchmark with an error.
  BenchCopySupport::ReportPeaks(
      state,
      [&] {
        BenchCopySupport::CopyUsedBlocks(9, s.Image(), s.Target());
        return 0;
      },
      [&] {
        return TestSupport::RunProgram({"partclone.xfs", "-q", "-b", "-s", s.Image(), "-O", s.Target()}).status;
      },
      [&] { FreshTarget(s.Target(), s.Mib()); });
  state.SetLabel("xfs copy " + std::to_string(s.Mib()) + " MiB beside partclone.xfs -b");
}

// The same steps as in ProcessorSwapFormat, as a function that ReportPeaks can run in a child
// process. Registration comes first because CreateProcessor depends on it.
int OurSwapFormat(const std::string& image) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options out;
  out.logRequests = false;
  out.writable = true;
  TestSupport::FileSimpleDisk to(image, out);
  std::unique_ptr<resizer::FSProcessor> swap(resizer::CreateProcessor(16));
  swap->SetPlacement(&to, 512, 0, to.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  swap->CalculateParameters(resizer::OperationParameters(16), nullptr);
  swap->Format();
  swap->FlushWrites();
  return 0;
}

void SwapPeaks(benchmark::State& state) {
  const SwapTarget& s = TheSwapTarget();
  const bool copy = state.range(0) != 0;
  const std::string copied = s.Image() + ".copy";
  // The source of a swap copy is made once, before the runs. The prepare function below then
  // renews just the copy's target; renewing the source would wipe the header that is to be copied.
  if (copy) {
    FreshTarget(s.Image(), s.Mib());
    Run({"mkswap", "-q", s.Image()});
  }
  BenchCopySupport::ReportPeaks(
      state,
      [&] {
        if (!copy) return OurSwapFormat(s.Image());
        BenchCopySupport::CopyUsedBlocks(16, s.Image(), copied);
        return 0;
      },
      [&] { return TestSupport::RunProgram({"mkswap", "-q", copy ? copied : s.Image()}).status; },
      [&] { FreshTarget(copy ? copied : s.Image(), s.Mib()); });
  state.SetLabel(std::string(copy ? "swap copy " : "swap format ") + std::to_string(s.Mib()) + " MiB beside mkswap");
}

// Ours and the peer's are registered in turn, twice over, so a drift in the machine's speed shows
// as a gap between two runs of the same name.
BENCHMARK(ProcessorXfsCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneXfsCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ProcessorXfsCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneXfsCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ProcessorSwapFormat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MkswapFormat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ProcessorSwapFormat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MkswapFormat)->Unit(benchmark::kMillisecond)->Iterations(5);
// Manual time is needed because ReportPeaks sets the iteration time itself, from the processor's
// run alone; the peer's time enters through the ratio counter.
BENCHMARK(XfsCopyPeaks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument 0 measures formatting and 1 the copy of a formatted swap area.
BENCHMARK(SwapPeaks)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
