// The proportional adjustment of a disk copy's plan over scripted copies:
// the weights and the leftover, the placement with each copy's share of
// it, and the growth of the copies whose free space no later copy took.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage_virtual.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "tests/engine/operations/data-moving/copy_disk_testing.h"
#include "tests/engine/operations/data-moving/copy_disk_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using namespace CopyDiskTesting;
using TestSupport::CodeOf;
using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

constexpr uint32_t kNotEnoughSpace = 0x103003;

struct Scripted {
  uint64_t size, minSize, maxSize;
  uint32_t clamp;
  uint64_t placed;  // the size of its place so far
};

Ops::CopyPlan PlanOf(const std::vector<Scripted>& copies, const ObjectHandle& device) {
  Ops::CopyPlan plan;
  uint64_t at = 0;
  for (const Scripted& s : copies) {
    Ops::PlannedCopy copy = Planned(s.size, s.minSize, s.maxSize);
    copy.clamp = s.clamp;
    if (s.clamp == 2) copy.ratio = static_cast<double>(s.maxSize) / static_cast<double>(s.size);
    copy.targetLocation = Location(device, at, s.placed);
    at += s.placed;
    plan.push_back(copy);
  }
  return plan;
}

TEST(CopyDiskLayout, WeightsAndTheLeftoverFollowWhatTheCopiesMayTake) {
  struct Case {
    const char* name;
    std::vector<Scripted> copies;
    uint64_t total, amount;
    bool share;
    std::vector<double> weights;
  };
  const std::vector<Case> cases{
      // Weights 1/91 and 1/11 before they are made to add up to 1.
      {"the leftover is what the places fall short of the total",
       {{100, 10, 1000, 0, 90}, {100, 90, 1000, 0, 95}}, 200, 15, true, {11.0 / 102, 91.0 / 102}},
      {"a copy held at its maximum weighs nothing",
       {{100, 10, 50, 2, 50}, {100, 10, 1000, 0, 90}}, 150, 10, true, {0.0, 1.0}},
      {"every copy held at its maximum", {{100, 10, 50, 2, 50}}, 50, 0, false, {1.0 / 91}},
      {"places beyond the total leave nothing", {{100, 10, 1000, 0, 120}}, 100, 0, false, {1.0}},
      {"an empty plan", {}, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops::CopyPlan plan = PlanOf(c.copies, NewHandle());
    const Steps::Leftover leftover = Steps::WeighCopies(plan);
    EXPECT_EQ(leftover.total, c.total);
    EXPECT_EQ(leftover.amount, c.amount);
    EXPECT_EQ(leftover.share, c.share);
    std::vector<double> weights;
    for (const Ops::PlannedCopy& copy : plan) weights.push_back(copy.weight);
    ASSERT_EQ(weights.size(), c.weights.size());
    for (size_t i = 0; i < weights.size(); ++i) EXPECT_NEAR(weights[i], c.weights[i], 1e-12) << i;
  }
}

TEST(CopyDiskLayout, AShareThatWouldOverfillTheTotalIsDropped) {
  struct Case {
    const char* name;
    uint64_t predictedExtra;  // what the probe's place holds beyond the wanted length
    uint64_t wanted;          // what the real placement is asked
  };
  const std::vector<Case> cases{
      {"the share fits", 0, 110},
      {"the probe's place would pass the total", 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectHandle device = NewHandle();
    Ops::CopyPlan plan = PlanOf({{100, 10, 1000, 0, 90}}, device);
    const Steps::Leftover leftover{110, 10, true};
    plan.front().weight = 1.0;
    Ops::EntryList entries{Entry({Space(device, 0, 50)}), Entry({Space(device, 1000, 500)})};
    std::vector<std::string> probes;
    const Steps::Probe probe = [&](const Ops::PlannedCopy&, const Ops::PortionEntry& entry, uint64_t wanted,
                                   Ops::LocationInfo& predicted) {
      probes.push_back(std::to_string(entry.spaces.front().start) + ":" + std::to_string(wanted));
      // The small entry refuses; the next one is probed.
      if (entry.spaces.front().size < wanted) return false;
      predicted = Location(device, entry.spaces.front().start, wanted + c.predictedExtra);
      return true;
    };
    FrontPlacer placer;
    Steps::PlaceLeftover(plan, entries, leftover, probe, std::ref(placer));
    EXPECT_EQ(probes, (std::vector<std::string>{"0:110", "1000:110"}));
    ASSERT_EQ(placer.tried.size(), 1u);
    EXPECT_EQ(placer.tried[0].length, c.wanted);
    const Ops::PlannedCopy& copy = plan.front();
    EXPECT_EQ(copy.target, entries.back().portion);
    EXPECT_DOUBLE_EQ(copy.ratio, static_cast<double>(c.wanted) / 100.0);
    EXPECT_EQ(copy.targetLocation.GetSize(), c.wanted);
    EXPECT_EQ(Length(copy.freeSpaces), 500 - c.wanted);
    EXPECT_EQ(Length(entries.back().spaces), 500 - c.wanted);
  }
  // No entry takes the copy.
  const ObjectHandle device = NewHandle();
  Ops::CopyPlan plan = PlanOf({{100, 10, 1000, 0, 90}}, device);
  Ops::EntryList entries{Entry({Space(device, 0, 50)})};
  FrontPlacer placer;
  const Steps::Probe refuse = [](const Ops::PlannedCopy&, const Ops::PortionEntry&, uint64_t, Ops::LocationInfo&) {
    return false;
  };
  EXPECT_EQ(CodeOf([&] { Steps::PlaceLeftover(plan, entries, Steps::Leftover{100, 10, true}, refuse, std::ref(placer)); }),
            kNotEnoughSpace);
  EXPECT_TRUE(placer.tried.empty());
}

// Two copies placed one after the other on one free space: the earlier
// one's free spaces hold the later one, so only the later one grows into
// what is left.
TEST(CopyDiskLayout, OnlyACopyWhoseFreeSpaceNoOtherCopyTookGrows) {
  struct Case {
    const char* name;
    uint32_t lastClamp;
    bool firstFreeEmpty;
    bool otherDevice;  // the later copy lies on another device
    std::vector<double> ratios;
  };
  const std::vector<Case> cases{
      {"the last copy on the space grows", 0, false, false, {1.0, 5.0}},
      {"a copy held at its maximum does not grow", 2, false, false, {1.0, 1.0}},
      {"a copy without free spaces does not grow", 0, true, true, {1.0, 5.0}},
      {"a copy on another device does not hold the first back", 0, false, true, {10.0, 5.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectHandle device = NewHandle(), other = NewHandle();
    Ops::CopyPlan plan{Planned(100, 10, 1000), Planned(100, 10, 1000)};
    Ops::PlannedCopy& first = plan.front();
    Ops::PlannedCopy& last = plan.back();
    // The free space [0, 1000): the first copy at 0, the second at 100.
    first.targetLocation = Location(device, 0, 100);
    if (!c.firstFreeEmpty) first.freeSpaces = {Space(device, 100, 900)};
    const ObjectHandle on = c.otherDevice ? other : device;
    last.targetLocation = Location(on, 100, 100);
    last.freeSpaces = {Space(on, 200, 400)};
    last.clamp = c.lastClamp;
    Steps::GrowIntoFreeSpace(plan);
    EXPECT_DOUBLE_EQ(first.ratio, c.ratios[0]);
    EXPECT_DOUBLE_EQ(last.ratio, c.ratios[1]);
  }
}

TEST(CopyDiskLayout, StretchesMeetOnlyWhenTheyShareASector) {
  struct Case {
    const char* name;
    uint64_t start, size;  // the later copy's place; the first copy's free space is [100, 200)
    bool grows;
  };
  const std::vector<Case> cases{
      {"ends where the free space begins", 0, 100, true},
      {"begins where it ends", 200, 50, true},
      {"one sector inside", 199, 10, false},
      {"covers it", 50, 500, false},
      {"an empty place inside it", 150, 0, false},
      {"an empty place at its start", 100, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectHandle device = NewHandle();
    Ops::CopyPlan plan{Planned(100, 10, 1000), Planned(100, 10, 1000)};
    plan.front().targetLocation = Location(device, 1000, 100);
    plan.front().freeSpaces = {Space(device, 100, 100)};
    plan.back().targetLocation = Location({Space(device, c.start, c.size)}, 100);
    Steps::GrowIntoFreeSpace(plan);
    EXPECT_DOUBLE_EQ(plan.front().ratio, c.grows ? 2.0 : 1.0);
  }
}

}  // namespace

// A copy of two FAT partitions of a 32 MiB disk onto an empty 64 MiB one,
// planned and carried out on a virtual stage: every copy lands where its
// plan put it, in source order and at its own length, and the copy list
// names each source with its new partition. Nothing is written.
namespace {

class CopyDiskLayoutOnImages : public CopyDiskImageTest {};

TEST_F(CopyDiskLayoutOnImages, CopiesLandWhereThePlanPutThem) {
  const std::vector<uint64_t> sizes{8192, 16384};
  OpenDisks("start=2048, size=8192, type=1\nstart=10240, size=16384, type=1\n", {2048, 10240}, 32u << 20, 64u << 20);
  ASSERT_EQ(sources.size(), 2u);
  Ops::CopyDiskImpl* operation = MakeOperation(Bag(), Bag());
  ASSERT_NE(operation, nullptr);
  Ops::CopyDiskImpl::Strategy& strategy = operation->GetStrategy();

  Ops::CopyPlan plan;
  std::vector<std::pair<uint64_t, uint64_t>> planned;
  TestSupport::Checked([&] {
    plan = Ops::PlanPartitionCopies(strategy, Ops::ListSideEntries(strategy, Ops::kSourceSide),
                                    Ops::ListSideEntries(strategy, Ops::kTargetSide));
    for (const Ops::PlannedCopy& copy : plan) {
      ASSERT_EQ(copy.targetLocation.GetRecords().size(), 1u);
      const Fdisk::LocationCommonData record = copy.targetLocation.GetRecords().front();
      planned.emplace_back(record.start, record.size);
    }
    Ops::CarryOutPlan(strategy, plan);
  });
  ASSERT_EQ(plan.size(), 2u);
  ASSERT_EQ(planned.size(), 2u);
  const Ops::CopyList copies = operation->GetCopyList();
  ASSERT_EQ(copies.size(), 2u);
  auto pair = copies.begin();
  size_t i = 0;
  for (const Ops::PlannedCopy& copy : plan) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copy.source, sources[i]);
    EXPECT_EQ(copy.clamp, 0u);
    EXPECT_DOUBLE_EQ(copy.ratio, 1.0);
    const WiseObject<Fdisk::PortionImpl> partition = on->FindPortion(copy.target).Lock();
    ASSERT_TRUE(partition);
    ASSERT_EQ(partition->GetExtents().size(), 1u);
    const Fdisk::Platform::DiskRange extent = *partition->GetExtents().begin();
    EXPECT_EQ(extent.GetDisk(), disks[1]);
    EXPECT_EQ(std::make_pair(extent.GetBegin(), extent.GetSize()), planned[i]);
    EXPECT_EQ(extent.GetSize(), sizes[i]);
    EXPECT_EQ(pair->first.Get(Fdisk::ObjectKeys::kPortionHandle), sources[i]);
    EXPECT_EQ(pair->second.Get(Fdisk::ObjectKeys::kPortionHandle), copy.target);
    EXPECT_TRUE(pair->second.GetOr(Fdisk::HeaderKeys::kIsCopyDiskOperation, false));
    ++pair;
    ++i;
  }
  // The second copy goes after the first.
  EXPECT_LT(planned[0].first + planned[0].second, planned[1].first + 1);
  // The source disk's device maps to the target's.
  EXPECT_FALSE(operation->GetCopiedObjects().empty());
  ExpectNothingWritten();
}

}  // namespace

namespace {

// Each side's disks by the scheme on them, one group per driver in the
// director's order, each item the whole-disk portion of one selected disk:
// the bottom layer serves every disk, the table driver the disks that
// carry its table (an empty one too).
TEST_F(CopyDiskLayoutOnImages, SchemeGroupsNameEachSidesDisksByTheirScheme) {
  OpenDisks("start=2048, size=8192, type=1\n", {2048}, 32u << 20, 32u << 20);
  Ops::CopyDiskImpl* operation = MakeOperation(Bag(), Bag());
  ASSERT_NE(operation, nullptr);
  for (uint32_t side : {Ops::kSourceSide, Ops::kTargetSide}) {
    SCOPED_TRACE(side);
    const uint32_t whole = Ops::GetRawPortionId(*on, disks[side]);
    Ops::SchemeGroupList groups;
    TestSupport::Checked([&] { groups = Ops::CollectSchemeGroups(operation->GetStrategy(), side); });
    std::vector<std::string> seen;
    for (const Ops::SchemeGroup& group : groups) {
      std::string line = std::to_string(static_cast<uint32_t>(group.type)) + ":";
      for (const Ops::SchemeGroup::Item& item : group.items) line += item.id == whole ? " the side's disk" : " another";
      seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1: the side's disk", "2: the side's disk"}));
  }
}

}  // namespace

namespace {

// Stand-ins of the operations the general case runs before and after the
// copies: each keeps the bag it was made with and succeeds. The target is
// an empty disk already, so clearing it and deploying its scheme change
// nothing here.
template <class Impl>
class KeptBag : public Impl {
 public:
  KeptBag(Fdisk::StageImpl& stage, const Bag& bag, std::vector<Bag>& kept)
      : Impl(Ops::SelfOf(stage), bag, Ops::kVirtualStageKind, nullptr), kept_(kept) {}
  Common::Error Run() override {
    kept_.push_back(this->GetParameters());
    return Common::Error();
  }
  std::u16string GetStartedText() override { return std::u16string(); }
  std::u16string GetCompletedText() override { return std::u16string(); }

 private:
  std::vector<Bag>& kept_;
};

class StandInStage : public Fdisk::StageVirtual {
 public:
  StandInStage() : StageVirtual(Fdisk::MasterImpl::Instance(), 1) {}
  std::unique_ptr<Ops::ClearGroupImpl> MakeClearGroupImpl(const Bag& vars, Ops::Observer*) override {
    order.push_back("clear");
    return std::unique_ptr<Ops::ClearGroupImpl>(new KeptBag<Ops::ClearGroupImpl>(*this, vars, cleared));
  }
  std::unique_ptr<Ops::DeployImpl> MakeDeployImpl(const Bag& vars, Ops::Observer*) override {
    order.push_back("deploy");
    return std::unique_ptr<Ops::DeployImpl>(new KeptBag<Ops::DeployImpl>(*this, vars, deployed));
  }
  std::unique_ptr<Ops::CopyImpl> MakeCopyImpl(const Bag& vars, Ops::Observer* observer) override {
    order.push_back("copy");
    return StageVirtual::MakeCopyImpl(vars, observer);
  }
  std::vector<std::string> order;
  std::vector<Bag> cleared;
  std::vector<Bag> deployed;
};

// The general case on a virtual stage: the target is cleared and given
// the source's table (the deploy names the target's whole-disk portion and
// the MBR kind) before any Copy operation is made, and the copies follow.
TEST_F(CopyDiskLayoutOnImages, TheGeneralCaseClearsAndDeploysTheTargetBeforeItCopies) {
  OpenDisks("start=2048, size=8192, type=1\nstart=10240, size=16384, type=1\n", {2048, 10240}, 32u << 20, 32u << 20);
  const WiseObject<StandInStage> stage(new StandInStage());
  ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  Bag bag = DeviceBag(*computer, disks[1]);
  (void)bag.Set(Fdisk::OperationKeys::Source, DeviceBag(*computer, disks[0]));
  std::unique_ptr<Ops::CopyDisk> made = stage->MakeCopyDisk(bag, nullptr);
  auto* operation = dynamic_cast<Ops::CopyDiskImpl*>(made.get());
  ASSERT_NE(operation, nullptr);
  const Common::Error result = operation->Execute();
  // Until the bootability copy is built its factory refuses, and only that
  // last step fails; what ran before it stays done.
  if (result.Failed())
    EXPECT_EQ(OperationsTesting::Chain(result), (std::vector<uint32_t>{0x103011, 0x100401}));
  // Two trials of the plan, then the two copies.
  EXPECT_EQ(stage->order, (std::vector<std::string>{"clear", "deploy", "copy", "copy", "copy", "copy"}));
  ASSERT_EQ(stage->cleared.size(), 1u);
  const WiseObject<Fdisk::DeviceImpl> target = computer->FindDeviceById(Fdisk::InternalID(disks[1])).Lock();
  ASSERT_TRUE(target);
  EXPECT_EQ(stage->cleared.front().Get(Fdisk::EngineKeys::DeviceHandle), target->GetHandle());
  EXPECT_TRUE(stage->cleared.front().GetOr(Fdisk::HeaderKeys::kIsCopyDiskOperation, false));
  ASSERT_EQ(stage->deployed.size(), 1u);
  const Bag& deploy = stage->deployed.front();
  EXPECT_EQ(deploy.Get(Fdisk::EngineKeys::PSType), Fdisk::PS::kMbr);
  EXPECT_EQ(deploy.Get(Fdisk::EngineKeys::PortionIDList),
            (Fdisk::EngineKeys::IDList{Fdisk::InternalID(Ops::GetRawPortionId(*computer, disks[1]))}));
  const Ops::CopyList copies = operation->GetCopyList();
  ASSERT_EQ(copies.size(), 2u);
  const std::vector<uint64_t> sizes{8192, 16384};
  size_t i = 0;
  for (const Ops::BagPair& pair : copies) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pair.first.Get(Fdisk::ObjectKeys::kPortionHandle), sources[i]);
    const WiseObject<Fdisk::PortionImpl> partition =
        computer->FindPortion(pair.second.Get(Fdisk::ObjectKeys::kPortionHandle)).Lock();
    ASSERT_TRUE(partition);
    ASSERT_EQ(partition->GetExtents().size(), 1u);
    EXPECT_EQ(partition->GetExtents().begin()->GetDisk(), disks[1]);
    EXPECT_EQ(partition->GetExtents().begin()->GetSize(), sizes[i]);
    ++i;
  }
  ExpectNothingWritten();
}

}  // namespace
