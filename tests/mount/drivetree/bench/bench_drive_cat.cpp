// drive-cat of a 1 GiB file on an ext2 volume (the second partition of an
// sfdisk image) beside `debugfs -R 'cat /big' IMG?offset=N` printing the
// same file; both write to /dev/null and run as whole processes, with the
// page cache warm. drive-cat must take no longer than debugfs (a ratio of
// at most 1.0); its peak memory is reported, bounded by the driver's cache.
// Run with repetitions, interleaved:
//   bench_drive_cat --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kStart = 2048;

struct Image {
  TestSupport::TempDir dir{"corvane-bench-drive-cat"};
  std::string path;
  std::string offset;
};

const Image& TheImage() {
  // A static object, so that its folder goes at exit.
  static Image image;
  static const bool ready = [] {
    Image* made = &image;
    made->path = made->dir / "disk.img";
    const std::string big = made->dir / "big";
    TestSupport::RunProgram({"truncate", "-s", "1300M", made->path});
    TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", made->path},
                            "label: dos\nstart=2048, type=83\n");
    made->offset = std::to_string(kStart * 512);
    TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", "-E", "offset=" + made->offset, made->path, "1200M"});
    TestSupport::RunProgram({"dd", "if=/dev/urandom", "of=" + big, "bs=1M", "count=1024", "status=none"});
    TestSupport::RunProgram({"debugfs", "-w", "-R", "write " + big + " /big", made->path + "?offset=" + made->offset});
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
  BenchSupport::TimeGibibyteCat(state, {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image.path,
                                        "drive-cat", "C:\\big"},
                                "drive-cat failed");
}

void Debugfs(benchmark::State& state) {
  const Image& image = TheImage();
  BenchSupport::TimeGibibyteCat(state, {"debugfs", "-R", "cat /big", image.path + "?offset=" + image.offset},
                                "debugfs failed");
}

BENCHMARK(DriveCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Debugfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
