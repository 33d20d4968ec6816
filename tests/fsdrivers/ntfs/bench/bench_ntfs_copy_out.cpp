// The host's cp-out of a whole NTFS tree beside ntfscat of every file on
// the same volume bytes, each as whole processes, and the driver's own walk
// and read of the tree in this process: CORVANE_BENCH_FILES files (default
// 20,000) of CORVANE_BENCH_FILE_KIB KiB each (default 100, a 2 GiB tree)
// in folders of 1,000, applied by wimapply to a mkntfs volume that sits in
// the one partition of an sfdisk image made in TMPDIR. ntfscat reads the
// bare volume (it takes no partition offset), which holds the same bytes.
// The peak resident size of each copy is reported beside its time. A
// program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/support/copy_out_bench.h"
#include "tests/fsdrivers/ntfs/bench/bench_tree.h"
#include "tests/support/process.h"

namespace {

using NtfsBench::Setting;

void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Image {
  std::filesystem::path dir;
  std::string disk, volume, list;
  static constexpr uint64_t kOffset = 1 << 20;

  Image() {
    dir = NtfsBench::MakeTempFolder("corvane-ntfs-bench");
    const uint64_t files = Setting("CORVANE_BENCH_FILES", 20000), kib = Setting("CORVANE_BENCH_FILE_KIB", 100);
    const std::filesystem::path src = dir / "src";
    NtfsBench::WriteTree(src, dir / "paths", files, kib);
    list = (dir / "paths").string();
    const uint64_t bytes = (files * (kib + 8) * 1024) * 12 / 10 + (64 << 20);
    volume = (dir / "volume.img").string();
    Run({"truncate", "-s", std::to_string(bytes), volume});
    Run({"mkntfs", "-F", "-Q", "-q", "-p", "2048", volume});
    Run({"wimcapture", src.string(), (dir / "tree.wim").string()});
    std::filesystem::remove_all(src);
    Run({"wimapply", (dir / "tree.wim").string(), "1", volume});
    std::filesystem::remove(dir / "tree.wim");
    disk = (dir / "disk.img").string();
    Run({"truncate", "-s", std::to_string(bytes + 2 * kOffset), disk});
    Run({"sfdisk", "-q", "--no-reread", disk},
        "label: dos\nstart=2048, size=" + std::to_string(bytes / 512) + ", type=7\n");
    Run({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  }
  ~Image() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Image& Shared() {
  static Image image;
  return image;
}

void BM_HostCopyOut(benchmark::State& state) {
  Image& image = Shared();
  BenchSupport::TimeCopies(state, image.dir / "ours", false,
                           {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", image.disk, "cp-out", "--disk",
                            "0", "--partition", "1", "/", (image.dir / "ours").string()});
}

// ntfscat of every file, one process per file as a user would run it, into
// copies of its own.
void BM_NtfscatEach(benchmark::State& state) {
  Image& image = Shared();
  const std::filesystem::path out = image.dir / "theirs";
  BenchSupport::TimeCopies(state, out, true,
                           {"sh", "-c",
                            "n=0; while IFS= read -r p; do n=$((n+1)); ntfscat -f \"$1\" \"$p\" > \"$2/$n\" || exit 1; "
                            "done < \"$3\"; sync -f \"$2\"",
                            "sh", image.volume, out.string(), image.list});
}

void BM_DriverReadTree(benchmark::State& state) {
  Image& image = Shared();
  ntfs::InstallNTFSDriver();
  std::vector<char> buffer(65536);
  uint64_t bytes = 0;
  for (auto _ : state) bytes = BenchSupport::MountAndReadTree(image.disk, Image::kOffset / 512, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

BENCHMARK(BM_DriverReadTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_HostCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NtfscatEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_HostCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
