// drive-cat of a 1 GiB file on a removable FAT32 medium (a whole-medium
// image served as a removable disk, read by its drive handler with direct
// transfers) beside `mtype -i IMG ::big` printing the same file; both write
// to /dev/null and run as whole processes, interleaved. drive-cat must take
// no longer than mtype (a ratio of at most 1.0); its peak memory is
// reported, bounded by the driver's cache and the handler's aligned
// buffers. `dd` reading 1 GiB of the image with direct transfers, one MiB
// request at a time, shows what the device gives without the page cache
// mtype reads through. Run with repetitions, interleaved:
//   bench_removable_cat --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/process.h"

namespace {

struct Image {
  TestSupport::TempDir dir{"corvane-bench-removable-cat"};
  std::string path;
};

const Image& TheImage() {
  // A static object, so that its folder goes at exit.
  static Image image;
  static const bool ready = [] {
    Image* made = &image;
    made->path = made->dir / "stick.img";
    const std::string big = made->dir / "big";
    TestSupport::RunProgram({"mkfs.fat", "-F", "32", "-C", made->path, std::to_string(1200 * 1024)});
    TestSupport::RunProgram({"dd", "if=/dev/urandom", "of=" + big, "bs=1M", "count=1024", "status=none"});
    TestSupport::RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", made->path, big, "::big"});
    TestSupport::RunProgram({"rm", "-f", big});
    TestSupport::RunProgram({"dd", "if=" + made->path, "of=/dev/null", "bs=1M", "status=none"});
    return true;
  }();
  (void)ready;
  return image;
}

void DriveCat(benchmark::State& state) {
  const Image& image = TheImage();
  setenv("HALLORN_MANIFEST", "", 1);
  BenchSupport::TimeGibibyteCat(state, {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image",
                                        image.path + ":removable", "drive-cat", "C:\\big"},
                                "drive-cat failed");
}

void Mtype(benchmark::State& state) {
  const Image& image = TheImage();
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  BenchSupport::TimeGibibyteCat(state, {"mtype", "-i", image.path, "::big"}, "mtype failed");
}

void DdDirect(benchmark::State& state) {
  const Image& image = TheImage();
  BenchSupport::TimeGibibyteCat(state, {"dd", "if=" + image.path, "bs=1M", "count=1024", "iflag=direct", "status=none"},
                                "dd failed");
}

BENCHMARK(DriveCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Mtype)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(DdDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
