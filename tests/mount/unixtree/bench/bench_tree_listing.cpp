// A recursive long listing of 100,000 entries (100 folders of 1,000 files)
// below a mountable served over a local folder, beside find printing the
// same fields of the same folder; the page cache is warm for both. The
// listing holds one iterator per level, so its memory does not grow with
// the tree. The tree's side must take no longer than find (a ratio of at
// most 1.0). Run with repetitions; the two are interleaved:
//   bench_tree_listing --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "common/text.h"
#include "mount/unixtree/mountable.h"
#include "mount/unixtree/mounted_dir.h"
#include "tests/support/process.h"

namespace {

class FolderMountable : public UnixTree::Mountable {
 public:
  explicit FolderMountable(const std::string& folder) : Mountable(false) { SetMountDirectory(folder); }
  ~FolderMountable() override {
    Shutdown();
  }
  bool Mount() override { return true; }
  bool Unmount() override { return true; }
  i_dir* OpenParent() override { return nullptr; }
  i_dir::iterator* GetParentIterator() override { return nullptr; }
  void Keep() { SetMountDirectory(std::string()); }
};

const std::string& Folder() {
  static TestSupport::TempDir dir("corvane-bench-tree");  // removed at exit
  static const std::string path = [] {
    const std::string root = dir.Path();
    for (int d = 0; d < 100; ++d) {
      const std::string folder = root + "/d" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      for (int f = 0; f < 999; ++f) {
        const int fd = open((folder + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
      }
    }
    TestSupport::RunProgram({"find", root, "-printf", "%y"});
    return root;
  }();
  return path;
}

uint64_t ListBelow(i_dir& dir, const std::string& shown, FILE* out) {
  uint64_t count = 0;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  for (; it && !it->HasError(); it->Next()) {
    std::string name;
    Common::Utf16ToUtf8(name, it->GetName());
    const bool folder = EntryKinds::IsDirectory(it->GetKind());
    std::fprintf(out, "%c %o %" PRIu64 " %" PRIu64 " %s/%s\n", folder ? 'd' : 'f', it->GetMode() & 07777,
                 it->GetSize(), it->GetModificationTime(), shown.c_str(), name.c_str());
    ++count;
    if (folder) {
      std::unique_ptr<i_dir> child(dir.OpenDirectoryAt(it.get()));
      if (child) count += ListBelow(*child, shown + "/" + name, out);
    }
  }
  return count;
}

void TreeListing(benchmark::State& state) {
  const std::string& folder = Folder();
  FolderMountable device(folder);
  FILE* out = std::fopen("/dev/null", "w");
  uint64_t entries = 0;
  for (auto _ : state) {
    UnixTree::MountedDir root("/", &device, 130, "sdz1:");
    entries = ListBelow(root, "sdz1:", out);
  }
  std::fclose(out);
  device.Keep();
  if (entries != 100 * 1000) state.SkipWithError("the listing missed entries");
  state.counters["entries"] = static_cast<double>(entries);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void Find(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state) {
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"sh", "-c", "find \"$0\" -printf '%y %m %s %T@ %p\\n' > /dev/null", folder});
    if (r.status != 0) state.SkipWithError("find failed");
  }
}

BENCHMARK(TreeListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Find)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
