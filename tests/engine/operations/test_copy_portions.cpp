// Laying a source group out in a target free space: the source is an MBR
// image sfdisk laid out, whose partitions answer through scripted file
// systems whether they can change size; the recording strategy makes each
// placement with the create algorithm on a target image, and sfdisk reads
// the result, on a dos and on a GPT target. A hand-made dynamic-disk group
// stands for a target of several extents.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/copy_portions.h"
#include "engine/operations/portion_extent.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/model/group_collection_fixture.h"
#include "tests/engine/model/mbr_create_bag.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_copy_portion_strategy.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
namespace Alg = Fdisk::Operations::Algorithms;
using Bag = Fdisk::NamedVars::VarContainer;

// The free space the layouts fill on the target: [4096, 4496).
constexpr uint64_t kTargetStart = 4096;
constexpr uint64_t kTargetSize = 400;

struct Part {
  uint64_t start;
  uint64_t size;
  bool resizable;
};

struct Entry {
  uint64_t start;
  uint64_t size;
  bool operator==(const Entry& other) const { return start == other.start && size == other.size; }
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{" << entry.start << ", " << entry.size << "}";
}

std::string Script(const std::vector<Part>& parts, const std::string& label) {
  std::string script = "label: " + label + "\n";
  for (const Part& part : parts)
    script += "start=" + std::to_string(part.start) + ", size=" + std::to_string(part.size) + ", type=83\n";
  return script;
}

// File systems that answer whether they can change size: ext4 plans twice
// its length and so can grow; NTFS keeps its length.
class ScriptedKinds {
 public:
  ScriptedKinds() {
    ext4.Script().plannedSize = 0;
    ntfs.Script().plan = [](const resizer::OperationParameters&, uint64_t placement, Fakes::FakePlan& plan) {
      plan.fileSystemSize = placement / 2;
    };
  }

  // A holder whose file system of `size` sectors is of the resizable kind
  // or of the fixed one.
  static WiseObject<Fdisk::FS::Holder> Holder(uint64_t size, bool resizable) {
    auto* holder = new Fakes::FakeFsHolder();
    Fdisk::FS::Information& record = holder->policy->answer;
    record.level = Fdisk::FS::Levels::kChecked;
    record.info.SectorSize = 512;
    record.info.Start = 0;
    record.info.Size = size;
    record.info.FSSize = size;
    record.info.FSType = resizable ? Fdisk::FsTypes::kExt4 : Fdisk::FsTypes::kNtfs;
    record.info.BlockSize = 1;
    record.info.BlockCount = size;
    record.info.FreeBlockCount = size / 2;
    record.info.BadBlockCount = 4;
    return WiseObject<Fdisk::FS::Holder>(holder);
  }

 private:
  Fakes::ScopedFakeProcessor ext4{Fdisk::FsTypes::kExt4};
  Fakes::ScopedFakeProcessor ntfs{Fdisk::FsTypes::kNtfs};
};

class CopyPortionsOnImages : public ComputerTests::DirectedFixture, protected ScriptedKinds {
 protected:
  // The source disk holds `parts` (and nothing else when they fill
  // `sourceSectors` from sector 1); on the target the free space the
  // layouts fill lies between two partitions. The first of them starts off
  // the MiB grid: the MBR driver hides a gap behind an aligned partition
  // that holds no aligned room, and the small gaps a run leaves must stay
  // free spaces of the model.
  void Lay(const std::vector<Part>& parts, uint64_t sourceSectors, const std::string& label = "dos",
           const std::string& targetLabel = "dos") {
    // The last MiB of a disk never holds free space.
    source = &AddImage("source.img", sourceSectors + 2048);
    const TestSupport::RunResult made =
        TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", source->path}, Script(parts, label));
    ASSERT_EQ(made.status, 0) << made.err;
    target = &AddImage("target.img", 16384);
    const TestSupport::RunResult laid =
        TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", target->path},
                                "label: " + targetLabel + "\nfirst-lba: 34\nstart=100, size=3996\nstart=" +
                                    std::to_string(kTargetStart + kTargetSize) + ", size=2048\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    ReadLayout();
    stage->local = computer;
    for (const Part& part : parts) {
      const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*source, part.start);
      ASSERT_TRUE(portion) << "no partition at " << part.start;
      portion->SetFsHolder(Holder(part.size, part.resizable));
    }
    sourceHash = Hash(*source);
    strategy.onCopy = [this](const WiseObject<Fdisk::PortionImpl>&, const WiseObject<Fdisk::PortionImpl>& free,
                             const Alg::Placement& placement) { Create(free, placement); };
  }

  // What the restore's strategy does: a partition at the placement,
  // `drift` sectors longer than asked (the next placement's drift comes
  // from `drifts`), made by the create algorithm in the free space.
  void Create(const WiseObject<Fdisk::PortionImpl>& free, const Alg::Placement& placement) {
    const int64_t drift = drifts.empty() ? 0 : drifts.front();
    if (!drifts.empty()) drifts.erase(drifts.begin());
    // A placement of no sectors makes nothing.
    if (placement.size == 0) return;
    const uint64_t start = placement.hasStart ? placement.start : Fdisk::GetPortionExtent(free).start;
    Bag bag = ComputerTests::MbrCreateBag(*free, start, static_cast<uint64_t>(static_cast<int64_t>(placement.size) + drift));
    Fdisk::SetComputerVars(bag, *RunComputer());
    (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, true);
    std::unique_ptr<Ops::AbstractFactory> factory =
        virtualStage ? Ops::CreateVirtualFactory(virtualStage.get()) : Ops::CreateRealFactory(stage.get());
    std::unique_ptr<Ops::CreateBase> create = factory->MakeCreateBase(bag);
    (void)create->Create();
  }

  // The computer the run works on: the images' own, or its copy on the
  // virtual stage once UseVirtualStage made one.
  Fdisk::ComputerImpl* RunComputer() const { return copy ? copy.get() : computer.get(); }
  void UseVirtualStage() {
    virtualStage = StageTests::MakeTestStage();
    copy = WiseObject<Fdisk::ComputerImpl>(new Fdisk::ComputerImplVirtual(*computer, *virtualStage));
    virtualStage->local = copy;
  }

  // The source's group on the run's computer (a copy keeps the ids).
  WiseObject<Fdisk::PortionGroupImpl> SourceGroup() const {
    const WiseObject<Fdisk::PortionImpl> first = FirstOn(*source);
    if (!first) return WiseObject<Fdisk::PortionGroupImpl>();
    const WiseObject<Fdisk::PortionGroupImpl> group = first->GetGroup();
    return group ? RunComputer()->FindPortionGroupById(group->GetId()).Lock() : group;
  }
  // Any portion of the image, free or not, that lies on it.
  WiseObject<Fdisk::PortionImpl> FirstOn(const ComputerTests::ImageDisk& image) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->HasLocation()) continue;
      for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
        if (extent.GetDisk() == image.disk->GetId().GetNumber() && portion->GetGroup()) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  WiseObject<Fdisk::PortionImpl> TargetSpace() const {
    const WiseObject<Fdisk::PortionImpl> space = PortionAt(*target, kTargetStart, true);
    return space ? RunComputer()->FindPortionById(space->GetId()).Lock() : space;
  }

  // The code the run threw (0: none), its chain kept in `failure`.
  uint32_t Run(const Alg::CopyPortionsSettings& settings) {
    const WiseObject<Fdisk::PortionImpl> space = TargetSpace();
    const WiseObject<Fdisk::PortionGroupImpl> group = SourceGroup();
    EXPECT_TRUE(space);
    EXPECT_TRUE(group);
    if (!space || !group) return ~0u;
    try {
      Alg::CopyPortions(Alg::CopyPortionsSettings::Build(settings, &strategy), group, space);
    } catch (const Common::Error& error) {
      failure = Fdisk::Log::ErrorToString(error);
      return error.Code();
    }
    return 0;
  }

  std::vector<Entry> Placed() const {
    std::vector<Entry> placed;
    for (const Fakes::RecordingCopyStrategy::Call& call : strategy.calls) {
      EXPECT_TRUE(call.placement.hasSize);
      EXPECT_TRUE(call.placement.hasStart);
      placed.push_back(Entry{call.placement.start, call.placement.size});
    }
    return placed;
  }
  // The target's new partitions, as sfdisk reads them, by start.
  std::vector<Entry> Made() const {
    std::vector<Entry> made;
    for (const auto& entry : TestSupport::SfdiskEntries(target->path))
      if (entry.first >= kTargetStart && entry.first < kTargetStart + kTargetSize)
        made.push_back(Entry{entry.first, entry.second});
    return made;
  }

  // The partitions the run's computer holds in the target space, by start.
  std::vector<Entry> Modelled() const {
    std::map<uint64_t, uint64_t> found;
    for (const auto& entry : RunComputer()->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
        if (extent.GetDisk() == target->disk->GetId().GetNumber() && extent.GetBegin() >= kTargetStart &&
            extent.GetBegin() < kTargetStart + kTargetSize)
          found.emplace(extent.GetBegin(), extent.GetSize());
    }
    std::vector<Entry> modelled;
    for (const auto& entry : found) modelled.push_back(Entry{entry.first, entry.second});
    return modelled;
  }

  ComputerTests::ImageDisk* source = nullptr;
  ComputerTests::ImageDisk* target = nullptr;
  std::string sourceHash;
  std::string failure;
  std::vector<int64_t> drifts;
  Fakes::RecordingCopyStrategy strategy;
  WiseObject<StageTests::TestStage> virtualStage;
  WiseObject<Fdisk::ComputerImpl> copy;
};

TEST_F(CopyPortionsOnImages, LaysTheGroupOutInProportion) {
  struct Case {
    const char* what;
    std::vector<Part> source;
    uint64_t sourceSectors;
    bool noStretch;
    std::vector<int64_t> drifts;
    std::vector<Entry> placed;
    std::vector<Entry> made;
  } cases[] = {
      {"a fixed 100 then a resizable 100 in 400: the resizable one takes 300",
       {{1, 100, false}, {101, 100, true}}, 201, false, {},
       {{4096, 100}, {4196, 300}}, {{4096, 100}, {4196, 300}}},
      {"a resizable 100 then a fixed 100 in 400: the same in the other order",
       {{1, 100, true}, {101, 100, false}}, 201, false, {},
       {{4096, 300}, {4396, 100}}, {{4096, 300}, {4396, 100}}},
      {"as large as the target: every portion keeps its size, end to end",
       {{1, 150, true}, {151, 250, true}}, 401, false, {},
       {{4096, 150}, {4246, 250}}, {{4096, 150}, {4246, 250}}},
      {"no stretch: every portion keeps its size",
       {{1, 100, false}, {101, 100, true}}, 201, true, {},
       {{4096, 100}, {4196, 100}}, {{4096, 100}, {4196, 100}}},
      {"a copy two sectors long: the next resizable one is two shorter",
       {{1, 100, true}, {101, 100, true}}, 201, false, {2},
       {{4096, 200}, {4298, 198}}, {{4096, 202}, {4298, 198}}},
      {"a copy two sectors short: the next resizable one is two longer",
       {{1, 100, true}, {101, 100, true}}, 201, false, {-2},
       {{4096, 200}, {4294, 202}}, {{4096, 198}, {4294, 202}}},
      {"a free gap of the source is kept at its scaled size",
       {{1, 50, true}, {101, 100, true}}, 201, false, {},
       {{4096, 100}, {4296, 200}}, {{4096, 100}, {4296, 200}}},
  };
  // The same layouts into a GPT the same tool made.
  for (const char* label : {"dos", "gpt"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(label) + ": " + c.what);
      images.clear();
      directed = new ComputerTests::DirectedComputer(stage.get());
      computer = WiseObject<Fakes::LayoutComputer>(directed);
      strategy.calls.clear();
      Lay(c.source, c.sourceSectors, "dos", label);
      if (HasFatalFailure()) return;
      drifts = c.drifts;
      Alg::CopyPortionsSettings settings;
      settings.noStretch = c.noStretch;
      EXPECT_EQ(Run(settings), 0u) << failure;
      EXPECT_EQ(Placed(), c.placed);
      EXPECT_EQ(Made(), c.made);
      EXPECT_EQ(Modelled(), c.made);
      EXPECT_EQ(SchemeTests::SfdiskVerify(target->path), "");
      if (std::string(label) == "gpt") EXPECT_EQ(SchemeTests::SgdiskVerify(target->path), "");
      EXPECT_EQ(Hash(*source), sourceHash) << "the source is only read";
    }
  }
}

TEST_F(CopyPortionsOnImages, OnTheVirtualStageOnlyTheModelChanges) {
  Lay({{1, 100, false}, {101, 100, true}}, 201);
  const std::string before = Hash(*target);
  UseVirtualStage();
  ASSERT_EQ(Run(Alg::CopyPortionsSettings()), 0u) << failure;
  EXPECT_EQ(Placed(), (std::vector<Entry>{{4096, 100}, {4196, 300}}));
  EXPECT_EQ(Modelled(), (std::vector<Entry>{{4096, 100}, {4196, 300}}));
  EXPECT_EQ(Hash(*target), before);
  EXPECT_EQ(Hash(*source), sourceHash);
  copy.reset();
  EXPECT_TRUE(Modelled().empty()) << "the images' own computer is not touched";
}

TEST_F(CopyPortionsOnImages, AnAllFreeSourceCopiesNothing) {
  // An empty dos table reads as an unpartitioned disk; an empty GPT is one
  // free space.
  Lay({}, 8192, "gpt");
  const std::string before = Hash(*target);
  ASSERT_EQ(Run(Alg::CopyPortionsSettings()), 0u) << failure;
  EXPECT_TRUE(strategy.calls.empty());
  EXPECT_EQ(Hash(*target), before);
}

TEST_F(CopyPortionsOnImages, ARequestAboveTheTargetIsRefusedBeforeTheFirstCopy) {
  Lay({{1, 100, false}, {101, 100, true}}, 201);
  const std::string before = Hash(*target);
  Alg::CopyPortionsSettings settings;
  settings.hasSize = true;
  settings.size = kTargetSize + 1;
  EXPECT_EQ(Run(settings), 0x100404u);
  EXPECT_TRUE(strategy.calls.empty());
  EXPECT_EQ(Hash(*target), before);
}

TEST_F(CopyPortionsOnImages, ALaterTargetShorterThanTheSlackLeavesNoRoom) {
  // 60 sectors asked for at 4146 leave a slack of 340. The first copy
  // (20 sectors) is followed by the 50 free sectors before it: a target
  // shorter than the slack, which leaves the next portion no room, rather
  // than a limit wrapped round to all of the disk and a placement of 100
  // over the copy just made.
  Lay({{1, 20, true}, {21, 30, true}}, 51);
  Alg::CopyPortionsSettings settings;
  settings.hasStart = true;
  settings.start = kTargetStart + 50;
  settings.hasSize = true;
  settings.size = 60;
  settings.noStretch = true;
  ASSERT_EQ(Run(settings), 0u) << failure;
  EXPECT_EQ(Placed(), (std::vector<Entry>{{4146, 20}, {4096, 0}}));
  EXPECT_EQ(Made(), (std::vector<Entry>{{4146, 20}}));
  EXPECT_EQ(SchemeTests::SfdiskVerify(target->path), "");
}

TEST_F(CopyPortionsOnImages, ARequestedSizeCapsEachResizablePortionByTheRoomLeft) {
  // The factor still comes from the target's 400 sectors: 3; a requested
  // 250 leaves the resizable portion the 150 behind the fixed one.
  Lay({{1, 100, false}, {101, 100, true}}, 201);
  Alg::CopyPortionsSettings settings;
  settings.hasSize = true;
  settings.size = 250;
  ASSERT_EQ(Run(settings), 0u) << failure;
  EXPECT_EQ(Placed(), (std::vector<Entry>{{4096, 100}, {4196, 150}}));
  EXPECT_EQ(Made(), (std::vector<Entry>{{4096, 100}, {4196, 150}}));
}

TEST_F(CopyPortionsOnImages, ARequestedStartPlacesTheFirstPortionThere) {
  Lay({{1, 100, false}, {101, 100, true}}, 201);
  Alg::CopyPortionsSettings settings;
  settings.hasStart = true;
  settings.start = kTargetStart + 50;
  settings.hasSize = true;
  settings.size = 350;
  ASSERT_EQ(Run(settings), 0u) << failure;
  ASSERT_FALSE(strategy.calls.empty());
  EXPECT_EQ(Placed().front(), (Entry{4146, 100}));
  EXPECT_EQ(Made().front(), (Entry{4146, 100}));
}

TEST_F(CopyPortionsOnImages, ANextTargetThatIsNotFreeStopsTheRunAndKeepsWhatWasCopied) {
  // A fixed portion past the requested 300 sectors: the middle of the room
  // within the limit lies inside the copy just made.
  Lay({{1, 350, false}, {351, 50, true}}, 401);
  Alg::CopyPortionsSettings settings;
  settings.hasSize = true;
  settings.size = 300;
  EXPECT_EQ(Run(settings), 0x10047Fu);
  EXPECT_EQ(Placed(), (std::vector<Entry>{{4096, 350}}));
  EXPECT_EQ(Made(), (std::vector<Entry>{{4096, 350}}));
  EXPECT_EQ(SchemeTests::SfdiskVerify(target->path), "");
}

TEST_F(CopyPortionsOnImages, ASourceWithoutMembersIsNotFound) {
  Lay({{1, 100, true}}, 101);
  const std::string before = Hash(*target);
  const WiseObject<Fdisk::PortionGroupImpl> empty(new Fdisk::PortionGroupImpl(computer.get()));
  const WiseObject<Fdisk::PortionImpl> space = TargetSpace();
  ASSERT_TRUE(space);
  EXPECT_EQ(ComputerTests::ThrownCode([&] {
              Alg::CopyPortions(Alg::CopyPortionsSettings::Build(Alg::CopyPortionsSettings(), &strategy), empty, space);
            }),
            0x101C09u);
  EXPECT_TRUE(strategy.calls.empty());
  EXPECT_EQ(Hash(*target), before);
}

TEST(PortionPlacementOrder, APortionOfSeveralExtentsHasNoStartAndSortsLast) {
  GroupTests::GroupLayout layout;
  const WiseObject<Fdisk::DeviceImpl> first = layout.Device();
  const WiseObject<Fdisk::DeviceImpl> second = layout.Device();
  const WiseObject<Fdisk::PortionImpl> far = layout.Mbr(first, 1000000000);
  const WiseObject<Fdisk::PortionImpl> near = layout.Mbr(second, 2048);
  const WiseObject<Fdisk::PortionImpl> spanned =
      layout.Ldm({GroupTests::GroupLayout::On(first, 100, 50), GroupTests::GroupLayout::On(second, 0, 70)}, 1);

  const Fdisk::PortionExtent one = Fdisk::GetPortionExtent(near);
  EXPECT_TRUE(one.single);
  EXPECT_EQ(one.start, 2048u);
  EXPECT_EQ(one.size, 2048u);
  EXPECT_EQ(one.device, second->GetHandle());
  const Fdisk::PortionExtent several = Fdisk::GetPortionExtent(spanned);
  EXPECT_FALSE(several.single);
  EXPECT_EQ(several.start, 0u);
  EXPECT_EQ(several.device, Fdisk::ObjectHandle());
  EXPECT_EQ(several.size, spanned->GetLocation()->GetSize());

  std::vector<WiseObject<Fdisk::PortionImpl>> order{spanned, far, near};
  std::sort(order.begin(), order.end(), Alg::PortionStartLess);
  EXPECT_EQ(order, (std::vector<WiseObject<Fdisk::PortionImpl>>{near, far, spanned}));
  EXPECT_FALSE(Alg::PortionStartLess(spanned, spanned));
}

TEST_F(CopyPortionsOnImages, FixedPortionsPastTheTargetLeaveTheResizableOneAllTheRoom) {
  // 400 - 500 wraps: the factor is huge and the resizable portion takes the
  // whole target, so the fixed one finds no free space behind it.
  Lay({{1, 100, true}, {101, 500, false}}, 601);
  EXPECT_EQ(Run(Alg::CopyPortionsSettings()), 0x10047Fu);
  EXPECT_EQ(Placed(), (std::vector<Entry>{{4096, 400}}));
  EXPECT_EQ(Made(), (std::vector<Entry>{{4096, 400}}));
  EXPECT_EQ(SchemeTests::SfdiskVerify(target->path), "");
}

// A target of several extents (a dynamic-disk free space) has no start to
// follow: the run goes on in the largest member of the target's group, and
// no placement carries a start unless one was asked for.
class CopyPortionsOnADynamicGroup : public ::testing::Test, protected ScriptedKinds {
 protected:
  using Layout = GroupTests::GroupLayout;

  CopyPortionsOnADynamicGroup() {
    const WiseObject<Fdisk::DeviceImpl> disk = layout.Device();
    a = Member(disk, 1, 100, true);
    b = Member(disk, 101, 100, false);
    source = layout.Group(new Fdisk::MbrGroupImpl(), {disk}, {a, b});
    layout.computer->AddPortionGroup(source);
    first = layout.Device();
    second = layout.Device();
    space = FreeSpan(250, 150);
    rest = FreeSpan(30, 30);
    target = layout.Group(new Fdisk::LdmGroupImpl(), {first, second}, {space, rest});
    layout.computer->AddPortionGroup(target);
  }

  WiseObject<Fdisk::PortionImpl> Member(const WiseObject<Fdisk::DeviceImpl>& disk, uint64_t start, uint64_t size,
                                        bool resizable) {
    const WiseObject<Fdisk::PortionImpl> portion = layout.Portion(
        new Fdisk::MbrLocationImpl(Layout::On(disk, start, size), 0, 0x83, size, start, 1, 0, 0, {1, 1, 1}));
    portion->SetFsHolder(Holder(size, resizable));
    return portion;
  }
  // Free space of the dynamic group over both disks.
  WiseObject<Fdisk::PortionImpl> FreeSpan(uint64_t onFirst, uint64_t onSecond) {
    WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(layout.computer.get(), true));
    Reshape(portion, onFirst, onSecond);
    layout.computer->AddPortion(portion);
    return portion;
  }
  void Reshape(const WiseObject<Fdisk::PortionImpl>& portion, uint64_t onFirst, uint64_t onSecond) {
    portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::LdmLocationImpl(
        {Layout::On(first, 2048, onFirst), Layout::On(second, 2048, onSecond)}, 2, 1, Common::Guid(),
        GroupTests::GroupInfoOf(1, "HostDg0"), onFirst + onSecond, 0, 0, {})));
  }

  Layout layout;
  WiseObject<Fdisk::DeviceImpl> first, second;
  WiseObject<Fdisk::PortionImpl> a, b, space, rest;
  WiseObject<Fdisk::PortionGroupImpl> source, target;
  Fakes::RecordingCopyStrategy strategy;
};

TEST_F(CopyPortionsOnADynamicGroup, PlacementsCarryNoStartAndTheLargestFreeMemberComesNext) {
  Alg::CopyPortions(Alg::CopyPortionsSettings::Build(Alg::CopyPortionsSettings(), &strategy), source, space);
  ASSERT_EQ(strategy.calls.size(), 2u);
  // (400 - 100) / 100 = 3 for the resizable portion; the space is still
  // the largest free member after the first copy.
  EXPECT_EQ(strategy.calls[0].source, a->GetHandle());
  EXPECT_EQ(strategy.calls[0].placement.size, 300u);
  EXPECT_EQ(strategy.calls[1].source, b->GetHandle());
  EXPECT_EQ(strategy.calls[1].placement.size, 100u);
  for (const Fakes::RecordingCopyStrategy::Call& call : strategy.calls) {
    EXPECT_EQ(call.target, space->GetHandle());
    EXPECT_TRUE(call.placement.hasSize);
    EXPECT_FALSE(call.placement.hasStart);
  }
}

TEST_F(CopyPortionsOnADynamicGroup, ANextMemberShorterThanTheSlackLeavesNoRoom) {
  // Both resizable: factor 2. A requested 300 leaves a slack of 100; the
  // first copy takes the space down to 40 sectors, so the 60 of the other
  // member come next, fewer than the slack: the limit is 0, not a wrapped
  // 2^64 - 40 that would place 200 sectors in 60.
  b->SetFsHolder(Holder(100, true));
  strategy.onCopy = [this](const WiseObject<Fdisk::PortionImpl>&, const WiseObject<Fdisk::PortionImpl>& into,
                           const Alg::Placement&) {
    if (into == space) Reshape(space, 20, 20);
  };
  Alg::CopyPortionsSettings settings;
  settings.hasSize = true;
  settings.size = 300;
  Alg::CopyPortions(Alg::CopyPortionsSettings::Build(settings, &strategy), source, space);
  ASSERT_EQ(strategy.calls.size(), 2u);
  EXPECT_EQ(strategy.calls[0].target, space->GetHandle());
  EXPECT_EQ(strategy.calls[0].placement.size, 200u);
  EXPECT_EQ(strategy.calls[1].target, rest->GetHandle());
  EXPECT_EQ(strategy.calls[1].placement.size, 0u);
}

TEST_F(CopyPortionsOnADynamicGroup, ARequestedStartAdvancesByEachPlacement) {
  Alg::CopyPortionsSettings settings;
  settings.hasStart = true;
  settings.start = 5000;
  Alg::CopyPortions(Alg::CopyPortionsSettings::Build(settings, &strategy), source, space);
  ASSERT_EQ(strategy.calls.size(), 2u);
  EXPECT_TRUE(strategy.calls[0].placement.hasStart);
  EXPECT_EQ(strategy.calls[0].placement.start, 5000u);
  EXPECT_TRUE(strategy.calls[1].placement.hasStart);
  EXPECT_EQ(strategy.calls[1].placement.start, 5300u);
}

}  // namespace
