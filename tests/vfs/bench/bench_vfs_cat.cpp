// corvane_host vfs-cat of a 1 GiB local file to /dev/null beside cat, both
// as whole processes with a warm page cache. The host opens the file
// through the add-on's reader and, the file being local and /dev/null
// taking it, sends it in the kernel (sendfile); an output that refuses that
// gets 1,024,000-byte chunks through one buffer, so the peak memory is that
// buffer and the plug-in. Its time must stay within cat's (ratio at most
// 1.0). Run interleaved, with repetitions:
//   bench_vfs_cat --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// BENCH_VFS_CAT_MIB makes the file smaller.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/process.h"

namespace {

const std::string& File() {
  // Removed with its folder at exit.
  static TestSupport::TempDir dir("corvane-bench-vfs-cat");
  static const std::string path = [] {
    const uint64_t mib = BenchSupport::Setting("BENCH_VFS_CAT_MIB", 1024);
    const std::string file = dir.Path() + "/big";
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4093);
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (uint64_t m = 0; fd >= 0 && m < mib; ++m)
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    if (fd >= 0) close(fd);
    BenchSupport::Run({"cat", file});
    return file;
  }();
  return path;
}

void HostCat(benchmark::State& state) {
  BenchSupport::TimeGibibyteCat(state, {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "vfs-cat", File()},
                                "vfs-cat failed");
}

void Cat(benchmark::State& state) { BenchSupport::TimeGibibyteCat(state, {"cat", File()}, "cat failed"); }

BENCHMARK(HostCat)->Unit(benchmark::kMillisecond);
BENCHMARK(Cat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
