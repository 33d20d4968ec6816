// corvane_host vfs-ls -l -R over a local tree of 100,000 entries (100
// folders of 1,000 entries), beside find printing kind, permissions, size,
// time and path of each; both as whole processes with a warm page cache.
// The listing holds one iterator per level, so its peak memory stays the
// same whatever the tree's size (compare with BENCH_VFS_ENTRIES smaller).
// The host's side must take no longer than find (ratio at most 1.0). Run
// with repetitions; the two are interleaved:
//   bench_vfs_local_ls --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

const std::string& Folder() {
  // Removed with the tree at exit.
  static TestSupport::TempDir dir("corvane-bench-vfs-ls");
  static const std::string path = [] {
    const uint64_t entries = BenchSupport::Setting("BENCH_VFS_ENTRIES", 100000);
    const std::string root = dir.Path();
    const uint64_t folders = 100, each = entries / folders;
    for (uint64_t d = 0; d < folders; ++d) {
      const std::string folder = root + "/d" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      for (uint64_t f = 0; f + 1 < each; ++f) {
        const int fd = open((folder + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
      }
    }
    BenchSupport::Run({"find", root, "-printf", "%y"});
    return root;
  }();
  return path;
}

void Report(benchmark::State& state, const TestSupport::ChildRun& run) {
  if (run.status != 0) state.SkipWithError("the program failed");
  state.SetIterationTime(run.seconds);
  state.counters["peak_rss_mib"] = static_cast<double>(run.peakKiB) / 1024;
}

void HostListing(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             return BenchSupport::Exec(
                 {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "vfs-ls", "-l", "-R", folder});
           }));
}

void Find(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state)
    Report(state, TestSupport::InChild([&] {
             return BenchSupport::Exec({"find", folder, "-printf", "%y %m %s %T@ %p\\n"});
           }));
}

BENCHMARK(HostListing)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Find)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
