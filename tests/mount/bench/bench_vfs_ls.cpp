// The host's vfs-ls -l -R of an ext3 volume by "avfs:/dmx" URI, as a whole
// process, beside debugfs listing the same directories with `ls -l` (one
// debugfs process reading a script of one `ls -l` per directory), run by
// run (ours first, then theirs). The volume holds CORVANE_BENCH_FILES
// files (default 10000) in directories of 100, made by mkfs.ext3 -d in the
// one partition of an sfdisk image in TMPDIR. The counters give both wall
// times, their ratio, and our peak resident size beside a listing of a
// tenth of the files, which shows whether memory grows with the tree. A
// program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

using TestSupport::ChildRun;
using TestSupport::InChild;
using BenchSupport::Exec;
using BenchSupport::Run;
using BenchSupport::Setting;

constexpr uint64_t kPerDirectory = 100;

struct Volume {
  TestSupport::TempDir dir{"vfs-ls-bench"};
  std::string disk, script;
  uint64_t offset = 1048576;

  explicit Volume(uint64_t files) {
    const std::string tree = dir / "tree";
    std::string dirs;
    script = dir / "script";
    FILE* s = std::fopen(script.c_str(), "w");
    if (!s) throw std::runtime_error("cannot write the debugfs script");
    std::fprintf(s, "ls -l /\n");
    for (uint64_t d = 0; d * kPerDirectory < files; ++d) {
      dirs += " " + tree + "/d" + std::to_string(d);
      std::fprintf(s, "ls -l /d%llu\n", static_cast<unsigned long long>(d));
    }
    std::fclose(s);
    Run({"bash", "-c",
         "set -e; mkdir -p" + dirs + "; for i in $(seq 0 " + std::to_string(files - 1) + "); do echo $i > " + tree +
             "/d$(( i / " + std::to_string(kPerDirectory) + " ))/file$i.txt; done"});
    const uint64_t sectors = 409600;
    const std::string volume = dir / "volume.img";
    Run({"truncate", "-s", std::to_string(sectors * 512), volume});
    Run({"mkfs.ext3", "-q", "-F", "-N", std::to_string(files + 1024), "-d", tree, volume});
    Run({"rm", "-rf", tree});
    disk = dir / "disk.img";
    Run({"truncate", "-s", std::to_string((sectors + 4096) * 512), disk});
    Run({"sfdisk", "-q", "--no-reread", disk}, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=83\n");
    Run({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  }
  ChildRun Ours(const std::string& uri) const {
    return InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", disk, "vfs-ls", "-l", "-R", "--disk",
                   "0", "--partition", "1", uri});
    });
  }
};

void VfsList(benchmark::State& state) {
  const uint64_t files = Setting("CORVANE_BENCH_FILES", 10000);
  const Volume volume(files);
  const Volume small(files / 10 > 0 ? files / 10 : 1);
  const std::string theirsTarget = volume.disk + "?offset=" + std::to_string(volume.offset);
  double ourTime = 0, theirTime = 0;
  long ourKiB = 0, smallKiB = 0;
  for (auto _ : state) {
    const ChildRun mine = volume.Ours("avfs:/dmx");
    const ChildRun peer = InChild([&] { return Exec({"debugfs", "-f", volume.script, theirsTarget}); });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "vfs-ls failed" : "debugfs failed");
      break;
    }
    ourTime += mine.seconds;
    theirTime += peer.seconds;
    ourKiB = mine.peakKiB;
  }
  const ChildRun tenth = small.Ours("avfs:/dmx");
  smallKiB = tenth.peakKiB;
  state.counters["ours_s"] = benchmark::Counter(ourTime, benchmark::Counter::kAvgIterations);
  state.counters["debugfs_s"] = benchmark::Counter(theirTime, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirTime > 0 ? ourTime / theirTime : 0;
  state.counters["ours_KiB"] = static_cast<double>(ourKiB);
  state.counters["tenth_KiB"] = static_cast<double>(smallKiB);
}

}  // namespace

BENCHMARK(VfsList)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
