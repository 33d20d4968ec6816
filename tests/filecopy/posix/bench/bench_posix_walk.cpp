// The walk of a tree of 100,000 entries (100 folders of 1,000 files) through
// the local iterators, reading names, kinds, sizes, modes and times, beside
// `find DIR -printf '%y %s %m %T@ %p\n' > /dev/null` over the same tree.
// The tree is made once in the temporary folder and removed at exit (or
// CORVANE_BENCH_TREE names one); both walk it warm. Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// for interleaved figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

constexpr int kFolders = 100;
constexpr int kFiles = 1000;

const std::string& Tree() {
  // A tree made here is removed at exit; one named by CORVANE_BENCH_TREE
  // is left as it was.
  static std::unique_ptr<TestSupport::TempDir> made;
  static const std::string tree = [] {
    if (const char* given = getenv("CORVANE_BENCH_TREE")) return std::string(given);
    made.reset(new TestSupport::TempDir("corvane-walk"));
    const std::string root = made->Path();
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = root + "/d" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFiles; ++f) {
        const int fd = open((folder + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
          if (write(fd, "x", f % 3) < 0) abort();
          close(fd);
        }
      }
    }
    return root;
  }();
  return tree;
}

uint64_t Walk(rio_dir& dir) {
  uint64_t sum = 0;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) return 0;
  for (; !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    const uint32_t kind = it->GetFileType();
    sum += it->GetSize() + it->GetMode() + it->GetModificationTime() + (name ? name[0] : 0);
    if (kind == EntryKinds::kDirectory) {
      std::unique_ptr<rio_dir> child(dir.OpenDirectoryAt(it.get()));
      if (child) sum += Walk(*child);
    }
  }
  return sum;
}

void BM_IteratorWalk(benchmark::State& state) {
  posix_dir root(Tree());
  for (auto _ : state) benchmark::DoNotOptimize(Walk(root));
  state.SetItemsProcessed(state.iterations() * kFolders * (kFiles + 1));
}

void BM_FindPrintf(benchmark::State& state) {
  const std::string tree = Tree();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", tree.c_str(), "-printf", "%y %s %m %T@ %p\n", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFiles + 1));
}

BENCHMARK(BM_IteratorWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
