// The host's cat of one file by name in a hashed directory of 10,000 and
// of 100,000 entries beside debugfs cat on the same volume, each a whole
// process, the two interleaved (each round runs them in turn, the order
// changing every round), and the driver's lookup of that name on a cold
// mount in this process with the volume blocks it read. The volume is
// ext4 without metadata checksums in one partition of an sfdisk image
// made in TMPDIR: mkfs.ext4 -d from 1,000 empty files, e2fsck -fyD, the
// rest added by debugfs -w through the index (FIFOs, which debugfs makes
// fifty times faster than empty files; the file looked up is a regular
// one), e2fsck -fyD again. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr uint64_t kOffset = 2048 * 512;

std::string NameOf(uint64_t i) {
  char name[64];
  snprintf(name, sizeof name, "entry-%06llu-of-the-big-directory", static_cast<unsigned long long>(i));
  return name;
}

void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Volume {
  std::filesystem::path dir;
  std::string bare, image, name, content;

  explicit Volume(uint64_t entries) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-ext-lookup-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    bare = (dir / "bare.img").string();
    image = (dir / "disk.img").string();
    name = NameOf(entries / 2);
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    const std::filesystem::path src = dir / "src", local = dir / "content";
    std::ofstream(local, std::ios::binary) << content;
    std::filesystem::create_directories(src / "big");
    const uint64_t first = std::min<uint64_t>(entries, 1000);
    for (uint64_t i = 0; i < first; ++i) std::ofstream(src / "big" / NameOf(i));
    const uint64_t bytes = (64ull << 20) + entries * 1200;
    Run({"truncate", "-s", std::to_string(bytes), bare});
    Run({"mkfs.ext4", "-q", "-F", "-N", std::to_string(entries + 1000), "-O", "^metadata_csum", "-d", src.string(), bare});
    std::filesystem::remove_all(src);
    TestSupport::RunProgram({"e2fsck", "-fyD", bare});
    {
      // The rest go in through the index, as the kernel adds them.
      std::ofstream commands(dir / "commands");
      commands << "cd /big\n";
      for (uint64_t i = first; i < entries; ++i) {
        if (i == entries / 2)
          commands << "write " << local.string() << " " << NameOf(i) << "\n";
        else
          commands << "mknod " << NameOf(i) << " p\n";
      }
    }
    Run({"debugfs", "-w", "-f", (dir / "commands").string(), bare});
    TestSupport::RunProgram({"e2fsck", "-fyD", bare});
    const TestSupport::RunResult check = TestSupport::RunProgram({"e2fsck", "-fn", bare});
    if (check.status != 0) throw std::runtime_error("e2fsck -fn: " + check.out);
    const TestSupport::RunResult dump = TestSupport::RunProgram({"debugfs", "-R", "htree_dump /big", bare});
    if (dump.out.find("Root node dump") == std::string::npos) throw std::runtime_error("/big has no index");
    const uint64_t sectors = bytes / 512;
    Run({"truncate", "-s", std::to_string(kOffset + bytes + (1 << 20)), image});
    TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image},
                            "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=83\n");
    Run({"dd", "if=" + bare, "of=" + image, "bs=1M", "seek=1", "conv=sparse,notrunc", "status=none"});
  }
  ~Volume() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Volume& Shared(uint64_t entries) {
  static std::map<uint64_t, std::unique_ptr<Volume>> volumes;
  auto& v = volumes[entries];
  if (!v) v.reset(new Volume(entries));
  return *v;
}

double Millis(const std::vector<std::string>& argv, const std::string& expect) {
  const auto start = std::chrono::steady_clock::now();
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (r.status != 0 || r.out != expect) throw std::runtime_error(argv[0] + " did not print the file: " + r.err);
  return ms;
}

using BenchSupport::Median;

// One round: the host's cat and debugfs cat, in turn; the host's time is
// the benchmark's, debugfs's and the ratio of the medians are counters.
void BM_CatByName(benchmark::State& state) {
  Volume& v = Shared(static_cast<uint64_t>(state.range(0)));
  const std::vector<std::string> host = {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", v.image, "cat",
                                         "--disk", "0", "--partition", "1", "/big/" + v.name};
  const std::vector<std::string> peer = {"debugfs", "-R", "cat /big/" + v.name, v.bare};
  std::vector<double> ours, theirs;
  bool hostFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (hostFirst) {
      a = Millis(host, v.content);
      b = Millis(peer, v.content);
    } else {
      b = Millis(peer, v.content);
      a = Millis(host, v.content);
    }
    hostFirst = !hostFirst;
    ours.push_back(a);
    theirs.push_back(b);
    state.SetIterationTime(a / 1000);
  }
  state.counters["host_ms"] = Median(ours);
  state.counters["debugfs_ms"] = Median(theirs);
  state.counters["host/debugfs"] = Median(ours) / Median(theirs);
}

// The driver's lookup on a fresh mount: the time and the volume blocks it
// read (the directory's own blocks beside it).
void BM_DriverLookup(benchmark::State& state) {
  Volume& v = Shared(static_cast<uint64_t>(state.range(0)));
  InstallExtfsDriver();
  std::u16string leaf(v.name.begin(), v.name.end());
  double blocks = 0, directoryBlocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestSupport::FileSimpleDisk disk(v.image, 512, false);
    FileSystemMountHandler* h =
        CreateExtfsHandler(&disk, kOffset / 512, disk.SectorCount() - kOffset / 512, 0, nullptr, nullptr, 0);
    if (!h) throw std::runtime_error("no ext volume");
    h->AddRef();
    auto* d = static_cast<extfs::ExtfsDriver*>(h);
    {
      std::unique_ptr<FileSystemDriver::DirectoryObject> top(d->OpenDirectoryObject(0));
      const uint64_t id = top->LookupDirectory(u"big");
      std::unique_ptr<FileSystemDriver::DirectoryObject> big(d->OpenDirectoryObject(id));
      directoryBlocks = static_cast<double>(extfs::ExtfsInode(d, static_cast<uint32_t>(id)).Size() / d->BlockSize());
      const size_t from = disk.Requests().size();
      state.ResumeTiming();
      std::unique_ptr<FileSystemDriver::IteratorObject> found(big->GetEntryIterator(leaf));
      benchmark::DoNotOptimize(found->GetFileId());
      state.PauseTiming();
      uint64_t sectors = 0;
      for (size_t i = from; i < disk.Requests().size(); ++i) sectors += disk.Requests()[i].count;
      blocks = static_cast<double>(sectors * 512 / d->BlockSize());
    }
    h->Release();
    state.ResumeTiming();
  }
  state.counters["blocks_read"] = blocks;
  state.counters["directory_blocks"] = directoryBlocks;
}

BENCHMARK(BM_DriverLookup)->ArgName("entries")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_CatByName)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(41);

}  // namespace

BENCHMARK_MAIN();
