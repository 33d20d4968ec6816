// NTFS cluster growth from 4 KiB to 64 KiB against the tools making the
// same result: mkntfs -Q -c 65536 on the target, then wimcapture of the
// source and wimapply onto the target. Ours writes the grown volume onto a
// second image of the same size; the growth in place on the source image
// is timed beside it. Each run is a child process, for its wall time and
// peak resident size; peer and ours take turns. A program to run by hand,
// not a test. The volume is the one of ntfs_bench_volume.h (32 GiB with
// 200000 files for the full size); CORVANE_NTFS_BENCH_RUNS sets the runs
// (2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/ntfs/ntfs_bench_volume.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using NtfsBench::FileCount;
using NtfsBench::UsedPercent;
using NtfsBench::Volume;
using NtfsBench::VolumeBytes;

constexpr uint32_t kNewClusterBytes = 65536;

// Onto `target`, or in place when it is empty.
int OurGrowth(const std::string& source, const std::string& target) {
  const TestSupport::FileSimpleDisk::Options options{512, true, false, false};
  TestSupport::FileSimpleDisk sourceDisk(source, options);
  std::unique_ptr<TestSupport::FileSimpleDisk> targetDisk;
  if (!target.empty()) targetDisk = std::make_unique<TestSupport::FileSimpleDisk>(target, options);
  resizer::NTFSProcessor s;
  s.SetPlacement(&sourceDisk, 512, 0, VolumeBytes() / 512, nullptr, nullptr, nullptr, nullptr);
  resizer::NTFSProcessor d;
  d.SetPlacement(targetDisk ? targetDisk.get() : &sourceDisk, 512, 0, VolumeBytes() / 512, nullptr, nullptr, nullptr,
                 nullptr);
  resizer::OperationParameters parameters;
  parameters.BlockSize = kNewClusterBytes / 512;
  try {
    s.ReadSuperblock();
    s.ReadControlStructures(0, nullptr);
    d.CalculateParameters(parameters, &s);
    d.Resize(s);
  } catch (const Common::Error&) {
    return 1;
  }
  return 0;
}

// Says which step failed, with what the tool printed.
int PeerGrowth(const std::string& source, const std::string& target, const std::string& wim) {
  TestSupport::ToolOutput({"rm", "-f", wim});
  const std::vector<std::vector<std::string>> steps = {
      {"mkntfs", "-F", "-Q", "-q", "-c", std::to_string(kNewClusterBytes), target},
      {"wimcapture", source, wim},
      {"wimapply", wim, target},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const TestSupport::RunResult r = TestSupport::RunProgram(steps[i]);
    if (r.status != 0) {
      std::fprintf(stderr, "%s failed (%d): %s%s\n", steps[i][0].c_str(), r.status, r.out.c_str(), r.err.c_str());
      return static_cast<int>(i) + 1;
    }
  }
  TestSupport::ToolOutput({"rm", "-f", wim});
  return 0;
}

std::string FreshTarget(const Volume& volume) {
  const std::string target = volume.Dir() + "/target.img";
  TestSupport::ToolOutput({"rm", "-f", target});
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(VolumeBytes()), target});
  return target;
}

void BM_GrowClusters4KiBTo64KiB(benchmark::State& state) {
  Volume& volume = Volume::Get();
  double ours = 0, peer = 0, inPlace = 0;
  long oursKiB = 0, peerKiB = 0, inPlaceKiB = 0;
  const std::string wim = volume.Dir() + "/peer.wim";
  for (auto _ : state) {
    std::string target = FreshTarget(volume);
    const TestSupport::ChildRun p = TestSupport::InChild([&] { return PeerGrowth(volume.Path(), target, wim); });
    target = FreshTarget(volume);
    const std::string source = volume.Fresh(VolumeBytes());
    TestSupport::ChildRun o = TestSupport::InChild([&] { return OurGrowth(source, target); });
    // A growth the tool rejects is no result.
    if (o.status == 0 && TestSupport::RunProgram({"ntfsresize", "--check", "-f", target}).status != 0) o.status = 2;
    TestSupport::ToolOutput({"rm", "-f", target});
    const TestSupport::ChildRun i = TestSupport::InChild([&] { return OurGrowth(source, ""); });
    TestSupport::ToolOutput({"rm", "-f", source});
    if (p.status != 0 || o.status != 0 || i.status != 0) {
      state.SkipWithError(p.status != 0 ? "the peer failed" : o.status != 0 ? "our growth failed" : "in place failed");
      break;
    }
    state.SetIterationTime(o.seconds);
    ours += o.seconds;
    peer += p.seconds;
    inPlace += i.seconds;
    oursKiB = std::max(oursKiB, o.peakKiB);
    peerKiB = std::max(peerKiB, p.peakKiB);
    inPlaceKiB = std::max(inPlaceKiB, i.peakKiB);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ours_s"] = ours / runs;
  state.counters["peer_s"] = peer / runs;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.counters["in_place_s"] = inPlace / runs;
  state.counters["used_pct"] = volume.UsedPercentMade();
  state.counters["ours_peak_MiB"] = static_cast<double>(oursKiB) / 1024;
  state.counters["in_place_peak_MiB"] = static_cast<double>(inPlaceKiB) / 1024;
  state.counters["peer_peak_MiB"] = static_cast<double>(peerKiB) / 1024;
  state.SetLabel(std::to_string(VolumeBytes() >> 30) + " GiB, " + std::to_string(FileCount()) + " files, " +
                 std::to_string(UsedPercent()) + "% used");
}

BENCHMARK(BM_GrowClusters4KiBTo64KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(static_cast<benchmark::IterationCount>(NtfsBench::Setting("CORVANE_NTFS_BENCH_RUNS", 2)));

}  // namespace

BENCHMARK_MAIN();
