// drive-cat of a 1 GiB file on an ext2 volume (the second partition of an
// sfdisk image) beside `debugfs -R 'cat /big' IMG?offset=N` printing the
// same file; both write to /dev/null and run as whole processes, with the
// page cache warm. drive-cat must take no longer than debugfs (a ratio of
// at most 1.0); its peak memory is reported, bounded by the driver's cache.
// Run with repetitions, interleaved:
//   bench_drive_cat --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

constexpr uint64_t kStart = 2048;

struct Image {
  TestSupport::TempDir dir{"corvane-bench-drive-cat"};
  std::string path;
  std::string offset;
};

const Image& TheImage() {
  static std::unique_ptr<Image> image = [] {
    auto made = std::make_unique<Image>();  // its folder goes at exit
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
    return made;
  }();
  return *image;
}

// Runs argv with stdout on /dev/null; the child's peak RSS in KiB.
long RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void DriveCat(benchmark::State& state) {
  const Image& image = TheImage();
  setenv("HALLORN_MANIFEST", "", 1);
  long peak = 0;
  for (auto _ : state) {
    peak = RunQuiet({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image.path, "drive-cat",
                     "C:\\big"});
    if (peak < 0) state.SkipWithError("drive-cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

void Debugfs(benchmark::State& state) {
  const Image& image = TheImage();
  long peak = 0;
  for (auto _ : state) {
    peak = RunQuiet({"debugfs", "-R", "cat /big", image.path + "?offset=" + image.offset});
    if (peak < 0) state.SkipWithError("debugfs failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

BENCHMARK(DriveCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Debugfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
