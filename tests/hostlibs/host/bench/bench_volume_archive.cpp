// The host's backup-volume --commit of an ext4 partition into a volume
// archive beside `partclone.dd -s PART -o IMG` copying the same bare
// partition, and restore-volume --commit of that archive onto the
// partition beside `partclone.dd -s IMG -o PART`, run by run (ours first,
// then theirs). partclone.dd copies every sector; the archive skips runs of
// zeros. The partition is CORVANE_BENCH_VOLUME_MIB MiB (default 4096)
// holding CORVANE_BENCH_USED_MIB MiB (default 2048) of files of 1 to 16
// MiB, in the one partition of an sfdisk image made in TMPDIR. The counters
// give both wall times, their ratio, both processor times and both peak
// resident sizes. A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

using TestSupport::ChildRun;
using TestSupport::InChild;
using BenchSupport::Exec;
using BenchSupport::Run;
using BenchSupport::Setting;

void Shell(const std::string& script) { Run({"bash", "-c", "set -e -o pipefail; " + script}); }

struct Source {
  TestSupport::TempDir dir{"volume-archive-bench"};
  std::string volume, disk, archive;
  uint64_t sectors = 0;

  Source() {
    const uint64_t mib = Setting("CORVANE_BENCH_VOLUME_MIB", 4096);
    const uint64_t used = Setting("CORVANE_BENCH_USED_MIB", 2048);
    sectors = mib << 11;
    const std::string tree = dir / "tree";
    Shell("mkdir -p " + tree + "; n=0; left=" + std::to_string(used) +
          "; while [ $left -gt 0 ]; do s=$(( n % 16 + 1 )); [ $s -gt $left ] && s=$left; "
          "head -c $(( s * 1048576 + n )) /dev/urandom > " + tree + "/f$n; left=$(( left - s )); n=$(( n + 1 )); done");
    volume = dir / "volume.img";
    Run({"truncate", "-s", std::to_string(sectors * 512), volume});
    Run({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree, volume});
    Run({"rm", "-rf", tree});
    disk = dir / "disk.img";
    Run({"truncate", "-s", std::to_string((sectors + 4096) * 512), disk});
    Run({"sfdisk", "-q", "--no-reread", disk}, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=83\n");
    Run({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
    archive = dir / "backup.cva";
  }
};

struct Totals {
  double ours = 0, theirs = 0, ourCpu = 0, theirCpu = 0;
  long ourKiB = 0, theirKiB = 0;
  void Add(const ChildRun& mine, const ChildRun& peer) {
    ours += mine.seconds;
    theirs += peer.seconds;
    ourCpu += mine.cpuSeconds;
    theirCpu += peer.cpuSeconds;
    ourKiB = std::max(ourKiB, mine.peakKiB);
    theirKiB = std::max(theirKiB, peer.peakKiB);
  }
  void Report(benchmark::State& state) const {
    state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters["partclone_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["ours_cpu_s"] = benchmark::Counter(ourCpu, benchmark::Counter::kAvgIterations);
    state.counters["partclone_cpu_s"] = benchmark::Counter(theirCpu, benchmark::Counter::kAvgIterations);
    state.counters["ours_peak_MiB"] = static_cast<double>(ourKiB) / 1024;
    state.counters["partclone_peak_MiB"] = static_cast<double>(theirKiB) / 1024;
  }
};

void BackupVolume(benchmark::State& state) {
  const Source source;
  const std::string theirs = source.dir / "theirs.img";
  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"rm", "-f", source.archive, theirs});
    Run({"sync"});
    state.ResumeTiming();
    const ChildRun mine = InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.disk, "backup-volume", "--disk",
                   "0", "--partition", "1", source.archive, "--commit"});
    });
    const ChildRun peer = InChild([&] { return Exec({"partclone.dd", "-q", "-s", source.volume, "-o", theirs}); });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "backup-volume failed" : "partclone.dd failed");
      break;
    }
    totals.Add(mine, peer);
  }
  totals.Report(state);
}

void RestoreVolume(benchmark::State& state) {
  const Source source;
  Run({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.disk, "backup-volume", "--disk", "0",
       "--partition", "1", source.archive, "--commit"});
  const std::string ours = source.dir / "ours.img", theirs = source.dir / "theirs.img";
  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"rm", "-f", ours, theirs});
    Run({"truncate", "-s", std::to_string((source.sectors + 4096) * 512), ours});
    Run({"sfdisk", "-q", "--no-reread", ours}, "label: dos\nstart=2048, size=" + std::to_string(source.sectors) +
                                                  ", type=83\n");
    Run({"truncate", "-s", std::to_string(source.sectors * 512), theirs});
    Run({"sync"});
    state.ResumeTiming();
    const ChildRun mine = InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", ours, "restore-volume",
                   source.archive, "--source-disk", "0", "--source-partition", "1", "--disk", "0", "--partition", "1",
                   "--commit"});
    });
    const ChildRun peer = InChild([&] { return Exec({"partclone.dd", "-q", "-s", source.volume, "-O", theirs}); });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "restore-volume failed" : "partclone.dd failed");
      break;
    }
    totals.Add(mine, peer);
  }
  totals.Report(state);
}

}  // namespace

BENCHMARK(BackupVolume)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(RestoreVolume)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
