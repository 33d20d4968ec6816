// NTFS resizes against ntfsresize, interleaved over copies of one sparse
// image filled through wimapply and ntfscp: a shrink by half, a growth to
// twice the size and a move up by 1 MiB (ntfsresize shrinking by 1 MiB,
// then dd copying the volume 1 MiB up), each timed in a child process for
// its wall time and peak resident size. A program to run by hand, not a
// test. CORVANE_NTFS_BENCH_GIB sets the volume (8 GiB; 64 with 200000
// files for the full size),
// CORVANE_NTFS_BENCH_FILES the small files (20000), CORVANE_NTFS_BENCH_USED
// the percentage of the volume used (50): the bulk is written as zeros and
// punched back into holes of the image, so the volume is that full while
// the image stays sparse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/ntfs/ntfs_bench_volume.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using NtfsBench::FileCount;
using NtfsBench::kMiB;
using NtfsBench::UsedPercent;
using NtfsBench::Volume;
using NtfsBench::VolumeBytes;

int OurResize(const std::string& image, uint64_t start, uint64_t newBytes) {
  TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{512, true, false, false});
  resizer::NTFSProcessor source;
  source.SetPlacement(&disk, 512, 0, VolumeBytes() / 512, nullptr, nullptr, nullptr, nullptr);
  resizer::NTFSProcessor destination;
  destination.SetPlacement(&disk, 512, start / 512, newBytes / 512, nullptr, nullptr, nullptr, nullptr);
  try {
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    destination.CalculateParameters(resizer::OperationParameters(), &source);
    destination.Resize(source);
  } catch (const Common::Error&) {
    return 1;
  }
  return 0;
}

int PeerResize(const std::string& image, uint64_t newBytes) {
  return TestSupport::RunProgram({"ntfsresize", "-f", "-f", "-s", std::to_string(newBytes), image}, "y\n").status;
}

// The peer's move: shrink by the shift, then copy the volume up by it.
int PeerMove(const std::string& image, uint64_t shift) {
  const uint64_t bytes = VolumeBytes() - shift;
  if (PeerResize(image, bytes) != 0) return 1;
  const std::string moved = Volume::Get().Dir() + "/moved.img";
  TestSupport::ToolOutput({"rm", "-f", moved});
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(VolumeBytes()), moved});
  const int status = TestSupport::RunProgram({"dd", "if=" + image, "of=" + moved, "bs=1M",
                                              "count=" + std::to_string(bytes / kMiB),
                                              "seek=" + std::to_string(shift / kMiB), "conv=sparse,notrunc",
                                              "status=none"})
                         .status;
  TestSupport::ToolOutput({"rm", "-f", moved});
  return status;
}

enum class Op { Shrink, Grow, Move };

// Peer and ours in turn over fresh copies; seconds, ratio and peak sizes.
void Interleaved(benchmark::State& state, Op op) {
  Volume& volume = Volume::Get();
  const uint64_t v = VolumeBytes();
  double ours = 0, peer = 0;
  long oursKiB = 0, peerKiB = 0;
  for (auto _ : state) {
    const uint64_t fileBytes = op == Op::Grow ? 2 * v : op == Op::Move ? v + kMiB : v;
    std::string image = volume.Fresh(fileBytes);
    const TestSupport::ChildRun p = TestSupport::InChild([&] {
      return op == Op::Move ? PeerMove(image, kMiB) : PeerResize(image, op == Op::Grow ? 2 * v : v / 2);
    });
    image = volume.Fresh(fileBytes);
    TestSupport::ChildRun o = TestSupport::InChild([&] {
      return op == Op::Move ? OurResize(image, kMiB, v) : OurResize(image, 0, op == Op::Grow ? 2 * v : v / 2);
    });
    // A resize that leaves a volume the tool rejects is no result.
    if (o.status == 0 && op == Op::Move) {
      const std::string moved = volume.Dir() + "/moved.img";
      TestSupport::ToolOutput({"rm", "-f", moved});
      TestSupport::ToolOutput({"dd", "if=" + image, "of=" + moved, "bs=1M", "skip=1", "conv=sparse",
                               "status=none"});
      image = moved;
    }
    if (o.status == 0 && TestSupport::RunProgram({"ntfsresize", "--check", "-f", image}).status != 0) o.status = 2;
    if (p.status != 0 || o.status != 0) {
      state.SkipWithError(p.status != 0 ? "the peer failed" : "our resize failed");
      break;
    }
    state.SetIterationTime(o.seconds);
    ours += o.seconds;
    peer += p.seconds;
    oursKiB = std::max(oursKiB, o.peakKiB);
    peerKiB = std::max(peerKiB, p.peakKiB);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["peer_s"] = peer / static_cast<double>(state.iterations());
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.counters["used_pct"] = volume.UsedPercentMade();
  state.counters["ours_peak_MiB"] = static_cast<double>(oursKiB) / 1024;
  state.counters["peer_peak_MiB"] = static_cast<double>(peerKiB) / 1024;
  state.SetLabel(std::to_string(v >> 30) + " GiB, " + std::to_string(FileCount()) + " files, " +
                 std::to_string(UsedPercent()) + "% used");
}

void BM_ShrinkByHalf(benchmark::State& s) { Interleaved(s, Op::Shrink); }
void BM_GrowTwice(benchmark::State& s) { Interleaved(s, Op::Grow); }
void BM_MoveUp1MiB(benchmark::State& s) { Interleaved(s, Op::Move); }

BENCHMARK(BM_ShrinkByHalf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_GrowTwice)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_MoveUp1MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
