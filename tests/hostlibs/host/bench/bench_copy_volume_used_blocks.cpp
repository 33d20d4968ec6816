// The host's copy-volume --commit of an ext3, FAT32 or NTFS volume onto a
// fresh sparse image, as a whole process, beside `partclone.extfs -b`,
// `partclone.fat -b` or `partclone.ntfs -b` copying the same volume bytes
// onto a fresh sparse file, run by run (ours first, then theirs). The
// volume is CORVANE_BENCH_VOLUME_MIB MiB (default 2048) holding some
// CORVANE_BENCH_USED_MIB MiB (default 280) of files of 1 to 16 MiB, in the
// one partition of an sfdisk image made in TMPDIR; partclone reads the bare
// volume (it takes no partition offset), which holds the same bytes. The
// counters give both wall times, their ratio, both processor times and
// what each target holds allocated afterwards. A program to run by hand,
// not a test.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdint>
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

enum Kind { kExt3, kFat32, kNtfs };

void Shell(const std::string& script) { Run({"bash", "-c", "set -e -o pipefail; " + script}); }

uint64_t AllocatedMiB(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512 >> 20;
}

struct Source {
  TestSupport::TempDir dir{"copy-volume-bench"};
  std::string volume, disk;
  uint64_t sectors = 0;

  explicit Source(Kind kind) {
    const uint64_t mib = Setting("CORVANE_BENCH_VOLUME_MIB", 2048);
    const uint64_t used = Setting("CORVANE_BENCH_USED_MIB", 280);
    sectors = mib << 11;
    const std::string tree = dir / "tree";
    // Files of 1 to 16 MiB, plus a few bytes each, until the amount asked.
    Shell("mkdir -p " + tree + "; n=0; left=" + std::to_string(used) +
          "; while [ $left -gt 0 ]; do s=$(( n % 16 + 1 )); [ $s -gt $left ] && s=$left; "
          "head -c $(( s * 1048576 + n )) /dev/urandom > " + tree + "/f$n; left=$(( left - s )); n=$(( n + 1 )); done");
    volume = dir / "volume.img";
    Run({"truncate", "-s", std::to_string(sectors * 512), volume});
    switch (kind) {
      case kExt3:
        Run({"mkfs.ext3", "-q", "-F", "-d", tree, volume});
        break;
      case kFat32:
        Run({"mkfs.fat", "-F", "32", volume});
        Run({"env", "MTOOLS_SKIP_CHECK=1", "bash", "-c", "mcopy -i " + volume + " " + tree + "/* ::/"});
        break;
      case kNtfs:
        Run({"mkntfs", "-q", "-F", "-f", volume});
        Shell("for f in " + tree + "/*; do ntfscp -f " + volume + " $f $(basename $f); done");
        break;
    }
    Run({"rm", "-rf", tree});
    disk = dir / "disk.img";
    Run({"truncate", "-s", std::to_string((sectors + 4096) * 512), disk});
    static const char* const kTypes[] = {"83", "c", "7"};
    Run({"sfdisk", "-q", "--no-reread", disk},
        "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=" + kTypes[kind] + "\n");
    Run({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  }
};

void CopyVolume(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  static const char* const kPeers[] = {"partclone.extfs", "partclone.fat", "partclone.ntfs"};
  const Source source(kind);
  const std::string ours = source.dir / "ours.img";
  const std::string theirs = source.dir / "theirs.img";
  BenchSupport::PairedRuns runs;
  uint64_t ourMiB = 0, theirMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"rm", "-f", ours, theirs});
    Run({"truncate", "-s", std::to_string((source.sectors + 4096) * 512), ours});
    Run({"truncate", "-s", std::to_string(source.sectors * 512), theirs});
    Run({"sfdisk", "-q", "--no-reread", ours}, "label: dos\n");
    Run({"sync"});
    state.ResumeTiming();
    const ChildRun mine = InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.disk, "--image", ours,
                   "copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0", "--commit"});
    });
    const ChildRun peer = InChild([&] { return Exec({kPeers[kind], "-q", "-b", "-s", source.volume, "-O", theirs}); });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "copy-volume failed" : "partclone failed");
      break;
    }
    runs.Add(mine, peer);
    ourMiB = AllocatedMiB(ours);
    theirMiB = AllocatedMiB(theirs);
  }
  runs.Report(state, "partclone");
  state.counters["ours_MiB"] = static_cast<double>(ourMiB);
  state.counters["partclone_MiB"] = static_cast<double>(theirMiB);
}

}  // namespace

BENCHMARK(CopyVolume)
    ->ArgName("ext3_fat32_ntfs")
    ->Arg(kExt3)
    ->Arg(kFat32)
    ->Arg(kNtfs)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
