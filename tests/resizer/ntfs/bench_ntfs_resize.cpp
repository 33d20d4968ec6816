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
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* n = std::getenv(name);
  return n != nullptr ? std::strtoull(n, nullptr, 10) : fallback;
}

uint64_t VolumeBytes() { return Setting("CORVANE_NTFS_BENCH_GIB", 8) << 30; }
uint32_t FileCount() { return static_cast<uint32_t>(Setting("CORVANE_NTFS_BENCH_FILES", 20000)); }
uint64_t UsedPercent() { return Setting("CORVANE_NTFS_BENCH_USED", 50); }

uint64_t UsedClusters(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"ntfsresize", "-f", "-i", image});
  const size_t at = out.find("Space in use");
  if (at == std::string::npos) return 0;
  const size_t colon = out.find(':', at);
  // "Space in use       : N MB (P%)"
  return std::strtoull(out.c_str() + colon + 1, nullptr, 10) * 1000 * 1000 / 4096;
}

// The filled volume, made once; each run works on a sparse copy.
class Volume {
 public:
  static Volume& Get() {
    static Volume volume;
    return volume;
  }
  std::string Fresh(uint64_t fileBytes, uint64_t shift = 0) const {
    const std::string copy = dir_ / "work.img";
    TestSupport::ToolOutput({"rm", "-f", copy});
    if (shift == 0) {
      TestSupport::ToolOutput({"cp", "--sparse=always", path_, copy});
    } else {
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(fileBytes), copy});
      TestSupport::ToolOutput({"dd", "if=" + path_, "of=" + copy, "bs=1M", "seek=" + std::to_string(shift / kMiB),
                               "conv=sparse,notrunc", "status=none"});
    }
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(fileBytes), copy});
    return copy;
  }
  std::string Dir() const { return dir_.Path(); }
  double UsedPercentMade() const { return usedPercent_; }

 private:
  Volume() {
    const std::string tree = dir_ / "tree";
    const uint32_t files = FileCount();
    for (uint32_t folder = 0; folder * 1000 < files; ++folder) {
      const std::string d = tree + "/folder-" + std::to_string(folder);
      TestSupport::ToolOutput({"mkdir", "-p", d});
      for (uint32_t i = folder * 1000; i < files && i < (folder + 1) * 1000; ++i)
        std::ofstream(d + "/file-with-a-name-" + std::to_string(i) + ".txt") << i;
    }
    TestSupport::ToolOutput({"wimcapture", tree, dir_ / "tree.wim"});
    TestSupport::ToolOutput({"rm", "-rf", tree});
    path_ = dir_ / "volume.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(VolumeBytes()), path_});
    TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-c", "4096", path_});
    TestSupport::ToolOutput({"wimapply", dir_ / "tree.wim", path_});
    // Some real bulk that a shrink has to move.
    const std::string bulk = dir_ / "bulk.bin";
    {
      std::ofstream out(bulk, std::ios::binary);
      std::string chunk(1 << 20, 'b');
      for (uint32_t i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    for (const char* name : {"bulk-1.bin", "bulk-2.bin"})
      TestSupport::ToolOutput({"ntfscp", "-f", path_, bulk, name});
    // Zero bulk up to the wanted use, 1 GiB a file, each punched back into
    // holes of the image once written.
    const uint64_t wanted = VolumeBytes() / 4096 * UsedPercent() / 100;
    const std::string zeros = dir_ / "zeros.bin";
    for (uint32_t n = 0;; ++n) {
      const uint64_t used = UsedClusters(path_);
      if (used + 4096 >= wanted) break;
      const uint64_t bytes = std::min<uint64_t>(1ull << 30, (wanted - used) * 4096 - 8 * kMiB);
      TestSupport::ToolOutput({"rm", "-f", zeros});
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), zeros});
      TestSupport::ToolOutput({"ntfscp", "-f", path_, zeros, "zeros-" + std::to_string(n) + ".bin"});
      TestSupport::ToolOutput({"fallocate", "--dig-holes", path_});
    }
    TestSupport::ToolOutput({"rm", "-f", zeros, bulk});
    usedPercent_ = static_cast<double>(UsedClusters(path_)) * 4096 * 100 / static_cast<double>(VolumeBytes());
  }
  TestSupport::TempDir dir_{"corvane-ntfs-resize-bench"};
  std::string path_;
  double usedPercent_ = 0;
};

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
