// Copy of a sparse volume holding 100,000 files (100 folders of 1000, made
// by xorriso, the blocks it leaves unowned freed, then grown to 8 or 64 GiB
// by the test writer) through the processor into a second image of the same
// size, beside dd copying the same used blocks (one dd per run of the
// bitmap, each synced), interleaved, each in a child process for its own
// time and peak memory. The volumes are made once and kept under the build
// directory for later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "tests/resizer/hfsplus/bench/many_files_volume.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// Must equal the block size of the volume made by xorriso: both the growth in Prepare and the dd
// offsets are counted in it.
constexpr uint32_t kBlockBytes = 2048;
constexpr uint32_t kFiles = 100000;

// Tested by opening for reading, so a file that cannot be read counts as absent.
bool Exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

// This is the apparent size, holes included: a sparse 8 GiB volume gives 8589934592. If stat
// prints no number, stoull throws, which Prepare turns into a failed child.
uint64_t Bytes(const std::string& path) {
  return std::stoull(TestSupport::RunProgram({"stat", "-c", "%s", path}).out);
}

void MakeBase(const std::string& path) {
  const TestSupport::TempDir dir("hfsplus-copy-bench");
  HfsBench::MakeManyFilesVolume(dir.Path(), path);
}

// One prepared size: the source, the target it is copied to, and the block runs dd replays.
// usedBlocks is the sum of the run counts.
struct Volume {
  std::string path, copy;
  uint64_t sectors = 0;
  // Runs of used blocks: first block, count.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint64_t usedBlocks = 0;
};

std::string CacheDir() {
  const std::string dir = std::string(CORVANE_BENCH_CACHE_DIR) + "/hfsplus-copy";
  TestSupport::RunProgram({"mkdir", "-p", dir});
  return dir;
}

// The runs of used blocks by GetBitmap, kept in `list` as "first count"
// lines.
int WriteRuns(const std::string& path, uint64_t sectors, const std::string& list) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, false, false, false});
  resizer::HFSPlusProcessor p;
  p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  // Also guards a volume kept from an earlier run, since this check is made on each preparation
  // and not just after building.
  if (p.fileCount != kFiles) return 1;
  resizer::Bitmap bitmap;
  p.GetBitmap(bitmap);
  std::FILE* out = std::fopen(list.c_str(), "w");
  if (out == nullptr) return 1;
  // Walks the bitmap once and joins neighbouring set bits. Bits 1 1 0 1 give the lines "0 2" and
  // "3 1"; a run that reaches the last bit is closed by the bound in the inner loop.
  for (uint32_t b = 0; b < bitmap.BitCount();) {
    if (!bitmap.Test(b)) {
      ++b;
      continue;
    }
    uint32_t end = b;
    while (end < bitmap.BitCount() && bitmap.Test(end)) ++end;
    std::fprintf(out, "%u %u\n", b, end - b);
    b = end;
  }
  // Buffered lines may fail to reach the disk only at this point, so the result of the close
  // decides success.
  return std::fclose(out) == 0 ? 0 : 1;
}

// Made in a child, so the benchmark's own resident set, which every timed
// child starts from, stays small.
void Prepare(const std::string& base, const Volume& v, uint64_t bytes, const std::string& list) {
  const TestSupport::ChildRun made = TestSupport::InChild([&] {
    try {
      if (!Exists(base)) MakeBase(base);
      // The size is the sign of a finished volume. One of the right size is kept as it is, any
      // other is made again from the base, while the run list is rewritten every time.
      if (!Exists(v.path) || Bytes(v.path) != bytes) {
        TestSupport::RunProgram({"cp", "--sparse=always", base, v.path});
        {
          HfsChecker::VolumeEditor editor(v.path);
          // Growth is given in blocks, not bytes: from a base of 1 GiB to 8 GiB it would be 7 GiB
          // / 2048 = 3670016. Even a full 64 GiB is 33554432 blocks, well within 32 bits.
          editor.Grow(static_cast<uint32_t>((bytes - Bytes(base)) / kBlockBytes));
          editor.Save();
        }
        // Comes after the editor has saved and gone, and sets the exact length that the size test
        // above looks for in a later run.
        TestSupport::RunProgram({"truncate", "-s", std::to_string(bytes), v.path});
      }
      return WriteRuns(v.path, bytes / 512, list);
    } catch (const std::exception&) {
      return 1;
    }
  });
  // An exception cannot cross from the child to this process, so the child reports it as a status
  // and it is raised anew here.
  if (made.status != 0) throw std::runtime_error("cannot make " + v.path);
}

// Each size is prepared once per process and then served from the map. The returned reference
// stays valid when another size is added, because std::map does not move its elements.
const Volume& Shared(uint64_t gib) {
  static std::map<uint64_t, Volume> volumes;
  auto found = volumes.find(gib);
  if (found != volumes.end()) return found->second;
  const std::string dir = CacheDir();
  Volume v;
  v.path = dir + "/volume-" + std::to_string(gib) + "g";
  v.copy = dir + "/copy-" + std::to_string(gib) + "g";
  // For 8 this is 8589934592 bytes, and so 16777216 sectors of 512 bytes below.
  const uint64_t bytes = gib << 30;
  const std::string list = v.path + ".runs";
  Prepare(dir + "/base.vol", v, bytes, list);
  // Removed and made again as one large hole, so no data of an earlier process remains in the
  // target. Later iterations in this process write over the same file.
  TestSupport::RunProgram({"rm", "-f", v.copy});
  TestSupport::RunProgram({"truncate", "-s", std::to_string(bytes), v.copy});
  v.sectors = bytes / 512;
  // The runs come back through a file because anything the child put into its own memory is lost
  // when it ends.
  std::FILE* in = std::fopen(list.c_str(), "r");
  if (in == nullptr) throw std::runtime_error("no " + list);
  uint32_t first = 0, count = 0;
  // Stops at the end of the list, or at the first line that does not hold two numbers.
  while (std::fscanf(in, "%u %u", &first, &count) == 2) {
    v.runs.emplace_back(first, count);
    v.usedBlocks += count;
  }
  std::fclose(in);
  return volumes.emplace(gib, std::move(v)).first->second;
}

// Runs in the child. Source and target have the same sector count and the same type, so Resize is
// asked for a plain copy with no change of size.
int Copy(const Volume& v) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk source(v.path, TestSupport::FileSimpleDisk::Options{512, false, false, false});
  TestSupport::FileSimpleDisk target(v.copy, TestSupport::FileSimpleDisk::Options{512, true, false, false});
  resizer::PartitionInformation src, dst;
  src.Drive = &source;
  dst.Drive = &target;
  src.SectorSize = dst.SectorSize = 512;
  src.Size = dst.Size = v.sectors;
  src.FSType = dst.FSType = 7;
  resizer::OperationParameters parameters(7);
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
  src.Drive = dst.Drive = nullptr;
  return error.Failed() ? 1 : 0;
}

void Report(benchmark::State& state, const TestSupport::ChildRun& run, long& peak) {
  if (run.status != 0) state.SkipWithError("the run failed");
  state.SetIterationTime(run.seconds);
  peak = std::max(peak, run.peakKiB);
}

void OurCopy(benchmark::State& state) {
  const Volume& v = Shared(static_cast<uint64_t>(state.range(0)));
  long peak = 0;
  for (auto _ : state) Report(state, TestSupport::InChild([&] { return Copy(v); }), peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
  // Set from the run list, so the time can be read against the amount of data in use rather than
  // the size of the volume.
  state.counters["used_blocks"] = static_cast<double>(v.usedBlocks);
}

void DdUsedBlocks(benchmark::State& state) {
  const Volume& v = Shared(static_cast<uint64_t>(state.range(0)));
  long peak = 0;
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             // Equal skip and seek put each run at its own place in the target: a run "3 1" copies
             // 2048 bytes at offset 6144. notrunc keeps the target's full length, and sparse seeks
             // over zero blocks instead of writing them. The first dd that fails ends the child
             // with status 1.
             for (const auto& run : v.runs)
               if (TestSupport::RunProgram({"dd", "if=" + v.path, "of=" + v.copy, "bs=" + std::to_string(kBlockBytes),
                                            "skip=" + std::to_string(run.first), "seek=" + std::to_string(run.first),
                                            "count=" + std::to_string(run.second), "conv=sparse,notrunc,fdatasync",
                                            "status=none"})
                       .status != 0)
                 return 1;
             return 0;
           }),
           peak);
  state.counters["peak_KiB"] = static_cast<double>(peak);
  state.counters["runs"] = static_cast<double>(v.runs.size());
}

}  // namespace

// The first benchmark to need a size prepares it before its loop, outside the reported time. The 8
// GiB pair is registered once and the 64 GiB pair twice, giving three and six runs for each side.
BENCHMARK(OurCopy)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdUsedBlocks)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurCopy)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdUsedBlocks)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OurCopy)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DdUsedBlocks)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
