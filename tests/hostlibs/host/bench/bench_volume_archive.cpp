// The host's backup-volume --commit of an ext4 partition into a volume
// archive beside `partclone.dd -s PART -o IMG` copying the same bare
// partition, and restore-volume --commit of that archive onto the
// partition beside `partclone.dd -s IMG -o PART`, taking turns (the first
// of one run is the second of the next), each after a sync and its output
// removed once it is timed, so that the scratch holds one output at a time.
// partclone.dd copies every sector; the archive skips runs of zeros. The
// partition is CORVANE_BENCH_VOLUME_MIB MiB (default 4096) holding
// CORVANE_BENCH_USED_MIB MiB (default 2048) of files of 1 to 16 MiB, in the
// one partition of an sfdisk image made in TMPDIR. The counters give both
// median wall times, the median of the runs' ratios, both mean processor
// times and both peak resident sizes. A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

using TestSupport::ChildRun;
using TestSupport::InChild;
using BenchSupport::Exec;
using BenchSupport::Median;
using BenchSupport::Run;
using BenchSupport::Setting;
using BenchSupport::TakeTurns;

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
  std::vector<double> ours, theirs, ratios;
  double ourCpu = 0, theirCpu = 0;
  long ourKiB = 0, theirKiB = 0;
  void Add(const ChildRun& mine, const ChildRun& peer) {
    ours.push_back(mine.seconds);
    theirs.push_back(peer.seconds);
    ratios.push_back(peer.seconds > 0 ? mine.seconds / peer.seconds : 0);
    ourCpu += mine.cpuSeconds;
    theirCpu += peer.cpuSeconds;
    ourKiB = std::max(ourKiB, mine.peakKiB);
    theirKiB = std::max(theirKiB, peer.peakKiB);
  }
  void Report(benchmark::State& state) const {
    state.counters["ours_median_s"] = Median(ours);
    state.counters["partclone_median_s"] = Median(theirs);
    state.counters["ratio"] = Median(ratios);
    state.counters["ours_cpu_s"] = benchmark::Counter(ourCpu, benchmark::Counter::kAvgIterations);
    state.counters["partclone_cpu_s"] = benchmark::Counter(theirCpu, benchmark::Counter::kAvgIterations);
    state.counters["ours_peak_MiB"] = static_cast<double>(ourKiB) / 1024;
    state.counters["partclone_peak_MiB"] = static_cast<double>(theirKiB) / 1024;
  }
};

// Ours and the peer in turn, each after a sync so that neither pays for
// the other's write-back; each output goes once it is timed.
template <class Ours, class Theirs, class Prepare>
bool RunPair(bool& oursFirst, Totals& totals, const Prepare& prepare, const Ours& ours, const Theirs& theirs,
             const std::string& ourOutput, const std::string& theirOutput) {
  ChildRun mine, peer;
  TakeTurns(
      oursFirst,
      [&] {
        prepare(ourOutput, true);
        Run({"sync"});
        mine = InChild(ours);
        Run({"rm", "-f", ourOutput});
      },
      [&] {
        prepare(theirOutput, false);
        Run({"sync"});
        peer = InChild(theirs);
        Run({"rm", "-f", theirOutput});
      });
  if (mine.status != 0 || peer.status != 0) return false;
  totals.Add(mine, peer);
  return true;
}

void BackupVolume(benchmark::State& state) {
  const Source source;
  const std::string theirs = source.dir / "theirs.img";
  Totals totals;
  bool oursFirst = true;
  for (auto _ : state) {
    const bool done = RunPair(
        oursFirst, totals, [](const std::string&, bool) {},
        [&] {
          return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.disk, "backup-volume",
                       "--disk", "0", "--partition", "1", source.archive, "--commit"});
        },
        [&] { return Exec({"partclone.dd", "-q", "-s", source.volume, "-o", theirs}); }, source.archive, theirs);
    if (!done) {
      state.SkipWithError("backup-volume or partclone.dd failed");
      break;
    }
  }
  totals.Report(state);
}

void RestoreVolume(benchmark::State& state) {
  const Source source;
  Run({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.disk, "backup-volume", "--disk", "0",
       "--partition", "1", source.archive, "--commit"});
  // Only the archive and the bare partition are read from here on.
  Run({"rm", "-f", source.disk});
  const std::string ours = source.dir / "ours.img", theirs = source.dir / "theirs.img";
  const auto prepare = [&](const std::string& output, bool disk) {
    if (!disk) {
      Run({"truncate", "-s", std::to_string(source.sectors * 512), output});
      return;
    }
    Run({"truncate", "-s", std::to_string((source.sectors + 4096) * 512), output});
    Run({"sfdisk", "-q", "--no-reread", output}, "label: dos\nstart=2048, size=" + std::to_string(source.sectors) +
                                                    ", type=83\n");
  };
  Totals totals;
  bool oursFirst = true;
  for (auto _ : state) {
    const bool done = RunPair(
        oursFirst, totals, prepare,
        [&] {
          return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", ours, "restore-volume",
                       source.archive, "--source-disk", "0", "--source-partition", "1", "--disk", "0", "--partition",
                       "1", "--commit"});
        },
        [&] { return Exec({"partclone.dd", "-q", "-s", source.volume, "-O", theirs}); }, ours, theirs);
    if (!done) {
      state.SkipWithError("restore-volume or partclone.dd failed");
      break;
    }
  }
  totals.Report(state);
}

}  // namespace

BENCHMARK(BackupVolume)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(RestoreVolume)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
