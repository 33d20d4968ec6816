// The zero-track copy of the real stage, from a source disk with 63 and
// with 255 sectors per track onto a target whose first partition starts at
// sector 2048, beside dd copying the same sectors into the same file
// (conv=notrunc, fdatasync: the copy flushes before it answers too). The
// copy reads the target's start as well and runs the model's lookups and
// the target's lock; dd pays for starting a process. The copy runs once by
// its algorithm and once through its operation on a real stage (the check
// of its bags, its texts and the stage's run around the algorithm). Images
// are sparse files in TMPDIR laid out by sfdisk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/disk.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_layout_computer.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/track_disk.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;

constexpr uint64_t kImageBytes = 64u << 20;

std::string MakeImage(const std::string& path) {
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kImageBytes);
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", path}, "label: dos\nstart=2048, size=65536, type=83\n");
  if (made.status != 0) throw std::runtime_error("sfdisk refused " + path + ": " + made.err);
  return path;
}

// A computer of the real stage's kind over the two images.
class Rig {
 public:
  explicit Rig(uint8_t sectorsPerTrack)
      : dir_("corvane-zero-track"), master_(Fdisk::GetMaster()), stage_(StageTests::MakeTestStage()) {
    computer_ = WiseObject<Fakes::LayoutComputer>(new Fakes::LayoutComputer(stage_.get()));
    source_ = Add(MakeImage(dir_ / "source.img"), sectorsPerTrack);
    target_ = Add(MakeImage(dir_ / "target.img"), 63);
    {
      std::unique_ptr<Fdisk::ComputerImpl::LockHolder, void (*)(Fdisk::ComputerImpl::LockHolder*)> holder(
          computer_->LockExclusive(), &Fdisk::ComputerImpl::UnlockExclusive);
      computer_->Rescan();
    }
    stage_->local = computer_;
    operations_->local = computer_;
  }
  ~Rig() {
    operations_->local.reset();
    stage_->local.reset();
    computer_.reset();
    Fdisk::DestroyMaster();
  }

  // One copy; false when it failed.
  bool Copy() {
    std::unique_ptr<Fdisk::Operations::AbstractFactory> factory = Fdisk::Operations::CreateRealFactory(stage_.get());
    try {
      factory->MakeCopyZeroTrackBase(Named(source_), Named(target_))->Copy();
    } catch (const Common::Error&) {
      return false;
    }
    return true;
  }
  // One copy through the operation; false when it failed.
  bool CopyThroughOperation() {
    Bag bag = Named(target_);
    (void)bag.Set(Fdisk::OperationKeys::Source, Named(source_));
    const std::unique_ptr<Fdisk::Operations::CopyZeroTrack> copy = operations_->MakeCopyZeroTrack(bag, nullptr);
    return !copy->Execute().Failed();
  }
  std::string SourcePath() const { return dir_ / "source.img"; }
  std::string TargetPath() const { return dir_ / "target.img"; }

 private:
  WiseObject<Fdisk::DiskImpl> Add(const std::string& path, uint8_t sectorsPerTrack) {
    TestSupport::FileSimpleDisk::Options options;
    options.writable = true;
    options.logRequests = false;
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(path, options));
    TestSupport::TrackDisk* track = new TestSupport::TrackDisk(file, 512, sectorsPerTrack);
    track->logRequests = false;
    const WiseObject<Fdisk::SimpleDisk> device(track);
    platforms_.push_back(WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(device)));
    const WiseObject<Fdisk::DiskImpl> disk(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platforms_.back()), computer_.get()));
    computer_->disks.emplace(disk->GetId(), disk);
    return disk;
  }
  Bag Named(const WiseObject<Fdisk::DiskImpl>& disk) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, computer_->GetHandle());
    (void)bag.Set(Fdisk::EngineKeys::DiskHandle, disk->GetHandle());
    return bag;
  }

  TestSupport::TempDir dir_;
  Fakes::ScopedFakeLocalPlatform localPlatform_;
  Fdisk::Master* master_;
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<StageTests::RealOperationStage> operations_{new StageTests::RealOperationStage};
  WiseObject<Fakes::LayoutComputer> computer_;
  std::vector<WiseObject<Fakes::FakePlatformDisk>> platforms_;
  WiseObject<Fdisk::DiskImpl> source_;
  WiseObject<Fdisk::DiskImpl> target_;
};

void Label(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 512);
}

void BM_ZeroTrackCopy(benchmark::State& state) {
  Rig rig(static_cast<uint8_t>(state.range(0)));
  for (auto _ : state)
    if (!rig.Copy()) return state.SkipWithError("the copy failed");
  Label(state);
}

void BM_ZeroTrackCopyOperation(benchmark::State& state) {
  Rig rig(static_cast<uint8_t>(state.range(0)));
  for (auto _ : state)
    if (!rig.CopyThroughOperation()) return state.SkipWithError("the operation failed");
  Label(state);
}

void BM_DdNotrunc(benchmark::State& state) {
  Rig rig(static_cast<uint8_t>(state.range(0)));
  const std::vector<std::string> argv{"dd",        "if=" + rig.SourcePath(), "of=" + rig.TargetPath(),
                                      "bs=512",    "count=" + std::to_string(state.range(0)),
                                      "conv=notrunc,fdatasync", "status=none"};
  for (auto _ : state)
    if (TestSupport::RunProgram(argv).status != 0) return state.SkipWithError("dd failed");
  Label(state);
}

BENCHMARK(BM_ZeroTrackCopy)->ArgName("track")->Arg(63)->Arg(255)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ZeroTrackCopyOperation)
    ->ArgName("track")
    ->Arg(63)
    ->Arg(255)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DdNotrunc)->ArgName("track")->Arg(63)->Arg(255)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
