// The layout correspondence and the mapped GRUB layout over model
// computers: an old machine with BIOS disks 0x80 and 0x81 of which only
// 0x81 was restored, another old machine with its own 0x81, and a disk
// restored onto itself whose partition was replaced. Questions in the old
// naming answer the new disks and partitions, or nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "boot/restore_linux/mapped_layout.h"
#include "tests/boot/fake_workspace.h"

namespace RestoreAnywhere {
namespace {

using namespace TestBoot;

// With 1000 sectors a partition at 2048 ends before 3048, so the next one at 4096 leaves a gap and
// a sector belongs to one partition at most.
FakePartitionPlan Part(uint32_t id, uint32_t number, uint64_t start) {
  FakePartitionPlan p;
  p.id = id;
  p.number = number;
  p.start = start;
  p.size = 1000;
  return p;
}

// Disk ids have two digits and their partitions add a third: 122 is the second partition of disk
// 12.
FakeDiskPlan Disk(uint32_t id, uint32_t bios, std::vector<FakePartitionPlan> parts) {
  FakeDiskPlan d;
  d.id = id;
  d.bios = bios;
  d.partitions = std::move(parts);
  return d;
}

PlanPointer Computer(uint32_t id, std::vector<FakeDiskPlan> disks) {
  auto plan = std::make_shared<FakeComputerPlan>();
  plan->id = id;
  plan->disks = std::move(disks);
  return plan;
}

// Steps from the first partition, so 0 is the first one; the position must exist on the disk.
boost::shared_ptr<qir::partition_info> PartOf(const boost::shared_ptr<qir::disk_info>& disk, size_t at) {
  auto parts = disk->get_partitions();
  for (size_t i = 0; i < at; ++i) parts->next();
  return parts->get();
}

// Finds the id by comparing with the model identifiers 1 to 99 and gives 0 for a null disk or no
// match, so a failed check prints a number. New model disks need ids below 100.
uint32_t IdOf(const boost::shared_ptr<qir::disk_info>& disk) {
  for (uint32_t n = 1; n < 100; ++n)
    if (disk && disk->get_identifier()->equals(FakeDiskId(n))) return n;
  return 0;
}
// The same search for partitions, up to 999.
uint32_t IdOf(const boost::shared_ptr<qir::partition_info>& partition) {
  for (uint32_t n = 1; n < 1000; ++n)
    if (partition && partition->get_identifier()->equals(FakePartitionId(n))) return n;
  return 0;
}

// Disks 12, 21 and 41 are the restored ones, to 31, 32 and back to 41. Disk 11 has no entry at
// all.
class MappedLayoutTest : public ::testing::Test {
 protected:
  MappedLayoutTest() {
    const PlanPointer oldMachine = Computer(1, {Disk(11, 0x80, {Part(111, 1, 2048)}),
                                                Disk(12, 0x81, {Part(121, 1, 2048), Part(122, 2, 4096)})});
    const PlanPointer otherMachine = Computer(2, {Disk(21, 0x81, {Part(211, 1, 2048)})});
    const PlanPointer newMachine =
        Computer(3, {Disk(31, 0x80, {Part(311, 1, 2048), Part(312, 2, 8192)}), Disk(32, 0x81, {Part(321, 1, 2048)}),
                     Disk(41, 0x82, {Part(411, 1, 2048), Part(412, 2, 4096)})});
    old11_ = MakeFakeDisk(oldMachine, 0);
    old12_ = MakeFakeDisk(oldMachine, 1);
    other21_ = MakeFakeDisk(otherMachine, 0);
    new31_ = MakeFakeDisk(newMachine, 0);
    new32_ = MakeFakeDisk(newMachine, 1);
    self41_ = MakeFakeDisk(newMachine, 2);
    // Keys are new disks, values the old ones. Disks 12 and 21 both had the BIOS number 0x81, on
    // different machines, so the number alone does not tell them apart.
    disks_.emplace(new31_, old12_);
    disks_.emplace(new32_, other21_);
    disks_.emplace(self41_, MakeFakeDisk(newMachine, 2));  // restored onto itself
    // Old 121 went to new 312 and old 122 to new 311; on disk 41 the
    // second partition was made anew over the first's data.
    partitions_.emplace(PartOf(new31_, 1), PartOf(old12_, 0));
    partitions_.emplace(PartOf(new31_, 0), PartOf(old12_, 1));
    partitions_.emplace(PartOf(new32_, 0), PartOf(other21_, 0));
    partitions_.emplace(PartOf(self41_, 1), PartOf(self41_, 0));
  }
  RestoredDiskMap disks_;
  RestoredPartitionMap partitions_;
  boost::shared_ptr<qir::disk_info> old11_, old12_, other21_, new31_, new32_, self41_;
};

// There are three outcomes: a mapped item gives its counterpart, a replaced or replacing one gives
// null, and one the maps do not know gives itself.
TEST_F(MappedLayoutTest, CorrespondenceListsAndLookups) {
  const LayoutCorrespondence layout(disks_, partitions_);
  EXPECT_TRUE(layout.IsMappedNewDisk(new31_));
  EXPECT_TRUE(layout.IsMappedNewDisk(self41_));
  EXPECT_TRUE(layout.IsReplacedDisk(old12_));
  EXPECT_FALSE(layout.IsReplacedDisk(self41_)) << "a disk left in place is no replaced disk";
  EXPECT_FALSE(layout.IsReplacedDisk(old11_));
  EXPECT_EQ(IdOf(layout.MapDiskToOld(new31_)), 12u);
  EXPECT_EQ(layout.MapDiskToOld(old12_), nullptr);
  EXPECT_EQ(IdOf(layout.MapDiskToOld(old11_)), 11u) << "unknown disks stay themselves";
  // Old 121 is the first partition of disk 12 and its data now lies in 312, the second of disk 31.
  EXPECT_EQ(IdOf(layout.MapPartitionToNew(PartOf(old12_, 0))), 312u);
  EXPECT_EQ(layout.MapPartitionToNew(PartOf(self41_, 1)), nullptr) << "a replacing partition";
  EXPECT_TRUE(layout.IsMappedOldPartition(PartOf(old12_, 1)));
  EXPECT_TRUE(layout.IsReplacingPartition(PartOf(new31_, 0)));
  EXPECT_EQ(IdOf(layout.MapPartitionToNew(PartOf(old11_, 0))), 111u);
}

TEST_F(MappedLayoutTest, QuestionsInTheOldNaming) {
  const LayoutCorrespondence layout(disks_, partitions_);
  const auto overNew = CreateMappedLayout(layout, new31_, nullptr);
  // 0xFF answers the disk the layout was created over.
  EXPECT_EQ(IdOf(overNew->GetDiskByBiosNumber(0xFF)), 31u);
  EXPECT_EQ(IdOf(overNew->GetDiskByBiosNumber(0x81)), 31u) << "not the other old machine's 0x81";
  EXPECT_EQ(overNew->GetDiskByBiosNumber(0x80), nullptr) << "the old 0x80 was not restored";
  EXPECT_EQ(overNew->GetBiosBootPartition(), nullptr);
  // GRUB numbers start at 0 and count the old partitions: 0 means old 121, which leads to 312, and
  // 1 means old 122, which leads to 311. Disk 12 had two, so 2 finds nothing.
  EXPECT_EQ(IdOf(overNew->GetPartitionByGrubNumber(new31_, 0)), 312u);
  EXPECT_EQ(IdOf(overNew->GetPartitionByGrubNumber(new31_, 1)), 311u);
  EXPECT_EQ(overNew->GetPartitionByGrubNumber(new31_, 2), nullptr);
  // The sector is an old one too: 4100 lies in old 122, which starts at 4096, hence 311.
  EXPECT_EQ(IdOf(overNew->GetPartitionAtSector(new31_, 4100)), 311u);
  // On the new disk sector 9000 falls inside 312, which starts at 8192. The old disk had nothing
  // there, so a null shows that the new table is not consulted.
  EXPECT_EQ(overNew->GetPartitionAtSector(new31_, 9000), nullptr);
  EXPECT_EQ(IdOf(overNew->GetPartitionDisk(PartOf(new32_, 0))), 32u);

  // The same question about 0x81 gives another disk, because disk 32 came from the other machine.
  const auto overOther = CreateMappedLayout(layout, new32_, nullptr);
  EXPECT_EQ(IdOf(overOther->GetDiskByBiosNumber(0x81)), 32u);

  const auto overSelf = CreateMappedLayout(layout, self41_, nullptr);
  EXPECT_EQ(IdOf(overSelf->GetPartitionByGrubNumber(self41_, 0)), 412u) << "its data went to the second";
  EXPECT_EQ(overSelf->GetPartitionByGrubNumber(self41_, 1), nullptr) << "the replacing partition";

  // Over a replaced disk even questions that fit its own old table, such as sector 2050 inside
  // 121, get no answer.
  const auto overReplaced = CreateMappedLayout(layout, old12_, nullptr);
  EXPECT_EQ(overReplaced->GetDiskByBiosNumber(0x81), nullptr);
  EXPECT_EQ(overReplaced->GetPartitionByGrubNumber(old12_, 0), nullptr);
  EXPECT_EQ(overReplaced->GetPartitionAtSector(old12_, 2050), nullptr);
  boost::shared_ptr<qir::partition_info> out;
  // The name lookup reports the reason as a code and leaves the output null.
  EXPECT_EQ(overReplaced->FindPartitionByLinuxName("sdb1", out).Code(), kMappedLayoutReplacedDisk);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace RestoreAnywhere
