// Carrying out a disk copy's plan, its rules over scripted values: where
// each copy's placement starts, each copy's share of the progress, and the
// file-system kind each copy is made with in multi-volume mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "tests/engine/operations/data-moving/copy_disk_testing.h"
#include "tests/engine/operations/data-moving/copy_disk_image_rig.h"
#include "tests/fakes/fake_clone_transmitter.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using namespace CopyDiskTesting;
using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

TEST(CopyDiskRun, PlacementResumesAtThePortionAfterThePreviousCopy) {
  const ObjectHandle device = NewHandle();
  Ops::EntryList entries{Entry({Space(device, 0, 10)}), Entry({Space(device, 100, 10)}),
                         Entry({Space(device, 200, 10)})};
  std::vector<ObjectHandle> portions;
  for (const Ops::PortionEntry& entry : entries) portions.push_back(entry.portion);
  struct Case {
    const char* name;
    ObjectHandle resume;
    size_t first;  // index; 3 is the end
  };
  const std::vector<Case> cases{
      {"the first copy starts at the first entry", ObjectHandle(), 0},
      {"the portion after the previous copy", portions[1], 1},
      {"the last entry", portions[2], 2},
      {"a portion no entry names", NewHandle(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<size_t>(std::distance(entries.begin(), Steps::FirstEntryToTry(entries, c.resume))), c.first);
  }
  Ops::EntryList none;
  EXPECT_TRUE(Steps::FirstEntryToTry(none, portions[0]) == none.end());
}

TEST(CopyDiskRun, EachCopyReportsInItsShareOfTheMinimumLengths) {
  struct Range {
    uint64_t from, to;
    bool operator==(const Range& o) const { return from == o.from && to == o.to; }
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> minimums;
    uint64_t total;
    std::vector<Range> ranges;
  };
  const std::vector<Case> cases{
      {"shares in plan order", {10, 20, 30}, 60, {{0, 10}, {10, 30}, {30, 60}}},
      {"a minimum of 0 gives an empty range", {10, 0, 30}, 40, {{0, 10}, {10, 10}, {10, 40}}},
      {"nothing to measure", {0, 0}, 0, {{0, 0}, {0, 0}}},
      {"an empty plan", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops::CopyPlan plan;
    for (uint64_t minimum : c.minimums) plan.push_back(Planned(100, minimum, 1000));
    const std::vector<Steps::ProgressShare> shares = Steps::ProgressShares(plan);
    std::vector<Range> ranges;
    for (const Steps::ProgressShare& share : shares) {
      EXPECT_EQ(share.total, c.total);
      ranges.push_back(Range{share.from, share.to});
    }
    EXPECT_EQ(ranges.size(), c.ranges.size());
    EXPECT_TRUE(ranges == c.ranges);
  }
}

// A copy whose volume is cloned is made without a file system; one that
// follows it without a live volume gets the parameter bag's own kind back
// (or none named), so its Copy operation fills it.
TEST(CopyDiskRun, OnlyTheClonedCopiesAreMadeWithoutAFileSystem) {
  struct Case {
    const char* name;
    bool parametersName;  // the parameter bag names kind 7
    std::vector<bool> live;
    std::vector<int> kinds;  // after each copy; -1: no kind named
  };
  const std::vector<Case> cases{
      {"a copy without a volume after a cloned one", false, {true, false, true}, {0, -1, 0}},
      {"the parameter bag's own kind comes back", true, {true, false, false}, {0, 7, 7}},
      {"no cloned copy", true, {false}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag parameters;
    if (c.parametersName) (void)parameters.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
    Bag work(parameters);
    std::vector<int> kinds;
    for (bool live : c.live) {
      Steps::SetCopyFsType(work, parameters, live);
      kinds.push_back(work.Has(Fdisk::FsKeys::FSType) ? static_cast<int>(work.Get(Fdisk::FsKeys::FSType)) : -1);
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

}  // namespace

// The plan carried out on a virtual stage in multi-volume mode, over three
// FAT partitions of which the first and the last have a live volume: the
// copies of those are made without a file system and go to the recording
// transmitter, the one between gets the parameter bag's own kind (here
// none named) so that its own copy fills it.
namespace {

class CopyDiskMultiVolume : public CopyDiskImageTest {};

TEST_F(CopyDiskMultiVolume, LiveVolumesAreClonedAndTheOthersCopiedWithTheirOwnKind) {
  OpenDisks("start=2048, size=8192, type=1\nstart=10240, size=8192, type=1\nstart=18432, size=8192, type=1\n",
            {2048, 10240, 18432}, 64u << 20, 64u << 20);
  ASSERT_EQ(sources.size(), 3u);
  std::vector<WiseObject<Fakes::ScriptedVolume>> volumes;
  for (size_t i : {0, 2}) {
    const WiseObject<Fdisk::PortionImpl> portion = on->FindPortion(sources[i]).Lock();
    volumes.emplace_back(new Fakes::ScriptedVolume(portion->GetSimpleDisk()));
    portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volumes.back()));
  }
  Bag source;
  (void)source.Set(Fdisk::OperationKeys::UsingMultiVolumeSnapshot, true);
  Ops::CopyDiskImpl* operation = MakeOperation(source, Bag());
  ASSERT_NE(operation, nullptr);
  Ops::CopyDiskImpl::Strategy& strategy = operation->GetStrategy();
  const uint32_t targetDevice = disks[1];

  Fakes::InstalledCloneTransmitter transmitter;
  Ops::CopyPlan plan;
  TestSupport::Checked([&] {
    plan = Ops::PlanPartitionCopies(strategy, Ops::ListSideEntries(strategy, Ops::kSourceSide),
                                    Ops::ListSideEntries(strategy, Ops::kTargetSide));
    Ops::CarryOutPlan(strategy, plan);
  });
  ASSERT_EQ(plan.size(), 3u);

  const Fakes::CloneTransmitterScript& script = transmitter.Script();
  EXPECT_EQ(script.created, 1u);
  std::vector<uint32_t> tags;
  for (const Fakes::CloneTransmitterScript::Image& image : script.images) tags.push_back(image.tag);
  EXPECT_EQ(tags, (std::vector<uint32_t>{sources[0].GetNumber(), sources[2].GetNumber()}));
  // The virtual stage's clone run writes nothing.
  EXPECT_TRUE(script.commits.empty());

  const Ops::CopyList copies = operation->GetCopyList();
  ASSERT_EQ(copies.size(), 3u);
  std::vector<std::string> seen;
  for (const Ops::BagPair& pair : copies) {
    const Bag& a = pair.first;
    const Bag& b = pair.second;
    std::string line = a.GetOr(Fdisk::OperationKeys::UsingMultiVolumeSnapshot, false) ? "cloned" : "copied";
    line += b.Has(Fdisk::FsKeys::FSType) ? " kind " + std::to_string(b.Get(Fdisk::FsKeys::FSType)) : " own kind";
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"cloned kind 0", "copied own kind", "cloned kind 0"}));
  // Every copy names its new partition on the target disk, in plan order.
  size_t i = 0;
  for (const Ops::PlannedCopy& copy : plan) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copy.source, sources[i]);
    const WiseObject<Fdisk::PortionImpl> partition = on->FindPortion(copy.target).Lock();
    ASSERT_TRUE(partition);
    EXPECT_FALSE(partition->IsFree());
    ASSERT_EQ(partition->GetExtents().size(), 1u);
    EXPECT_EQ(partition->GetExtents().begin()->GetDisk(), targetDevice);
    EXPECT_EQ(partition->GetExtents().begin()->GetSize(), 8192u);
    EXPECT_EQ(copy.handover.first.Code(), 0u);
    ++i;
  }
  ExpectNothingWritten();
}

// A source without partitions runs no Copy operation, and the clone is
// still made, with nothing added.
TEST_F(CopyDiskMultiVolume, AnEmptyPlanStillMakesTheCloneWithNothingInIt) {
  OpenDisks("", {}, 32u << 20, 32u << 20);
  Bag source;
  (void)source.Set(Fdisk::OperationKeys::UsingMultiVolumeSnapshot, true);
  Ops::CopyDiskImpl* operation = MakeOperation(source, Bag());
  ASSERT_NE(operation, nullptr);
  Ops::CopyDiskImpl::Strategy& strategy = operation->GetStrategy();
  Fakes::InstalledCloneTransmitter transmitter;
  Ops::CopyPlan plan;
  TestSupport::Checked([&] {
    plan = Ops::PlanPartitionCopies(strategy, Ops::ListSideEntries(strategy, Ops::kSourceSide),
                                    Ops::ListSideEntries(strategy, Ops::kTargetSide));
    Ops::CarryOutPlan(strategy, plan);
  });
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(transmitter.Script().created, 1u);
  EXPECT_EQ(transmitter.Script().destroyed, 1u);
  EXPECT_TRUE(transmitter.Script().images.empty());
  EXPECT_TRUE(operation->GetCopyList().empty());
  ExpectNothingWritten();
}

}  // namespace
