// drive-cat of a 1 GiB file on a removable FAT32 medium (a whole-medium
// image served as a removable disk, read by its drive handler with direct
// transfers) beside `mtype -i IMG ::big` printing the same file; both write
// to /dev/null and run as whole processes, interleaved. drive-cat must take
// no longer than mtype (a ratio of at most 1.0); its peak memory is
// reported, bounded by the driver's cache, the host's 4 MiB copy buffer and
// the handler's aligned buffers (two runs of 4 MiB read ahead). `dd` reading 1 GiB of the image with direct transfers, one MiB
// request at a time, shows what the device gives without the page cache
// mtype reads through.
//
// The argument says where the image lies: 0 in the temporary folder (a
// disk: direct transfers wait for the device, mtype reads the page cache),
// 1 in a memory-backed folder that permits direct transfers (/dev/shm, or
// CORVANE_BENCH_MEMORY_DIR), where both read memory and the programs' own
// costs are compared. Run with repetitions, interleaved:
//   bench_removable_cat --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/mount/drivetree/removable_rig.h"
#include "tests/support/bench_commands.h"
#include "tests/support/process.h"

namespace {

struct Image {
  std::unique_ptr<TestSupport::TempDir> dir;
  std::string path;
  std::string refusal;  // why there is no image; empty when there is one
};

std::string MemoryFolder() {
  const char* set = std::getenv("CORVANE_BENCH_MEMORY_DIR");
  return set != nullptr && *set != '\0' ? set : "/dev/shm";
}

Image MakeImage(const std::string& base) {
  Image made;
  made.dir.reset(new TestSupport::TempDir("corvane-bench-removable-cat", base));
  made.refusal = RemovableRig::DirectRefusal(made.dir->Path());
  if (!made.refusal.empty()) return made;
  made.path = *made.dir / "stick.img";
  const std::string big = *made.dir / "big";
  BenchSupport::Run({"mkfs.fat", "-F", "32", "-C", made.path, std::to_string(1200 * 1024)});
  BenchSupport::Run({"dd", "if=/dev/urandom", "of=" + big, "bs=1M", "count=1024", "status=none"});
  BenchSupport::Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", made.path, big, "::big"});
  BenchSupport::Run({"rm", "-f", big});
  BenchSupport::Run({"dd", "if=" + made.path, "of=/dev/null", "bs=1M", "status=none"});
  return made;
}

// Static objects, so that their folders go at exit; each is made at its
// first use.
const Image& TheImage(int64_t where) {
  if (where == 0) {
    static const Image onDisk = MakeImage(TestSupport::TempBase());
    return onDisk;
  }
  static const Image inMemory = MakeImage(MemoryFolder());
  return inMemory;
}

bool Ready(benchmark::State& state, const Image& image) {
  if (image.refusal.empty()) return true;
  state.SkipWithError(("no image: " + image.refusal).c_str());
  return false;
}

void DriveCat(benchmark::State& state) {
  const Image& image = TheImage(state.range(0));
  if (!Ready(state, image)) return;
  setenv("HALLORN_MANIFEST", "", 1);
  BenchSupport::TimeGibibyteCat(state, {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image",
                                        image.path + ":removable", "drive-cat", "C:\\big"},
                                "drive-cat failed");
}

void Mtype(benchmark::State& state) {
  const Image& image = TheImage(state.range(0));
  if (!Ready(state, image)) return;
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  BenchSupport::TimeGibibyteCat(state, {"mtype", "-i", image.path, "::big"}, "mtype failed");
}

void DdDirect(benchmark::State& state) {
  const Image& image = TheImage(state.range(0));
  if (!Ready(state, image)) return;
  BenchSupport::TimeGibibyteCat(state, {"dd", "if=" + image.path, "bs=1M", "count=1024", "iflag=direct", "status=none"},
                                "dd failed");
}

BENCHMARK(DriveCat)->ArgName("memory")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Mtype)->ArgName("memory")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(DdDirect)->ArgName("memory")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
