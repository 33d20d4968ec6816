// The host's sectors commands beside the tools that do the same to an image
// file, run by run (ours first, then theirs), the page cache warm: search
// of the whole disk for a pattern of 4, 64 or 4,096 bytes placed at its end
// beside `LC_ALL=C grep -c -aP` over the file; fill of the disk beside
// `dd if=/dev/zero of=IMG conv=notrunc,fsync`; copy of its first half onto
// its second beside dd with the same flags. Our writers answer only after
// a barrier covers their writes, so the peer ends with one too (fsync):
// without it dd only dirties the page cache. The disk is CORVANE_BENCH_SECTORS_MIB MiB (default
// 1024) of random bytes behind a dos label, made in TMPDIR. The counters
// give both wall times, their ratio and both peak resident sizes. A
// program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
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

struct Disk {
  TestSupport::TempDir dir{"sectors-bench"};
  std::string image;
  uint64_t bytes = 0;

  Disk() {
    bytes = Setting("CORVANE_BENCH_SECTORS_MIB", 1024) << 20;
    image = dir / "disk.img";
    Run({"bash", "-c", "set -e; head -c " + std::to_string(bytes) + " /dev/urandom > " + image});
    Run({"sfdisk", "-q", "--no-reread", image}, "label: dos\nstart=2048, type=83\n");
  }
  std::vector<std::string> Host(std::vector<std::string> args) const {
    std::vector<std::string> argv{CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", image, "sectors"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

struct Totals {
  double ours = 0, theirs = 0;
  long ourKiB = 0, theirKiB = 0;
  void Add(const ChildRun& mine, const ChildRun& peer) {
    ours += mine.seconds;
    theirs += peer.seconds;
    ourKiB = std::max(ourKiB, mine.peakKiB);
    theirKiB = std::max(theirKiB, peer.peakKiB);
  }
  void Report(benchmark::State& state, const char* peer) const {
    state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters[std::string(peer) + "_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["ours_peak_MiB"] = static_cast<double>(ourKiB) / 1024;
    state.counters[std::string(peer) + "_peak_MiB"] = static_cast<double>(theirKiB) / 1024;
  }
};

void Pair(benchmark::State& state, const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
          const char* peer, int theirStatus = 0) {
  Totals totals;
  // One untimed run of each warms the page cache.
  (void)InChild([&] { return Exec(ours); });
  (void)InChild([&] { return Exec(theirs); });
  for (auto _ : state) {
    const ChildRun mine = InChild([&] { return Exec(ours); });
    const ChildRun peerRun = InChild([&] { return Exec(theirs); });
    if (mine.status != 0 || peerRun.status != theirStatus) {
      state.SkipWithError(mine.status != 0 ? "ours failed" : "the peer failed");
      break;
    }
    totals.Add(mine, peerRun);
  }
  totals.Report(state, peer);
}

void Search(benchmark::State& state) {
  const Disk disk;
  const uint64_t length = state.range(0);
  // The pattern: the disk's last bytes, made printable so that grep, which
  // matches within lines, sees it whole; both find it only at the end.
  Run({"bash", "-c", "head -c " + std::to_string(length) + " /dev/urandom | tr -c 'A-Za-z0-9' 'x' | dd of=" +
                         disk.image + " bs=1 seek=" + std::to_string(disk.bytes - length) +
                         " conv=notrunc status=none"});
  const TestSupport::RunResult tail =
      TestSupport::RunProgram({"bash", "-c", "tail -c " + std::to_string(length) + " " + disk.image + " | xxd -p | tr -d '\\n'"});
  const std::string hex = tail.out;
  std::string escaped;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) escaped += "\\x" + hex.substr(i, 2);
  Pair(state,
       disk.Host({"search", "--disk", "0", "--at", "0", "--length", std::to_string(disk.bytes) + "B", "--hex", hex}),
       {"env", "LC_ALL=C", "grep", "-c", "-aP", escaped, disk.image}, "grep");
}

void Fill(benchmark::State& state) {
  const Disk disk;
  Pair(state,
       disk.Host({"fill", "--disk", "0", "--at", "1M", "--length", std::to_string(disk.bytes - (1 << 20)) + "B",
                  "--byte", "00", "--commit"}),
       {"dd", "if=/dev/zero", "of=" + disk.image, "bs=1M", "seek=1", "count=" + std::to_string((disk.bytes >> 20) - 1),
        "conv=notrunc,fsync", "status=none"},
       "dd");
}

void Copy(benchmark::State& state) {
  const Disk disk;
  const uint64_t half = disk.bytes / 2;
  Pair(state,
       disk.Host({"copy", "--disk", "0", "--at", "0", "--length", std::to_string(half) + "B", "--to-disk", "0",
                  "--to-at", std::to_string(half) + "B", "--commit"}),
       {"dd", "if=" + disk.image, "of=" + disk.image, "bs=1M", "count=" + std::to_string(half >> 20),
        "seek=" + std::to_string(half >> 20), "conv=notrunc,fsync", "status=none"},
       "dd");
}

}  // namespace

BENCHMARK(Search)->Arg(4)->Arg(64)->Arg(4096)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Fill)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Copy)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
