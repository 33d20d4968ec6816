// Clear group over images: a dynamic group's volumes go through the delete
// operation before its layer is dropped, a dos disk ends without entries,
// and a deletion that fails stops the run with what was deleted kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/group_types.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/volume_operations.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/engine/operations/disk_scheme_rig.h"

namespace {

using namespace DiskSchemeTesting;
namespace Ops = Fdisk::Operations;
using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;
using Progress = std::vector<std::pair<uint64_t, uint64_t>>;

// Clears groups on the real stage and on virtual ones, and checks the deleted handles, the
// progress, the model and the image bytes. A test names a group or a device in a bag, lets the
// stage make the operation and executes it; virtual runs must leave the images' hashes alone. The
// failure test swaps in a stage whose third delete fails, to see how far the run got. Successful
// runs that are observed report the four points below, while the refused selection stops at the
// first.
const Progress kFourPoints = {{0, 100}, {40, 100}, {60, 100}, {100, 100}};

Bag GroupBag(const Fdisk::ComputerImpl& on, const ObjectHandle& group) {
  Bag bag;
  Fdisk::SetComputerVars(bag, on);
  (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group);
  return bag;
}

class ClearDynamicGroup : public PlatformTest::LdmImagesComputerTest {};

// The virtual run comes first because the real one removes the group that both need. They share
// the images, so the unchanged hashes also show that the real run starts from the same disks.
TEST_F(ClearDynamicGroup, EveryVolumeIsDeletedThenTheLayerDroppedAndLdmtoolListsNoVolume) {
  const LdmTest::Scenario scenario = Make("mbr512");
  ASSERT_FALSE(scenario.disks.empty());
  OpenLocalComputer();
  std::vector<std::string> before;
  for (const auto& d : scenario.disks) before.push_back(OperationsTesting::Sha256(d.image));
  const LdmTest::LdmtoolView reader(scenario);
  ASSERT_FALSE(reader.Group(scenario.groups[0].guid).volumes.empty());

  // Planned on a virtual copy: every volume is deleted there, no byte here.
  {
    const WiseObject<Fdisk::StageImpl> planning =
        Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    ASSERT_TRUE(planning);
    ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
    size_t volumes = 0;
    const ObjectHandle group = GroupOfKind(*copy, Fdisk::GroupKinds::kLdm, &volumes);
    ASSERT_TRUE(group.IsValid());
    ASSERT_GT(volumes, 0u);
    const std::unique_ptr<Ops::ClearGroup> clear = planning->MakeClearGroup(GroupBag(*copy, group), nullptr);
    const Common::Error done = clear->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(clear->GetDeletedPortions().size(), volumes);
    EXPECT_FALSE(GroupOfKind(*copy, Fdisk::GroupKinds::kLdm).IsValid());
    std::vector<std::string> now;
    for (const auto& d : scenario.disks) now.push_back(OperationsTesting::Sha256(d.image));
    EXPECT_EQ(now, before);
  }

  size_t volumes = 0;
  const ObjectHandle group = GroupOfKind(*local_, Fdisk::GroupKinds::kLdm, &volumes);
  ASSERT_TRUE(group.IsValid());
  RecordingObserver observer;
  const std::unique_ptr<Ops::ClearGroup> clear = real_->MakeClearGroup(GroupBag(*local_, group), &observer);
  EXPECT_TRUE(clear->GetDeletedPortions().empty());
  const Common::Error done = clear->Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 28u);
  EXPECT_EQ(observer.progress, kFourPoints);
  EXPECT_EQ(clear->GetDeletedPortions().size(), volumes);
  EXPECT_EQ(clear->GetResult(), clear->GetDeletedPortions());
  EXPECT_FALSE(GroupOfKind(*local_, Fdisk::GroupKinds::kLdm).IsValid());
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  // The scan may fail once the layer is gone, so the groups are checked for volumes only when it
  // succeeded.
  if (scan.status == 0)
    for (const std::string& guid : scan.groups) EXPECT_TRUE(reader.Group(guid).volumes.empty()) << guid;
}

// A delete operation that fails on the third run.
class FailingDelete : public Ops::DeleteImpl {
 public:
  using DeleteImpl::DeleteImpl;
  // Returns the error without calling the base Run, so nothing is deleted and the portion stays in
  // place.
  Common::Error Run() override {
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, u"refused for the test");
  }
};

// A virtual stage that hands out the failing operation once. The counter lives in the stage and is
// not reset, so a second clear on the same stage would start past the third call.
class ThirdDeleteFails : public Fdisk::StageVirtual {
 public:
  ThirdDeleteFails() : StageVirtual(Fdisk::MasterImpl::Instance(), 1) {}
  // The count goes up before the comparison: calls 1 and 2 get the ordinary delete, call 3 the
  // failing one, and call 4 an ordinary one again. A clear that carried on after the failure would
  // therefore delete the last two partitions as well and leave one, not three.
  std::unique_ptr<Ops::DeleteImpl> MakeDeleteImpl(const Bag& vars, Ops::Observer* observer) override {
    if (++made == 3) return Fdisk::Detail::BuildOperation<FailingDelete>(*this, vars, observer, COMMON_LINE_TAG);
    return StageVirtual::MakeDeleteImpl(vars, observer);
  }
  int made = 0;
};

class ClearDisks : public DiskSchemeTest {};

TEST_F(ClearDisks, ADosDiskEndsWithoutEntriesAndARawOneNeedsNoDeletion) {
  OpenOver({{"label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n"}, {""}});
  for (size_t image : {0u, 1u}) {
    SCOPED_TRACE(image);
    Bag bag;
    Fdisk::SetComputerVars(bag, *local_);
    (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, DeviceOf(*local_, image));
    RecordingObserver observer;
    const std::unique_ptr<Ops::ClearGroup> clear = real_->MakeClearGroup(bag, &observer);
    const Common::Error done = clear->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(observer.progress, kFourPoints);
    EXPECT_EQ(clear->GetDeletedPortions().size(), image == 0 ? 2u : 0u);
    // sfdisk writes "start=" for each table entry, so its absence means no entry; an empty dump
    // from a disk without a table passes too.
    EXPECT_EQ(SfdiskDump(image).find("start="), std::string::npos) << SfdiskDump(image);
  }
}

TEST_F(ClearDisks, WhenTheThirdOfFiveDeletionsFailsTheFirstTwoAreKeptAndTheLayerStays) {
  OpenOver({{"label: gpt\nsize=2048\nsize=2048\nsize=2048\nsize=2048\nsize=2048\n"}});
  const std::string before = OperationsTesting::Sha256(Image(0));
  const WiseObject<ThirdDeleteFails> stage(new ThirdDeleteFails());
  ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  size_t used = 0;
  ASSERT_TRUE(GroupOfKind(*computer, Fdisk::GroupKinds::kGpt, &used).IsValid());
  ASSERT_EQ(used, 5u);
  // Gathered in the model's order before the run, because the expected result names the first two.
  // Free space and the disk's raw portion are left out, which leaves the table's five entries.
  std::vector<ObjectHandle> partitions;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> p = entry.second.Lock();
    if (p && !p->IsFree() && p->HasLocation() && Fdisk::PS::FindRawLocation(p->GetPsPortion().GetLocation()) == nullptr)
      partitions.push_back(p->GetHandle());
  }
  ASSERT_EQ(partitions.size(), 5u);

  Bag bag;
  Fdisk::SetComputerVars(bag, *computer);
  (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, DeviceOf(*computer, 0));
  const std::unique_ptr<Ops::ClearGroup> clear = stage->MakeClearGroup(bag, nullptr);
  const Common::Error failed = clear->Execute();
  // The outer code is the clear's own; the inner one comes from FailingDelete.
  EXPECT_EQ(Chain(failed), (std::vector<uint32_t>{0x10300Bu, 0x100401u}));
  EXPECT_EQ(failed.Text(), u"Cannot clear the group.");
  EXPECT_EQ(clear->GetDeletedPortions(), (std::list<ObjectHandle>{partitions[0], partitions[1]}));
  // The layer was not dropped: three partitions are left.
  ASSERT_TRUE(GroupOfKind(*computer, Fdisk::GroupKinds::kGpt, &used).IsValid());
  // Five less the two deleted; the third, whose deletion failed, still counts as used.
  EXPECT_EQ(used, 3u);
  // The stage is virtual, so even the two deletions that succeeded changed the model and no image
  // byte.
  EXPECT_EQ(OperationsTesting::Sha256(Image(0)), before);
}

}  // namespace

namespace {

class ClearSelection : public PlatformTest::LdmImagesComputerTest {};

// A device outside the named group fails the selection before anything is
// deleted; on the real stage the failed run reports no progress past 0.
TEST_F(ClearSelection, ADeviceOutsideTheGroupIsRefusedBeforeAnyDeletion) {
  const LdmTest::Scenario scenario = Make("mbr512");
  ASSERT_FALSE(scenario.disks.empty());
  const std::string outside = dir_ / "outside.img";
  // 40 MiB is 41943040 / 512 = 81920 sectors. The device is recognised by this size below, so the
  // scenario's disks must differ from it.
  PlatformTest::MakeSparse(outside, 40u << 20);
  std::vector<std::string> lines;
  for (const auto& d : scenario.disks)
    if (d.present) lines.push_back(d.image + " " + std::to_string(d.sectorSize));
  lines.push_back(outside + " 512");
  // Set before the computer is opened, with the scenario's present disks listed again so that the
  // outside one joins them instead of replacing them.
  SetManifest(lines);
  OpenLocalComputer();
  std::vector<std::string> before;
  for (const auto& d : scenario.disks) before.push_back(OperationsTesting::Sha256(d.image));

  ObjectHandle device;
  for (const auto& entry : local_->GetDevices()) {
    const WiseObject<Fdisk::DeviceImpl> d = entry.second.Lock();
    const WiseObject<Fdisk::SimpleDisk> disk = d ? d->GetSimpleDisk(Fdisk::IOAccessMode::ID::Unlocked) : nullptr;
    // The last sector is numbered 81919, so adding one gives the 81920 sectors of the outside
    // image. With two disks of that size the later one would win.
    if (disk && disk->GetMaxAbsSector() + 1 == (40u << 20) / 512) device = d->GetHandle();
  }
  ASSERT_TRUE(device.IsValid());
  const ObjectHandle group = GroupOfKind(*local_, Fdisk::GroupKinds::kLdm);
  ASSERT_TRUE(group.IsValid());
  // Two keys meet in this bag: the group, and a device that is no member of it. Their
  // contradiction is what the selection has to refuse.
  Bag bag = GroupBag(*local_, group);
  (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, device);
  RecordingObserver observer;
  const std::unique_ptr<Ops::ClearGroup> clear = real_->MakeClearGroup(bag, &observer);
  const Common::Error refused = clear->Execute();
  EXPECT_EQ(Chain(refused).front(), 0x10300Bu);
  EXPECT_TRUE(ChainHas(refused, 0x101C07u)) << Fdisk::Log::ErrorToString(refused);
  EXPECT_TRUE(clear->GetDeletedPortions().empty());
  // The starting point alone: the run ended before the next step was reported.
  EXPECT_EQ(observer.progress, Progress({{0, 100}}));
  std::vector<std::string> now;
  for (const auto& d : scenario.disks) now.push_back(OperationsTesting::Sha256(d.image));
  EXPECT_EQ(now, before);
}

}  // namespace
