// The host's cp-out of a whole FAT32 tree beside mcopy -s, each as a whole
// process over the same image, and the driver's own walk and read of the
// tree in this process (what cp-out costs without writing and syncing the
// local copies): CORVANE_BENCH_FILES files (default 4000) of
// CORVANE_BENCH_FILE_KIB KiB each (default 64) in directories of 100, in
// one partition of an sfdisk image made in TMPDIR. mcopy runs bare and
// followed by sync -f on its copy, the durability cp-out gives. The peak resident size
// of each copy is reported beside its time. A program to run by hand, not
// a test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/copy_out_bench.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Image {
  std::filesystem::path dir;
  std::string image;
  uint64_t offset = 2048 * 512;

  Image() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fat-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    image = (dir / "disk.img").string();
    const uint64_t files = Setting("CORVANE_BENCH_FILES", 4000), kib = Setting("CORVANE_BENCH_FILE_KIB", 64);
    const uint64_t sectors = (files * (kib + 4) * 2 * 11 / 10) + 200000;
    Run({"truncate", "-s", std::to_string((sectors + 4096) * 512), image});
    TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image},
                            "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=c\n");
    Run({"mkfs.fat", "-F", "32", "--offset", "2048", image, std::to_string(sectors / 2)});
    const std::filesystem::path src = dir / "src";
    std::vector<char> data(kib * 1024);
    for (uint64_t i = 0; i < files; ++i) {
      const std::filesystem::path d = src / ("directory " + std::to_string(i / 100));
      std::filesystem::create_directories(d);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i * 131 + k * 7) >> 3);
      std::ofstream(d / ("file number " + std::to_string(i) + ".bin"), std::ios::binary).write(data.data(), data.size());
    }
    Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", image + "@@" + std::to_string(offset), src.string(), "::/"});
    std::filesystem::remove_all(src);
  }
  ~Image() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  static void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
  }
};

Image& Shared() {
  static Image image;
  return image;
}

using BenchSupport::Copy;
using BenchSupport::ReadTree;

void BM_HostCopyOut(benchmark::State& state) {
  Image& image = Shared();
  long peak = 0;
  for (auto _ : state) {
    const std::filesystem::path out = image.dir / "ours";
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
    peak = Copy({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", image.image, "cp-out", "--disk", "0",
                 "--partition", "1", "/", out.string()});
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

// mcopy leaves its copies in the page cache; cp-out reports done only once
// they are on disk. With `sync`, the same durability on the peer: sync -f
// on the copy.
void McopyOut(benchmark::State& state, bool sync) {
  Image& image = Shared();
  long peak = 0;
  for (auto _ : state) {
    const std::filesystem::path out = image.dir / "theirs";
    state.PauseTiming();
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    state.ResumeTiming();
    peak = Copy({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-n", "-i",
                 image.image + "@@" + std::to_string(image.offset), "::/*", out.string()});
    if (sync) peak = std::max(peak, Copy({"sync", "-f", out.string()}));
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_McopyOut(benchmark::State& state) { McopyOut(state, false); }
void BM_McopyOutThenSync(benchmark::State& state) { McopyOut(state, true); }

void BM_DriverReadTree(benchmark::State& state) {
  Image& image = Shared();
  std::vector<char> buffer(65536);
  uint64_t bytes = 0;
  for (auto _ : state) {
    TestSupport::FileSimpleDisk disk(image.image, 512, false);
    InstallFATDriver();
    FileSystemMountHandler* h = OpenFileSystemHandler(&disk, image.offset / 512, disk.SectorCount() - image.offset / 512,
                                                      0x7A79B000, nullptr, nullptr, 0);
    if (!h) throw std::runtime_error("no FAT volume");
    h->AddRef();
    std::unique_ptr<rio_dir> root(h->OpenRoot());
    ReleaseFileSystemHandler(h);
    bytes = ReadTree(*root, buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

BENCHMARK(BM_DriverReadTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_McopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_McopyOutThenSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
