// The host's put -R of a whole tree into a blank NTFS volume beside
// wimapply of the same tree (captured once by wimcapture) onto a copy of the
// same blank volume, each as a whole process, interleaved: CORVANE_BENCH_FILES
// files (default 10,000) in folders of 1,000, all of CORVANE_BENCH_FILE_KIB
// KiB (default 100) but for CORVANE_BENCH_LARGE files of
// CORVANE_BENCH_LARGE_MIB MiB (default 4 of 16), about 1 GiB in all. The
// volume is made by mkntfs in the one partition of an sfdisk image in
// TMPDIR; wimapply writes the bare volume (it takes no partition offset).
// Both start from a fresh copy each run and end behind a flush of the image
// (wimapply followed by sync). The peak resident size of each is reported
// beside its time. A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fsdrivers/ntfs/bench/bench_tree.h"
#include "tests/support/copy_out_bench.h"
#include "tests/support/process.h"

namespace {

using NtfsBench::Setting;

void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Images {
  std::filesystem::path dir;
  std::string src, wim, blankDisk, blankVolume, disk, volume;
  static constexpr uint64_t kOffset = 1 << 20;

  Images() {
    dir = NtfsBench::MakeTempFolder("corvane-ntfs-put");
    const uint64_t files = Setting("CORVANE_BENCH_FILES", 10000), kib = Setting("CORVANE_BENCH_FILE_KIB", 100);
    const uint64_t large = Setting("CORVANE_BENCH_LARGE", 4), largeMib = Setting("CORVANE_BENCH_LARGE_MIB", 16);
    src = (dir / "src").string();
    NtfsBench::WriteTree(src, dir / "paths", files - large, kib);
    std::vector<char> data(1 << 20);
    for (uint64_t i = 0; i < large; ++i) {
      std::filesystem::create_directories(src + "/large");
      std::ofstream out(src + "/large/large " + std::to_string(i) + ".bin", std::ios::binary);
      for (uint64_t m = 0; m < largeMib; ++m) {
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((m * 977 + k * 13 + i) >> 2);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
      }
    }
    const uint64_t bytes = ((files - large) * (kib + 8) * 1024 + large * largeMib * (1 << 20)) * 13 / 10 + (64 << 20);
    wim = (dir / "tree.wim").string();
    Run({"wimcapture", src, wim});
    blankVolume = (dir / "blank-volume.img").string();
    Run({"truncate", "-s", std::to_string(bytes), blankVolume});
    Run({"mkntfs", "-F", "-Q", "-q", "-p", "2048", blankVolume});
    blankDisk = (dir / "blank-disk.img").string();
    Run({"truncate", "-s", std::to_string(bytes + 2 * kOffset), blankDisk});
    Run({"sfdisk", "-q", "--no-reread", blankDisk},
        "label: dos\nstart=2048, size=" + std::to_string(bytes / 512) + ", type=7\n");
    Run({"dd", "if=" + blankVolume, "of=" + blankDisk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
    disk = (dir / "disk.img").string();
    volume = (dir / "volume.img").string();
  }
  ~Images() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Images& Shared() {
  static Images images;
  return images;
}

// One run per iteration onto a fresh copy of `blank` at `target`, the copy
// made outside the timing; the peak resident size as a counter.
void TimeRuns(benchmark::State& state, const std::string& blank, const std::string& target,
              const std::vector<std::string>& argv) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"cp", "--sparse=always", blank, target});
    Run({"sync", "-f", target});
    state.ResumeTiming();
    peak = BenchSupport::Copy(argv);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_HostPutTree(benchmark::State& state) {
  Images& im = Shared();
  TimeRuns(state, im.blankDisk, im.disk,
           {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", im.disk, "put", "--disk", "0",
            "--partition", "1", "-R", im.src, "/tree", "--commit"});
}

void BM_Wimapply(benchmark::State& state) {
  Images& im = Shared();
  TimeRuns(state, im.blankVolume, im.volume,
           {"sh", "-c", "wimapply \"$1\" 1 \"$2\" >/dev/null && sync -f \"$2\"", "sh", im.wim, im.volume});
}

BENCHMARK(BM_HostPutTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Wimapply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostPutTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Wimapply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
