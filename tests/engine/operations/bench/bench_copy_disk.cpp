// A 128 MiB disk with a bootable ext4 and a logical FAT32, copied as it is
// onto an empty image of the same size on a real stage (clearing and
// deploying stand-ins, the bootability step, the boot-configuration
// bracket), beside dd copying the whole image (conv=notrunc, fdatasync).
// Images are sparse files in TMPDIR laid out by sfdisk and mkfs.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "tests/engine/operations/data-moving/copy_disk_real_rig.h"

namespace {

using namespace CopyDiskReal;

// The tests' rig, run outside a test.
class Rig : public CopyDiskRealTest {
 public:
  Rig() { resizer::RegisterProcessors(); }
  void TestBody() override {}
  std::string Source() { return MbrSource("source.img"); }
  std::string Target() { return Blank("target.img", kDiskBytes); }
  void Copy(const std::string& source, const std::string& target) {
    operations.reset(new CopyDiskStage);
    Load({source, target});
    Bag more;
    (void)more.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
    Fakes::ScopedFakeBootRestore bracket;
    const std::string failed = RunCopy(more);
    if (!failed.empty()) throw std::runtime_error("the disk copy failed: " + failed);
  }
};

// Times `copy` from the source onto a fresh empty target each iteration.
template <class Copy>
void Measure(benchmark::State& state, const Copy& copy) {
  Rig rig;
  const std::string source = rig.Source();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = rig.Target();
    state.ResumeTiming();
    copy(rig, source, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDiskBytes));
}

void BM_CopyDiskAsIs(benchmark::State& state) {
  Measure(state, [](Rig& rig, const std::string& source, const std::string& target) { rig.Copy(source, target); });
}
BENCHMARK(BM_CopyDiskAsIs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdWholeImage(benchmark::State& state) {
  Measure(state, [](Rig&, const std::string& source, const std::string& target) {
    const TestSupport::RunResult copied = TestSupport::RunProgram(
        {"dd", "if=" + source, "of=" + target, "bs=1M", "conv=notrunc,fdatasync", "status=none"});
    if (copied.status != 0) throw std::runtime_error("dd failed: " + copied.err);
  });
}
BENCHMARK(BM_DdWholeImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
