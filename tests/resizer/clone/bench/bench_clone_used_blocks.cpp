// A used-block clone of an ext2 volume of 1 or 8 GiB, half full of files,
// from one image to a second one, run by run beside `partclone.extfs -b -O`
// copying the same source to a copy of the same empty target. Our clone is
// the transmitter, the stream and the receiver, each in a child process so
// that its peak resident size is its own; the counters give partclone's
// time, our time over it ("ratio") and both peaks. The images live in
// TMPDIR. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/clone_transmitter.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/child_run.h"

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

using Run = TestSupport::ChildRun;
using TestSupport::InChild;

int Shell(const std::string& command) { return system(command.c_str()) == 0 ? 0 : 1; }

// Half the volume in files of 64 MiB, 1 MiB and 16 KiB.
std::string MakeSource(const std::string& dir, uint64_t bytes) {
  const std::string content = dir + "/content";
  const std::string image = dir + "/source.img";
  std::string script = "mkdir -p " + content + "/big " + content + "/small && cd " + content + " && ";
  const uint64_t big = bytes / 2 / (64 << 20) * 3 / 4;
  script += "for i in $(seq 1 " + std::to_string(big) + "); do head -c 64M /dev/urandom > big/b$i; done; ";
  script += "for i in $(seq 1 " + std::to_string(bytes / 2 / 4 / (1 << 20)) +
            "); do head -c 1M /dev/urandom > small/m$i; done; ";
  script += "for i in $(seq 1 2000); do head -c 16K /dev/urandom > small/k$i; done";
  if (Shell(script) != 0) throw std::runtime_error("cannot fill " + content);
  if (Shell("truncate -s " + std::to_string(bytes) + " " + image + " && mke2fs -q -F -t ext2 -b 4096 -d " + content +
            " " + image) != 0)
    throw std::runtime_error("mke2fs failed");
  Shell("rm -rf " + content);
  return image;
}

int OurClone(const std::string& from, const std::string& to) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk source(from, options);
  options.writable = true;
  TestSupport::FileSimpleDisk target(to, options);
  resizer::PartitionInformation record;
  record.Drive = &source;
  record.Size = source.GetMaxAbsSector() + 1;
  record.FSType = 6;
  if (resizer::ReadInformation(record).Failed()) return 2;
  std::unique_ptr<resizer::CloneTransmitter> transmitter;
  if (resizer::CloneTransmitter::Create(
          std::unique_ptr<o_file>(new CloneTestSupport::ReceivingSink({{&target, 0, record.Size, 0}})), transmitter)
          .Failed())
    return 3;
  resizer::VolumeDescription description;
  transmitter->AddImage(1, record, description, false);
  return transmitter->Commit(nullptr, nullptr, nullptr).Failed() ? 4 : 0;
}

void UsedBlockClone(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * kGiB;
  TestSupport::TempDir dir("clone-bench");
  const std::string source = MakeSource(dir.Path(), bytes);
  const std::string ours = dir.Path() + "/ours.img";
  const std::string theirs = dir.Path() + "/theirs.img";
  double ourTime = 0, theirTime = 0;
  long ourPeak = 0, theirPeak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Shell("rm -f " + ours + " " + theirs + " && truncate -s " + std::to_string(bytes) + " " + ours + " " + theirs);
    Shell("sync");
    // A child starts with the parent's resident pages: the parent's free
    // heap goes back first, so that each peak is the work's own.
    malloc_trim(0);
    state.ResumeTiming();
    const Run mine = InChild([&] { return OurClone(source, ours); });
    const Run peer = InChild([&] {
      return Shell("partclone.extfs -q -b -s " + source + " -O " + theirs + " > /dev/null 2>&1");
    });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError("a clone failed");
      break;
    }
    ourTime += mine.seconds;
    theirTime += peer.seconds;
    ourPeak = std::max(ourPeak, mine.peakKiB);
    theirPeak = std::max(theirPeak, peer.peakKiB);
  }
  state.counters["ours_s"] = benchmark::Counter(ourTime, benchmark::Counter::kAvgIterations);
  state.counters["partclone_s"] = benchmark::Counter(theirTime, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirTime > 0 ? ourTime / theirTime : 0;
  state.counters["peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["partclone_peak_KiB"] = static_cast<double>(theirPeak);
}

}  // namespace

BENCHMARK(UsedBlockClone)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
