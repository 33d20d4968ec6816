// The host's put of one large file into an empty ext4 partition beside
// debugfs write into the same partition cut out bare (followed by a sync of
// the image, as put ends behind the device's flush): CORVANE_BENCH_PUT_MIB
// MiB (default 256) of mixed bytes, on images made in TMPDIR by mkfs.ext4
// without metadata checksums, each run from a fresh copy. The peak resident
// size of each is reported beside its time. A program to run by hand, not a
// test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/copy_out_bench.h"
#include "tests/support/process.h"

namespace {

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Images {
  std::filesystem::path dir;
  std::string source, disk, bare;

  Images() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-ext-put-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    source = (dir / "source.bin").string();
    disk = (dir / "disk.img").string();
    bare = (dir / "bare.img").string();
    const uint64_t mib = Setting("CORVANE_BENCH_PUT_MIB", 256);
    std::vector<char> data(1 << 20);
    std::ofstream out(source, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i * 131 + k * 7) >> 3);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    out.close();
    const uint64_t sectors = (mib * 4 + 256) * 1024;
    Run({"truncate", "-s", std::to_string((sectors + 4096) * 512), disk});
    TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", disk},
                            "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=83\n");
    Run({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-E", "offset=1048576", disk, std::to_string(sectors / 2) + "k"});
    Run({"dd", "if=" + disk, "of=" + bare, "bs=1M", "skip=1", "conv=sparse", "status=none"});
  }
  ~Images() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // A fresh copy of `image` to change.
  std::string Fresh(const std::string& image) const {
    const std::string copy = image + ".run";
    Run({"cp", "--sparse=always", image, copy});
    return copy;
  }
};

Images& Shared() {
  static Images images;
  return images;
}

void BM_HostPut(benchmark::State& state) {
  Images& images = Shared();
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string disk = images.Fresh(images.disk);
    state.ResumeTiming();
    peak = BenchSupport::Copy({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", disk, "put", "--disk", "0",
                               "--partition", "1", images.source, "/big.bin", "--commit"});
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_DebugfsWrite(benchmark::State& state) {
  Images& images = Shared();
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bare = images.Fresh(images.bare);
    state.ResumeTiming();
    peak = BenchSupport::Copy({"sh", "-c", "debugfs -w -R 'write " + images.source + " big.bin' " + bare +
                                               " >/dev/null 2>&1 && sync " + bare});
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

// Interleaved: ours, theirs, ours, theirs.
BENCHMARK(BM_HostPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DebugfsWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DebugfsWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
