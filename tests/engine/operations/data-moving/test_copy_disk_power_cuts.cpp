// Power cuts over the as-is copy of an MBR disk onto an empty one, with a
// target whose cache holds every write until a flush: at every cut the
// target's table reads in the engine and in sfdisk as the old or the new
// one, the source (opened read-only) keeps its bytes, and success comes
// only once every write is behind a flush.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/operations/data-moving/copy_disk_real_rig.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace CopyDiskReal;

class CopyDiskPowerCuts : public CopyDiskRealTest {
 protected:
  // The partitions a fresh computer of the engine reads on the image.
  TestSupport::PartitionSet EngineView(const std::string& path) {
    const WiseObject<ComputerTests::DirectedComputer> reader(new ComputerTests::DirectedComputer(stage.get()));
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(path, 512, false));
    const WiseObject<Fakes::FakePlatformDisk> platform(new Fakes::FakePlatformDisk(file));
    const WiseObject<Fdisk::DiskImpl> disk(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platform), reader.get()));
    reader->disks.emplace(disk->GetId(), disk);
    TestSupport::PartitionSet seen;
    try {
      reader->UseRealDirector();
      reader->GetDirector().Process(true);
      std::unique_ptr<Fdisk::ComputerImpl::LockHolder, void (*)(Fdisk::ComputerImpl::LockHolder*)> holder(
          reader->LockExclusive(), &Fdisk::ComputerImpl::UnlockExclusive);
      reader->RefreshContents(nullptr);
    } catch (const Common::Error& error) {
      seen.insert("unreadable: " + Fdisk::Log::ErrorToString(error));
      return seen;
    }
    for (const auto& entry : reader->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      if (portion->GetId().GetNumber() == Ops::GetRawPortionId(*reader, disk->GetId().GetNumber())) continue;
      for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
        seen.insert("portion at " + std::to_string(extent.GetBegin()) + " size " + std::to_string(extent.GetSize()));
    }
    return seen;
  }
};

TEST_F(CopyDiskPowerCuts, EveryCutLeavesTheTargetsTableReadableAndTheSourceAsItWas) {
  const std::string source = MbrSource("source.img", kSmallLayout);
  const std::string target = Blank("target.img", kDiskBytes);
  const std::string sourceSha = Sha256(source);

  const TestSupport::PowerCutReader engine{"engine", [&](const std::string& image) { return EngineView(image); }};
  const TestSupport::PowerCutReader sfdisk{
      "sfdisk", [](const std::string& image) { return TestSupport::SfdiskJsonPartitions(image); }};
  TestSupport::PowerCutEdit edit;
  edit.name = "as-is copy";
  edit.image = target;
  edit.writeCache = true;
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
    operations.reset(new CopyDiskStage);
    Load({source, target}, device);
    Bag more;
    (void)more.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
    Fakes::ScopedFakeBootRestore bracket;
    return RunCopy(more);
  };
  edit.verify = [&](const std::string& image) -> std::string {
    if (Entries(image) != Entries(source)) return "the entries are not the source's:\n" + Entries(image);
    const std::string fsck = Check(image, kExt4, true) + Check(image, kSmallLayout.logical, false);
    if (!fsck.empty()) return fsck;
    return SchemeTests::SfdiskVerify(image);
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {engine, sfdisk});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  std::cout << "[disk copy cuts] " << report.Writes() << "\n";
  EXPECT_GE(report.writes, 1u);
  EXPECT_FALSE(report.barriers.empty());
  EXPECT_EQ(Sha256(source), sourceSha);
}

}  // namespace
