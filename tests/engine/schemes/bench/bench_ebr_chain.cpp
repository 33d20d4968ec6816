// Reading MBR layouts whose extended partition chains many EBRs: the table
// set alone (load, numbers, alignment, the listed portions and free spaces)
// and a whole director rebuild over the image. The time per EBR must stay
// flat as the chain grows; a program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"

namespace {

using Fdisk::WiseObject;

// A chain image of `count` EBRs in TMPDIR, removed when done.
class ChainImage {
 public:
  explicit ChainImage(uint32_t count) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-chain-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) throw std::runtime_error("cannot make an image like " + pattern);
    close(fd);
    path_ = pattern;
    const HostileImages::Image image(path_, HostileImages::ChainSectors(count));
    HostileImages::PutEbrChain(image, count);
  }
  ~ChainImage() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void TableSet(benchmark::State& state) {
  const ChainImage image(static_cast<uint32_t>(state.range(0)));
  WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(image.Path(), 512, false));
  for (auto _ : state) {
    Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
    if (set.Load().Failed()) state.SkipWithError("the chain did not load");
    set.Refresh();
    set.DetectAlignment();
    benchmark::DoNotOptimize(set.ListEntries());
  }
  state.SetComplexityN(state.range(0));
}

void DirectorRebuild(benchmark::State& state) {
  const ChainImage image(static_cast<uint32_t>(state.range(0)));
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr, u"chain"));
  WiseObject<TestSupport::FileSimpleDisk> file(new TestSupport::FileSimpleDisk(image.Path(), 512, false));
  WiseObject<Fakes::FakePlatformDisk> platform(new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(file)));
  WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platform)));
  computer->AddDisk(disk);
  static const Fdisk::NamedVars::VarKey<Fdisk::InternalID> kStage("StageID");
  (void)computer->GetProperties().Set(kStage, Fdisk::InternalID(90));
  const std::unique_ptr<Fdisk::PS::DirectorImpl> director = Fdisk::PS::MakeDirector(
      computer.get(), computer->GetProperties(), 0, 0x805F, Fdisk::PS::DriversFactory::StandardDriverMakers());
  for (auto _ : state) director->Process(true);
  state.SetComplexityN(state.range(0));
}

BENCHMARK(TableSet)->RangeMultiplier(2)->Range(256, 1024)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(DirectorRebuild)->RangeMultiplier(2)->Range(256, 1024)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
