// The host's merge-volumes --commit of a whole volume into its empty
// neighbour on the same image, as a whole process, beside `cp -a` of the
// same tree between the two volumes mounted with fuse2fs (the source
// read-only; the target's unmount, which lands its writes, is timed with
// it), the two taking turns at going first, each run on fresh copies made
// outside the timing. The merge does more than the copy: it removes each
// source file once it is on the target, and resizes both volumes around
// the move; the ratio bounds what the move may cost. The volumes are ext4
// (mkfs.ext4 -O ^metadata_csum -d) or ext3 (mkfs.ext3 -d), one benchmark
// each. The tree is CORVANE_BENCH_TREE_MIB MiB (default 1024) in
// CORVANE_BENCH_FILES files (default 10000) of sizes spread around the
// mean, in folders of 100. Without FUSE the run is skipped with the reason.
// A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

// Two neighbouring partitions of `kind` and `mib` MiB each from 1 MiB on,
// the second filled from `tree`; their bytes as files `first` and `second`.
void MakeImage(const std::string &kind, const std::string &image, uint64_t mib,
               const std::string &tree, const std::string &first,
               const std::string &second) {
  const std::string sectors = std::to_string(mib << 11);
  BenchSupport::Run(
      {"truncate", "-s", std::to_string(((2 * mib) + 2) << 20), image});
  BenchSupport::Run(
      {"sfdisk", "-q", "--no-reread", image},
      "label: dos\nstart=2048, size=" + sectors +
          ", type=83\nstart=" + std::to_string(2048 + (mib << 11)) +
          ", size=" + sectors + ", type=83\n");
  for (const std::string *part : {&first, &second}) {
    BenchSupport::Run({"truncate", "-s", std::to_string(mib << 20), *part});
    std::vector<std::string> mkfs = {"mkfs." + kind, "-q", "-F"};
    if (kind == "ext4")
      mkfs.insert(mkfs.end(), {"-O", "^metadata_csum"});
    if (part == &second)
      mkfs.insert(mkfs.end(), {"-d", tree});
    mkfs.push_back(*part);
    BenchSupport::Run(mkfs);
    BenchSupport::Run({"dd", "if=" + *part, "of=" + image, "bs=1M",
                       "seek=" + std::to_string(part == &first ? 1 : 1 + mib),
                       "conv=notrunc,sparse", "status=none"});
  }
}

void MergeVolumes(benchmark::State &state, const std::string &kind) {
  TestSupport::TempDir dir("merge-volumes-bench");
  const uint64_t mib = BenchSupport::Setting("CORVANE_BENCH_TREE_MIB", 1024);
  const uint64_t files = BenchSupport::Setting("CORVANE_BENCH_FILES", 10000);
  const std::string tree = dir / "tree";
  // Sizes from 0 to twice the mean, so the tree holds about `mib`; made
  // by one program, the sizes stepping through the range.
  const uint64_t mean = (mib << 20) / (files == 0 ? 1 : files);
  BenchSupport::Run(
      {"python3", "-c",
       "import os,sys\n"
       "tree,files,top=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
       "pool=os.urandom(top)\n"
       "for i in range(files):\n"
       "  d=os.path.join(tree,'d%d'%(i//100)); os.makedirs(d,exist_ok=True)\n"
       "  open(os.path.join(d,'f%d'%i),'wb').write(pool[:(i*7919)%top])\n",
       tree, std::to_string(files), std::to_string(2 * mean + 1)});
  const uint64_t volumeMiB = mib * 5 / 4 + 256;
  const std::string base = dir / "base.img", baseFirst = dir / "base1.part",
                    baseSecond = dir / "base2.part";
  MakeImage(kind, base, volumeMiB, tree, baseFirst, baseSecond);
  BenchSupport::Run({"rm", "-rf", tree});
  const std::string ours = dir / "ours.img", first = dir / "first.part",
                    second = dir / "second.part";
  const std::string into = dir / "into.mnt", from = dir / "from.mnt";
  BenchSupport::Run({"mkdir", "-p", into, from});
  if (TestSupport::RunProgram(
          {"fuse2fs", "-o", "ro,fakeroot", baseSecond, from})
          .status != 0) {
    state.SkipWithError("fuse2fs cannot mount here: no cp -a to compare with");
    return;
  }
  TestSupport::RunProgram({"fusermount", "-u", from});
  BenchSupport::PairedRuns runs;
  bool oursFirst = true;
  for (auto _ : state) {
    state.PauseTiming();
    BenchSupport::Run({"rm", "-f", ours, first, second});
    BenchSupport::Run({"cp", "--sparse=always", base, ours});
    BenchSupport::Run({"cp", "--sparse=always", baseFirst, first});
    BenchSupport::Run({"cp", "--sparse=always", baseSecond, second});
    // The images' bytes in the page cache before either runs.
    BenchSupport::Run(
        {"bash", "-c", "cat " + ours + " " + second + " > /dev/null; sync"});
    state.ResumeTiming();
    TestSupport::ChildRun mine, peer;
    const auto runOurs = [&] {
      mine = TestSupport::InChild([&] {
        return BenchSupport::Exec(
            {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", ours,
             "merge-volumes", "--disk", "0", "--partition", "2", "--into", "1",
             "--commit"});
      });
    };
    const auto runTheirs = [&] {
      peer = TestSupport::InChild([&] {
        return BenchSupport::Exec(
            {"bash", "-c",
             "set -e; fuse2fs -o ro,fakeroot " + second + " " + from +
                 "; fuse2fs -o fakeroot " + first + " " + into + "; mkdir " +
                 into + "/merged; cp -a " + from + "/. " + into +
                 "/merged/ || { fusermount -u " + into + "; fusermount -u " +
                 from + "; exit 1; }; " + "fusermount -u " + into +
                 "; fusermount -u " + from});
      });
    };
    BenchSupport::TakeTurns(oursFirst, runOurs, runTheirs);
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0
                              ? "merge-volumes failed"
                              : "cp -a between the fuse2fs mounts failed");
      break;
    }
    runs.Add(mine, peer);
  }
  BenchSupport::Run({"rm", "-f", ours, first, second});
  runs.Report(state, "cp_a");
}

} // namespace

BENCHMARK_CAPTURE(MergeVolumes, ext4, std::string("ext4"))
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(MergeVolumes, ext3, std::string("ext3"))
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
