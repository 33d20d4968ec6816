// The virtual stage's policy: reads from a pre-checked record or a shared
// cache, plans in place of writes, and the free-space check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/check_policy.h"
#include "engine/fs/virtual_policy.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/fs/fs_testing.h"
#include "tests/fakes/fake_fs_processor.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
using Fdisk::FS::DeviceDescription;
using Fdisk::FS::SectorRange;

// The module does this when it loads; the kind-0 processor plans here.
const bool kRegistered = (resizer::RegisterProcessors(), true);

using FsTesting::ThrownCode;

// The fake processor for kind 6 is there only to be caught in use: the holder must answer from the
// given record, and an empty call log proves that it did.
TEST(VirtualPolicy, APreCheckedHolderAnswersItsRecordWithoutTheResizer) {
  // The log is shared by the whole process, so calls left by earlier tests have to go first.
  Fakes::FakeProcessorLog::Get().Clear();
  Fakes::ScopedFakeProcessor ext2(6);
  resizer::PartitionInformation info;
  info.FSType = 6;
  info.SectorSize = 512;
  // Differs from the range's begin of 64 on purpose, so the Start read back shows which of the two
  // won.
  info.Start = 999;
  info.Size = 4096;
  info.VolumeLabel[0] = u'N';
  const WiseObject<Fdisk::FS::Holder> holder = Fdisk::FS::CreatePreCheckedHolder(info, SectorRange{64, 4160, 0});
  const resizer::PartitionInformation read = holder->GetInfo();
  // A pre-checked record counts as fully read, so the holder reports level 3 with no check having
  // run.
  EXPECT_EQ(holder->GetLevel(), 3);
  EXPECT_EQ(read.FSType, 6u);
  EXPECT_EQ(read.Size, 4096u);
  EXPECT_EQ(read.VolumeLabel[0], u'N');
  EXPECT_EQ(read.Start, 64u) << "the holder range's begin";
  EXPECT_TRUE(Fakes::FakeProcessorLog::Get().calls.empty());
}

// The holder starts from a bare description, 1000 sectors of 512 bytes, with an empty range and no
// format parameters. The plan then has to take its start, size and sector size from the
// description.
TEST(VirtualPolicy, AFormatPlansTheWholeDescribedDevice) {
  const WiseObject<Fdisk::FS::Holder> holder =
      Fdisk::FS::CreateVirtualHolder(DeviceDescription{512, 1000}, SectorRange());
  EXPECT_EQ(holder->GetInfo().FSType, 0u);
  EXPECT_EQ(holder->GetLevel(), 0) << "the planned empty device stays at level 0";
  // ThrownCode gives 0 when the call throws nothing.
  EXPECT_EQ(ThrownCode([&] { holder->Format(Bag()); }), 0u);
  const resizer::PartitionInformation planned = holder->GetInfo();
  EXPECT_EQ(holder->GetLevel(), 3);
  EXPECT_EQ(planned.Start, 0u);
  EXPECT_EQ(planned.Size, 1000u);
  EXPECT_EQ(planned.SectorSize, 512u);
}

// The resize moves the holder from 1000 to 2048 sectors. The format that follows names no size, so
// it must use the size of the current plan and not that of the original record.
TEST(VirtualPolicy, AResizedPlanSetsTheSizeOfTheNextFormat) {
  Fakes::FakeProcessorScript script;
  // The fake plans this size, the same one that the resize asks for below.
  script.plannedSize = 2048;
  Fakes::ScopedFakeProcessor ext2(6, script);
  resizer::PartitionInformation info;
  info.FSType = 6;
  info.SectorSize = 512;
  info.Size = 1000;
  info.FSSize = 1000;
  info.BlockCount = 100;
  const WiseObject<Fdisk::FS::Holder> holder = Fdisk::FS::CreatePreCheckedHolder(info, SectorRange());
  Bag grow;
  (void)grow.Set(Fdisk::FsKeys::NewSize, uint64_t(2048));
  holder->Resize(grow);
  EXPECT_EQ(holder->GetInfo().Size, 2048u);
  EXPECT_EQ(holder->GetInfo().FSType, 6u);
  Bag format;
  (void)format.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(0));
  // Type 0 is not served by the fake, which stands in for kind 6 only. The 2048 therefore has to
  // come from the holder's own state.
  holder->Format(format);
  EXPECT_EQ(holder->GetInfo().Size, 2048u);
}

// Leaving out the label key is not the same as leaving the label alone: the old 'X' is erased. A
// second relabel then starts from the plan of the first and sets "NEW".
TEST(VirtualPolicy, ARelabelWithoutALabelPlansAnEmptyOne) {
  resizer::PartitionInformation info;
  info.FSType = 6;
  info.SectorSize = 512;
  info.Size = 100;
  info.VolumeLabel[0] = u'X';
  const WiseObject<Fdisk::FS::Holder> holder = Fdisk::FS::CreatePreCheckedHolder(info, SectorRange());
  holder->SetLabel(Bag());
  EXPECT_EQ(holder->GetInfo().VolumeLabel[0], 0);
  EXPECT_EQ(holder->GetLevel(), 3) << "the level the check policy answers";
  Bag named;
  (void)named.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  holder->SetLabel(named);
  EXPECT_EQ(std::u16string(holder->GetInfo().VolumeLabel), u"NEW");
}

// A description with a sector size and a sector count of 0 means that there is no device. Check
// and the three changes all throw the same code, while GetInfo does not throw and carries the code
// in its record.
TEST(VirtualPolicy, NoDeviceRefusesEveryReadAndChange) {
  const WiseObject<Fdisk::FS::Holder> holder = Fdisk::FS::CreateVirtualHolder(DeviceDescription{0, 0}, SectorRange());
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"read", [&] { holder->Check(); }},
      {"format", [&] { holder->Format(Bag()); }},
      {"resize", [&] { holder->Resize(Bag(), resizer::PartitionInformation()); }},
      {"label", [&] { holder->SetLabel(Bag()); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(ThrownCode(c.second), 0x100C10u);
  }
  EXPECT_EQ(holder->GetInfo().Error.Code(), 0x100C10u) << "GetInfo keeps the failure in the record";
}

// Both copies are taken before anything is planned, so all three holders begin with the same
// record. The label planned on one copy must show there and nowhere else, neither in the other
// copy nor in the original.
TEST(VirtualPolicy, CopiesTakenBeforeAPlanKeepTheirCheckPolicy) {
  resizer::PartitionInformation info;
  info.FSType = 0;
  info.SectorSize = 512;
  info.Size = 500;
  const WiseObject<Fdisk::FS::Holder> holder = Fdisk::FS::CreatePreCheckedHolder(info, SectorRange());
  const WiseObject<Fdisk::FS::Holder> planner = holder->CreateVirtualCopy();
  const WiseObject<Fdisk::FS::Holder> other = holder->CreateVirtualCopy();
  Bag label;
  (void)label.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"P"));
  planner->SetLabel(label);
  EXPECT_EQ(planner->GetInfoAt(2).VolumeLabel[0], u'P');
  EXPECT_EQ(other->GetInfoAt(2).VolumeLabel[0], 0);
  EXPECT_EQ(holder->GetInfoAt(2).VolumeLabel[0], 0);
}

// A source of `kind` (1000 sectors, 100 blocks) checked against each
// target size: the code CheckFreeSpace throws, 0 for none.
void ExpectFreeSpaceCodes(uint32_t kind, const std::vector<std::pair<uint64_t, uint32_t>>& cases) {
  resizer::PartitionInformation source;
  source.FSType = kind;
  source.SectorSize = 512;
  source.Size = 1000;
  source.FSSize = 1000;
  source.BlockCount = 100;
  const resizer::OperationParameters parameters(kind);
  for (const auto& [targetSize, code] : cases) {
    SCOPED_TRACE(targetSize);
    resizer::PartitionInformation target = source;
    target.Size = targetSize;
    EXPECT_EQ(ThrownCode([&] { Fdisk::FS::CheckFreeSpace(target, source, parameters); }), code);
  }
}

// The source takes up 1000 sectors but could shrink to 800. A target of 800 therefore passes and
// one of 799 fails with 0x10303A, although both are smaller than the source.
TEST(VirtualPolicy, TheFreeSpaceCheckComparesWithTheSmallestSize) {
  Fakes::FakeProcessorScript script;
  // Only a minimized plan answers the smallest size; planned at its own
  // size the source keeps it.
  script.plan = [](const resizer::OperationParameters& parameters, uint64_t placementSize, Fakes::FakePlan& plan) {
    // MinimizeSize tells the two plans apart: when it is set the fake answers 800, otherwise it
    // takes the size it is offered.
    plan.fileSystemSize = parameters.MinimizeSize != 0 ? 800 : placementSize;
  };
  Fakes::ScopedFakeProcessor ext2(6, script);
  ExpectFreeSpaceCodes(6, {{799, 0x10303A}, {800, 0}, {900, 0}, {5000, 0}});
}

// A kind whose minimized plan keeps its size (it learns what it holds
// only once it reads it) is taken at the size it plans; below that, a
// refusal of its own stands, any other failure is the lack of free space.
TEST(VirtualPolicy, AKindWithoutASmallerMinimumIsTakenAtTheSizeItPlans) {
  Fakes::FakeProcessorScript script;
  script.plan = [](const resizer::OperationParameters& parameters, uint64_t placementSize, Fakes::FakePlan& plan) {
    // A minimized plan never fails in this fake, so each refusal below comes from a plan at a
    // given size.
    if (parameters.MinimizeSize != 0 || placementSize >= 600) {
      plan.fileSystemSize = parameters.MinimizeSize != 0 ? 1000 : placementSize;
      return;
    }
    if (placementSize < 300)
      throw resizer::ResizeImpossible(COMMON_LINE_TAG, Common::Error::ErrorA(COMMON_LINE_TAG,
                                                                              resizer::UnsupportedFSVersion::kCode,
                                                                              "not shrunk this far here"));
    // Thrown without an inner error, so it states no reason of its own and is reported as the lack
    // of free space.
    throw resizer::ResizeImpossible(COMMON_LINE_TAG);
  };
  Fakes::ScopedFakeProcessor ext4(4, script);
  // 5000 and 1000 hold the minimized 1000, and 600 is accepted by the plan at that size. 599 and
  // 300 are refused without a reason and give 0x10303A. 299 is refused with an inner error, so the
  // ResizeImpossible code itself comes through.
  ExpectFreeSpaceCodes(4, {{5000, 0},
                           {1000, 0},
                           {600, 0},
                           {599, 0x10303A},
                           {300, 0x10303A},
                           {299, resizer::ResizeImpossible::kCode}});
}

}  // namespace
