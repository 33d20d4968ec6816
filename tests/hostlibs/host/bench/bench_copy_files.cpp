// The host's copy-files --commit of a whole ext4 tree into a fresh ext4
// partition, as a whole process, beside `cp -a` between the same two images
// mounted with fuse2fs (the source read-only; the target's unmount, which
// lands its writes, is timed with it), run by run (ours first, then
// theirs), the source image's bytes in the page cache before the first
// run. The tree is CORVANE_BENCH_TREE_MIB MiB (default 1024) in
// CORVANE_BENCH_FILES files (default 10000) of sizes spread around the
// mean, in folders of 100. The counters give both wall times, their ratio
// and both processor times. Without FUSE the run is skipped with the
// reason. Beside it, copy-files of the same tree into a folder of this
// machine against `debugfs -R 'rdump / DIR'` of the source partition,
// which keeps less (no attributes, no flush): its peer counters are the
// rdump alone and the rdump followed by `sync` of the folder's file
// system, which is where ours ends (every file flushed before its name
// is taken). A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

using BenchSupport::Exec;
using BenchSupport::Run;
using BenchSupport::Setting;
using TestSupport::ChildRun;
using TestSupport::InChild;

void Shell(const std::string& script) { Run({"bash", "-c", "set -e -o pipefail; " + script}); }

// An image of one ext4 partition at 1 MiB, filled from `tree` when given.
void MakeExtImage(const std::string& image, uint64_t mib, const std::string& tree) {
  const std::string part = image + ".part";
  Run({"truncate", "-s", std::to_string(mib << 20), image});
  Run({"sfdisk", "-q", "--no-reread", image}, "label: dos\nstart=2048, type=83\n");
  Run({"truncate", "-s", std::to_string((mib - 1) << 20), part});
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"};
  if (!tree.empty()) mkfs.insert(mkfs.end(), {"-d", tree});
  mkfs.push_back(part);
  Run(mkfs);
  Run({"dd", "if=" + part, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  Run({"rm", "-f", part});
}

struct Source {
  TestSupport::TempDir dir{"copy-files-bench"};
  std::string image, part, mounted;
  uint64_t imageMiB = 0;

  Source() {
    const uint64_t mib = Setting("CORVANE_BENCH_TREE_MIB", 1024);
    const uint64_t files = Setting("CORVANE_BENCH_FILES", 10000);
    const std::string tree = dir / "tree";
    // Sizes from 0 to twice the mean, so the tree holds about `mib`.
    const uint64_t mean = (mib << 20) / (files == 0 ? 1 : files);
    Shell("mkdir -p " + tree + "; head -c $(( " + std::to_string(2 * mean + 1) + " )) /dev/urandom > " +
          tree + "/.pool; for i in $(seq 0 " + std::to_string(files - 1) + "); do d=" + tree +
          "/d$(( i / 100 )); [ -d $d ] || mkdir $d; head -c $(( (i * 7919) % " + std::to_string(2 * mean + 1) +
          " )) " + tree + "/.pool > $d/f$i; done; rm " + tree + "/.pool");
    imageMiB = mib * 5 / 4 + 256;
    image = dir / "source.img";
    MakeExtImage(image, imageMiB, tree);
    Run({"rm", "-rf", tree});
    part = dir / "source.part";
    Run({"dd", "if=" + image, "of=" + part, "bs=1M", "skip=1", "conv=sparse", "status=none"});
    mounted = dir / "source.mnt";
    Run({"mkdir", "-p", mounted});
    // Both source files in the page cache before the first run.
    Shell("cat " + image + " " + part + " > /dev/null");
  }
};

void CopyFiles(benchmark::State& state) {
  Source source;
  const std::string ours = source.dir / "ours.img", theirs = source.dir / "theirs.img";
  const std::string theirsPart = source.dir / "theirs.part", theirsMounted = source.dir / "theirs.mnt";
  Run({"mkdir", "-p", theirsMounted});
  if (TestSupport::RunProgram({"fuse2fs", "-o", "ro,fakeroot", source.part, source.mounted}).status != 0) {
    state.SkipWithError("fuse2fs cannot mount here: no cp -a to compare with");
    return;
  }
  BenchSupport::PairedRuns runs;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"rm", "-f", ours, theirs, theirsPart});
    MakeExtImage(ours, source.imageMiB, "");
    MakeExtImage(theirs, source.imageMiB, "");
    Run({"dd", "if=" + theirs, "of=" + theirsPart, "bs=1M", "skip=1", "conv=sparse", "status=none"});
    Run({"sync"});
    state.ResumeTiming();
    const ChildRun mine = InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.image, "--image", ours,
                   "copy-files", "--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1",
                   "--commit"});
    });
    const ChildRun peer = InChild([&] {
      return Exec({"bash", "-c",
                   "set -e; fuse2fs -o fakeroot " + theirsPart + " " + theirsMounted + "; cp -a " + source.mounted +
                       "/. " + theirsMounted + "/ || { fusermount -u " + theirsMounted + "; exit 1; }; fusermount -u " +
                       theirsMounted});
    });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "copy-files failed" : "cp -a between the fuse2fs mounts failed");
      break;
    }
    runs.Add(mine, peer);
  }
  TestSupport::RunProgram({"fusermount", "-u", source.mounted});
  runs.Report(state, "cp_a");
}

void CopyFilesToFolder(benchmark::State& state) {
  Source source;
  const std::string ours = source.dir / "ours", theirs = source.dir / "theirs";
  BenchSupport::PairedRuns runs, synced;
  bool oursFirst = true;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"rm", "-rf", ours, theirs});
    Run({"mkdir", ours, theirs});
    Run({"sync"});
    state.ResumeTiming();
    // The first to create files after the removal finds the file system's
    // just freed inodes in its way: the two take turns at going first.
    ChildRun mine, peer, flushed;
    const auto runOurs = [&] {
      mine = InChild([&] {
        return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", source.image, "copy-files",
                     "--disk", "0", "--partition", "1", "--to-folder", ours, "--commit"});
      });
    };
    const auto runTheirs = [&] {
      peer = InChild([&] { return Exec({"debugfs", "-R", "rdump / " + theirs, source.part}); });
      flushed = InChild([&] { return Exec({"sync", "-f", theirs}); });
    };
    BenchSupport::TakeTurns(oursFirst, runOurs, runTheirs);
    if (mine.status != 0 || peer.status != 0 || flushed.status != 0) {
      state.SkipWithError(mine.status != 0 ? "copy-files failed" : "debugfs rdump failed");
      break;
    }
    runs.Add(mine, peer);
    ChildRun both = peer;
    both.seconds += flushed.seconds;
    both.cpuSeconds += flushed.cpuSeconds;
    synced.Add(mine, both);
  }
  Run({"rm", "-rf", ours, theirs});
  runs.Report(state, "rdump");
  state.counters["rdump_sync_s"] = benchmark::Counter(synced.theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio_to_synced"] = synced.theirs > 0 ? synced.ours / synced.theirs : 0;
}

}  // namespace

BENCHMARK(CopyFiles)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(CopyFilesToFolder)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
