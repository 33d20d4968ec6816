// A 64 MiB loader file read through the loader directory and its block
// maps beside dd of the same sectors, interleaved: each round runs the two
// in turn, the order changing every round. The image lies in a folder of
// TMPDIR. Counters: the medians and their ratio. A program to run by hand,
// not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_directory.h"
#include "tests/boot/activation/loader_area_builder.h"
#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kFileBytes = 64ull << 20;
constexpr uint16_t kSectorsPerBlock = 8;
constexpr uint32_t kPartitionStart = 2048;

struct Setup {
  std::string dir;
  std::string image;
  TestSupport::LoaderAreaPlan plan;
  TestSupport::LoaderAreaLayout layout;

  Setup() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-loaderread-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    image = dir + "/disk.img";
    const uint64_t partitionSectors = kFileBytes / 512 + 4096;
    BenchSupport::Run({"truncate", "-s", std::to_string((kPartitionStart + partitionSectors) * 512), image});
    std::vector<uint8_t> bytes(kFileBytes);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 13 + k / 4093);
    layout.partitionStart = kPartitionStart;
    layout.sectorsPerBlock = kSectorsPerBlock;
    layout.twoCopies = false;
    // As a writer lays a file out: its blocks in order.
    layout.ascending = true;
    layout.files = {{TestSupport::Field("KERNEL", "DAT"), std::move(bytes)}};
    auto disk = boost::make_shared<TestSupport::FileSimpleDisk>(image, TestSupport::FileSimpleDisk::Options{512, true});
    LoaderActivator::PartitionWindow partition(disk, kPartitionStart, partitionSectors, true);
    plan = TestSupport::LoaderAreaBuilder::Write(partition, layout);
  }
  ~Setup() { TestSupport::RunProgram({"rm", "-rf", dir}); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

uint64_t ReadThroughMaps(Setup& s) {
  TestSupport::FileSimpleDisk::Options options{512, false};
  options.logRequests = false;
  auto disk = boost::make_shared<TestSupport::FileSimpleDisk>(s.image, options);
  const boost::shared_ptr<Fdisk::SimpleDisk> partition(
      new LoaderActivator::PartitionWindow(disk, kPartitionStart, disk->GetMaxAbsSector() + 1 - kPartitionStart, false));
  std::unique_ptr<LoaderActivator::LoaderDirImpl> dir(
      LoaderActivator::OpenLoaderDirAt(partition, kPartitionStart, s.layout.bootIndex));
  std::unique_ptr<ri_file> file(dir->OpenFile(u"kernel.dat", true));
  if (!file) throw std::runtime_error("kernel.dat does not open");
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t total = 0;
  uint32_t done = 0;
  do {
    file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), done);
    total += done;
  } while (done > 0 && !file->HasError());
  if (total != kFileBytes) throw std::runtime_error("short read");
  return total;
}

void BM_LoaderFileBesideDd(benchmark::State& state) {
  Setup& s = Shared();
  // The file's blocks, one run of the image that dd reads in one go.
  const uint64_t firstSector =
      kPartitionStart + s.plan.base[0] + kSectorsPerBlock * s.plan.data[0].at(s.plan.firstBlocks[0]);
  const std::vector<std::string> dd{"dd", "if=" + s.image, "of=/dev/null", "bs=1M", "iflag=skip_bytes,count_bytes",
                                    "skip=" + std::to_string(firstSector * 512), "count=" + std::to_string(kFileBytes),
                                    "status=none"};
  std::vector<double> ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    BenchSupport::TakeTurns(
        oursFirst, [&] { ours.push_back(BenchSupport::Millis([&] { benchmark::DoNotOptimize(ReadThroughMaps(s)); })); },
        [&] { theirs.push_back(BenchSupport::Millis([&] { BenchSupport::Run(dd); })); });
  }
  const double mine = BenchSupport::Median(ours), peer = BenchSupport::Median(theirs);
  state.counters["ours_ms"] = mine;
  state.counters["dd_ms"] = peer;
  state.counters["ratio"] = peer > 0 ? mine / peer : 0;
}

BENCHMARK(BM_LoaderFileBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
